/*
 * Plays the network for updater tests: a test stores a Reply for a URL, and get or getStream plays
 * it back through the shared stream method, which logs the request, applies the failure rules and
 * sends the body in chunks. The table and the log share one mutex, so a test may change replies
 * while another thread is transferring.
 */
#pragma once

// A transport that answers from a table, for tests that need no network.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "selfupdate/http_transport.h"

namespace selfupdate::testing {

class FakeTransport : public HttpTransport {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string error;
    std::int64_t contentLength = -1;  // announced length, -1: none
    std::size_t chunkBytes = 4096;
    // Pause before each chunk, so that a test can act mid-transfer.
    std::chrono::milliseconds chunkDelay{0};
    // While this flag is set, each chunk waits (a cancel ends the wait).
    std::atomic<bool>* holdUntil = nullptr;
  };

  void set(const std::string& url, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[url] = std::move(reply);
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  HttpResponse get(const std::string& url, int, int, const std::atomic<bool>* cancel) override {
    HttpResponse r;
    std::string error;
    int status = 0;
    std::string body;
    stream(
        url,
        [&body](const void* d, std::size_t n, std::int64_t) {
          return body.append(static_cast<const char*>(d), n), true;
        },
        cancel, &error, &status);
    r.status = status;
    r.error = error;
    if (status >= 200 && status <= 299) r.body = body;
    return r;
  }

  bool getStream(const std::string& url, ChunkCallback onChunk, int, int, const std::atomic<bool>* cancel,
                 std::string* error) override {
    int status = 0;
    return stream(url, onChunk, cancel, error, &status);
  }

 private:
  bool stream(const std::string& url, const ChunkCallback& onChunk, const std::atomic<bool>* cancel, std::string* error,
              int* status) {
    // The reply is copied under the lock and the transfer runs without it, so set and requests
    // stay usable during a long hold. A URL that is not in the table becomes a 404.
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(url);
      auto it = replies_.find(url);
      if (it == replies_.end()) {
        reply.status = 404;
      } else {
        reply = it->second;
      }
    }
    auto failWith = [error](const std::string& text) {
      if (error != nullptr) *error = text;
      return false;
    };
    if (cancel != nullptr && cancel->load()) return failWith("Operation cancelled");
    // *status is left alone on this path, so callers must start it at 0.
    if (!reply.error.empty()) return failWith(reply.error);
    *status = reply.status;
    if (reply.status < 200 || reply.status > 299)
      return failWith("HTTP server returned error status " + std::to_string(reply.status));
    // A body of 10000 bytes goes out as 4096, 4096 and 1808. The offset == 0 part lets an empty
    // body in once, so that hold, delay and cancel still apply to it before the break. chunkBytes
    // must be above zero, as it is the step of the loop.
    for (std::size_t offset = 0; offset < reply.body.size() || offset == 0; offset += reply.chunkBytes) {
      while (reply.holdUntil != nullptr && reply.holdUntil->load()) {
        // This break leaves just the wait; the check below turns the cancel into a failure.
        if (cancel != nullptr && cancel->load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (reply.chunkDelay.count() > 0) std::this_thread::sleep_for(reply.chunkDelay);
      if (cancel != nullptr && cancel->load()) {
        *status = 0;
        return failWith("Download cancelled");
      }
      if (reply.body.empty()) break;
      const std::size_t n = std::min(reply.chunkBytes, reply.body.size() - offset);
      if (onChunk && !onChunk(reply.body.data() + offset, n, reply.contentLength)) {
        *status = 0;
        return failWith("Stream chunk callback requested abort");
      }
    }
    return true;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
};

}  // namespace selfupdate::testing
