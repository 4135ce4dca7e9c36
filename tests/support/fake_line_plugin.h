#pragma once

// A companion plugin as the relay sees it: a line session on the relay port
// that registers with the relay token and answers every relayed tools/call as
// its responder says. The KiCad and FreeCAD bridge tests use it for the live
// pcbnew plugin and the FreeCAD module.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/server/rpc_server.h"
#include "common/json_util.h"
#include "platform/net.h"
#include "support/wait_until.h"

namespace tesvo::testing_support {

class FakeLinePlugin {
 public:
  // The plugin/register parameters: app, token and version, plus any further
  // ones (for example "active_document").
  struct Registration {
    std::string app;
    std::string token;
    std::string version;
    json extra = json::object();
  };
  enum class Reply {
    Result,  // "result": the answer's result (any JSON value, null included)
    Error,   // a JSON-RPC error -32000 with the answer's message
    Late,    // the result, only once the plugin is being closed (after the call gave up)
    Close,   // the connection closes without a reply
  };
  struct Answer {
    Reply kind = Reply::Result;
    json result;
    std::string message;

    static Answer with(json value) { return make(Reply::Result, std::move(value), ""); }
    static Answer error(std::string text) { return make(Reply::Error, json(), std::move(text)); }
    static Answer late(json value) { return make(Reply::Late, std::move(value), ""); }
    static Answer close() { return make(Reply::Close, json(), ""); }

   private:
    static Answer make(Reply kind, json value, std::string text) {
      Answer a;
      a.kind = kind;
      a.result = std::move(value);
      a.message = std::move(text);
      return a;
    }
  };
  using Responder = std::function<Answer(const std::string& tool, const json& arguments)>;

  // Connects and registers; ok() tells whether the relay accepted it (its
  // reply came and the server counts the plugin as connected).
  FakeLinePlugin(EdaRpcServer& server, const Registration& registration, Responder responder)
      : responder_(std::move(responder)) {
    std::string error;
    sock_ = platform::connectTcp("127.0.0.1", server.pluginPort(), 10000, error);
    if (!sock_.valid()) return;
    json params = registration.extra;
    params["app"] = registration.app;
    params["token"] = registration.token;
    params["version"] = registration.version;
    const json reg{{"jsonrpc", "2.0"}, {"id", "reg"}, {"method", "plugin/register"}, {"params", params}};
    if (platform::sendAll(sock_, reg.dump() + "\n") != platform::IoStatus::Ok) return;
    thread_ = std::thread([this] { loop(); });
    ok_ = waitFor([&] { return registered_.load() && server.isPluginConnected(registration.app); });
  }
  ~FakeLinePlugin() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    stopped_.notify_all();
    if (sock_.valid()) platform::shutdownBoth(sock_);
    if (thread_.joinable()) thread_.join();
  }
  FakeLinePlugin(const FakeLinePlugin&) = delete;
  FakeLinePlugin& operator=(const FakeLinePlugin&) = delete;

  bool ok() const { return ok_; }

  // (tool name, arguments) of every relayed call received.
  std::vector<std::pair<std::string, json>> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  static bool waitFor(const std::function<bool()>& pred) { return waitUntil(pred, 60000); }

  void loop() {
    std::string buffer;
    char chunk[65536];
    while (!stop_.load()) {
      std::size_t n = 0;
      const platform::IoStatus status = platform::recvSome(sock_, chunk, sizeof chunk, 50, n);
      if (status == platform::IoStatus::TimedOut) continue;
      if (status != platform::IoStatus::Ok || n == 0) return;
      buffer.append(chunk, n);
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        const std::optional<json> message = parseJson(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
        if (!message) continue;
        if (stringOr(*message, "id", "") == "reg" && message->contains("result")) registered_.store(true);
        if (stringOr(*message, "method", "") == "tools/call" && !answer(*message)) return;
      }
    }
  }

  // False when the connection is to end.
  bool answer(const json& message) {
    const json params = message.value("params", json::object());
    const std::string tool = stringOr(params, "name", "");
    const json arguments = params.value("arguments", json::object());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace_back(tool, arguments);
    }
    const Answer a = responder_(tool, arguments);
    if (a.kind == Reply::Close) {
      platform::shutdownBoth(sock_);
      return false;
    }
    if (a.kind == Reply::Late) {
      std::unique_lock<std::mutex> lock(mutex_);
      stopped_.wait(lock, [this] { return stop_.load(); });
    }
    json reply{{"jsonrpc", "2.0"}, {"id", message.at("id")}};
    if (a.kind == Reply::Error) {
      reply["error"] = json{{"code", -32000}, {"message", a.message}};
    } else {
      reply["result"] = a.result;
    }
    platform::sendAll(sock_, reply.dump() + "\n");
    return true;
  }

  Responder responder_;
  platform::Socket sock_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> registered_{false};
  bool ok_ = false;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<std::pair<std::string, json>> calls_;
};

}  // namespace tesvo::testing_support
