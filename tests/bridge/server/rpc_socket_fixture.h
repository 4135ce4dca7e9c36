#pragma once

// The main-port socket tests' fixture: a server on loopback and its clients.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "rpc_test_client.h"
#include "server_test_support.h"

namespace tesvo::testing_support {

inline json parseLine(const std::string& text) {
  std::optional<json> parsed = parseJson(text);
  return parsed ? *parsed : json("unparsable: " + text);
}

// Sends a ping and waits for its answer.
inline bool pingAnswered(RpcTestClient& client, int timeoutMs = 30000) {
  std::string reply;
  return client.send("{\"id\":1,\"method\":\"ping\"}\n") && client.readLine(reply, timeoutMs) &&
         parseLine(reply)["result"]["ok"] == true;
}

class RpcSocket : public ::testing::Test {
 protected:
  // Handlers are registered before start, as the process entry does.
  void startServer(EdaServerOptions options = loopbackOptions(), const std::string& family = "",
                   ToolHandler handler = nullptr) {
    server_ = std::make_unique<EdaRpcServer>(options);
    if (handler) server_->setToolHandler(family, std::move(handler));
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    ASSERT_GT(server_->rpcPort(), 0);
    ASSERT_GT(server_->pluginPort(), 0);
  }

  // Connects until a connection is served (a slot freed by a closing client
  // is taken back by the server's connection thread shortly after).
  bool waitUntilServed(RpcTestClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      client = RpcTestClient();
      if (client.connect(server_->rpcPort()) && pingAnswered(client, 30000)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  RpcTestClient connectClient() {
    RpcTestClient client;
    EXPECT_TRUE(client.connect(server_->rpcPort()));
    return client;
  }

  std::unique_ptr<EdaRpcServer> server_;
};

}  // namespace tesvo::testing_support
