#pragma once

// The built tesvo executable run headless as the bridge an agent talks to:
// started on free loopback ports with the given extra arguments, and called
// with JSON-RPC lines on its main port.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server/rpc_test_client.h"
#include "common/json_util.h"
#include "platform/process.h"

namespace tesvo::testing_support {

class BridgeProcess {
 public:
  // Starts `exe --config <config> --headless` on loopback with `extra`
  // arguments and waits for its listening line.
  BridgeProcess(const std::string& exe, const std::string& config, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--config", config,          "--headless", "--listen-host", "127.0.0.1", "--port",
                                  "0",        "--plugin-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (child_.spawn(exe, args, "") != platform::SpawnStatus::Ok) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string head = "[tesvo] Listening on 127.0.0.1:";
    while (std::chrono::steady_clock::now() < deadline && port_ == 0) {
      child_.pumpOutput(20, 4096, [this](platform::OutputStream s, const char* d, std::size_t n) {
        (s == platform::OutputStream::Stdout ? out_ : err_).append(d, n);
      });
      const auto at = out_.find(head);
      if (at != std::string::npos) {
        const auto end = out_.find(' ', at + head.size());
        if (end != std::string::npos) port_ = std::stoi(out_.substr(at + head.size(), end - at - head.size()));
      }
      if (child_.hasExited()) break;
    }
  }

  ~BridgeProcess() {
    if (!child_.hasExited()) ::kill(child_.pid(), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!child_.hasExited() && std::chrono::steady_clock::now() < deadline) {
      child_.pumpOutput(20, 4096, [](platform::OutputStream, const char*, std::size_t) {});
    }
    child_.reap();
  }

  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  int port() const { return port_; }
  const std::string& err() const { return err_; }

  // A new connection to the main port.
  std::unique_ptr<RpcTestClient> connect() const {
    auto client = std::make_unique<RpcTestClient>();
    if (!client->connect(port_)) return nullptr;
    return client;
  }

  // One tools/call on a fresh connection; the whole reply object (with
  // "result" or "error").
  json call(const std::string& tool, const json& arguments) const {
    auto client = connect();
    if (!client) return json{{"error", "cannot connect"}};
    return call(*client, tool, arguments);
  }

  static json call(RpcTestClient& client, const std::string& tool, const json& arguments) {
    const json request{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    std::string line;
    if (!client.send(request.dump() + "\n") || !client.readLine(line, 60000)) return json{{"error", "no reply"}};
    return parseJson(line).value_or(json{{"error", "bad reply"}});
  }

 private:
  platform::ChildProcess child_;
  int port_ = 0;
  std::string out_, err_;
};

}  // namespace tesvo::testing_support
