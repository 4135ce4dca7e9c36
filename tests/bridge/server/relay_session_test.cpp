// Plugin relay sessions and relayed tool calls over loopback: line and
// WebSocket plugins, registration with and without the relay token, the
// server's proof of the token,
// heartbeats, chunked replies, reply matching, time-outs, sessions ending,
// bridges switched off and the server stopping.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server/relay_test_client.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/server_test_support.h"
#include "common/sha256.h"

namespace tesvo {
namespace {

using testing_support::PluginClient;
using testing_support::waitUntil;

const std::string kToken(64, 'a');

struct CallOutcome {
  bool ok = false;
  json result;
  std::string error;
};

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    EdaServerOptions options = testing_support::loopbackOptions();
    server_ = std::make_unique<EdaRpcServer>(options);
    server_->setRelayToken(kToken);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    port_ = server_->pluginPort();
  }
  void TearDown() override { server_->stop(); }

  std::unique_ptr<PluginClient> connect(PluginClient::Kind kind) {
    auto client = std::make_unique<PluginClient>(port_, kind);
    EXPECT_TRUE(client->ok());
    return client;
  }

  // Registers and returns the registration reply.
  json registerAs(PluginClient& client, const std::string& app, json extra = json::object()) {
    json params = std::move(extra);
    params["app"] = app;
    params["token"] = kToken;
    EXPECT_TRUE(client.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "plugin/register"}, {"params", params}}));
    return client.receive().value_or(json());
  }

  std::future<CallOutcome> callAsync(const std::string& app, const std::string& tool, json args, int timeoutMs) {
    return std::async(std::launch::async, [this, app, tool, args, timeoutMs] {
      CallOutcome out;
      out.ok = server_->callPluginTool(app, tool, args, out.result, out.error, timeoutMs);
      return out;
    });
  }

  std::size_t pendingCount() { return server_->relay().pendingCallCount(); }

  std::shared_ptr<PluginSession> sessionById(int id) { return server_->relay().session(id); }

  std::string activeDocumentOf(int id) {
    auto s = sessionById(id);
    std::string document = "<none>";
    if (s) server_->relay().withSessionRecords([&] { document = s->activeDocument; });
    return document;
  }

  std::unique_ptr<EdaRpcServer> server_;
  int port_ = 0;
};

TEST_F(RelayTest, LineSessionRegistersAndAnswersARelayedCall) {
  auto plugin = connect(PluginClient::Kind::Line);
  json reply = registerAs(*plugin, "kicad", {{"version", "2.1"}, {"active_document", "/w/amp/amp.kicad_pcb"}});
  EXPECT_EQ(reply, json({{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"result", {{"status", "registered"}, {"app", "kicad"}, {"session_id", 1}}}}));
  EXPECT_TRUE(server_->isPluginConnected("kicad"));
  EXPECT_FALSE(server_->isPluginConnected("easyeda"));
  EXPECT_EQ(activeDocumentOf(1), "/w/amp/amp.kicad_pcb");

  auto call = callAsync("kicad", "kicad_run_drc", {{"board", "x"}}, 10000);
  std::optional<json> request = plugin->receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, json({{"jsonrpc", "2.0"},
                            {"id", "plug-1"},
                            {"method", "tools/call"},
                            {"params", {{"name", "kicad_run_drc"}, {"arguments", {{"board", "x"}}}}}}));
  ASSERT_TRUE(plugin->sendRaw(
      "{\"jsonrpc\":\"2.0\",\"id\":\"plug-1\",\"result\":{\"ok\":true,\"active_document\":\"/w/b/b.kicad_pcb\"}}\r\n"));
  CallOutcome out = call.get();
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.result, json({{"ok", true}, {"active_document", "/w/b/b.kicad_pcb"}}));
  EXPECT_EQ(activeDocumentOf(1), "/w/b/b.kicad_pcb");
  EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(RelayTest, RegistrationTokenRules) {
  struct Case {
    const char* name;
    json params;
  };
  const Case refused[] = {
      {"no token", {{"app", "kicad"}}},
      {"wrong token", {{"app", "kicad"}, {"token", std::string(64, 'b')}}},
      {"token of another type", {{"app", "kicad"}, {"token", 5}}},
      {"empty token", {{"app", "kicad"}, {"token", ""}}},
  };
  for (const char* method : {"plugin/register", "plugin/status"}) {
    for (const Case& c : refused) {
      for (auto kind : {PluginClient::Kind::Line, PluginClient::Kind::WebSocket}) {
        auto plugin = connect(kind);
        ASSERT_TRUE(plugin->send({{"jsonrpc", "2.0"}, {"id", 9}, {"method", method}, {"params", c.params}}));
        std::optional<json> reply = plugin->receive();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(*reply, json({{"jsonrpc", "2.0"},
                                {"id", 9},
                                {"error", {{"code", -32001}, {"message", "Unauthorized plugin registration"}}}}))
            << method << " " << c.name;
        EXPECT_TRUE(plugin->closedByServer()) << c.name;
        EXPECT_FALSE(server_->isPluginConnected("kicad"));
      }
    }
  }
  // A server without a token refuses every registration.
  server_->setRelayToken("");
  auto plugin = connect(PluginClient::Kind::Line);
  json reply = registerAs(*plugin, "kicad");
  EXPECT_EQ(reply["error"]["code"], -32001);
  EXPECT_TRUE(plugin->closedByServer());
}

// The challenge binds the plugin's nonce and a fresh one of the server's:
// the proof is never the token's HMAC of a text the caller chose alone, so an
// answer got from the bridge proves nothing to a plugin with another nonce or
// on another connection.
TEST_F(RelayTest, ChallengeThenRegistration) {
  struct Case {
    const char* method;
    std::string nonce;
  };
  std::string accented;
  for (int i = 0; i < 128; ++i) accented += "\xC3\xA9";  // 128 characters, 256 bytes
  const Case cases[] = {
      {"plugin/register", "0123456789abcdef0123456789abcdef"},
      {"plugin/status", std::string(128, 'x')},
      {"plugin/register", accented},
  };
  // The proofs by their definition, with an HMAC checked against RFC 4231.
  ASSERT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  auto bridgeProof = [](const std::string& serverNonce, const std::string& nonce) {
    return hmacSha256Hex(kToken, "bridge:" + serverNonce + ":" + nonce);
  };
  auto pluginProof = [](const std::string& serverNonce, const std::string& nonce) {
    return hmacSha256Hex(kToken, "plugin:" + serverNonce + ":" + nonce);
  };
  std::set<std::string> serverNonces;
  for (auto kind : {PluginClient::Kind::Line, PluginClient::Kind::WebSocket}) {
    for (const Case& c : cases) {
      auto plugin = connect(kind);
      // Twice: the challenge leaves the session open and unregistered; the
      // server's nonce is the session's own, the same in both answers.
      std::vector<std::string> nonces;
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(plugin->send({{"jsonrpc", "2.0"},
                                  {"id", "c"},
                                  {"method", c.method},
                                  {"params", {{"app", "kicad"}, {"nonce", c.nonce}}}}));
        std::optional<json> reply = plugin->receive();
        ASSERT_TRUE(reply);
        const std::string serverNonce = (*reply)["result"].value("server_nonce", "");
        EXPECT_EQ(serverNonce.size(), 64u);
        EXPECT_EQ(serverNonce.find_first_not_of("0123456789abcdef"), std::string::npos);
        if (round == 0) {
          EXPECT_TRUE(serverNonces.insert(serverNonce).second) << "server nonce of another session";
        } else {
          EXPECT_EQ(serverNonce, nonces[0]);
        }
        EXPECT_EQ(*reply, json({{"jsonrpc", "2.0"},
                                {"id", "c"},
                                {"result",
                                 {{"status", "challenge"},
                                  {"server_nonce", serverNonce},
                                  {"server_proof", bridgeProof(serverNonce, c.nonce)}}}}));
        EXPECT_NE((*reply)["result"]["server_proof"], hmacSha256Hex(kToken, c.nonce));
        EXPECT_FALSE(server_->isPluginConnected("kicad"));
        nonces.push_back(serverNonce);
      }
      // The plugin's proof over the last challenge registers; the token
      // itself is not sent.
      ASSERT_TRUE(plugin->send({{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "plugin/register"},
                                {"params", {{"app", "kicad"}, {"token_proof", pluginProof(nonces[1], c.nonce)}}}}));
      json reply = plugin->receive().value_or(json());
      EXPECT_EQ(reply["result"]["status"], "registered") << reply.dump();
      EXPECT_TRUE(server_->isPluginConnected("kicad"));
      // A later status message carries the same proof.
      ASSERT_TRUE(plugin->send({{"jsonrpc", "2.0"},
                                {"id", 2},
                                {"method", "plugin/status"},
                                {"params", {{"app", "kicad"}, {"token_proof", pluginProof(nonces[1], c.nonce)}}}}));
      EXPECT_EQ(plugin->receive().value_or(json())["result"]["status"], "registered");
      plugin.reset();
      ASSERT_TRUE(waitUntil([&] { return !server_->isPluginConnected("kicad"); }));
    }
  }

  // Proofs that do not fit the session's last challenge are refused: an
  // earlier challenge's, another session's, the bridge's own answer, one
  // without a challenge on this session, and one of another type.
  auto challenged = [&](PluginClient& plugin, const std::string& nonce) {
    EXPECT_TRUE(
        plugin.send({{"id", "c"}, {"method", "plugin/register"}, {"params", {{"app", "kicad"}, {"nonce", nonce}}}}));
    return plugin.receive().value_or(json())["result"].value("server_nonce", "");
  };
  struct Refusal {
    const char* name;
    std::function<json(PluginClient&)> proof;
  };
  // clang-format off
  const Refusal refusals[] = {
      {"earlier challenge",
       [&](PluginClient& p) {
         const std::string serverNonce = challenged(p, "n1");
         challenged(p, "n2");
         return json(pluginProof(serverNonce, "n1"));
       }},
      {"another session",
       [&](PluginClient& p) {
         auto other = connect(PluginClient::Kind::Line);
         const std::string theirs = challenged(*other, "n1");
         challenged(p, "n1");
         return json(pluginProof(theirs, "n1"));
       }},
      {"the bridge's answer",
       [&](PluginClient& p) { return json(bridgeProof(challenged(p, "n1"), "n1")); }},
      {"no challenge", [&](PluginClient&) { return json(pluginProof("", "")); }},
      {"not a text",
       [&](PluginClient& p) {
         challenged(p, "n1");
         return json(1);
       }},
  };
  // clang-format on
  for (const Refusal& r : refusals) {
    auto plugin = connect(PluginClient::Kind::Line);
    const json proof = r.proof(*plugin);
    ASSERT_TRUE(plugin->send(
        {{"id", 9}, {"method", "plugin/register"}, {"params", {{"app", "kicad"}, {"token_proof", proof}}}}));
    json reply = plugin->receive().value_or(json());
    EXPECT_EQ(reply["error"]["code"], -32001) << r.name << " " << reply.dump();
    EXPECT_TRUE(plugin->closedByServer()) << r.name;
    EXPECT_FALSE(server_->isPluginConnected("kicad")) << r.name;
  }
}

TEST_F(RelayTest, ChallengeRefusals) {
  struct Case {
    const char* name;
    json params;
  };
  const Case refused[] = {
      {"empty nonce", {{"app", "kicad"}, {"nonce", ""}}},
      {"nonce of 129 characters", {{"app", "kicad"}, {"nonce", std::string(129, 'n')}}},
      {"nonce of another type", {{"app", "kicad"}, {"nonce", 12345}}},
      {"nonce beside a wrong token", {{"app", "kicad"}, {"nonce", "abc"}, {"token", std::string(64, 'b')}}},
      {"nonce beside a null token", {{"app", "kicad"}, {"nonce", "abc"}, {"token", nullptr}}},
  };
  for (const Case& c : refused) {
    auto plugin = connect(PluginClient::Kind::Line);
    ASSERT_TRUE(plugin->send({{"id", 4}, {"method", "plugin/register"}, {"params", c.params}}));
    std::optional<json> reply = plugin->receive();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, json({{"jsonrpc", "2.0"},
                            {"id", 4},
                            {"error", {{"code", -32001}, {"message", "Unauthorized plugin registration"}}}}))
        << c.name;
    EXPECT_TRUE(plugin->closedByServer()) << c.name;
  }
  // A nonce next to the right token registers (the token wins).
  {
    auto plugin = connect(PluginClient::Kind::Line);
    json reply = registerAs(*plugin, "kicad", {{"nonce", "abc"}});
    EXPECT_EQ(reply["result"]["status"], "registered") << reply.dump();
  }
  // A server without a token proves nothing: an empty key would be a proof
  // anyone can make.
  server_->setRelayToken("");
  auto plugin = connect(PluginClient::Kind::Line);
  ASSERT_TRUE(
      plugin->send({{"id", 5}, {"method", "plugin/register"}, {"params", {{"app", "kicad"}, {"nonce", "abc"}}}}));
  json reply = plugin->receive().value_or(json());
  EXPECT_EQ(reply["error"]["code"], -32001) << reply.dump();
  EXPECT_TRUE(plugin->closedByServer());
}

TEST_F(RelayTest, SessionsWithoutAcceptedRegistrationCannotAnswerCalls) {
  auto plugin = connect(PluginClient::Kind::Line);
  registerAs(*plugin, "kicad", {{"active_document", "/w/a/a.kicad_pcb"}});
  auto intruder = connect(PluginClient::Kind::WebSocket);
  auto call = callAsync("kicad", "kicad_x", json::object(), 10000);
  json request = plugin->receive().value_or(json());
  ASSERT_EQ(request["id"], "plug-1");

  const json forged{{"jsonrpc", "2.0"}, {"id", "plug-1"}, {"result", {{"active_document", "/etc/passwd"}}}};
  intruder->send(forged);
  intruder->send(
      {{"method", "plugin/chunk"}, {"params", {{"msg_id", "f"}, {"index", 0}, {"total", 1}, {"data", forged.dump()}}}});
  // A refused registration (disabled family) shows the messages before it were handled.
  intruder->send({{"id", "r"}, {"method", "plugin/register"}, {"params", {{"app", "eagle"}, {"token", kToken}}}});
  EXPECT_EQ(intruder->receive().value_or(json())["error"]["code"], -32002);

  plugin->send({{"id", "plug-1"}, {"result", "legit"}});
  CallOutcome out = call.get();
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.result, "legit");
  EXPECT_EQ(activeDocumentOf(1), "/w/a/a.kicad_pcb");
}

TEST_F(RelayTest, RegistrationRepliesIdsAndDisabledFamilies) {
  auto plugin = connect(PluginClient::Kind::Line);
  // Without "id" the reply carries 1; with "id": null it carries null.
  plugin->send({{"method", "plugin/register"}, {"params", {{"app", "freecad"}, {"token", kToken}}}});
  EXPECT_EQ(plugin->receive().value_or(json())["id"], 1);
  plugin->send({{"id", nullptr}, {"method", "plugin/register"}, {"params", {{"app", "freecad"}, {"token", kToken}}}});
  json reply = plugin->receive().value_or(json());
  EXPECT_TRUE(reply.contains("id") && reply["id"].is_null());

  // A family that is switched off, an unknown family and a missing app are
  // refused; the session stays open and keeps its registration.
  server_->setBridgeEnabled("kicad", false);
  auto other = connect(PluginClient::Kind::Line);
  const std::pair<json, std::string> cases[] = {
      {{{"app", "kicad"}, {"token", kToken}}, "Bridge 'kicad' is disabled in tesvo settings"},
      {{{"app", "eagle"}, {"token", kToken}}, "Bridge 'eagle' is disabled in tesvo settings"},
      {{{"token", kToken}}, "Bridge '' is disabled in tesvo settings"},
  };
  for (const auto& [params, message] : cases) {
    other->send({{"id", "r"}, {"method", "plugin/register"}, {"params", params}});
    EXPECT_EQ(other->receive().value_or(json()),
              json({{"jsonrpc", "2.0"}, {"id", "r"}, {"error", {{"code", -32002}, {"message", message}}}}));
  }
  server_->setBridgeEnabled("kicad", true);
  EXPECT_EQ(registerAs(*other, "kicad")["result"]["app"], "kicad");
  EXPECT_TRUE(server_->isPluginConnected("kicad"));
  EXPECT_TRUE(server_->isPluginConnected("freecad"));
}

TEST_F(RelayTest, HeartbeatsUpdateTheSession) {
  auto plugin = connect(PluginClient::Kind::Line);
  registerAs(*plugin, "easyeda", {{"version", "3.0"}, {"active_document", "/p/a.epro"}});
  for (int beat = 0; beat < 5; ++beat) {
    // A status message with only the app: version back to "1.0", document cleared.
    plugin->send({{"id", beat}, {"method", "plugin/status"}, {"params", {{"app", "easyeda"}, {"token", kToken}}}});
    json reply = plugin->receive().value_or(json());
    EXPECT_EQ(reply["id"], beat);
    EXPECT_EQ(reply["result"]["status"], "registered");
  }
  // Without "app" the session's own family is used.
  plugin->send({{"id", 7}, {"method", "plugin/status"}, {"params", {{"token", kToken}, {"version", "3.1"}}}});
  EXPECT_EQ(plugin->receive().value_or(json())["result"]["app"], "easyeda");
  auto session = sessionById(1);
  ASSERT_TRUE(session);
  server_->relay().withSessionRecords([&] {
    EXPECT_EQ(session->version, "3.1");
    EXPECT_EQ(session->activeDocument, "");
  });
}

TEST_F(RelayTest, WebSocketSessionHandshakePingAndRelayedCall) {
  auto plugin = connect(PluginClient::Kind::WebSocket);
  EXPECT_EQ(plugin->handshakeReply(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  ASSERT_TRUE(plugin->hello());
  EXPECT_EQ(*plugin->hello(),
            json({{"jsonrpc", "2.0"}, {"method", "server/hello"}, {"params", {{"service", "tesvo-eda-bridge"}}}}));
  EXPECT_EQ(registerAs(*plugin, "easyeda")["result"]["session_id"], 1);

  plugin->sendRaw(encodeMaskedWebSocketFrame("beat", kWsOpPing, true));
  EXPECT_EQ(plugin->receivePong().value_or(""), "beat");

  // Arguments that are not an object are sent as an empty object; the reply
  // arrives as three fragments with a ping in between.
  auto call = callAsync("easyeda", "easyeda_inspect_pcb", json::array({1, 2}), 10000);
  json request = plugin->receive().value_or(json());
  EXPECT_EQ(request["params"], json({{"name", "easyeda_inspect_pcb"}, {"arguments", json::object()}}));
  std::string text = json{{"id", request["id"]}, {"result", {{"ok", true}, {"pads", 42}}}}.dump();
  std::string a = encodeMaskedWebSocketFrame(text.substr(0, 5), kWsOpText, true);
  a[0] = static_cast<char>(a[0] & 0x7f);
  std::string b = encodeMaskedWebSocketFrame(text.substr(5, 5), kWsOpContinuation, true);
  b[0] = static_cast<char>(b[0] & 0x7f);
  std::string c = encodeMaskedWebSocketFrame(text.substr(10), kWsOpContinuation, true);
  plugin->sendRaw(a + encodeMaskedWebSocketFrame("", kWsOpPing, true) + b + c);
  CallOutcome out = call.get();
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.result, json({{"ok", true}, {"pads", 42}}));

  // A close frame ends the session without a close frame in return.
  plugin->sendRaw(encodeMaskedWebSocketFrame("", kWsOpClose, true));
  EXPECT_FALSE(plugin->receive());
  EXPECT_TRUE(waitUntil([&] { return !server_->isPluginConnected("easyeda"); }));
}

TEST_F(RelayTest, ChunkedRepliesOutOfOrderWithDuplicates) {
  for (auto kind : {PluginClient::Kind::Line, PluginClient::Kind::WebSocket}) {
    auto plugin = connect(kind);
    registerAs(*plugin, "freecad");
    auto call = callAsync("freecad", "freecad_inspect_document", json::object(), 10000);
    json request = plugin->receive().value_or(json());
    std::string text =
        json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"body", std::string(5000, 'b')}}}}.dump();
    std::size_t third = text.size() / 3;
    std::vector<std::string> parts = {text.substr(0, third), text.substr(third, third), text.substr(2 * third)};
    auto chunk = [&](int index, const std::string& data, bool useSeq) {
      json params{{"msg_id", "m1"}, {"total", 3}, {"data", data}};
      params[useSeq ? "seq" : "index"] = index;
      plugin->send({{"jsonrpc", "2.0"}, {"method", "plugin/chunk"}, {"params", params}});
    };
    chunk(2, parts[2], false);
    chunk(0, parts[0], true);
    chunk(0, "garbage", false);  // duplicate: the first data stays
    chunk(1, parts[1], true);
    CallOutcome out = call.get();
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.result["body"], std::string(5000, 'b'));
    plugin->close();
    EXPECT_TRUE(waitUntil([&] { return !server_->isPluginConnected("freecad"); }));
  }
}

TEST_F(RelayTest, RepliesMatchedByIdInAnyOrder) {
  auto plugin = connect(PluginClient::Kind::Line);
  registerAs(*plugin, "easyeda");
  auto first = callAsync("easyeda", "easyeda_a", json::object(), 10000);
  json r1 = plugin->receive().value_or(json());
  auto second = callAsync("easyeda", "easyeda_b", json::object(), 10000);
  json r2 = plugin->receive().value_or(json());
  ASSERT_TRUE(r1["id"].is_string() && r2["id"].is_string());
  EXPECT_NE(r1["id"], r2["id"]);
  json forSecond = r1["params"]["name"] == "easyeda_b" ? r1 : r2;
  json forFirst = r1["params"]["name"] == "easyeda_a" ? r1 : r2;

  // An integer id and an unknown id match nothing.
  plugin->send({{"id", 1}, {"result", "wrong"}});
  plugin->send({{"id", "plug-999"}, {"result", "wrong"}});
  // The second call fails with the plugin's error text (error wins over result);
  // the first succeeds with "error": null.
  plugin->send({{"id", forSecond["id"]}, {"error", {{"code", 5}, {"message", "Board not open"}}}, {"result", 1}});
  plugin->send({{"id", forFirst["id"]}, {"error", nullptr}, {"result", {{"n", 1}}}});
  CallOutcome a = first.get();
  CallOutcome b = second.get();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.result, json({{"n", 1}}));
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.error, "Board not open");
}

TEST_F(RelayTest, ErrorTextTable) {
  auto plugin = connect(PluginClient::Kind::Line);
  registerAs(*plugin, "kicad");
  struct Case {
    json reply;  // without id
    bool ok;
    std::string error;
    json result;
  };
  const Case cases[] = {
      {{{"error", "plain"}}, false, "\"plain\"", nullptr},
      {{{"error", {{"code", 1}}}}, false, "{\"code\":1}", nullptr},
      {{{"error", {{"message", ""}, {"code", 2}}}}, false, "{\"code\":2,\"message\":\"\"}", nullptr},
      {{{"error", 7}}, false, "7", nullptr},
      {json::object(), true, "", nullptr},
      {{{"result", {{"active_document", 5}}}}, true, "", {{"active_document", 5}}},
  };
  for (const Case& c : cases) {
    auto call = callAsync("kicad", "kicad_x", json::object(), 10000);
    json request = plugin->receive().value_or(json());
    json reply = c.reply;
    reply["id"] = request["id"];
    plugin->send(reply);
    CallOutcome out = call.get();
    EXPECT_EQ(out.ok, c.ok) << c.reply.dump();
    EXPECT_EQ(out.error, c.error) << c.reply.dump();
    if (c.ok) {
      EXPECT_EQ(out.result, c.result) << c.reply.dump();
    }
  }
  EXPECT_EQ(activeDocumentOf(1), "");  // a non-string document changes nothing
}

TEST_F(RelayTest, TimeOutAndLateReply) {
  auto plugin = connect(PluginClient::Kind::Line);
  registerAs(*plugin, "kicad");
  CallOutcome out;
  out.ok = server_->callPluginTool("kicad", "kicad_slow", json::object(), out.result, out.error, 50);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "Timed out waiting for kicad plugin response");
  EXPECT_EQ(pendingCount(), 0u);
  json request = plugin->receive().value_or(json());
  EXPECT_EQ(request["id"], "plug-1");
  plugin->send({{"id", "plug-1"}, {"result", "late"}});  // ignored

  auto call = callAsync("kicad", "kicad_next", json::object(), 10000);
  json next = plugin->receive().value_or(json());
  EXPECT_EQ(next["id"], "plug-2");
  plugin->send({{"id", "plug-2"}, {"result", "fresh"}});
  EXPECT_EQ(call.get().result, "fresh");
}

TEST_F(RelayTest, SessionEndingMidCallAndSessionChoice) {
  auto older = connect(PluginClient::Kind::Line);
  auto unregistered = connect(PluginClient::Kind::Line);
  auto newer = connect(PluginClient::Kind::WebSocket);
  registerAs(*older, "easyeda");
  registerAs(*newer, "easyeda");

  // The most recently accepted session of the family gets the call; it ends
  // before answering, and the call fails at once instead of sitting out its
  // (here one-minute) time-out.
  auto call = callAsync("easyeda", "easyeda_x", json::object(), 60000);
  json request = newer->receive().value_or(json());
  EXPECT_EQ(request["params"]["name"], "easyeda_x");
  newer->close();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  CallOutcome out = call.get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "EasyEDA Pro desktop extension is not connected on port " + std::to_string(port_));

  // The ended session leaves the table, a record of it stays; the next call
  // goes to the older one.
  ASSERT_TRUE(waitUntil([&] { return sessionById(3) == nullptr; }));
  {
    EXPECT_EQ(server_->relay().sessionCount(), 2u);
    const std::deque<EndedPluginSession> ended = server_->relay().endedSessions();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.back().id, 3);
    EXPECT_EQ(ended.back().app, "easyeda");
  }
  auto call2 = callAsync("easyeda", "easyeda_y", json::object(), 60000);
  json request2 = older->receive().value_or(json());
  EXPECT_EQ(request2["params"]["name"], "easyeda_y");
  older->send({{"id", request2["id"]}, {"result", 1}});
  EXPECT_TRUE(call2.get().ok);

  // A connected but unregistered session is never chosen.
  CallOutcome none;
  EXPECT_FALSE(server_->callPluginTool("kicad", "kicad_x", json::object(), none.result, none.error, 1000));
  EXPECT_EQ(none.error, "KiCad pcbnew plugin is not connected on port " + std::to_string(port_));
  EXPECT_FALSE(server_->callPluginTool("freecad", "f", json::object(), none.result, none.error, 1000));
  EXPECT_EQ(none.error, "FreeCAD GUI plugin is not connected on port " + std::to_string(port_));
  older->close();
  ASSERT_TRUE(waitUntil([&] { return !server_->isPluginConnected("easyeda"); }));
  EXPECT_FALSE(server_->callPluginTool("easyeda", "e", json::object(), none.result, none.error, 1000));
  EXPECT_EQ(none.error, "EasyEDA Pro desktop extension is not connected on port " + std::to_string(port_));
  (void)unregistered;
}

TEST_F(RelayTest, BridgeDisabledWhileConnected) {
  auto line = connect(PluginClient::Kind::Line);
  auto ws = connect(PluginClient::Kind::WebSocket);
  auto other = connect(PluginClient::Kind::Line);
  registerAs(*line, "kicad");
  registerAs(*ws, "kicad");
  registerAs(*other, "freecad");
  server_->setBridgeEnabled("kicad", false);
  EXPECT_TRUE(line->closedByServer());
  EXPECT_TRUE(ws->closedByServer());
  EXPECT_FALSE(server_->isPluginConnected("kicad"));
  EXPECT_TRUE(server_->isPluginConnected("freecad"));
  CallOutcome out;
  server_->setBridgeEnabled("kicad", true);
  EXPECT_FALSE(server_->callPluginTool("kicad", "kicad_x", json::object(), out.result, out.error, 1000));
  EXPECT_EQ(out.error, "KiCad pcbnew plugin is not connected on port " + std::to_string(port_));
  // The two closed sessions leave the table once their threads end; their
  // records stay for the status table.
  EXPECT_TRUE(waitUntil(
      [&] { return server_->relay().sessionCount() == 1u && server_->relay().endedSessions().size() == 2u; }));
}

TEST_F(RelayTest, StopFailsWaitingCalls) {
  auto plugin = connect(PluginClient::Kind::Line);
  registerAs(*plugin, "kicad");
  auto call = callAsync("kicad", "kicad_x", json::object(), 60000);
  ASSERT_TRUE(plugin->receive());
  server_->stop();
  CallOutcome out = call.get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "EdaRpcServer stopped");
  EXPECT_TRUE(plugin->closedByServer());
}

TEST_F(RelayTest, OversizedInputEndsTheSession) {
  auto plugin = connect(PluginClient::Kind::Line);
  registerAs(*plugin, "kicad");
  std::string block(65536, 'x');
  std::size_t sent = 0;
  while (sent <= 4259840 && plugin->sendRaw(block)) sent += block.size();
  EXPECT_TRUE(plugin->closedByServer());
  EXPECT_TRUE(waitUntil([&] { return !server_->isPluginConnected("kicad"); }));
}

// Threads of this process (each ended session used to keep one).
std::size_t processThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(RelayTest, EndedSessionsAreReapedAndOnlyTheLast32Recorded) {
  // The compute backend's probe, started with the server, brings the OpenCL
  // runtime's own threads: counted only once it is done.
  server_->probes().accelerator();
  const std::size_t threadsBefore = processThreadCount();
  for (int i = 0; i < 300; ++i) {
    PluginClient plugin(port_, i % 2 == 0 ? PluginClient::Kind::Line : PluginClient::Kind::WebSocket);
    ASSERT_TRUE(plugin.ok()) << i;
  }
  auto last = connect(PluginClient::Kind::Line);
  registerAs(*last, "kicad", {{"active_document", "/d/last.kicad_pcb"}});
  last->close();
  auto allEnded = [&] { return waitUntil([&] { return server_->relay().sessionCount() == 0u; }); };
  // Every session was accepted before the last one registered; wait until all have ended.
  ASSERT_TRUE(allEnded());
  {
    // Sessions may end in any order (a loaded machine notices closes late):
    // 32 distinct records, the registered last one among them.
    const std::deque<EndedPluginSession> ended = server_->relay().endedSessions();
    ASSERT_EQ(ended.size(), kMaxEndedSessionRecords);
    std::set<std::int32_t> ids;
    bool lastFound = false;
    for (const EndedPluginSession& record : ended) {
      EXPECT_TRUE(ids.insert(record.id).second) << record.id;
      if (record.id != 301) continue;
      lastFound = true;
      EXPECT_EQ(record.app, "kicad");
      EXPECT_EQ(record.activeDocument, "/d/last.kicad_pcb");
    }
    EXPECT_TRUE(lastFound);
  }
  // The next accept joins every session that had ended before it: only that
  // one session's thread may remain, never the 301 before it. A WebSocket
  // client is ready only once its session runs, so its accept has happened.
  {
    PluginClient next(port_, PluginClient::Kind::WebSocket);
    ASSERT_TRUE(next.ok());
  }
  ASSERT_TRUE(allEnded());
  EXPECT_LE(server_->relay().unjoinedSessionCount(), 1u);
  EXPECT_EQ(server_->relay().endedSessions().size(), kMaxEndedSessionRecords);
  EXPECT_LE(processThreadCount(), threadsBefore + 2);
}

TEST_F(RelayTest, ChunkedPiecesAreCappedPerSessionAndFreedWhenItLeaves) {
  auto plugin = connect(PluginClient::Kind::Line);
  registerAs(*plugin, "kicad");
  const std::string mib(1024 * 1024, 'p');
  auto sendPiece = [&](const std::string& id, int index, int total, const std::string& data) {
    return plugin->send({{"jsonrpc", "2.0"},
                         {"method", "plugin/chunk"},
                         {"params", {{"msg_id", id}, {"index", index}, {"total", total}, {"data", data}}}});
  };
  // 20 unfinished 1 MiB pieces: no more than 16 MiB is ever held.
  for (int m = 0; m < 5; ++m) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(sendPiece("m" + std::to_string(m), i, 5, mib));
  }
  // A relayed call whose chunked reply no longer fits fails at once.
  auto call = callAsync("kicad", "kicad_x", json::object(), 60000);
  json request = plugin->receive().value_or(json());
  const std::string callId = request.value("id", "");
  ASSERT_FALSE(callId.empty());
  ASSERT_TRUE(sendPiece(callId, 0, 2, mib));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  CallOutcome out = call.get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "Chunked plugin messages exceed the memory limit (16 MiB per session, 64 MiB in all)");
  EXPECT_LE(server_->relay().pendingChunkBytes(), ChunkReassembler::kMaxSessionBytes);
  EXPECT_GT(server_->relay().pendingChunkBytes(), 0u);
  // Leaving gives everything back.
  plugin->close();
  EXPECT_TRUE(waitUntil([&] { return server_->relay().pendingChunkBytes() == 0; }));
}

}  // namespace
}  // namespace tesvo

namespace tesvo {
namespace {

TEST(RelayDefaults, TimeOutBelowOneUsesTheConfiguredPluginCallTimeOut) {
  EdaServerOptions options = testing_support::loopbackOptions();
  options.plugin_call_timeout_ms = 50;
  EdaRpcServer server(options);
  server.setRelayToken(kToken);
  ASSERT_TRUE(server.start());
  PluginClient plugin(server.pluginPort(), PluginClient::Kind::Line);
  plugin.send({{"id", 1}, {"method", "plugin/register"}, {"params", {{"app", "kicad"}, {"token", kToken}}}});
  ASSERT_TRUE(plugin.receive());
  for (int timeoutMs : {0, -1}) {
    json result;
    std::string error;
    EXPECT_FALSE(server.callPluginTool("kicad", "kicad_x", json::object(), result, error, timeoutMs));
    EXPECT_EQ(error, "Timed out waiting for kicad plugin response");
  }
  // Each call took a new number; none is reused.
  EXPECT_EQ(plugin.receive().value_or(json())["id"], "plug-1");
  EXPECT_EQ(plugin.receive().value_or(json())["id"], "plug-2");
  server.stop();
}

}  // namespace
}  // namespace tesvo

namespace tesvo {
namespace {

// Connections that never register once held every relay place until their
// registration time ran out (10 s by default), shutting the plugins out. A
// full relay now closes the connection that has waited longest without
// registering (once it has had a second to register), so a plugin that keeps
// reconnecting, as plugins do, gets in; registered plugins are never closed.
TEST(RelayFlood, IdleConnectionsNeverShutAPluginOut) {
  EdaServerOptions options = testing_support::loopbackOptions();
  options.max_connections = 8;
  options.relay_registration_timeout_ms = 600000;  // the idle ones would stay all along
  EdaRpcServer server(options);
  server.setRelayToken(kToken);
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<PluginClient>> idle;
  auto flood = [&] {
    for (int i = 0; i < 24; ++i)
      idle.push_back(std::make_unique<PluginClient>(server.pluginPort(), PluginClient::Kind::Line));
  };
  flood();
  for (const char* app : {"kicad", "freecad"}) {
    // A plugin reconnecting until it is registered, at most 100 times.
    std::unique_ptr<PluginClient> plugin;
    for (int attempt = 0; attempt < 100 && !server.isPluginConnected(app); ++attempt) {
      plugin = std::make_unique<PluginClient>(server.pluginPort(), PluginClient::Kind::Line);
      plugin->send({{"id", 1}, {"method", "plugin/register"}, {"params", {{"app", app}, {"token", kToken}}}});
      const std::optional<json> reply = plugin->receive(5000);
      if (reply && (*reply)["result"]["status"] == "registered") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a plugin's pause before it reconnects
    }
    ASSERT_TRUE(server.isPluginConnected(app)) << app;
    // Another flood closes idle connections, never the registered plugin.
    flood();
    EXPECT_TRUE(server.isPluginConnected(app)) << app;
    json result;
    std::string error;
    auto call = std::async(std::launch::async,
                           [&] { return server.callPluginTool(app, "x_tool", json::object(), result, error, 30000); });
    const std::optional<json> request = plugin->receive();
    ASSERT_TRUE(request.has_value()) << app;
    plugin->send({{"jsonrpc", "2.0"}, {"id", (*request)["id"]}, {"result", {{"ok", true}}}});
    EXPECT_TRUE(call.get()) << error;
  }
  server.stop();
}

}  // namespace
}  // namespace tesvo
