// The gateway link against a fake gateway listening on loopback.

#include <memory>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/entry/tool_families.h"
#include "bridge/server/relay_test_client.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/server_test_support.h"

namespace tesvo {
namespace {

using testing_support::kIoTimeoutMs;
using testing_support::waitUntil;

// The gateway's end: accepts the bridge's connection and exchanges lines.
class FakeGateway {
 public:
  // Port 0 lets the system pick a free port, which is then read back, so several gateways can
  // listen side by side.
  FakeGateway() {
    std::string error;
    listener_ = platform::listenTcp("127.0.0.1", 0, 4, error);
    port_ = platform::localPort(listener_);
  }
  int port() const { return port_; }

  bool accept() {
    platform::PeerAddress peer;
    return platform::acceptClient(listener_, kIoTimeoutMs, conn_, peer) == platform::IoStatus::Ok;
  }
  bool sendLine(const std::string& line) { return platform::sendAll(conn_, line + "\n") == platform::IoStatus::Ok; }
  bool send(const json& message) { return sendLine(message.dump()); }

  // Returns the next line as JSON. One read may bring more than a line, and the rest stays in buf_
  // for the next call: after "A\nB" it returns A and keeps B. A timeout, a closed connection and a
  // line that does not parse all give nullopt.
  std::optional<json> receive() {
    while (true) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return parseJson(line);
      }
      char tmp[65536];
      std::size_t n = 0;
      if (platform::recvSome(conn_, tmp, sizeof tmp, kIoTimeoutMs, n) != platform::IoStatus::Ok || n == 0) {
        return std::nullopt;
      }
      buf_.append(tmp, n);
    }
  }
  // Sends a request and returns the reply.
  json call(const json& request) {
    // The result of the send is not checked here: a lost request shows up as the string "no
    // reply", which equals no expected object. The next line received is taken as the reply, so an
    // unexpected earlier reply would be returned in its place.
    send(request);
    return receive().value_or(json("no reply"));
  }
  // True only if the read reports the end of the connection. A byte still waiting in the socket
  // makes it false, so replies must be read first.
  bool closedByPeer() {
    char c;
    std::size_t n = 0;
    return platform::recvSome(conn_, &c, 1, kIoTimeoutMs, n) == platform::IoStatus::Closed;
  }
  void close() { conn_.close(); }

 private:
  platform::Socket listener_;
  platform::Socket conn_;
  int port_ = 0;
  std::string buf_;
};

// Runs a real server against the fake gateway. The gateway listens as soon as the fixture is
// built, so a test calls startServer() first and then link(), which needs the server.
class GatewayTest : public testing::Test {
 protected:
  void startServer(const std::string& secret, const std::string& root = "") {
    EdaServerOptions options = testing_support::loopbackOptions();
    options.auth_secret = secret;
    options.allowed_root = root;
    server_ = std::make_unique<EdaRpcServer>(options);
    std::string registerError;
    EXPECT_TRUE(registerToolFamilies(*server_, registerError)) << registerError;
    // Replaces the handler for the KiCad tools with an echo: "seen" holds the arguments as they
    // reach a tool, which shows what the server removed on the way.
    server_->setToolHandler("kicad", [](const ToolContext&, const std::string& name, const json& args) {
      // Stands in for a call that runs out of memory, without using any up.
      if (name == "kicad_hog") throw std::bad_alloc();
      return json{{"ok", true}, {"tool", name}, {"seen", args}};
    });
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
  }
  // Connects the bridge to the fake gateway and returns the registration.
  json link() {
    // The connect can succeed before accept() runs because the listening socket queues the
    // connection. The registration has to be read here, or the first call() would take it for its
    // reply.
    EXPECT_TRUE(server_->connectGateway("127.0.0.1", gateway_.port()));
    EXPECT_TRUE(gateway_.accept());
    return gateway_.receive().value_or(json());
  }
  void TearDown() override {
    // The server is null if a test never started it. A test may already have stopped it, so stop()
    // must bear a second call.
    if (server_) server_->stop();
  }

  FakeGateway gateway_;
  std::unique_ptr<EdaRpcServer> server_;
};

TEST_F(GatewayTest, RegistrationMessage) {
  startServer("");
  // Switched off before link(), since the registration is sent on connecting and lists the tools
  // enabled then.
  server_->setBridgeEnabled("kicad", false);
  json reg = link();
  EXPECT_EQ(reg["jsonrpc"], "2.0");
  EXPECT_EQ(reg["id"], "eda-gw-reg-1");
  EXPECT_EQ(reg["method"], "gateway/register");
  const json& p = reg["params"];
  EXPECT_EQ(p["subsystem"], "eda");
  EXPECT_EQ(p["display_name"], "EDA & CAD Bridge");
  EXPECT_EQ(p["short_name"], "EDA");
  EXPECT_EQ(p["priority"], 40);
  EXPECT_EQ(p["web_port"], 0);
  EXPECT_EQ(p["rpc_port"], server_->rpcPort());
  // The comparison above would also hold if both ports were 0, so this makes sure that one is
  // really bound.
  EXPECT_GT(server_->rpcPort(), 0);
  // Expected values come from the server's own probes because they depend on the machine.
  EXPECT_EQ(p["capabilities"]["accelerators"], acceleratorCapabilitiesJson(server_->probes().accelerator().status));
  EXPECT_EQ(p["capabilities"]["capability_score"], server_->probes().accelerator().status.capability_score);
  ASSERT_EQ(p["tools"].size(), 31u);  // the nine KiCad tools left out
  EXPECT_EQ(p["tools"][0]["name"], "freecad_live_status");
  EXPECT_EQ(p["tools"][21]["name"], "eda_calc_schematic_layout");
  EXPECT_TRUE(p["tools"][21].contains("capability_score"));
  // The eight members are the seven checked above, with capabilities counted once, and the tools
  // list, so an extra member fails the test.
  EXPECT_EQ(p.size(), 8u);
  EXPECT_TRUE(server_->gatewayConnected());
}

TEST_F(GatewayTest, PingToolCallsAndIgnoredMessages) {
  startServer("");
  link();
  // A ping without an id is answered with id 1.
  EXPECT_EQ(gateway_.call({{"jsonrpc", "2.0"}, {"method", "ping"}}),
            json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}));
  // Ignored without a reply: junk, arrays, replies, unknown methods, blank lines.
  gateway_.sendLine("not json");
  gateway_.sendLine("[1,2]");
  gateway_.sendLine("{\"id\":\"eda-gw-reg-1\",\"result\":{}}");
  gateway_.sendLine("{\"id\":3,\"method\":\"other\"}");
  gateway_.sendLine("\r");
  // Getting "p2" back shows that none of the five lines before it was answered, as such a reply
  // would have been read first.
  EXPECT_EQ(gateway_.call({{"id", "p2"}, {"method", "ping"}})["id"], "p2");

  // A tool served through the dispatcher; "_auth_token" removed even without a secret.
  json reply =
      gateway_.call({{"jsonrpc", "2.0"},
                     {"id", 5},
                     {"method", "tools/call"},
                     {"params", {{"name", "kicad_inspect_project"}, {"arguments", {{"_auth_token", "x"}, {"n", 1}}}}}});
  EXPECT_EQ(reply, json({{"jsonrpc", "2.0"},
                         {"id", 5},
                         {"result", {{"ok", true}, {"tool", "kicad_inspect_project"}, {"seen", {{"n", 1}}}}}}));
  // Without arguments the tool sees an empty object.
  reply = gateway_.call({{"id", 6}, {"method", "tools/call"}, {"params", {{"name", "kicad_x"}}}});
  EXPECT_EQ(reply["result"]["seen"], json::object());
  // An unknown tool is an ordinary failed result.
  reply = gateway_.call({{"id", 7}, {"method", "tools/call"}, {"params", {{"name", "nope"}}}});
  EXPECT_EQ(reply["result"], json({{"ok", false}, {"error", "Unknown remote EDA/CAD tool: nope"}}));
  // Wrong member types do not end the link.
  reply = gateway_.call({{"id", 8}, {"method", "tools/call"}, {"params", {{"name", 5}, {"arguments", 3}}}});
  EXPECT_EQ(reply["result"]["ok"], false);
  reply = gateway_.call({{"id", 9}, {"method", "tools/call"}, {"params", "x"}});
  // Badly typed params come back as a failed result, not as a JSON-RPC error.
  EXPECT_EQ(reply["result"]["ok"], false);

  BridgeStatsSnapshot before = server_->snapshotStats();
  reply = gateway_.call({{"id", 10}, {"method", "tools/call"}, {"params", {{"name", "eda_bridge_status"}}}});
  EXPECT_TRUE(reply["result"].is_object());
  EXPECT_EQ(server_->snapshotStats().totalCalls, before.totalCalls);
  // The five counted calls are ids 5 to 9, failed ones included. Pings do not count, and neither
  // does eda_bridge_status, which leaves the total as it was.
  EXPECT_EQ(before.totalCalls, 5u);

  // A call that runs out of memory is answered with an internal error and
  // the link goes on.
  reply = gateway_.call({{"id", 11}, {"method", "tools/call"}, {"params", {{"name", "kicad_hog"}}}});
  EXPECT_EQ(reply, json({{"jsonrpc", "2.0"},
                         {"id", 11},
                         {"error",
                          {{"code", -32603},
                           {"message",
                            "Out of memory: kicad_hog needed more memory than is available; "
                            "the call was abandoned"}}}}));
  EXPECT_EQ(gateway_.call({{"id", 12}, {"method", "ping"}})["id"], 12);
}

TEST_F(GatewayTest, TokenAndSandboxRules) {
  startServer("s3cret", "/allowed");
  link();
  const json noToken = gateway_.call({{"id", 1}, {"method", "tools/call"}, {"params", {{"name", "kicad_x"}}}});
  const json unauthorized{
      {"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32001}, {"message", "Unauthorized gateway tool call"}}}};
  EXPECT_EQ(noToken, unauthorized);
  // The token is read from the arguments only.
  EXPECT_EQ(gateway_.call({{"id", 1},
                           {"method", "tools/call"},
                           {"params", {{"name", "kicad_x"}, {"auth_token", "s3cret"}, {"arguments", json::object()}}}}),
            unauthorized);
  // One character short of the secret, so a comparison of only the given characters would wrongly
  // accept it.
  EXPECT_EQ(gateway_.call({{"id", 1},
                           {"method", "tools/call"},
                           {"params", {{"name", "kicad_x"}, {"arguments", {{"_auth_token", "s3cre"}}}}}}),
            unauthorized);
  json ok = gateway_.call(
      {{"id", 2},
       {"method", "tools/call"},
       {"params", {{"name", "kicad_x"}, {"arguments", {{"_auth_token", "s3cret"}, {"path", "/allowed/a"}}}}}});
  // The token is taken out before the tool sees the arguments, while the path inside the root
  // passes unchanged.
  EXPECT_EQ(ok["result"]["seen"], json({{"path", "/allowed/a"}}));
  json refused = gateway_.call(
      {{"id", 3},
       {"method", "tools/call"},
       {"params", {{"name", "kicad_x"}, {"arguments", {{"_auth_token", "s3cret"}, {"path", "/etc/x"}}}}}});
  // A path outside the root gives an invalid params error instead of a result, so the echo
  // handler's answer never appears.
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(refused["error"]["message"], "Path '/etc/x' is outside allowed root '/allowed'");
  // The link stays up after refusals.
  EXPECT_EQ(gateway_.call({{"id", 4}, {"method", "ping"}})["result"], json::object());
}

TEST_F(GatewayTest, ConnectFailuresAndTheGatewayClosing) {
  startServer("");
  // The gateway is listening on this port, so the host text alone decides: a name is refused, and
  // so is an address with a leading zero, as two lines below.
  EXPECT_FALSE(server_->connectGateway("localhost", gateway_.port()));
  EXPECT_FALSE(server_->connectGateway("127.0.0.1", 0));
  EXPECT_FALSE(server_->connectGateway("127.0.0.01", gateway_.port()));
  EXPECT_FALSE(server_->gatewayConnected());

  link();
  gateway_.close();  // the gateway closes its end: the flag stays set
  // The flag therefore does not tell whether the peer is still there, only that the link has not
  // been taken down on this side.
  EXPECT_TRUE(server_->gatewayConnected());
  // An empty host tears the link down and fails.
  EXPECT_FALSE(server_->connectGateway("", gateway_.port()));
  EXPECT_FALSE(server_->gatewayConnected());

  // A new link works after a teardown, and accept() puts the new connection in place of the closed
  // one.
  link();
  server_->disconnectGateway();
  EXPECT_FALSE(server_->gatewayConnected());
  EXPECT_TRUE(gateway_.closedByPeer());
  server_->disconnectGateway();  // a second time does nothing
}

TEST_F(GatewayTest, ReconnectReplacesTheLink) {
  startServer("");
  link();
  FakeGateway second;
  ASSERT_TRUE(server_->connectGateway("127.0.0.1", second.port()));
  // Checked before the second gateway accepts: connecting anew closes the old link by itself,
  // without waiting for the new peer to answer.
  EXPECT_TRUE(gateway_.closedByPeer());
  ASSERT_TRUE(second.accept());
  EXPECT_EQ(second.receive().value_or(json())["method"], "gateway/register");
  EXPECT_EQ(second.call({{"id", 1}, {"method", "ping"}})["result"], json::object());
  // Stopping the server also closes the gateway link, with no disconnectGateway() needed.
  server_->stop();
  EXPECT_FALSE(server_->gatewayConnected());
  EXPECT_TRUE(second.closedByPeer());
}

}  // namespace
}  // namespace tesvo
