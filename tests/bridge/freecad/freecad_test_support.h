#pragma once

// Shared set-up of the FreeCAD bridge tests: a scratch folder, whole-file
// reads and writes, a bridge server on loopback with the FreeCAD handler, and
// a scripted FreeCAD module on the relay (a line client registered with the
// relay token) that answers each relayed call as its responder says.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/freecad/freecad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "common/json_util.h"
#include "platform/net.h"

namespace tesvo::testing_support {

namespace fs = std::filesystem;

inline const char* const kFreeCadTestToken = "freecad-relay-token-for-tests";

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tesvo-freecad-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return dir_; }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

inline std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline EdaServerOptions freecadTestOptions() {
  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  options.rpc_port = 0;
  options.plugin_port = 0;
  return options;
}

// Polls pred until it holds or timeoutMs passed.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The FreeCAD module as the relay sees it.
class FakeFreeCadPlugin {
 public:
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
    int delayMs = 0;

    static Answer with(json value) { return make(Reply::Result, std::move(value), "", 0); }
    static Answer error(std::string text) { return make(Reply::Error, json(), std::move(text), 0); }
    static Answer late(json value) { return make(Reply::Late, std::move(value), "", 0); }
    static Answer close() { return make(Reply::Close, json(), "", 0); }

   private:
    static Answer make(Reply kind, json value, std::string text, int ms) {
      Answer a;
      a.kind = kind;
      a.result = std::move(value);
      a.message = std::move(text);
      a.delayMs = ms;
      return a;
    }
  };
  using Responder = std::function<Answer(const std::string& tool, const json& arguments)>;

  FakeFreeCadPlugin(EdaRpcServer& server, Responder responder, const std::string& version = "0.20",
                    const std::string& activeDocument = "")
      : responder_(std::move(responder)) {
    std::string error;
    sock_ = platform::connectTcp("127.0.0.1", server.pluginPort(), 10000, error);
    if (!sock_.valid()) return;
    json params{{"app", "freecad"}, {"token", kFreeCadTestToken}, {"version", version}};
    if (!activeDocument.empty()) params["active_document"] = activeDocument;
    const json reg{{"jsonrpc", "2.0"}, {"id", "reg"}, {"method", "plugin/register"}, {"params", params}};
    if (platform::sendAll(sock_, reg.dump() + "\n") != platform::IoStatus::Ok) return;
    thread_ = std::thread([this] { loop(); });
    ok_ = waitFor([&] { return registered_.load(); });
  }
  ~FakeFreeCadPlugin() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    stopped_.notify_all();
    if (sock_.valid()) platform::shutdownBoth(sock_);
    if (thread_.joinable()) thread_.join();
  }
  FakeFreeCadPlugin(const FakeFreeCadPlugin&) = delete;
  FakeFreeCadPlugin& operator=(const FakeFreeCadPlugin&) = delete;

  bool ok() const { return ok_; }

  std::vector<std::pair<std::string, json>> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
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
