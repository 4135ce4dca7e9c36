// The KiCad tool handler with the live pcbnew plugin connected over the
// relay (a line session registered with the relay token): which calls are
// relayed, with which arguments, and how the answers are joined. Also the
// handler reached through the main port of a running server.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "bridge/kicad/kicad_checks_support.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"

namespace tesvo {
namespace {

using namespace testing_support;

const char* const kToken = "relay-token-for-tests";

std::string smallBoard() {
  return R"((kicad_pcb (version 20240108) (generator "test")
  (net 0 "")
  (net 1 "SIG")
  (footprint "Resistor_SMD:R_0603" (layer "F.Cu") (at 10 10)
    (property "Reference" "R1" (at 0 0 0) (layer "F.SilkS"))
    (pad "1" smd rect (at -0.8 0) (size 0.8 0.9) (layers "F.Cu") (net 1 "SIG")))
  (footprint "Resistor_SMD:R_0603" (layer "F.Cu") (at 20 10)
    (property "Reference" "R2" (at 0 0 0) (layer "F.SilkS"))
    (pad "1" smd rect (at -0.8 0) (size 0.8 0.9) (layers "F.Cu") (net 1 "SIG")))
  (segment (start 9.2 10) (end 19.2 10) (width 0.25) (layer "F.Cu") (net 1))
)
)";
}

class KiCadLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EdaServerOptions options = testServerOptions("");
    options.plugin_call_timeout_ms = 20000;
    server_ = std::make_unique<EdaRpcServer>(options);
    server_->setToolHandler("kicad", handleKiCadTool);
    server_->setRelayToken(kToken);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    board_ = (scratch_.path() / "board.kicad_pcb").string();
    writeText(board_, smallBoard());
  }
  void TearDown() override {
    plugin_.reset();
    server_->stop();
  }

  void connectPlugin(FakeLinePlugin::Responder responder) {
    plugin_ = std::make_unique<FakeLinePlugin>(*server_, livePcbnew(kToken), std::move(responder));
    ASSERT_TRUE(plugin_->ok());
  }

  json call(const std::string& tool, const json& args) { return handleKiCadTool(*server_, tool, args); }

  // A plugin with `path` open: it answers the open-board query itself and
  // every other call through `responder`.
  static FakeLinePlugin::Responder openBoard(std::string path, FakeLinePlugin::Responder responder) {
    return [path = std::move(path), responder = std::move(responder)](const std::string& tool, const json& args) {
      if (tool == "kicad_active_board")
        return FakeLinePlugin::Answer::with(json{{"ok", true}, {"active_document", path}});
      return responder(tool, args);
    };
  }
  // The relayed calls other than the open-board query.
  std::vector<std::pair<std::string, json>> edits() const {
    std::vector<std::pair<std::string, json>> out;
    for (auto& c : plugin_->calls())
      if (c.first != "kicad_active_board") out.push_back(c);
    return out;
  }

  ScratchFolder scratch_;
  std::unique_ptr<EdaRpcServer> server_;
  std::unique_ptr<FakeLinePlugin> plugin_;
  std::string board_;
};

TEST_F(KiCadLiveTest, InspectRelaysWhenAskedOrWithoutPath) {
  connectPlugin([](const std::string&, const json& args) {
    if (args.contains("no_board")) return FakeLinePlugin::Answer::with(json{{"ok", true}, {"summary", "live"}});
    if (args.contains("with_audit")) {
      return FakeLinePlugin::Answer::with(
          json{{"ok", true}, {"tracks", json::array()}, {"connectivity_audit", "plugin's"}});
    }
    return FakeLinePlugin::Answer::with(json{{"ok", true}, {"footprints", json::array()}, {"from", "live"}});
  });

  // No path key, and an empty first key: relayed, audit added, no plugin_connected.
  for (const json& args : {json::object(), json{{"project_path", ""}, {"pcb_path", board_}}}) {
    json r = call("kicad_inspect_project", args);
    EXPECT_EQ(r["from"], "live") << args;
    EXPECT_FALSE(r.contains("plugin_connected"));
    EXPECT_TRUE(r["connectivity_audit"].is_object());
  }
  // Without board members, or with the plugin's own audit, nothing is added.
  json r = call("kicad_inspect_project", json{{"no_board", true}});
  EXPECT_EQ(r, (json{{"ok", true}, {"summary", "live"}}));
  r = call("kicad_inspect_project", json{{"with_audit", true}});
  EXPECT_EQ(r["connectivity_audit"], "plugin's");

  // A path and no preference: the file, with plugin_connected true.
  r = call("kicad_inspect_project", json{{"pcb_path", board_}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["plugin_connected"], true);
  EXPECT_EQ(r["footprints_count"], 2);
  EXPECT_EQ(r["connectivity_audit"]["ok"], true);
  EXPECT_TRUE(r["connectivity_audit"]["summary"].is_string());
  const std::size_t relayed = plugin_->calls().size();
  EXPECT_EQ(relayed, 4u);

  // "prefer_live_gui" relays even with a path, the arguments unchanged.
  r = call("kicad_inspect_project", json{{"pcb_path", board_}, {"prefer_live_gui", true}, {"timeout_ms", 60000}});
  EXPECT_EQ(r["from"], "live");
  ASSERT_EQ(plugin_->calls().size(), relayed + 1);
  EXPECT_EQ(plugin_->calls().back().first, "kicad_inspect_project");
  EXPECT_EQ(plugin_->calls().back().second,
            (json{{"pcb_path", board_}, {"prefer_live_gui", true}, {"timeout_ms", 60000}}));
}

TEST_F(KiCadLiveTest, FailedRelayFallsBackToTheLocalAnswer) {
  connectPlugin([](const std::string&, const json&) { return FakeLinePlugin::Answer::error("plugin failed"); });
  json r = call("kicad_inspect_project", json{{"pcb_path", board_}, {"prefer_live_gui", true}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["plugin_connected"], true);
  EXPECT_FALSE(r.contains("error"));

  // Local inspection failure: plugin_connected, no audit.
  r = call("kicad_inspect_project", json{{"pcb_path", (scratch_.path() / "missing.kicad_pcb").string()}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["plugin_connected"], true);
  EXPECT_FALSE(r.contains("connectivity_audit"));

  // DRC: the relay fails, the built-in check answers.
  r = call("kicad_run_drc", json{{"pcb_path", board_}, {"prefer_live_gui", true}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["pcb_path"], board_);
  EXPECT_EQ(plugin_->calls().size(), 2u);
}

TEST_F(KiCadLiveTest, DrcRelaysWithoutBoardPath) {
  connectPlugin([](const std::string& tool, const json&) {
    return FakeLinePlugin::Answer::with(json{{"ok", true}, {"tool", tool}, {"violations", json::array()}});
  });
  json r = call("kicad_run_drc", json::object());
  EXPECT_EQ(r["tool"], "kicad_run_drc");
  EXPECT_TRUE(r["connectivity_audit"].is_object());
  r = call("kicad_run_drc", json{{"pcb_path", board_}});
  EXPECT_FALSE(r.contains("tool"));  // a path without preference: local
  EXPECT_EQ(plugin_->calls().size(), 1u);
}

TEST_F(KiCadLiveTest, BoardEditsAreRefreshedInTheLiveEditor) {
  connectPlugin(openBoard(board_, [](const std::string& tool, const json&) {
    return FakeLinePlugin::Answer::with(json{{"ok", true}, {"refreshed", tool}});
  }));
  const json outline{{"width_mm", 30}, {"height_mm", 20}};
  json r = call("kicad_edit_pcb", json{{"pcb_path", board_}, {"board_outline", outline}, {"tracks", "caller's"}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["live_gui_refreshed"], true);
  EXPECT_EQ(r["plugin_response"], (json{{"ok", true}, {"refreshed", "kicad_edit_pcb"}}));
  ASSERT_EQ(edits().size(), 1u);
  const json live = edits()[0].second;
  // The edited board's lists replace the caller's; the caller's outline wins.
  EXPECT_EQ(live["footprints"], r["footprints"]);
  EXPECT_EQ(live["tracks"], r["tracks"]);
  EXPECT_EQ(live["vias"], r["vias"]);
  EXPECT_EQ(live["zones"], r["zones"]);
  EXPECT_EQ(live["board_outline"], outline);
  EXPECT_EQ(live["pcb_path"], board_);

  // Without a caller's outline the result's goes along.
  r = call("kicad_edit_pcb", json{{"pcb_path", board_}});
  ASSERT_EQ(r["ok"], true) << r;
  ASSERT_EQ(edits().size(), 2u);
  if (r.contains("board_outline")) {
    EXPECT_EQ(edits()[1].second["board_outline"], r["board_outline"]);
  }

  // A failed local edit is returned as it is, without a plugin call.
  const std::size_t calls = plugin_->calls().size();
  writeText(scratch_.path() / "blocker", "a file, not a folder");
  r = call("kicad_edit_pcb", json{{"pcb_path", (scratch_.path() / "blocker" / "x.kicad_pcb").string()}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r.contains("live_gui_refreshed"));
  EXPECT_EQ(plugin_->calls().size(), calls);
}

// An edit of one board file never reaches the board pcbnew has open when
// that is another file: the plugin is asked which board is open, and only
// that board, reached by any name, is refreshed; "live_gui_refreshed" only
// when the plugin did it.
TEST_F(KiCadLiveTest, OnlyTheOpenBoardIsRefreshed) {
  const std::string other = (scratch_.path() / "other.kicad_pcb").string();
  writeText(other, smallBoard());
  // Set by this thread, read by the plugin's.
  std::atomic<bool> noBoard{false}, refuse{false};
  connectPlugin([&, open = board_](const std::string& tool, const json&) {
    if (tool == "kicad_active_board")
      return FakeLinePlugin::Answer::with(json{{"ok", true}, {"active_document", noBoard ? std::string() : open}});
    if (refuse) return FakeLinePlugin::Answer::with(json{{"ok", false}, {"error", "No active PCB board in pcbnew"}});
    return FakeLinePlugin::Answer::with(json{{"ok", true}, {"refreshed", tool}});
  });
  json r = call("kicad_edit_pcb", json{{"pcb_path", other}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_FALSE(r.contains("live_gui_refreshed"));
  EXPECT_FALSE(r.contains("plugin_response"));
  r = call("kicad_sync_sch_to_pcb",
           json{{"components", json::array({json{{"reference", "R1"}, {"footprint", "Resistor_SMD:R_0603"}}})},
                {"pcb_path", other}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_FALSE(r.contains("live_gui_synced"));
  EXPECT_TRUE(edits().empty());

#ifndef _WIN32
  // The open board under another name (a link) is the open board.
  const std::string link = (scratch_.path() / "link.kicad_pcb").string();
  fs::create_symlink(board_, link);
  r = call("kicad_edit_pcb", json{{"pcb_path", link}});
  EXPECT_EQ(r["live_gui_refreshed"], true) << r;
  ASSERT_EQ(edits().size(), 1u);
#endif

  // The plugin that could not do it: its answer, no refresh claimed.
  refuse = true;
  r = call("kicad_edit_pcb", json{{"pcb_path", board_}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_FALSE(r.contains("live_gui_refreshed"));
  EXPECT_EQ(r["plugin_response"]["ok"], false);

  // No board open, and text edits (no file): nothing relayed.
  refuse = false;
  noBoard = true;
  const std::size_t before = edits().size();
  r = call("kicad_edit_pcb", json{{"pcb_path", board_}});
  EXPECT_FALSE(r.contains("live_gui_refreshed"));
  r = call("kicad_edit_pcb", json{{"sexp", smallBoard()}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("live_gui_refreshed"));
  EXPECT_EQ(edits().size(), before);
}

TEST_F(KiCadLiveTest, SyncDryRunNeverCallsThePlugin) {
  connectPlugin(openBoard(board_, [](const std::string&, const json&) {
    return FakeLinePlugin::Answer::with(json{{"ok", true}});
  }));
  const json components =
      json::array({json{{"reference", "R1"}, {"lib_id", "Device:R"}, {"footprint", "Resistor_SMD:R_0603"}}});
  json r = call("kicad_sync_sch_to_pcb", json{{"components", components}, {"pcb_path", board_}, {"dry_run", true}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["dry_run"], true);
  EXPECT_FALSE(r.contains("live_gui_synced"));
  EXPECT_TRUE(plugin_->calls().empty());

  r = call("kicad_sync_sch_to_pcb", json{{"components", components}, {"pcb_path", board_}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["live_gui_synced"], true);
  ASSERT_EQ(edits().size(), 1u);
  EXPECT_EQ(edits()[0].first, "kicad_sync_sch_to_pcb");
  EXPECT_EQ(edits()[0].second["footprints"], r["footprints"]);
}

TEST_F(KiCadLiveTest, SchematicEditRunsTheErcUnlessTurnedOff) {
  const std::string sch = (scratch_.path() / "edit.kicad_sch").string();
  const json add = json::array({json{{"reference", "R1"}, {"lib_id", "Device:R"}, {"x", 50}, {"y", 50}},
                                json{{"reference", "R1"}, {"lib_id", "Device:R"}, {"x", 80}, {"y", 50}}});
  json r = call("kicad_edit_schematic", json{{"schematic_path", sch}, {"add_components", add}});
  ASSERT_EQ(r["ok"], true) << r;
  // No kicad-cli configured: the built-in duplicate check of the written file.
  ASSERT_TRUE(r.contains("erc"));
  EXPECT_EQ(r["erc"]["ok"], true);
  EXPECT_EQ(r["erc"]["schematic_path"], sch);

  r = call("kicad_edit_schematic", json{{"schematic_path", sch}, {"auto_erc", false}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("erc"));
}

TEST_F(KiCadLiveTest, ToolsAnswerThroughTheMainPort) {
  std::string error;
  platform::Socket sock = platform::connectTcp("127.0.0.1", server_->rpcPort(), 10000, error);
  ASSERT_TRUE(sock.valid()) << error;
  json request{{"jsonrpc", "2.0"},
               {"id", 7},
               {"method", "tools/call"},
               {"params", json{{"name", "kicad_run_drc"}, {"arguments", json{{"pcb_path", board_}}}}}};
  ASSERT_EQ(platform::sendAll(sock, request.dump() + "\n"), platform::IoStatus::Ok);
  std::string buffer;
  char chunk[65536];
  while (buffer.find('\n') == std::string::npos) {
    std::size_t n = 0;
    ASSERT_EQ(platform::recvSome(sock, chunk, sizeof chunk, 20000, n), platform::IoStatus::Ok);
    ASSERT_GT(n, 0u);
    buffer.append(chunk, n);
  }
  std::optional<json> reply = parseJson(buffer.substr(0, buffer.find('\n')));
  ASSERT_TRUE(reply) << buffer;
  EXPECT_EQ((*reply)["id"], 7);
  EXPECT_NE(dumpCompact(*reply).find("\"unconnected_count\""), std::string::npos) << buffer;
}

}  // namespace
}  // namespace tesvo
