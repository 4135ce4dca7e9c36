#pragma once

// A line-oriented test client for the main RPC port.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace tesvo::testing_support {

class RpcTestClient {
 public:
  bool connect(int port, const std::string& host = "127.0.0.1") {
    std::string error;
    socket_ = platform::connectTcp(host, port, 30000, error);
    return socket_.valid();
  }

  bool send(std::string_view text) { return platform::sendAll(socket_, text, 30000) == platform::IoStatus::Ok; }

  // One reply line; false on close or after timeoutMs.
  bool readLine(std::string& line, int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      // The search resumes where the last one stopped, so a long reply costs linear time.
      std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buffer_.size();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      char chunk[65536];
      std::size_t n = 0;
      if (platform::recvSome(socket_, chunk, sizeof chunk, static_cast<int>(left.count()), n) !=
          platform::IoStatus::Ok) {
        return false;
      }
      buffer_.append(chunk, n);
    }
  }

  // True when the server closes the connection (before timeoutMs) without
  // sending anything more.
  bool closedWithoutReply(int timeoutMs = 30000) {
    char chunk[4096];
    std::size_t n = 0;
    platform::IoStatus status = platform::recvSome(socket_, chunk, sizeof chunk, timeoutMs, n);
    return buffer_.empty() && status == platform::IoStatus::Closed;
  }

  platform::Socket& socket() { return socket_; }

 private:
  platform::Socket socket_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

}  // namespace tesvo::testing_support
