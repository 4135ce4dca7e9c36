/*
 * One acceptor thread takes connections and hands each to a sender thread of its own, which
 * repeats a status line byte by byte until a send fails or the server stops. stop_, guarded by
 * mutex_, ends both kinds of thread, and wake_ cuts the senders' pauses short. The destructor
 * joins the acceptor before the senders, because the acceptor is what adds to senders_.
 */
#pragma once

// A loopback status server that accepts every connection and answers with
// one byte per second, forever: the slowest server that never lets a
// per-receive time-out run out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace tesvo::testing {

class TrickleServer {
 public:
  TrickleServer() {
    std::string error;
    listener_ = platform::listenTcp("127.0.0.1", 0, 16, error);
    port_ = platform::localPort(listener_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TrickleServer() {
    {
      // Set under the mutex so that a sender between its check of stop_ and its wait cannot miss
      // the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    platform::shutdownBoth(listener_);
    acceptor_.join();
    for (std::thread& t : senders_) t.join();
  }
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop() {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
      }
      auto client = std::make_shared<platform::Socket>();
      platform::PeerAddress peer;
      const platform::IoStatus accepted = platform::acceptClient(listener_, 200, *client, peer);
      if (accepted == platform::IoStatus::Closed || accepted == platform::IoStatus::Error) return;
      if (accepted != platform::IoStatus::Ok) continue;
      ++connections_;
      // The captured shared_ptr keeps the socket alive for as long as its sender runs.
      senders_.emplace_back([this, client] { trickle(*client); });
    }
  }

  void trickle(const platform::Socket& client) {
    const std::string head = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 0;; ++i) {
      // The 17 bytes repeat, so byte 17 is 'H' again and the blank line that would end the headers
      // never comes.
      if (platform::sendAll(client, std::string(1, head[i % head.size()]), 1000) != platform::IoStatus::Ok) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) return;
    }
  }

  platform::Socket listener_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread acceptor_;
  std::vector<std::thread> senders_;  // touched by the acceptor thread only, joined after it
};

}  // namespace tesvo::testing
