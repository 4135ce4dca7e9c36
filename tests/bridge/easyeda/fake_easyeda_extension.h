#pragma once

// A stand-in for the EasyEDA Pro desktop extension: a line client of the
// real relay port that registers as "easyeda" with the relay token, a version
// and an active document, answers each "tools/call" from a script (a result,
// a JSON-RPC error, after a delay, or no answer at all) and records what it
// received.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server/relay_test_client.h"
#include "common/json_util.h"

namespace tesvo::testing_support {

struct FakeReply {
  enum class Kind { Result, Error, NoAnswer };
  Kind kind = Kind::Result;
  json value = json::object();  // the result, or the error object
  int delayMs = 0;
  bool held = false;  // sent only after FakeEasyEdaExtension::release()

  static FakeReply result(json value, int delayMs = 0) { return {Kind::Result, std::move(value), delayMs}; }
  static FakeReply heldResult(json value) { return {Kind::Result, std::move(value), 0, true}; }
  static FakeReply error(const std::string& message) {
    return {Kind::Error, json{{"code", -32000}, {"message", message}}, 0};
  }
  static FakeReply none() { return {Kind::NoAnswer, json(), 0}; }
};

class FakeEasyEdaExtension {
 public:
  FakeEasyEdaExtension(int relayPort, const std::string& token, const std::string& version = "2.4.1",
                       const std::string& document = "/projects/amp/amp.epro")
      : client_(relayPort, PluginClient::Kind::Line) {
    if (!client_.ok()) return;
    json params{{"app", "easyeda"}, {"token", token}, {"version", version}, {"active_document", document}};
    client_.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "plugin/register"}, {"params", params}});
    std::optional<json> reply = client_.receive();
    registered_ = reply && reply->contains("result");
    if (registered_) reader_ = std::thread([this] { serve(); });
  }

  ~FakeEasyEdaExtension() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (reader_.joinable()) reader_.join();
    client_.close();
  }

  FakeEasyEdaExtension(const FakeEasyEdaExtension&) = delete;
  FakeEasyEdaExtension& operator=(const FakeEasyEdaExtension&) = delete;

  bool registered() const { return registered_; }

  // The reply to every call of `tool` from now on (replaces an earlier one).
  void answer(const std::string& tool, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[tool] = std::move(reply);
  }
  // A reply used once, before the standing one; queued in order.
  void answerOnce(const std::string& tool, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    onceReplies_[tool].push_back(std::move(reply));
  }

  // Lets held replies go, now and from then on.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }

  // The "params" ({"name", "arguments"}) of every call received, in order.
  std::vector<json> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::size_t receivedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }

 private:
  void serve() {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
      }
      std::optional<json> message = client_.receive(50);
      if (!message || stringOr(*message, "method", "") != "tools/call") continue;
      const json params = message->value("params", json::object());
      FakeReply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(params);
        const std::string tool = stringOr(params, "name", "");
        if (auto once = onceReplies_.find(tool); once != onceReplies_.end() && !once->second.empty()) {
          reply = std::move(once->second.front());
          once->second.pop_front();
        } else if (auto standing = replies_.find(tool); standing != replies_.end()) {
          reply = standing->second;
        }
      }
      if (reply.delayMs > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(reply.delayMs), [this] { return stopping_; });
        if (stopping_) return;
      }
      if (reply.held) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || released_; });
        if (stopping_) return;
      }
      if (reply.kind == FakeReply::Kind::NoAnswer) continue;
      json out{{"jsonrpc", "2.0"}, {"id", (*message)["id"]}};
      out[reply.kind == FakeReply::Kind::Result ? "result" : "error"] = reply.value;
      client_.send(out);
    }
  }

  PluginClient client_;
  bool registered_ = false;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, FakeReply> replies_;
  std::map<std::string, std::deque<FakeReply>> onceReplies_;
  std::vector<json> received_;
  std::thread reader_;
};

}  // namespace tesvo::testing_support
