// Interoperability with an independent WebSocket client: node's built-in
// WebSocket completes the handshake, registers with the relay token and
// answers a relayed call; with a wrong token it is refused and disconnected.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bridge/server/relay_test_client.h"
#include "bridge/server/relay_token.h"
#include "bridge/server/rpc_server.h"
#include "platform/process.h"

namespace tesvo {
namespace {

using testing_support::waitUntil;

const char* kNode = "/usr/bin/node";
const std::string kScript = std::string(TESVO_SOURCE_DIR) + "/tests/bridge/server/ws_interop_client.mjs";

// Node 20.10 and later carry a WebSocket client behind this flag; Debian 12's
// own node 18 has none (it refuses the flag), and then there is no
// independent client to talk to.
bool nodeHasWebSocketClient() {
  static const bool has = std::system(
                              "/usr/bin/node --experimental-websocket -e "
                              "\"process.exit(typeof WebSocket === 'function' ? 0 : 1)\" >/dev/null 2>&1") == 0;
  return has;
}

class NodeInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kNode)) GTEST_SKIP() << "node is not installed";
    if (!nodeHasWebSocketClient())
      GTEST_SKIP() << "this node has no built-in WebSocket client (node 20.10 or later has)";
    EdaServerOptions options;
    options.listen_host = "127.0.0.1";
    options.rpc_port = 0;
    options.plugin_port = 0;
    server_ = std::make_unique<EdaRpcServer>(options);
    token_ = generateRelayToken();
    server_->setRelayToken(token_);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  bool startNode(const std::string& token, const std::string& mode) {
    std::vector<std::string> args = {"--experimental-websocket", "--no-warnings", kScript,
                                     std::to_string(server_->pluginPort()), token};
    if (!mode.empty()) args.push_back(mode);
    return node_.spawn(kNode, args, "") == platform::SpawnStatus::Ok;
  }

  // Waits for node to end and returns its exit code; output goes to `log_`.
  int finishNode() {
    waitUntil(
        [&] {
          pump();
          return node_.hasExited();
        },
        30000);
    pump();
    return node_.reap();
  }
  void pump() {
    node_.pumpOutput(0, 4096, [&](platform::OutputStream, const char* data, std::size_t n) { log_.append(data, n); });
  }

  std::unique_ptr<EdaRpcServer> server_;
  std::string token_;
  platform::ChildProcess node_;
  std::string log_;
};

TEST_F(NodeInteropTest, RegistersWithTheTokenAndAnswersARelayedCall) {
  ASSERT_TRUE(startNode(token_, ""));
  ASSERT_TRUE(waitUntil(
      [&] {
        pump();
        return server_->isPluginConnected("easyeda");
      },
      30000))
      << log_;
  json result;
  std::string error;
  ASSERT_TRUE(server_->callPluginTool("easyeda", "easyeda_live_status", {{"probe", "é"}}, result, error, 20000))
      << error << "\n"
      << log_;
  EXPECT_EQ(result, json({{"ok", true}, {"echo", {{"name", "easyeda_live_status"}, {"arguments", {{"probe", "é"}}}}}}));
  server_->stop();  // ends the session; node sees the close and exits
  EXPECT_EQ(finishNode(), 0) << log_;
}

TEST_F(NodeInteropTest, WrongTokenIsRefusedAndDisconnected) {
  ASSERT_TRUE(startNode(std::string(64, '0'), "expect-refusal"));
  EXPECT_EQ(finishNode(), 0) << log_;
  EXPECT_FALSE(server_->isPluginConnected("easyeda"));
}

}  // namespace
}  // namespace tesvo
