// The FreeCAD handler with a scripted FreeCAD module on the real relay: which
// calls are relayed, which answers are returned as they came, post-processed
// or computed, and which relay failures are reported. Also the document
// store under concurrent calls.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/freecad/freecad_computed_tools.h"
#include "bridge/freecad/freecad_test_support.h"

namespace tesvo {
namespace {

using namespace testing_support;

// The module answers as the call's own "mode" argument says (the arguments
// travel unchanged).
FakeLinePlugin::Answer scripted(const std::string& tool, const json& args) {
  const std::string mode = stringOr(args, "mode", "ok");
  json live{{"ok", true}, {"from", "live"}};
  if (tool == "freecad_render_view") {
    live["views"] = json::array(
        {json{{"view", "Top"}}, json{{"view", "front"}}, json{{"view", "RIGHT"}}, json{{"view", "Axonometric"}}});
  }
  if (mode == "error") return FakeLinePlugin::Answer::error("FreeCAD raised: boom");
  if (mode == "null") return FakeLinePlugin::Answer::with(json(nullptr));
  if (mode == "late") return FakeLinePlugin::Answer::late(live);
  if (mode == "close") return FakeLinePlugin::Answer::close();
  if (mode == "keep_matrix") live["view_matrix_complete"] = false;
  return FakeLinePlugin::Answer::with(live);
}

class FreeCadLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<EdaRpcServer>(freecadTestOptions());
    server_->setToolHandler("freecad", freecadToolHandler(documents_));
    server_->setRelayToken(kFreeCadTestToken);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
  }
  void TearDown() override {
    plugin_.reset();
    server_->stop();
  }

  void connect() {
    plugin_ = std::make_unique<FakeLinePlugin>(*server_, freecadModule(), scripted);
    ASSERT_TRUE(plugin_->ok());
    ASSERT_TRUE(waitFor([&] { return server_->isPluginConnected("freecad"); }));
  }
  void disconnect() {
    plugin_.reset();
    ASSERT_TRUE(waitFor([&] { return !server_->isPluginConnected("freecad"); }));
  }
  std::size_t relayed() const { return plugin_ ? plugin_->calls().size() : 0; }

  json call(const std::string& tool, const json& args) { return handleFreeCadTool(*server_, *documents_, tool, args); }

  std::unique_ptr<EdaRpcServer> server_;
  std::shared_ptr<FreecadDocumentStore> documents_ = std::make_shared<FreecadDocumentStore>();
  std::unique_ptr<FakeLinePlugin> plugin_;
  TempDir dir_;
};

TEST_F(FreeCadLiveTest, LiveOrComputedTable) {
  enum class Outcome { Live, PostProcessed, Computed, Failed };
  struct Row {
    std::string tool;
    bool connected;
    json prefer;  // null: absent
    std::string mode;
    Outcome outcome;
    std::string error = {};
  };
  const std::string notConnected =
      "FreeCAD GUI plugin is not connected on port " + std::to_string(server_->pluginPort());
  // clang-format off
  const std::vector<std::string> relayedTools = {
      "freecad_generate_cad",         "freecad_inspect_document", "freecad_edit_parameters", "freecad_assemble_joint",
      "freecad_analyze_printability", "freecad_render_view",      "freecad_invoke_api"};
  std::vector<Row> rows;
  for (const std::string& tool : relayedTools) {
    const bool checked = tool == "freecad_inspect_document" || tool == "freecad_analyze_printability" ||
                         tool == "freecad_render_view";
    rows.push_back({tool, true, nullptr, "ok", checked ? Outcome::PostProcessed : Outcome::Live});
    rows.push_back({tool, true, true, "ok", checked ? Outcome::PostProcessed : Outcome::Live});
    rows.push_back({tool, true, nullptr, "error", Outcome::Failed, "FreeCAD raised: boom"});
    rows.push_back({tool, true, nullptr, "null", Outcome::Failed, "FreeCAD plugin returned no result object"});
    rows.push_back({tool, false, nullptr, "ok", tool == "freecad_invoke_api" ? Outcome::Failed : Outcome::Computed,
                    notConnected});
  }
  // "prefer_live_gui" false keeps three tools local; the others ignore it.
  for (const char* tool : {"freecad_assemble_joint", "freecad_analyze_printability", "freecad_render_view"}) {
    rows.push_back({tool, true, false, "ok", Outcome::Computed});
  }
  for (const char* tool : {"freecad_generate_cad", "freecad_edit_parameters"}) {
    rows.push_back({tool, true, false, "ok", Outcome::Live});
  }
  rows.push_back({"freecad_inspect_document", true, false, "ok", Outcome::PostProcessed});
  // Never relayed.
  rows.push_back({"freecad_live_status", true, nullptr, "ok", Outcome::Computed});
  rows.push_back({"freecad_export_print_files", true, nullptr, "ok", Outcome::Computed});
  // A time-out is reported (FreeCAD may still be working), and so is a plugin
  // that goes away mid-call: FreeCAD may have done part of the work, so the
  // computed answer (and the files it writes) would be a false success.
  rows.push_back({"freecad_assemble_joint", true, nullptr, "late", Outcome::Failed,
                  "Timed out waiting for freecad plugin response"});
  rows.push_back({"freecad_inspect_document", true, nullptr, "late", Outcome::Failed,
                  "Timed out waiting for freecad plugin response"});
  for (const std::string& tool : relayedTools) {
    rows.push_back({tool, true, nullptr, "close", Outcome::Failed, "FreeCAD plugin disconnected during the call"});
  }

  // Every file under the test folder with its content.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      files[entry.path().string()] = entry.is_regular_file() ? readBytes(entry.path()) : std::string("folder");
    }
    return files;
  };
  // clang-format on
  // The document the computed answers read: none is made up.
  if (plugin_) disconnect();
  const std::string document = (dir_.path() / "doc.json").string();
  ASSERT_EQ(call("freecad_generate_cad", json{{"document_path", document}})["ok"], true);
  for (const Row& row : rows) {
    if (row.connected && !server_->isPluginConnected("freecad")) connect();
    if (!row.connected && plugin_) disconnect();
    json args{{"mode", row.mode},         {"compare_previous", true}, {"timeout_ms", 200},
              {"module", "Part"},         {"method", "makeBox"},      {"output_dir", (dir_.path() / "out").string()},
              {"document_path", document}};
    // A live inspection compares with no stored model of its own.
    if (row.outcome == Outcome::PostProcessed) args.erase("document_path");
    // Where the computed answer would write its model.
    if (row.mode == "close") args["document_path"] = (dir_.path() / "lost.json").string();
    if (!row.prefer.is_null()) args["prefer_live_gui"] = row.prefer;
    // Only the late answers meet the short relay time-out; the others have
    // time to come back on a loaded machine.
    if (row.mode != "late") args["timeout_ms"] = 60000;
    const std::string what =
        row.tool + " connected=" + std::to_string(row.connected) + " prefer=" + row.prefer.dump() + " mode=" + row.mode;
    const std::size_t before = relayed();
    const auto filesBefore = snapshot();
    const json r = call(row.tool, args);
    const bool wasRelayed = plugin_ && plugin_->calls().size() > before;
    switch (row.outcome) {
      case Outcome::Live:
        EXPECT_EQ(r, (json{{"ok", true}, {"from", "live"}})) << what;
        break;
      case Outcome::PostProcessed:
        EXPECT_EQ(r["from"], "live") << what;
        if (row.tool == "freecad_render_view") {
          EXPECT_EQ(r["view_matrix_complete"], true) << what;
        } else {
          EXPECT_EQ(r["volumetric_diff"]["iou_ratio"], 1.0) << what;
        }
        break;
      case Outcome::Computed:
        EXPECT_EQ(r["ok"], true) << what << " " << r.dump();
        EXPECT_FALSE(r.contains("from")) << what;
        EXPECT_FALSE(r.contains("error")) << what;
        // The bridge's own answer says so, and whether FreeCAD was there.
        if (row.tool != "freecad_live_status") {
          EXPECT_TRUE(r.value("computed", false) || r.value("placeholder", false)) << what;
          EXPECT_EQ(r["freecad_connected"], row.connected) << what;
        }
        break;
      case Outcome::Failed:
        // A relay failure is reported alone: no result checks are added to it.
        if (row.tool == "freecad_invoke_api" && row.error == notConnected) {
          EXPECT_EQ(r, (json{{"ok", false},
                             {"module", "Part"},
                             {"method", "makeBox"},
                             {"executed", false},
                             {"error", notConnected}}))
              << what;
        } else {
          EXPECT_EQ(r, (json{{"ok", false}, {"error", row.error}})) << what;
        }
        // A failed call writes nothing.
        EXPECT_EQ(snapshot(), filesBefore) << what;
        break;
    }
    const bool expectRelay = row.connected && row.outcome != Outcome::Computed;
    EXPECT_EQ(wasRelayed, expectRelay || row.mode == "close") << what;
    // A module that closed or still works on a late reply is replaced.
    if (row.mode == "close" || row.mode == "late") disconnect();
  }
}

TEST_F(FreeCadLiveTest, RefusedCallsReachNeitherPluginNorStore) {
  connect();
  server_->setAllowedRoot(dir_.path().string());
  const std::string path = dir_.file("part.json");
  const std::vector<std::pair<std::string, json>> refused = {
      {"freecad_generate_cad", {{"document_path", path}, {"script", "import subprocess"}}},
      {"freecad_generate_cad", {{"document_path", path}, {"script", ""}}},
      {"freecad_invoke_api", {{"module", "os"}, {"method", "system"}}},
      {"freecad_invoke_api", {{"module", "Part"}, {"method", "__class__"}}},
      {"freecad_invoke_api", {{"module", "Part"}, {"method", "read"}, {"args", {"/etc/passwd"}}}},
      {"freecad_invoke_api", {{"module", "Mesh"}, {"method", "export"}, {"kwargs", {{"to", {{"p", "..\\..\\x"}}}}}}},
      // Bare names reach FreeCAD's file I/O relative to its own working folder.
      {"freecad_invoke_api", {{"module", "Part"}, {"method", "read"}, {"args", {json::array({"x.step"})}}}},
      {"freecad_invoke_api", {{"module", "Mesh"}, {"method", "export"}, {"args", {"out.STL"}}}},
      {"freecad_invoke_api", {{"module", "Part"}, {"method", "read"}, {"args", {".."}}}},
      {"freecad_export_print_files", {{"output_dir", dir_.file("o")}, {"part_name", "../../evil"}}},
  };
  for (const auto& [tool, args] : refused) {
    const json r = call(tool, args);
    EXPECT_EQ(r["ok"], false) << args;
    EXPECT_TRUE(r["error"].is_string()) << args;
  }
  EXPECT_EQ(plugin_->calls().size(), 0u);
  { EXPECT_TRUE(documents_->documents().empty()); }
  EXPECT_FALSE(fs::exists(path));

  // A path inside the root passes and is relayed as given.
  const json inside{{"module", "Mesh"}, {"method", "export"}, {"args", {dir_.file("m.stl")}}, {"mode", "ok"}};
  EXPECT_EQ(call("freecad_invoke_api", inside), (json{{"ok", true}, {"from", "live"}}));
  ASSERT_EQ(plugin_->calls().size(), 1u);
  EXPECT_EQ(plugin_->calls()[0].second, inside);
  // Texts that name no file pass as they are.
  const json names{
      {"module", "Part"}, {"method", "makeBox"}, {"args", {"Box", "1.5", "Part::Feature"}}, {"mode", "ok"}};
  EXPECT_EQ(call("freecad_invoke_api", names), (json{{"ok", true}, {"from", "live"}}));
}

TEST_F(FreeCadLiveTest, LivePostProcessingAndNestedEdit) {
  connect();
  // A plugin's own view_matrix_complete stays.
  json r = call("freecad_render_view", json{{"mode", "keep_matrix"}});
  EXPECT_EQ(r["view_matrix_complete"], false);

  // Inspection compares a live answer with the stored previous model.
  const std::string path = dir_.file("p.json");
  documents_->store(path, json{{"volume_mm3", 10.0}}, freecadStoreLimits(freecadTestOptions()));
  documents_->store(path, json{{"volume_mm3", 20.0}}, freecadStoreLimits(freecadTestOptions()));
  r = call("freecad_inspect_document", json{{"document_path", path}, {"compare_previous", true}, {"volume_mm3", 40.0}});
  EXPECT_EQ(r["from"], "live");
  EXPECT_EQ(r["volumetric_diff"]["net_volume_delta_mm3"], 30.0);

  // The computed edit (as after a relay that found no plugin) inspects
  // through the handler: a live inspection that answers "ok": false is the
  // answer, and nothing is stored or written.
  const std::string edited = dir_.file("edited.json");
  disconnect();
  ASSERT_EQ(call("freecad_generate_cad", json{{"document_path", edited}})["ok"], true);
  ASSERT_EQ(call("freecad_edit_parameters", json{{"document_path", edited}, {"parameters", {{"a", 1}}}})["ok"], true);
  const std::string fileBefore = readBytes(edited);
  plugin_ = std::make_unique<FakeLinePlugin>(*server_, freecadModule(), [](const std::string&, const json&) {
    return FakeLinePlugin::Answer::with(json{{"ok", false}, {"error", "gone"}});
  });
  ASSERT_TRUE(plugin_->ok());
  r = computeEditParameters(*server_, *documents_, json{{"document_path", edited}, {"parameters", {{"a", 2}}}});
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "gone"}}));
  EXPECT_EQ(plugin_->calls().at(0).second, (json{{"document_path", edited}}));
  EXPECT_EQ(readBytes(edited), fileBefore);
  EXPECT_EQ(documents_->documents().at(edited)["parameters"]["a"], 1);
  EXPECT_FALSE(documents_->previousDocuments().at(edited)["parameters"].contains("a"));  // the generated model
}

TEST_F(FreeCadLiveTest, LiveStatusFollowsTheNewestSession) {
  FakeLinePlugin first(*server_, freecadModule("0.20", "/docs/a.FCStd"), scripted);
  ASSERT_TRUE(first.ok());
  FakeLinePlugin second(*server_, freecadModule("", "/docs/b.FCStd"), scripted);
  ASSERT_TRUE(second.ok());
  json r = call("freecad_live_status", json::object());
  EXPECT_EQ(r["plugin_connected"], true);
  EXPECT_EQ(r["active_document"], "/docs/b.FCStd");
  EXPECT_EQ(r["version"], "0.20");  // the newest session registered an empty version
  EXPECT_EQ(call("freecad_live_status", json::object())["headless_available"],
            server_->probes().freecadTool().available);
}

// Eight threads generate, edit and inspect the same and different paths. Every
// answer is whole, and at the end each path's file holds the stored model.
TEST(FreeCadConcurrency, GenerateEditInspectOnEightThreads) {
  EdaRpcServer server(freecadTestOptions());
  FreecadDocumentStore documents;
  TempDir dir;
  const std::vector<std::string> paths = {dir.file("shared.json"), dir.file("a.json"), dir.file("b.json")};
  // Each path has a document before the threads start: none is made up.
  for (const std::string& path : paths) {
    ASSERT_EQ(handleFreeCadTool(server, documents, "freecad_generate_cad", json{{"document_path", path}})["ok"], true);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string& path = paths[static_cast<std::size_t>((t + i) % 3 == 0 ? 0 : 1 + t % 2)];
        json r;
        switch ((t + i) % 3) {
          case 0:
            r = handleFreeCadTool(server, documents, "freecad_generate_cad",
                                  json{{"document_path", path}, {"length_mm", 10.0 + t}});
            break;
          case 1:
            r = handleFreeCadTool(server, documents, "freecad_edit_parameters",
                                  json{{"document_path", path}, {"parameters", {{"t", t}, {"i", i}}}});
            break;
          default:
            r = handleFreeCadTool(server, documents, "freecad_inspect_document",
                                  json{{"document_path", path}, {"compare_previous", true}});
            if (!r.contains("volumetric_diff")) ++failures;
        }
        if (r["ok"] != true || r.contains("model_file_written")) {
          ++failures;
          ADD_FAILURE() << r.dump().substr(0, 300);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (const std::string& path : paths) {
    ASSERT_TRUE(documents.documents().count(path)) << path;
    EXPECT_EQ(parseJson(readBytes(path)), documents.documents().at(path)) << path;
    EXPECT_TRUE(documents.previousDocuments().count(path)) << path;
  }
}

}  // namespace
}  // namespace tesvo
