// Request handling, dispatch and recording through the handler functions,
// without sockets.

#include <gtest/gtest.h>

#include "app/entry/tool_families.h"
#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/tool_dispatch.h"
#include "server_test_support.h"

namespace tesvo {
namespace {

using testing_support::addSession;
using testing_support::loopbackOptions;

// Holds a server whose KiCad handler records its last call and echoes the arguments. Tests enter
// at one of two main levels: line() goes through parsing, the token check and the reply envelope,
// while callToolTimed() starts at dispatch and returns the bare result. GoogleTest builds a new
// fixture for each test, so switches, statistics and sessions do not carry over.
class RpcHandler : public ::testing::Test {
 protected:
  void SetUp() override { makeServer(""); }

  // Replaces the current server, and with it the switches, sessions and statistics it held. Tests
  // that need a secret call it again after SetUp, so whatever they configure on the server must
  // come afterwards.
  void makeServer(const std::string& secret) {
    EdaServerOptions options = loopbackOptions();
    options.auth_secret = secret;
    server_ = std::make_unique<EdaRpcServer>(options);
    std::string error;
    // Registration comes before the handler changes below, so that the changes have the last word.
    EXPECT_TRUE(registerToolFamilies(*server_, error)) << error;
    // Only the KiCad family has a handler here.
    server_->setToolHandler("freecad", nullptr);
    // With no handler, a call to this family ends in the "Unknown remote EDA/CAD tool" error while
    // its switch is on; DispatchRules relies on that.
    server_->setToolHandler("easyeda", nullptr);
    // The KiCad family answers with what it received, so tests can see the
    // arguments that reach a tool.
    server_->setToolHandler("kicad", [this](const ToolContext&, const std::string& tool, const json& args) {
      lastTool_ = tool;
      lastArgs_ = args;
      return json{{"ok", true}, {"echo", args}};
    });
  }

  // The reply a connection writes for one line, as a value.
  json line(const std::string& text) {
    std::string written;
    bool authorized = false;
    // A JSON string stands for silence; it cannot equal a reply, which is an object or an array.
    if (!writeRpcLineReply(*server_, text, written, authorized)) return json("no reply");
    EXPECT_EQ(written.back(), '\n');
    json reply = json::parse(written, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(reply.is_discarded()) << written;
    return reply;
  }

  std::unique_ptr<EdaRpcServer> server_;
  std::string lastTool_;
  json lastArgs_;
};

json parseError() {
  return json::parse(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
}

// Separates several kinds of failure. A line that is neither an object nor a non-empty batch gets
// -32700 with a null id; a method of the wrong type gets -32600 and keeps its id; an unknown tool
// is no protocol error but a normal result with ok false. In the last case the ".." segment in an
// argument is refused with -32602, even though that family has a handler.
TEST_F(RpcHandler, EnvelopeTable) {
  struct Case {
    const char* name;
    std::string line;
    json expected;  // compared whole
  };
  // An empty object counts as a request: the missing id becomes 1 and the missing method becomes
  // an empty tool name.
  const json unknownEmpty =
      json::parse(R"({"id":1,"jsonrpc":"2.0","result":{"error":"Unknown remote EDA/CAD tool: ","ok":false}})");
  // clang-format off
  const std::vector<Case> cases = {
      {"empty line", "", json("no reply")},
      {"not JSON", "{", parseError()},
      {"text after the value", R"({"method":"x"} x)", parseError()},
      {"comment", R"({"method":"x"} // c)", parseError()},
      {"invalid UTF-8", "{\"method\":\"\xff\"}", parseError()},
      {"number", "1", parseError()},
      {"string", "\"ping\"", parseError()},
      {"null", "null", parseError()},
      {"empty batch", "[]", parseError()},
      {"empty object", "{}", unknownEmpty},
      {"unknown tool keeps a string id", R"({"id":"abc","method":"no_such_tool"})",
       json::parse(R"({"id":"abc","jsonrpc":"2.0","result":{"error":"Unknown remote EDA/CAD tool: no_such_tool","ok":false}})")},
      {"non-string method", R"({"id":4,"method":5})",
       json::parse(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":4,"jsonrpc":"2.0"})")},
      {"tools/call with params not an object keeps the name", R"({"id":2,"method":"tools/call","params":[1]})",
       json::parse(R"({"id":2,"jsonrpc":"2.0","result":{"error":"Unknown remote EDA/CAD tool: tools/call","ok":false}})")},
      {"sandbox refusal", R"({"id":3,"method":"tools/call","params":{"name":"kicad_x","arguments":{"path":"a/../b"}}})",
       json::parse(R"({"error":{"code":-32602,"message":"Path traversal segment '..' rejected by sandbox"},"id":3,"jsonrpc":"2.0"})")},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(line(c.line), c.expected) << c.name;
}

TEST_F(RpcHandler, IdsOfStatusReplies) {
  json noId = line(R"({"method":"ping"})");
  // An absent id is answered with 1, which differs from an explicit null, echoed as null below.
  EXPECT_EQ(noId["id"], 1);
  EXPECT_EQ(noId["jsonrpc"], "2.0");
  EXPECT_EQ(noId["result"]["ok"], true);
  EXPECT_EQ(line(R"({"id":null,"method":"eda/ping"})")["id"], nullptr);
  EXPECT_EQ(line(R"({"id":"s-1","method":"eda/status"})")["id"], "s-1");
  EXPECT_EQ(line(R"({"id":2.5,"method":"ping"})")["id"], 2.5);
  // Only strings, numbers and null are echoed; any other id is answered with null.
  for (const char* id : {R"({"a":1})", "[1]", "true", "false"}) {
    EXPECT_EQ(line(std::string(R"({"method":"ping","id":)") + id + "}")["id"], nullptr) << id;
  }
  // Status methods are case-sensitive; anything else is a tool name.
  EXPECT_EQ(line(R"({"method":"PING"})")["result"]["error"], "Unknown remote EDA/CAD tool: PING");
}

// Small status lines are answered without a JSON value; the bytes must be
// those of the full parse, with and without a secret. Lines outside the
// recognised form take the full parse.
TEST_F(RpcHandler, StatusLinesScannedWithoutParsingAnswerAsTheFullParse) {
  struct Case {
    const char* name;
    std::string line;
    const char* replyId;  // nullptr: not recognised by the scan
  };
  // replyId is the JSON text for the reply, not the id's value, so req-7 keeps its quotes, a
  // missing id gives 1 and true gives null. A nullptr row does not mean bad JSON: 1.5, 1e3 and an
  // escaped key are valid but are left to the full parser, as are broken lines such as the one
  // with a trailing comma. The 18-digit and 19-digit rows mark the longest integer the scan takes.
  const std::vector<Case> cases = {
      {"plain ping", R"({"id":1,"method":"eda/ping"})", "1"},
      {"spaces, tabs and CR between tokens", " {\t\"jsonrpc\" : \"2.0\" ,\r\"method\" : \"ping\" } ", "1"},
      {"string id after the method", R"({"method":"eda/status","id":"req-7"})", "\"req-7\""},
      {"null id", R"({"id":null,"method":"ping"})", "null"},
      {"boolean id answered with null", R"({"id":true,"method":"ping"})", "null"},
      {"negative id, scalar params", R"({"id":-42,"method":"ping","params":null})", "-42"},
      {"18-digit id", R"({"id":123456789012345678,"method":"ping"})", "123456789012345678"},
      {"zero id with a token", R"({"id":0,"method":"ping","auth_token":"s3cret"})", "0"},
      {"wrong token", R"({"id":2,"method":"ping","auth_token":"wrong"})", "2"},
      {"other member twice", R"({"id":3,"x":1,"method":"ping","x":false})", "3"},
      {"no members but the method", R"({"method":"ping"})", "1"},
      {"fraction id", R"({"id":1.5,"method":"ping"})", nullptr},
      {"exponent id", R"({"id":1e3,"method":"ping"})", nullptr},
      {"minus zero id", R"({"id":-0,"method":"ping"})", nullptr},
      {"leading zero", R"({"id":01,"method":"ping"})", nullptr},
      {"19-digit id", R"({"id":1234567890123456789,"method":"ping"})", nullptr},
      {"escaped id", R"({"id":"a\"b","method":"ping"})", nullptr},
      {"non-ASCII id", "{\"id\":\"\xc3\xa4\",\"method\":\"ping\"}", nullptr},
      {"invalid UTF-8 id", "{\"id\":\"\xff\",\"method\":\"ping\"}", nullptr},
      {"control character", "{\"id\":\"a\x01\",\"method\":\"ping\"}", nullptr},
      {"method twice", R"({"id":1,"method":"ping","method":"kicad_x"})", nullptr},
      {"id twice", R"({"id":1,"id":2,"method":"ping"})", nullptr},
      {"escaped key", R"({"\u0069d":5,"method":"ping"})", nullptr},
      {"escaped method", R"({"id":1,"method":"pin\u0067"})", nullptr},
      {"token in params", R"({"id":1,"method":"ping","params":{"auth_token":"s3cret"}})", nullptr},
      {"number token", R"({"id":1,"method":"ping","auth_token":5})", nullptr},
      {"array id", R"({"id":[1],"method":"ping"})", nullptr},
      {"text after the object", R"({"id":1,"method":"ping"} x)", nullptr},
      {"trailing comma", R"({"id":1,"method":"ping",})", nullptr},
      {"unterminated", R"({"id":1,"method":"ping")", nullptr},
      {"misspelt literal", R"({"id":1,"method":"ping","f":tru})", nullptr},
      {"literal run on", R"({"id":nullx,"method":"ping"})", nullptr},
      {"method not a string", R"({"id":1,"method":5})", nullptr},
      {"other method", R"({"id":1,"method":"PING"})", nullptr},
      {"no method", R"({"id":1})", nullptr},
      {"byte order mark", "\xef\xbb\xbf{\"id\":1,\"method\":\"ping\"}", nullptr},
      {"long line", R"({"id":1,"method":"ping","pad":")" + std::string(5000, 'x') + "\"}", nullptr},
  };
  // Runs the whole table against a new server for each secret, as the scan has to agree with the
  // full parse on tokens too.
  for (const std::string secret : {"", "s3cret"}) {
    makeServer(secret);
    for (const auto& c : cases) {
      const std::optional<StatusRequestLine> scanned = scanStatusRequestLine(c.line);
      ASSERT_EQ(scanned.has_value(), c.replyId != nullptr) << c.name;
      if (scanned) {
        EXPECT_EQ(scanned->replyId, c.replyId) << c.name;
      }

      std::string written;
      bool authorized = false;
      ASSERT_TRUE(writeRpcLineReply(*server_, c.line, written, authorized)) << c.name;
      // The expected bytes are computed, not listed: the parse error stays if the line does not
      // parse, and otherwise the full path's reply replaces it. The test therefore shows that the
      // two paths agree, while the content of such replies is pinned by other tests.
      std::string expected = dumpCompact(parseError()) + "\n";
      bool expectedAuthorized = false;
      if (const std::optional<json> request = parseJson(c.line)) {
        expected = dumpCompact(handleRpcRequest(*server_, *request, &expectedAuthorized)) + "\n";
      }
      EXPECT_EQ(written, expected) << c.name << ", secret '" << secret << "'";
      EXPECT_EQ(authorized, expectedAuthorized) << c.name << ", secret '" << secret << "'";
    }
  }
}

TEST_F(RpcHandler, BatchesAnswerEachElementInOrder) {
  // The bare 1 is not an object, so its slot holds an error with a null id and the other two
  // elements still run. The ping has no id and is answered with 1 instead of being treated as a
  // notification.
  json reply = line(R"([1, {"method":"ping"}, {"id":7,"method":"nope"}])");
  ASSERT_TRUE(reply.is_array());
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0],
            json::parse(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"));
  EXPECT_EQ(reply[1]["id"], 1);
  EXPECT_EQ(reply[1]["result"]["ok"], true);
  EXPECT_EQ(reply[2]["id"], 7);
  EXPECT_EQ(reply[2]["result"]["ok"], false);
  // Handed over as a value, an empty array gives -32600; the same batch sent as a line gives
  // -32700 in the envelope table.
  EXPECT_EQ(handleRpcRequest(*server_, json::array()),
            json::parse(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"));
}

TEST_F(RpcHandler, ToolCallFormsAndAuthTokenRemoval) {
  // tools/call: the tool gets the arguments without "_auth_token".
  json reply = line(
      R"({"id":1,"method":"tools/call","params":{"name":"kicad_edit_schematic","arguments":{"_auth_token":"t","schematic_path":"/p.kicad_sch"}}})");
  EXPECT_EQ(reply["result"]["ok"], true);
  EXPECT_EQ(lastTool_, "kicad_edit_schematic");
  EXPECT_EQ(lastArgs_, json({{"schematic_path", "/p.kicad_sch"}}));

  // A tool called by its name gets the params; "auth_token" stays.
  line(R"({"id":1,"method":"kicad_run_erc","params":{"auth_token":"t","x":1}})");
  EXPECT_EQ(lastTool_, "kicad_run_erc");
  EXPECT_EQ(lastArgs_, json({{"auth_token", "t"}, {"x", 1}}));

  // Missing params and arguments become empty objects.
  line(R"({"method":"kicad_a"})");
  EXPECT_EQ(lastArgs_, json::object());
  line(R"({"method":"tools/call","params":{"name":"kicad_b"}})");
  // The name matters here because lastArgs_ was already an empty object after the call above; on
  // its own it would not show that this call arrived.
  EXPECT_EQ(lastTool_, "kicad_b");
  EXPECT_EQ(lastArgs_, json::object());

  // A non-string tool name is an invalid request.
  EXPECT_EQ(line(R"({"id":9,"method":"tools/call","params":{"name":5}})")["error"]["code"], -32600);
}

// The token is looked for at the top level, then in params, then as "_auth_token" in the
// arguments. The first string found decides, even a wrong one: "bad" at the top level is refused
// although params holds the secret, whereas the number 5 is passed over and the search goes on.
TEST_F(RpcHandler, TokenOrderWithASecret) {
  makeServer("s3cret");
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no token, even for ping", R"({"id":1,"method":"ping"})", false},
      {"top-level token", R"({"id":1,"method":"ping","auth_token":"s3cret"})", true},
      {"number at top level is passed over", R"({"id":1,"method":"ping","auth_token":5,"params":{"auth_token":"s3cret"}})",
       true},
      {"top level wins over params", R"({"id":1,"method":"ping","auth_token":"bad","params":{"auth_token":"s3cret"}})",
       false},
      {"params token", R"({"id":1,"method":"ping","params":{"auth_token":"s3cret"}})", true},
      {"arguments token",
       R"({"id":1,"method":"tools/call","params":{"name":"kicad_a","arguments":{"_auth_token":"s3cret"}}})", true},
      {"params wins over arguments",
       R"({"id":1,"method":"tools/call","params":{"auth_token":"x","name":"kicad_a","arguments":{"_auth_token":"s3cret"}}})",
       false},
      {"secret with more after it", R"({"id":1,"method":"ping","auth_token":"s3cret!"})", false},
      {"prefix of the secret", R"({"id":1,"method":"ping","auth_token":"s3cre"})", false},
      {"empty token", R"({"id":1,"method":"ping","auth_token":""})", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    json reply = line(c.line);
    if (c.accepted) {
      EXPECT_TRUE(reply.contains("result")) << c.name << ": " << reply;
    } else {
      EXPECT_EQ(
          reply,
          json::parse(
              R"({"error":{"code":-32001,"message":"Unauthorized: invalid or missing bearer auth_token"},"id":1,"jsonrpc":"2.0"})"))
          << c.name;
    }
  }
  // The accepted tool call still loses its "_auth_token".
  line(R"({"method":"tools/call","params":{"name":"kicad_a","arguments":{"_auth_token":"s3cret","k":1}}})");
  // The extra member k tells this call from the earlier accepted one, which left an empty object.
  EXPECT_EQ(lastArgs_, json({{"k", 1}}));
}

TEST_F(RpcHandler, TokenComparison) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(constantTimeEquals("abc", ""));
  // The left side is two bytes long, an "a" and a NUL. A comparison that stopped at the NUL would
  // take the two as equal, so the length has to count.
  EXPECT_FALSE(constantTimeEquals(std::string("a\0", 2), "a"));
}

// Pins the order of the checks: export lock, family switch, then handler. The first row has the
// lock on and KiCad off and must report the lock. FreeCAD has no handler here, yet with its switch
// off the error names the switch; the missing handler shows once the switch is on. The prefix
// match is case-sensitive, so KiCad_run_erc belongs to no family.
TEST_F(RpcHandler, DispatchRules) {
  struct Case {
    const char* name;
    std::string tool;
    bool kicad;
    bool freecad;
    bool easyeda;
    bool exportsLocked;
    std::string error;  // empty: the KiCad test handler answered
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"export lock before the family switch", "kicad_export_step", false, true, true, true,
       "Manufacturing and file exports are locked in tesvo settings"},
      {"export lock", "easyeda_export_jlcpcb", true, true, true, true,
       "Manufacturing and file exports are locked in tesvo settings"},
      {"export lock for FreeCAD", "freecad_export_print_files", true, true, true, true,
       "Manufacturing and file exports are locked in tesvo settings"},
      {"exports allowed", "kicad_export_step", true, true, true, false, ""},
      {"KiCad off", "kicad_run_erc", false, true, true, false, "KiCad bridge is disabled in tesvo settings"},
      {"FreeCAD off", "freecad_live_status", true, false, true, false, "FreeCAD bridge is disabled in tesvo settings"},
      {"EasyEDA off", "easyeda_convert", true, true, false, false, "EasyEDA Pro bridge is disabled in tesvo settings"},
      {"any kicad_ name reaches the handler", "kicad_not_in_the_catalog", true, true, true, false, ""},
      {"capitalised prefix", "KiCad_run_erc", true, true, true, false, "Unknown remote EDA/CAD tool: KiCad_run_erc"},
      {"solver-like name", "eda_calc_nothing", true, true, true, false, "Unknown remote EDA/CAD tool: eda_calc_nothing"},
      {"family without a handler", "freecad_live_status", true, true, true, false,
       "Unknown remote EDA/CAD tool: freecad_live_status"},
      {"EasyEDA without a handler", "easyeda_convert", true, true, true, false,
       "Unknown remote EDA/CAD tool: easyeda_convert"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The rows share one server, so each sets the three switches and the lock afresh.
    server_->setBridgeEnabled("kicad", c.kicad);
    server_->setBridgeEnabled("freecad", c.freecad);
    server_->setBridgeEnabled("easyeda", c.easyeda);
    server_->setExportsDisallowed(c.exportsLocked);
    json result = callToolTimed(*server_, c.tool, json::object());
    if (c.error.empty()) {
      EXPECT_EQ(result["ok"], true) << c.name;
      // lastTool_ may still hold the name from an earlier accepted row, so it is compared with
      // this row's tool.
      EXPECT_EQ(lastTool_, c.tool) << c.name;
    } else {
      EXPECT_EQ(result, json({{"error", c.error}, {"ok", false}})) << c.name;
    }
  }
}

TEST_F(RpcHandler, LocalSolversIgnoreSwitchesAndLock) {
  for (const char* family : {"kicad", "freecad", "easyeda"}) server_->setBridgeEnabled(family, false);
  server_->setExportsDisallowed(true);
  json result = callToolTimed(*server_, "eda_calc_electrical_synth", json{{"mode", "divider"}});
  ASSERT_TRUE(result.is_object());
  // The arguments hold nothing but a mode, so the test leaves the solver's own outcome open and
  // checks that the lock did not answer. The count below shows that the call was recorded under
  // "accelerators" all the same.
  EXPECT_NE(result.value("error", std::string()), "Manufacturing and file exports are locked in tesvo settings");
  BridgeStatsSnapshot snap = server_->snapshotStats();
  EXPECT_EQ(snap.componentStats("accelerators").total_calls, 1u);
}

// Four calls are made and one is counted, the unknown tool. Were the status tool or the ping
// recorded, the total would be above 1.
TEST_F(RpcHandler, StatusToolAndMethodsAreNotRecorded) {
  callToolTimed(*server_, "no_such_tool", json::object());
  json status = callToolTimed(*server_, "eda_bridge_status", json::object());
  EXPECT_EQ(status["ok"], true);
  line(R"({"method":"ping"})");
  line(R"({"method":"tools/call","params":{"name":"eda_bridge_status"}})");
  BridgeStatsSnapshot snap = server_->snapshotStats();
  EXPECT_EQ(snap.totalCalls, 1u);
  EXPECT_EQ(snap.failedCalls, 1u);
  // A name that matches no tool is not kept as the last tool called; "unknown" takes its place,
  // and the name itself survives in the summary text below.
  EXPECT_EQ(snap.lastToolCalled, "unknown");
  EXPECT_EQ(snap.componentStats("other").total_calls, 1u);
  EXPECT_EQ(snap.componentStats("other").last_validation_summary, "Unknown remote EDA/CAD tool: no_such_tool");
  ASSERT_EQ(snap.functionStats.size(), 1u);
  EXPECT_EQ(snap.functionStats[0].component, "other");
}

TEST_F(RpcHandler, AccessorsAndBridgeSwitches) {
  EXPECT_TRUE(server_->isBridgeEnabled("kicad"));
  // Family names are matched by case, and an unlisted name counts as disabled rather than raising
  // an error.
  EXPECT_FALSE(server_->isBridgeEnabled("KiCad"));
  EXPECT_FALSE(server_->isBridgeEnabled("other"));
  EXPECT_FALSE(server_->setToolHandler("other", nullptr));
  server_->setAllowedRoot("/projects");
  EXPECT_EQ(server_->allowedRoot(), "/projects");
  std::string error;
  EXPECT_FALSE(server_->validateSandboxPath("/elsewhere/x", error));
  server_->setAllowedRoot("");
  EXPECT_TRUE(server_->validateSandboxPath("/elsewhere/x", error));
  EXPECT_FALSE(server_->exportsDisallowed());
  server_->setExportsDisallowed(true);
  EXPECT_TRUE(server_->exportsDisallowed());

  auto kicad = addSession(*server_, 1, "kicad", "/work/amp/amp.kicad_pcb");
  EXPECT_TRUE(server_->isPluginConnected("kicad"));
  EXPECT_FALSE(server_->isPluginConnected("freecad"));
  server_->setBridgeEnabled("kicad", false);
  // The pointer from addSession still reaches the session after the switch ended it, which lets
  // the test read the flag directly. Turning the family on again lifts the switch but reconnects
  // nothing.
  EXPECT_FALSE(kicad->connected.load());
  EXPECT_FALSE(server_->isPluginConnected("kicad"));
  server_->setBridgeEnabled("kicad", true);
  EXPECT_FALSE(server_->isPluginConnected("kicad"));  // the ended session stays ended
  EXPECT_EQ(server_->relay().sessionCount(), 1u);     // and stays in the table
}

TEST_F(RpcHandler, LiveDocumentsWidenTheSandboxAndNameTheTarget) {
  server_->setAllowedRoot("/projects");
  std::string error;
  EXPECT_FALSE(server_->validateSandboxPath("/work/amp/gerbers/top.gbr", error));
  // A live document makes its folder usable: with /work/amp/amp.kicad_pcb open, the gerber path
  // under /work/amp passes although the root is /projects. The returned session is kept because
  // the test disconnects it at the end.
  auto first = addSession(*server_, 2, "kicad", "/work/amp/amp.kicad_pcb");
  // This document's folder does not contain the gerber path, so it cannot be what admits it; the
  // last check depends on that.
  addSession(*server_, 3, "kicad", "/work/other/o.kicad_pcb");
  EXPECT_TRUE(server_->validateSandboxPath("/work/amp/gerbers/top.gbr", error));
  EXPECT_EQ(line(R"({"method":"kicad_x","params":{"output_dir":"/work/amp/gerbers"}})")["result"]["ok"], true);

  // With two sessions the lower id names the target of a recorded call,
  // while the snapshot shows the newest session's document.
  callToolTimed(*server_, "kicad_inspect_project", json::object());
  BridgeStatsSnapshot snap = server_->snapshotStats();
  ASSERT_FALSE(snap.recentCalls.empty());
  EXPECT_EQ(snap.recentCalls.front().target_document, "/work/amp/amp.kicad_pcb");
  EXPECT_EQ(snap.componentStats("kicad").active_document, "/work/other/o.kicad_pcb");

  // Clearing the flag is enough to withdraw the folder again; the session is not removed from the
  // table here.
  first->connected.store(false);
  EXPECT_FALSE(server_->validateSandboxPath("/work/amp/gerbers/top.gbr", error));
}

}  // namespace
}  // namespace tesvo
