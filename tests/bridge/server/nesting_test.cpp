// Deeply nested JSON at every entry point of outside text: the main port (in
// "params", in "id", in the arguments of tools/call, with and without a
// secret), the relay (lines, WebSocket messages, chunked messages) and the
// gateway link. Each must refuse the value while parsing and go on serving;
// before the nesting limit these crashed the process by overflowing a
// thread's stack.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server/relay_test_client.h"
#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "rpc_test_client.h"
#include "server_test_support.h"

namespace tesvo {
namespace {

using testing_support::loopbackOptions;
using testing_support::PluginClient;
using testing_support::RpcTestClient;

const std::string kToken(64, 'b');
const std::vector<std::size_t> kDepths = {1000, 100000, 1000000};

// `levels` nested arrays around a number.
std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// `levels` nested objects {"a":{"a":...}} around a number.
std::string nestedObjects(std::size_t levels) {
  std::string text;
  text.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  text.append(levels, '}');
  return text;
}

// Objects while they fit the 4 MiB request cap, arrays beyond.
std::string nestedValue(std::size_t levels) { return levels <= 100000 ? nestedObjects(levels) : nestedArrays(levels); }

json parsed(const std::string& text) { return json::parse(text, nullptr, false); }

const json kParseError = json::parse(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");

class Nesting : public ::testing::Test {
 protected:
  void startServer(const std::string& secret = "") {
    EdaServerOptions options = loopbackOptions();
    options.auth_secret = secret;
    server_ = std::make_unique<EdaRpcServer>(options);
    server_->setRelayToken(kToken);
    server_->setToolHandler("kicad", [](const ToolContext&, const std::string&, const json& args) {
      return json{{"ok", true}, {"echo", args}};
    });
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
  }

  std::unique_ptr<EdaRpcServer> server_;
};

TEST_F(Nesting, MainPortAnswersAParseErrorAndGoesOn) {
  startServer();
  RpcTestClient client;
  ASSERT_TRUE(client.connect(server_->rpcPort()));
  std::string reply;
  for (std::size_t depth : kDepths) {
    const std::vector<std::string> lines = {
        R"({"id":1,"method":"ping","params":)" + nestedArrays(depth) + "}",
        R"({"method":"ping","id":)" + nestedValue(depth) + "}",
        R"({"id":1,"method":"tools/call","params":{"name":"kicad_inspect_project","arguments":{"x":)" +
            nestedValue(depth) + "}}}",
        "[" + nestedArrays(depth) + "]",
    };
    for (const std::string& line : lines) {
      ASSERT_TRUE(client.send(line + "\n"));
      ASSERT_TRUE(client.readLine(reply)) << depth;
      EXPECT_EQ(parsed(reply), kParseError) << depth;
    }
  }
  // The same connection is still served.
  ASSERT_TRUE(client.send("{\"id\":9,\"method\":\"ping\"}\n"));
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parsed(reply)["id"], 9);
}

TEST_F(Nesting, LimitIsFiveHundredTwelveLevelsOfTheWholeLine) {
  startServer();
  RpcTestClient client;
  ASSERT_TRUE(client.connect(server_->rpcPort()));
  std::string reply;
  // The request object is the first level; its arguments may nest 510 more
  // inside "params" and "arguments".
  const std::string within = R"({"id":1,"method":"tools/call","params":{"name":"kicad_x","arguments":{"x":)" +
                             nestedArrays(kMaxJsonDepth - 3) + "}}}";
  ASSERT_TRUE(client.send(within + "\n"));
  ASSERT_TRUE(client.readLine(reply));
  json answer = parsed(reply);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["ok"], true);
  const std::string beyond = R"({"id":1,"method":"tools/call","params":{"name":"kicad_x","arguments":{"x":)" +
                             nestedArrays(kMaxJsonDepth - 2) + "}}}";
  ASSERT_TRUE(client.send(beyond + "\n"));
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parsed(reply), kParseError);
}

TEST_F(Nesting, UnauthenticatedDeepIdWithASecret) {
  startServer("s3cret");
  for (std::size_t depth : kDepths) {
    RpcTestClient client;
    ASSERT_TRUE(client.connect(server_->rpcPort()));
    ASSERT_TRUE(client.send(R"({"method":"ping","id":)" + nestedArrays(depth) + "}\n"));
    std::string reply;
    ASSERT_TRUE(client.readLine(reply));
    EXPECT_EQ(parsed(reply), kParseError);
  }
  // An id that parses but is not a string, number or null is not echoed in
  // the refusal.
  RpcTestClient client;
  ASSERT_TRUE(client.connect(server_->rpcPort()));
  ASSERT_TRUE(client.send(R"({"method":"ping","id":{"a":[1,2,3]}})"
                          "\n"));
  std::string reply;
  ASSERT_TRUE(client.readLine(reply));
  EXPECT_EQ(parsed(reply)["error"]["code"], kRpcUnauthorized);
  EXPECT_EQ(parsed(reply)["id"], nullptr);
}

TEST_F(Nesting, RelayLinesWebSocketMessagesAndChunksAreDropped) {
  startServer();
  for (PluginClient::Kind kind : {PluginClient::Kind::Line, PluginClient::Kind::WebSocket}) {
    PluginClient plugin(server_->pluginPort(), kind);
    ASSERT_TRUE(plugin.ok());
    for (std::size_t depth : kDepths) {
      // A registration whose id nests deep, from a peer without the token.
      const std::string text = R"({"jsonrpc":"2.0","method":"plugin/register","id":)" + nestedArrays(depth) +
                               R"(,"params":{"app":"kicad"}})";
      if (kind == PluginClient::Kind::Line) {
        ASSERT_TRUE(plugin.sendRaw(text + "\n"));
      } else {
        ASSERT_TRUE(plugin.sendRaw(encodeMaskedWebSocketFrame(text, kWsOpText, true)));
      }
    }
    // Nothing was answered; the session registers normally afterwards.
    json registration{{"jsonrpc", "2.0"},
                      {"id", 5},
                      {"method", "plugin/register"},
                      {"params", {{"app", "kicad"}, {"token", kToken}}}};
    ASSERT_TRUE(plugin.send(registration));
    std::optional<json> reply = plugin.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], 5);
    EXPECT_EQ((*reply)["result"]["status"], "registered");

    // A chunked message whose joined text nests deep is dropped too.
    for (std::size_t depth : kDepths) {
      const std::string whole = R"({"jsonrpc":"2.0","method":"plugin/status","id":)" + nestedArrays(depth) +
                                R"(,"params":{"app":"kicad","token":")" + kToken + "\"}}";
      const std::size_t piece = 24000;
      const std::size_t total = (whole.size() + piece - 1) / piece;
      ASSERT_LE(total, 256u);
      for (std::size_t i = 0; i < total; ++i) {
        ASSERT_TRUE(plugin.send({{"jsonrpc", "2.0"},
                                 {"method", "plugin/chunk"},
                                 {"params",
                                  {{"msg_id", "deep-" + std::to_string(depth)},
                                   {"index", i},
                                   {"total", total},
                                   {"data", whole.substr(i * piece, piece)}}}}));
      }
    }
    registration["id"] = 6;
    ASSERT_TRUE(plugin.send(registration));
    reply = plugin.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], 6);
  }
}

TEST_F(Nesting, GatewayLinkIgnoresTheLineAndAnswersTheNext) {
  startServer();
  std::string error;
  platform::Socket listener = platform::listenTcp("127.0.0.1", 0, 4, error);
  ASSERT_TRUE(listener.valid()) << error;
  ASSERT_TRUE(server_->connectGateway("127.0.0.1", platform::localPort(listener)));
  platform::Socket gateway;
  platform::PeerAddress peer;
  ASSERT_EQ(platform::acceptClient(listener, testing_support::kIoTimeoutMs, gateway, peer), platform::IoStatus::Ok);
  RpcTestClient reader;  // only its line reading is used, on the accepted socket
  reader.socket() = std::move(gateway);
  std::string line;
  ASSERT_TRUE(reader.readLine(line));  // the registration
  for (std::size_t depth : kDepths) {
    ASSERT_TRUE(reader.send(R"({"jsonrpc":"2.0","method":"ping","id":)" + nestedArrays(depth) + "}\n"));
    ASSERT_TRUE(reader.send(R"({"jsonrpc":"2.0","method":"tools/call","id":2,"params":{"name":"kicad_x","arguments":)" +
                            nestedValue(depth) + "}}\n"));
  }
  ASSERT_TRUE(reader.send(R"({"jsonrpc":"2.0","method":"ping","id":"after"})"
                          "\n"));
  ASSERT_TRUE(reader.readLine(line));
  EXPECT_EQ(parsed(line)["id"], "after");
  server_->disconnectGateway();
}

}  // namespace
}  // namespace tesvo
