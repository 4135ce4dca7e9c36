// The KiCad tool handler's checks and exports without KiCad: the built-in
// checks and placeholder files, and every kicad-cli branch against a scripted
// stand-in (report rule, stale results, time-out, truncation, start failure,
// option-like paths).

#include <gtest/gtest.h>

#include <functional>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/kicad/kicad_checks.h"
#include "bridge/kicad/kicad_checks_support.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "common/call_control.h"

namespace tesvo {
namespace {

using namespace testing_support;

// A schematic of four resistor/capacitor symbols, references R1 R1 R1 C1.
std::string duplicateReferenceSchematic() {
  std::string text = "(kicad_sch (version 20231120) (generator \"test\")\n";
  const char* refs[] = {"R1", "R1", "R1", "C1"};
  for (int i = 0; i < 4; ++i) {
    text += "  (symbol (lib_id \"Device:R\") (at " + std::to_string(10 + 10 * i) + " 10 0) (property \"Reference\" \"" +
            refs[i] + "\" (at 0 0 0)) (property \"Value\" \"10k\" (at 0 0 0)))\n";
  }
  return text + ")\n";
}

// A board with two footprints: one on the back, with quotes and a comma in
// its value, one on the front. Net "SIG" is on two pads and not routed.
std::string twoFootprintBoard() {
  return R"((kicad_pcb (version 20240108) (generator "test")
  (net 0 "")
  (net 1 "SIG")
  (footprint "Resistor_SMD:R_0603" (layer "B.Cu") (at 12.5 100 90)
    (property "Reference" "R7" (at 0 0 0) (layer "B.SilkS"))
    (property "Value" "10\"k, 1%" (at 0 0 0) (layer "B.Fab"))
    (property "LCSC" "C25804" (at 0 0 0) (layer "B.Fab"))
    (pad "1" smd rect (at -0.8 0) (size 0.8 0.9) (layers "B.Cu") (net 1 "SIG"))
    (pad "2" smd rect (at 0.8 0) (size 0.8 0.9) (layers "B.Cu") (net 0 "")))
  (footprint "Capacitor_SMD:C_0603" (layer "F.Cu") (at 12.3456789 0.000001)
    (property "Reference" "C1" (at 0 0 0) (layer "F.SilkS"))
    (property "Value" "100n" (at 0 0 0) (layer "F.Fab"))
    (pad "1" smd rect (at -0.8 0) (size 0.8 0.9) (layers "F.Cu") (net 1 "SIG"))
    (pad "2" smd rect (at 0.8 0) (size 0.8 0.9) (layers "F.Cu") (net 0 "")))
)
)";
}

// A file in a folder, as the tools name it (with the system's separator).
std::string inFolder(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// A path as KiCad writes it into a quoted string (backslashes escaped).
std::string sexpQuoted(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

class KiCadChecksTest : public ::testing::Test {
 protected:
  // A server (not started) with the given kicad-cli path.
  std::unique_ptr<EdaRpcServer> makeServer(const std::string& kicadCli, std::size_t cap = 4194304) {
    EdaServerOptions options = testServerOptions(kicadCli);
    options.max_request_bytes = cap;
    return std::make_unique<EdaRpcServer>(options);
  }
  std::string file(const std::string& name) const { return (scratch_.path() / name).string(); }

  ScratchFolder scratch_;
};

// ---- small helpers -----------------------------------------------------------

TEST(KiCadChecksHelpers, TextForms) {
  EXPECT_EQ(kicadCliPathArgument("-board.kicad_pcb"), "./-board.kicad_pcb");
  EXPECT_EQ(kicadCliPathArgument("--help"), "./--help");
  EXPECT_EQ(kicadCliPathArgument("/tmp/-x"), "/tmp/-x");
  EXPECT_EQ(kicadCliPathArgument("a-b"), "a-b");
  EXPECT_EQ(kicadCliPathArgument(""), "");

  EXPECT_EQ(csvQuoted("plain"), "\"plain\"");
  EXPECT_EQ(csvQuoted("10\"k, 1%"), "\"10\"\"k, 1%\"");
  EXPECT_EQ(csvQuoted("two\nlines"), "\"two\nlines\"");

  const std::pair<double, const char*> numbers[] = {{12.5, "12.5"},      {100.0, "100"}, {12.3456789, "12.3457"},
                                                    {0.000001, "1e-06"}, {-90.0, "-90"}, {0.0, "0"}};
  for (const auto& [value, text] : numbers) EXPECT_EQ(formatCsvNumber(value), text) << value;

  const std::pair<const char*, const char*> step[] = {
      {"main.step", "main.step"},
      {"it's.step", "it''s.step"},
      {"back\\slash.step", "back\\\\slash.step"},
      {"caf\xC3\xA9.step", "caf\\X2\\00E9\\X0\\.step"},
      {"\xF0\x9F\x98\x80.step", "\\X4\\0001F600\\X0\\.step"},
      {"bad\xFF.step", "bad\\X2\\FFFD\\X0\\.step"},
      {"nl\n');#2=X('.step", "nl\\X2\\000A\\X0\\'');#2=X(''.step"},
  };
  for (const auto& [raw, escaped] : step) EXPECT_EQ(escapeStepString(raw), escaped) << raw;
}

TEST_F(KiCadChecksTest, CallTimeOutFallsBackToTheDefaultBelowOne) {
  auto server = makeServer("");
  // clang-format off
  const std::pair<json, std::int32_t> cases[] = {
      {json::object(), 60000},
      {json{{"timeout_ms", 1500}}, 1500},
      {json{{"timeout_ms", 0}}, 60000},
      {json{{"timeout_ms", -5}}, 60000},
      {json{{"timeout_ms", "100"}}, 60000},
      {json{{"timeout_ms", 1e12}}, 2147483647},
  };
  // clang-format on
  for (const auto& [args, expected] : cases) EXPECT_EQ(kicadCallTimeoutMs(*server, args), expected) << args;
}

TEST_F(KiCadChecksTest, HandlerRefusesUnknownToolsAndBadArguments) {
  auto server = makeServer("");
  json r = handleKiCadTool(*server, "kicad_export_gerbers", json::object());
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "Unsupported KiCad tool: kicad_export_gerbers"}}));

  for (const json& args : {json::array(), json("x"), json(nullptr)}) {
    r = handleKiCadTool(*server, "kicad_run_drc", args);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "kicad_run_drc requires JSON object arguments");
  }
  r = handleKiCadTool(*server, "kicad_run_drc", json{{"pcb_path", 5}});
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "'pcb_path' must be a string"}}));
  r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", "a.kicad_pcb"}, {"output_path", json::array()}});
  EXPECT_EQ(r["error"], "'output_path' must be a string");
}

TEST_F(KiCadChecksTest, LibrarySearchGetsTheConfiguredDirectoriesUnlessGiven) {
  fs::create_directories(file("symbols"));
  writeText(file("symbols/mine.kicad_sym"),
            "(kicad_symbol_lib (version 20231120) (generator \"test\")\n"
            "  (symbol \"ZQXPART\" (property \"Reference\" \"U\" (at 0 0 0)) (property \"Value\" \"ZQXPART\" (at 0 0 "
            "0))))\n");
  EdaServerOptions options = testServerOptions("");
  options.kicad_symbol_dir = file("symbols");
  EdaRpcServer server(options);
  json r = handleKiCadTool(server, "kicad_search_library", json{{"query", "zqxpart"}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["symbols_total"], 1) << r;
  // A key that is present, even empty, is not replaced.
  r = handleKiCadTool(server, "kicad_search_library", json{{"query", "zqxpart"}, {"symbol_lib_dir", ""}});
  EXPECT_EQ(r["symbols_total"], 0) << r;
}

// Arguments of the wrong JSON type never end the process: every tool answers
// an object with a boolean "ok".
TEST_F(KiCadChecksTest, WronglyTypedArgumentsGiveToolResults) {
  auto server = makeServer("");
  const char* tools[] = {"kicad_search_library",  "kicad_inspect_project", "kicad_edit_schematic",
                         "kicad_sync_sch_to_pcb", "kicad_edit_pcb",        "kicad_run_erc",
                         "kicad_run_drc",         "kicad_export_fab_pack", "kicad_export_step"};
  const char* keys[] = {"project_path", "file_path",      "schematic_path",  "pcb_path",         "path",
                        "sexp",         "output_dir",     "output_path",     "output_file",      "query",
                        "limit",        "symbol_lib_dir", "prefer_live_gui", "schematic_parity", "auto_erc",
                        "dry_run",      "timeout_ms",     "components",      "add_components",   "footprints",
                        "tracks",       "vias",           "zones",           "board_outline",    "wires",
                        "labels"};
  const json values[] = {json(5),       json(-1.5), json::array({1, "x"}), json::object({{"a", nullptr}}),
                         json(nullptr), json(true)};
  for (const char* tool : tools) {
    for (const json& value : values) {
      json args = json::object();
      for (const char* key : keys) args[key] = value;
      json r = handleKiCadTool(*server, tool, args);
      ASSERT_TRUE(r.is_object()) << tool << " " << value;
      ASSERT_TRUE(r.contains("ok") && r["ok"].is_boolean()) << tool << " " << value << " " << r.dump().substr(0, 300);
      if (r["ok"] == false) {
        EXPECT_TRUE(r["error"].is_string()) << tool << " " << value;
      }
    }
  }
}

// ---- built-in checks and placeholders (no kicad-cli) ---------------------------

TEST_F(KiCadChecksTest, BuiltInErcReportsDuplicateReferences) {
  auto server = makeServer(file("missing-kicad-cli"));  // configured but absent: built-in check
  writeText(file("dup.kicad_sch"), duplicateReferenceSchematic());
  json r = handleKiCadTool(*server, "kicad_run_erc", json{{"schematic_path", file("dup.kicad_sch")}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["schematic_path"], file("dup.kicad_sch"));
  EXPECT_EQ(r["violation_count"], 2);
  ASSERT_EQ(r["violations"].size(), 2u);
  for (const json& v : r["violations"]) {
    EXPECT_EQ(v, (json{{"type", "duplicate_reference"},
                       {"severity", "error"},
                       {"description", "Duplicate component reference R1"}}));
  }

  // The later keys are used when the first are absent; a failed inspection
  // comes back unchanged.
  r = handleKiCadTool(*server, "kicad_run_erc", json{{"path", file("nothing.kicad_sch")}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].is_string());
  EXPECT_FALSE(r.contains("violations"));
}

TEST_F(KiCadChecksTest, ErcRefusesAnEmptySchematicPath) {
  FakeKiCadCli cli(scratch_.path());
  for (const std::string& kicad : {std::string(), cli.path()}) {
    auto server = makeServer(kicad);
    for (const json& args :
         {json::object(), json{{"schematic_path", ""}}, json{{"schematic_path", ""}, {"path", "x"}}}) {
      json r = handleKiCadTool(*server, "kicad_run_erc", args);
      EXPECT_EQ(r, (json{{"ok", false}, {"error", "kicad_run_erc requires 'schematic_path'"}})) << args;
    }
  }
  EXPECT_TRUE(cli.calls().empty());
}

TEST_F(KiCadChecksTest, BuiltInDrcCopiesUnroutedNetsAndAddsTheAudit) {
  auto server = makeServer("");
  writeText(file("board.kicad_pcb"), twoFootprintBoard());
  json r = handleKiCadTool(*server, "kicad_run_drc",
                           json{{"file_path", file("board.kicad_pcb")}, {"schematic_parity", false}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["pcb_path"], file("board.kicad_pcb"));
  EXPECT_EQ(r["schematic_parity"], false);
  EXPECT_EQ(r["violation_count"], 0);
  EXPECT_EQ(r["violations"], json::array());
  EXPECT_EQ(r["unconnected_items"], json::array({"SIG"}));
  EXPECT_EQ(r["unconnected_count"], 1);
  // The connectivity audit agrees: SIG joins a bottom pad of R7 (turned 90
  // degrees) and a top pad of C1 with no copper; both pads 2 have no net.
  const json& audit = r["connectivity_audit"];
  ASSERT_EQ(audit["ok"], true) << audit;
  EXPECT_EQ(audit["all_connected"], false);
  EXPECT_EQ(audit["total_nets"], 1);
  ASSERT_EQ(audit["unrouted_nets_count"], 1);
  EXPECT_EQ(audit["unrouted_nets"][0]["net"], "SIG");
  EXPECT_EQ(audit["unrouted_nets"][0]["island_count"], 2);
  EXPECT_EQ(audit["unrouted_nets"][0]["airwire"]["from_ref"], "R7");
  EXPECT_DOUBLE_EQ(audit["unrouted_nets"][0]["airwire"]["from_y"].get<double>(), 100.8);
  EXPECT_EQ(audit["unrouted_nets"][0]["airwire"]["to_ref"], "C1");
  EXPECT_EQ(audit["unassigned_pads_count"], 2);

  r = handleKiCadTool(*server, "kicad_run_drc", json{{"pcb_path", file("none.kicad_pcb")}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r.contains("connectivity_audit"));
}

// A board edit answers the nets left open as the inspection does, from the
// connectivity audit: a footprint moved off its track leaves its net open
// although the net still has a track, and a track to the pad's new place
// closes it again.
TEST_F(KiCadChecksTest, BoardEditAnswersTheNetsTheAuditFindsOpen) {
  auto server = makeServer("");
  const std::string board = file("moved.kicad_pcb");
  writeText(board, R"((kicad_pcb (version 20240108) (generator "test")
  (net 0 "")
  (net 1 "SIG")
  (footprint "Resistor_SMD:R_0603" (layer "F.Cu") (at 10.8 10)
    (property "Reference" "R1" (at 0 0 0) (layer "F.SilkS"))
    (pad "1" smd rect (at -0.8 0) (size 0.8 0.9) (layers "F.Cu") (net 1 "SIG"))
    (pad "2" smd rect (at 0.8 0) (size 0.8 0.9) (layers "F.Cu") (net 0 "")))
  (footprint "Resistor_SMD:R_0603" (layer "F.Cu") (at 20.8 10)
    (property "Reference" "R2" (at 0 0 0) (layer "F.SilkS"))
    (pad "1" smd rect (at -0.8 0) (size 0.8 0.9) (layers "F.Cu") (net 1 "SIG"))
    (pad "2" smd rect (at 0.8 0) (size 0.8 0.9) (layers "F.Cu") (net 0 "")))
  (segment (start 10 10) (end 20 10) (width 0.25) (layer "F.Cu") (net 1))
)
)");
  const struct {
    const char* edit;
    json unrouted;
  } steps[] = {
      {R"({"placements": [{"reference": "R1", "x": 10.8, "y": 10}]})", json::array()},
      {R"({"placements": [{"reference": "R2", "x": 20.8, "y": 20}]})", json::array({"SIG"})},
      {R"({"tracks": [{"x1": 20, "y1": 10, "x2": 20, "y2": 20, "net": "SIG"}]})", json::array()},
  };
  for (const auto& step : steps) {
    json args = json::parse(step.edit);
    args["pcb_path"] = board;
    const json r = handleKiCadTool(*server, "kicad_edit_pcb", args);
    ASSERT_EQ(r["ok"], true) << step.edit << " " << r.value("error", "");
    EXPECT_EQ(r["unrouted_nets"], step.unrouted) << step.edit;
    EXPECT_EQ(r["unrouted_nets_count"], step.unrouted.size()) << step.edit;
    const json inspection = handleKiCadTool(*server, "kicad_inspect_project", json{{"pcb_path", board}});
    EXPECT_EQ(inspection["unrouted_nets"], step.unrouted) << step.edit;
  }
}

TEST_F(KiCadChecksTest, FabPackWithoutKiCadCliWritesPlaceholdersAndQuotedCsv) {
  auto server = makeServer("");
  // Only an output directory: placeholders and the two CSV headers.
  json r = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"output_dir", file("out/nested")}});
  ASSERT_EQ(r["ok"], true) << r;
  const std::string dir = file("out/nested");
  EXPECT_EQ(r["output_dir"], dir);
  EXPECT_EQ(r["files"], json::array({inFolder(dir, "F_Cu.gbr"), inFolder(dir, "board.drl"), inFolder(dir, "bom.csv"),
                                     inFolder(dir, "cpl.csv")}));
  EXPECT_EQ(r["gerber_file"], inFolder(dir, "F_Cu.gbr"));
  EXPECT_EQ(r["kicad_cli_ran"], false);
  EXPECT_EQ(r["placeholder_files"], json::array({inFolder(dir, "F_Cu.gbr"), inFolder(dir, "board.drl")}));
  EXPECT_EQ(readText(inFolder(dir, "F_Cu.gbr")),
            "G04 Generated by tesvo-eda-bridge KiCad Fab Exporter*\n%MOIN*%\nM02*\n");
  EXPECT_EQ(readText(inFolder(dir, "board.drl")), "M48\nMETRIC,TZ\n%\nM30\n");
  EXPECT_EQ(readText(inFolder(dir, "bom.csv")), "Comment,Designator,Footprint,LCSC Part #\n");
  EXPECT_EQ(readText(inFolder(dir, "cpl.csv")), "Designator,Val,Package,Mid X,Mid Y,Rotation,Layer\n");

  // A board: the default directory beside it and one row per footprint.
  writeText(file("board.kicad_pcb"), twoFootprintBoard());
  r = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"pcb_path", file("board.kicad_pcb")}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["output_dir"], file("fab"));
  EXPECT_EQ(readText(file("fab/bom.csv")),
            "Comment,Designator,Footprint,LCSC Part #\n"
            "\"10\"\"k, 1%\",\"R7\",\"Resistor_SMD:R_0603\",\"C25804\"\n"
            "\"100n\",\"C1\",\"Capacitor_SMD:C_0603\",\"\"\n");
  EXPECT_EQ(readText(file("fab/cpl.csv")),
            "Designator,Val,Package,Mid X,Mid Y,Rotation,Layer\n"
            "\"R7\",\"10\"\"k, 1%\",\"Resistor_SMD:R_0603\",12.5mm,100mm,90,Bottom\n"
            "\"C1\",\"100n\",\"Capacitor_SMD:C_0603\",12.3457mm,1e-06mm,0,Top\n");

  r = handleKiCadTool(*server, "kicad_export_fab_pack", json::object());
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "kicad_export_fab_pack requires 'pcb_path' or 'output_dir'"}}));
}

TEST_F(KiCadChecksTest, ExportsReportFilesTheyCannotWrite) {
  auto server = makeServer("");
  writeText(file("blocker"), "a file, not a folder");
  json r = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"output_dir", file("blocker")}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "Failed to write fab file: " + inFolder(file("blocker"), "F_Cu.gbr"));

  r = handleKiCadTool(*server, "kicad_export_step", json{{"output_path", file("blocker/model.step")}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "Failed to write STEP file: " + file("blocker/model.step"));
}

TEST_F(KiCadChecksTest, StepPlaceholderWithoutKiCadCli) {
  auto server = makeServer("");
  fs::create_directories(file("boards"));
  json r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", file("boards/main.kicad_pcb")}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["output_path"], file("boards/main.step"));
  EXPECT_EQ(r["kicad_cli_ran"], false);
  EXPECT_EQ(r["placeholder_files"], json::array({file("boards/main.step")}));
  EXPECT_EQ(readText(file("boards/main.step")),
            "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('KiCad PCB Assembly'),'2;1');\n"
            "FILE_NAME('main.step','2026-10-15T00:00:00',('tesvo'),('ulbrik'),'','','');\n"
            "FILE_SCHEMA(('AUTOMOTIVE_DESIGN { 1 0 10303 214 1 1 1 1 }'));\nENDSEC;\n"
            "DATA;\n#1=APPLICATION_CONTEXT('automotive design');\nENDSEC;\nEND-ISO-10303-21;\n");

  // An existing STEP file is left untouched, no placeholder; anything else
  // at the output path is refused, as it is with kicad-cli.
  writeText(file("boards/main.step"), "ISO-10303-21;\nmine");
  r = handleKiCadTool(*server, "kicad_export_step", json{{"file_path", file("boards/main.kicad_pcb")}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["placeholder_files"], json::array());
  EXPECT_EQ(readText(file("boards/main.step")), "ISO-10303-21;\nmine");
  writeText(file("boards/main.step"), "mine");
  r = handleKiCadTool(*server, "kicad_export_step", json{{"file_path", file("boards/main.kicad_pcb")}});
  EXPECT_EQ(
      r, (json{{"ok", false}, {"error", "Refusing to overwrite '" + file("boards/main.step") + "': not a STEP file"}}));
  EXPECT_EQ(readText(file("boards/main.step")), "mine");

  // The file name in the header is an escaped STEP string; missing folders are made.
  r = handleKiCadTool(*server, "kicad_export_step", json{{"output_file", file("new/it's.step")}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_NE(readText(file("new/it's.step")).find("FILE_NAME('it''s.step',"), std::string::npos);

  r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", ""}});
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "kicad_export_step requires 'pcb_path' or 'output_path'"}}));
}

// ---- kicad-cli branches (scripted stand-in) ------------------------------------

// A kicad-cli call with the private scratch folder it writes into (a fresh
// "tesvo-out-" folder under the temporary folder) written as "<scratch>".
std::vector<std::string> scratchMasked(std::vector<std::string> call) {
  const std::string prefix = (fs::temp_directory_path() / "tesvo-out-").string();
  for (std::string& arg : call) {
    if (arg.rfind(prefix, 0) != 0) continue;
    const std::size_t slash = arg.find('/', prefix.size());
    arg = "<scratch>" + (slash == std::string::npos ? std::string() : arg.substr(slash));
  }
  return call;
}

TEST_F(KiCadChecksTest, ErcAndDrcFollowTheReportRule) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  const std::string sch = file("a.kicad_sch");
  writeText(sch, duplicateReferenceSchematic());

  struct Case {
    const char* mode;
    json expected;  // members that must match
    std::vector<const char*> absent;
  };
  // clang-format off
  const Case cases[] = {
      // The report file wins; "ok" and "truncated" come from the run.
      {"report", json{{"ok", true}, {"truncated", false}, {"source", "fake"}, {"violations", json::array({json{{"type", "fake_violation"}}})}}, {"error", "exit_code"}},
      // A failed run keeps its report but says it failed.
      {"report_fail", json{{"ok", false}, {"source", "fake"}, {"error", "kicad-cli exited with code 2"}}, {"exit_code"}},
      // Report not an object: standard output is tried, then the fallback
      // record; no findings were read, so the check did not pass.
      {"report_array", json{{"ok", false}, {"exit_code", 0}, {"stdout_bytes", 10}, {"violation_count", 0}, {"error", "kicad-cli wrote no JSON report"}}, {}},
      {"stdout_json", json{{"ok", true}, {"from", "stdout"}, {"truncated", false}}, {"exit_code"}},
      {"garbage", json{{"ok", false}, {"exit_code", 3}, {"truncated", false}, {"stdout_bytes", 15}, {"violations", json::array()}, {"violation_count", 0}, {"error", "kicad-cli exited with code 3"}}, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    cli.setMode(c.mode);
    // A report left from an earlier run must never be taken for this run's.
    writeText(sch + ".erc.json", R"({"$schema": "https://schemas.kicad.org/erc.v1.json", "stale": true})");
    json r = handleKiCadTool(*server, "kicad_run_erc", json{{"schematic_path", sch}});
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(r[key], value) << c.mode << " " << key << " " << r;
    for (const char* key : c.absent) EXPECT_FALSE(r.contains(key)) << c.mode << " " << key;
    EXPECT_FALSE(r.contains("stale")) << c.mode;
  }

  // kicad-cli writes into a scratch folder of ours; the report is then kept
  // beside the schematic, replacing the earlier one.
  const std::vector<std::string> ercArgs{"sch", "erc", "--format", "json", "-o", "<scratch>/report.json", sch};
  ASSERT_EQ(cli.calls().size(), 5u);
  EXPECT_EQ(scratchMasked(cli.calls()[0]), ercArgs);
  cli.setMode("report");
  handleKiCadTool(*server, "kicad_run_erc", json{{"schematic_path", sch}});
  EXPECT_EQ(readText(sch + ".erc.json").rfind(R"({"source":"fake")", 0), 0u);

  // DRC: parity flag by argument, fallback record with unconnected items and
  // the audit.
  const std::string board = file("b.kicad_pcb");
  writeText(board, twoFootprintBoard());
  cli.setMode("garbage");
  json r = handleKiCadTool(*server, "kicad_run_drc", json{{"pcb_path", board}});
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["unconnected_items"], json::array());
  EXPECT_EQ(r["connectivity_audit"]["ok"], true);
  EXPECT_EQ(r["connectivity_audit"]["unrouted_nets_count"], 1);
  cli.setMode("report");
  r = handleKiCadTool(*server, "kicad_run_drc", json{{"pcb_path", board}, {"schematic_parity", false}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["source"], "fake") << r;
  EXPECT_TRUE(r["connectivity_audit"].is_object());
  const auto calls = cli.calls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(scratchMasked(calls[6]), (std::vector<std::string>{"pcb", "drc", "--format", "json", "--schematic-parity",
                                                               "-o", "<scratch>/report.json", board}));
  EXPECT_EQ(scratchMasked(calls[7]),
            (std::vector<std::string>{"pcb", "drc", "--format", "json", "-o", "<scratch>/report.json", board}));
  EXPECT_EQ(readText(board + ".drc.json").rfind(R"({"source":"fake")", 0), 0u);
}

// An ERC or DRC answer says what the check found, in one shape for both
// paths: counts by severity next to kicad-cli's own report, the ERC's
// findings of every sheet in one list, and "check" naming which check ran.
TEST_F(KiCadChecksTest, CheckAnswersCountWhatWasFound) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  const std::string sch = file("a.kicad_sch");
  writeText(sch, duplicateReferenceSchematic());
  cli.setReport(R"({"$schema":"https://schemas.kicad.org/erc.v1.json","source":"a.kicad_sch","sheets":[
    {"path":"/","violations":[{"type":"pin_not_connected","severity":"error"},{"type":"lib_symbol_mismatch","severity":"warning"}]},
    {"path":"/sub/","violations":[{"type":"power_pin_not_driven","severity":"error"},{"type":"x","severity":"exclusion"}]}]})");
  json r = handleKiCadTool(*server, "kicad_run_erc", json{{"schematic_path", sch}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["violation_count"], 4);
  EXPECT_EQ(r["error_count"], 2);
  EXPECT_EQ(r["warning_count"], 1);
  ASSERT_EQ(r["violations"].size(), 4u);
  EXPECT_EQ(r["violations"][2], (json{{"type", "power_pin_not_driven"}, {"severity", "error"}, {"sheet", "/sub/"}}));
  EXPECT_EQ(r["sheets"].size(), 2u);  // the report passes through
  EXPECT_EQ(r["check"], "kicad-cli");
  EXPECT_EQ(r["kicad_cli_ran"], true);
  EXPECT_FALSE(r.contains("lists_truncated"));

  const std::string board = file("b.kicad_pcb");
  writeText(board, twoFootprintBoard());
  cli.setReport(R"({"$schema":"https://schemas.kicad.org/drc.v1.json","violations":[
    {"type":"clearance","severity":"error"},{"type":"silk_edge_clearance","severity":"warning"}],
    "unconnected_items":[{"type":"unconnected_items","severity":"error"}],
    "schematic_parity":[{"type":"footprint_symbol_mismatch","severity":"warning"}]})");
  r = handleKiCadTool(*server, "kicad_run_drc", json{{"pcb_path", board}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["violation_count"], 2);
  EXPECT_EQ(r["unconnected_count"], 1);
  EXPECT_EQ(r["schematic_parity_count"], 1);
  EXPECT_EQ(r["error_count"], 2);
  EXPECT_EQ(r["warning_count"], 2);
  EXPECT_EQ(r["check"], "kicad-cli");

  // Lists are capped as the audits' are; the counts stay whole.
  json many = json::array();
  for (int i = 0; i < 10005; ++i) many.push_back(json{{"type", "clearance"}, {"severity", "error"}});
  cli.setReport(json{{"violations", many}}.dump());
  r = handleKiCadTool(*server, "kicad_run_drc", json{{"pcb_path", board}, {"schematic_parity", false}});
  EXPECT_EQ(r["violation_count"], 10005);
  EXPECT_EQ(r["error_count"], 10005);
  EXPECT_EQ(r["violations"].size(), 10000u);
  EXPECT_EQ(r["lists_truncated"], true);

  // The built-in checks answer in the same shape and say so.
  auto builtIn = makeServer("");
  r = handleKiCadTool(*builtIn, "kicad_run_erc", json{{"schematic_path", sch}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["violation_count"], 2);
  EXPECT_EQ(r["error_count"], 2);
  EXPECT_EQ(r["warning_count"], 0);
  EXPECT_EQ(r["check"], "built-in");
  EXPECT_EQ(r["kicad_cli_ran"], false);
  r = handleKiCadTool(*builtIn, "kicad_run_drc", json{{"pcb_path", board}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["unconnected_count"], 1);
  EXPECT_EQ(r["error_count"], 1);
  EXPECT_EQ(r["warning_count"], 0);
  EXPECT_EQ(r["check"], "built-in");
  EXPECT_EQ(r["kicad_cli_ran"], false);
}

// A check without its input fails before anything is made or run: no
// report, no folder, no kicad-cli.
TEST_F(KiCadChecksTest, ChecksOfMissingInputsHaveNoSideEffects) {
  FakeKiCadCli cli(scratch_.path());
  cli.setMode("report");
  for (const std::string& kicad : {cli.path(), std::string()}) {
    auto server = makeServer(kicad);
    SCOPED_TRACE(kicad);
    const std::string sch = file("absent/deeper/a.kicad_sch");
    json r = handleKiCadTool(*server, "kicad_run_erc", json{{"schematic_path", sch}});
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "KiCad file not found: " + sch}}));
    const std::string board = file("absent/deeper/b.kicad_pcb");
    r = handleKiCadTool(*server, "kicad_run_drc", json{{"pcb_path", board}});
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "KiCad file not found: " + board}}));
    for (const json& args : {json::object(), json{{"pcb_path", ""}}}) {
      r = handleKiCadTool(*server, "kicad_run_drc", args);
      EXPECT_EQ(r, (json{{"ok", false}, {"error", "kicad_run_drc requires 'pcb_path'"}})) << args;
    }
    EXPECT_FALSE(fs::exists(file("absent")));
  }
  EXPECT_TRUE(cli.calls().empty());
}

// A report replaces only an earlier kicad-cli report of its kind: any other
// file at its name is the user's and stays as it was (it was once replaced
// without a backup); the answer holds the findings and names the kept file.
TEST_F(KiCadChecksTest, ReportsNeverReplaceTheUsersFiles) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  cli.setMode("report");
  const std::string sch = file("u.kicad_sch");
  writeText(sch, duplicateReferenceSchematic());
  const std::string board = file("u.kicad_pcb");
  writeText(board, twoFootprintBoard());
  struct Case {
    const char* tool;
    json args;
    std::string report;
    std::string existing;
    bool kept;
  };
  const std::string ercSchema = R"({"$schema": "https://schemas.kicad.org/erc.v1.json", "violations": []})";
  const std::string drcSchema = R"({"$schema": "https://schemas.kicad.org/drc.v1.json", "violations": []})";
  // clang-format off
  const Case cases[] = {
      {"kicad_run_erc", {{"schematic_path", sch}}, sch + ".erc.json", "my own notes\n", true},
      {"kicad_run_erc", {{"schematic_path", sch}}, sch + ".erc.json", R"({"checked": "by hand"})", true},
      {"kicad_run_erc", {{"schematic_path", sch}}, sch + ".erc.json", drcSchema, true},
      {"kicad_run_erc", {{"schematic_path", sch}}, sch + ".erc.json", ercSchema, false},
      {"kicad_run_drc", {{"pcb_path", board}, {"schematic_parity", false}}, board + ".drc.json", "my own notes\n", true},
      {"kicad_run_drc", {{"pcb_path", board}, {"schematic_parity", false}}, board + ".drc.json", drcSchema, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    writeText(c.report, c.existing);
    const json r = handleKiCadTool(*server, c.tool, c.args);
    EXPECT_EQ(r["ok"], true) << c.tool << " " << r;
    EXPECT_EQ(r["violations"], json::array({json{{"type", "fake_violation"}}})) << c.tool;
    if (c.kept) {
      EXPECT_EQ(readText(c.report), c.existing) << c.tool;
      EXPECT_EQ(r["report_kept_existing_file"], c.report) << c.tool;
      EXPECT_FALSE(r.contains("report_file")) << c.tool;
    } else {
      EXPECT_EQ(readText(c.report).rfind(R"({"source":"fake")", 0), 0u) << c.tool;
      EXPECT_FALSE(r.contains("report_kept_existing_file")) << c.tool;
      EXPECT_EQ(r["report_file"], c.report) << c.tool;
    }
  }
  // A report written where there was none is named; a run that left no
  // report names none, and nothing is left at the report's name.
  for (const auto& [tool, args, report] :
       {std::tuple{"kicad_run_erc", json{{"schematic_path", sch}}, sch + ".erc.json"},
        std::tuple{"kicad_run_drc", json{{"pcb_path", board}}, board + ".drc.json"}}) {
    fs::remove(report);
    cli.setMode("report");
    json r = handleKiCadTool(*server, tool, args);
    EXPECT_EQ(r["report_file"], report) << tool << " " << r;
    EXPECT_TRUE(fs::exists(report)) << tool;
    fs::remove(report);
    cli.setMode("garbage");
    r = handleKiCadTool(*server, tool, args);
    EXPECT_FALSE(r.contains("report_file")) << tool << " " << r;
    EXPECT_FALSE(fs::exists(report)) << tool;
  }
}

TEST_F(KiCadChecksTest, OptionLikePathsArePassedAsRelativePaths) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  cli.setMode("report");
  writeText(file("-o.kicad_sch"), duplicateReferenceSchematic());
  json r = handleKiCadTool(*server, "kicad_run_erc", json{{"schematic_path", "-o.kicad_sch"}});
  EXPECT_EQ(r["ok"], true) << r;
  cli.setMode("export");
  r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", "--help.kicad_pcb"}, {"output_path", "-m.step"}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["output_path"], "-m.step");
  EXPECT_EQ(readText(file("-m.step")), "ISO-10303-21;\nREAL MODEL\n");
  const auto calls = cli.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(scratchMasked(calls[0]), (std::vector<std::string>{"sch", "erc", "--format", "json", "-o",
                                                               "<scratch>/report.json", "./-o.kicad_sch"}));
  EXPECT_EQ(scratchMasked(calls[1]), (std::vector<std::string>{"pcb", "export", "step", "--subst-models", "-o",
                                                               "<scratch>/-m.step", "./--help.kicad_pcb"}));
  EXPECT_TRUE(fs::exists(file("-o.kicad_sch.erc.json")));
}

// kicad-cli would open every sheet of the schematic it checks: a sheet that
// leads out of the allowed root (relative, absolute, at any depth) ends the
// call before kicad-cli runs.
TEST_F(KiCadChecksTest, ErcNeverPassesOnSheetsOutsideTheRoot) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  cli.setMode("report");
  fs::create_directories(file("root/sub"));
  fs::create_directories(file("outside"));
  const std::string head = "(kicad_sch (version 20231120) (generator \"eeschema\") (paper \"A4\")\n";
  auto sheet = [](const std::string& name) {
    return "  (sheet (at 0 0) (size 10 10) (property \"Sheetname\" \"S\" (at 0 0 0)) (property \"Sheetfile\" \"" +
           name + "\" (at 0 0 0)))\n";
  };
  writeText(file("outside/secret.kicad_sch"), head + ")\n");
  writeText(file("root/relative.kicad_sch"), head + sheet("../outside/secret.kicad_sch") + ")\n");
  writeText(file("root/absolute.kicad_sch"), head + sheet(sexpQuoted(file("outside/secret.kicad_sch"))) + ")\n");
  writeText(file("root/sub/deep.kicad_sch"), head + sheet("../../outside/secret.kicad_sch") + ")\n");
  writeText(file("root/nested.kicad_sch"), head + sheet("sub/deep.kicad_sch") + ")\n");
  writeText(file("root/inside.kicad_sch"), head + sheet("sub/leaf.kicad_sch") + ")\n");
  writeText(file("root/sub/leaf.kicad_sch"), head + ")\n");
  server->setAllowedRoot(file("root"));
  for (const char* name : {"relative", "absolute", "nested"}) {
    const json r = handleKiCadTool(*server, "kicad_run_erc",
                                   json{{"schematic_path", file(std::string("root/") + name + ".kicad_sch")}});
    EXPECT_EQ(r, (json{{"ok", false},
                       {"error", "Path '" + fs::path(file("outside/secret.kicad_sch")).make_preferred().string() +
                                     "' is outside allowed root '" + file("root") + "'"}}))
        << name;
  }
  EXPECT_TRUE(cli.calls().empty());
  const json inside =
      handleKiCadTool(*server, "kicad_run_erc", json{{"schematic_path", file("root/inside.kicad_sch")}});
  EXPECT_EQ(inside["ok"], true) << inside.dump();
  EXPECT_EQ(cli.calls().size(), 1u);
}

TEST_F(KiCadChecksTest, TimedOutRunLeavesNoChildBehind) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  cli.setMode("sleep");
  writeText(file("s.kicad_sch"), duplicateReferenceSchematic());
  // The time-out must find the script past writing both process ids; a
  // machine too loaded for it to get there in time gives it a longer one.
  json r;
  std::optional<int> child, grandchild;
  for (int timeoutMs : {2000, 10000, 60000}) {
    fs::remove(cli.path() + ".child");
    fs::remove(cli.path() + ".grandchild");
    const auto start = std::chrono::steady_clock::now();
    r = handleKiCadTool(*server, "kicad_run_erc",
                        json{{"schematic_path", file("s.kicad_sch")}, {"timeout_ms", timeoutMs}});
    // Far below the script's 300 s sleep: the time-out ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(60));
    EXPECT_EQ(r, (json{{"ok", false},
                       {"timed_out", true},
                       {"error", "Process timed out after " + std::to_string(timeoutMs) + " ms"}}));
    child = cli.pidFromFile(".child");
    grandchild = cli.pidFromFile(".grandchild");
    if (child && grandchild) break;
  }
  ASSERT_TRUE(child && grandchild);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(*child) && !processAlive(*grandchild); }));

  // The DRC answers the same way.
  writeText(file("x.kicad_pcb"), twoFootprintBoard());
  r = handleKiCadTool(*server, "kicad_run_drc", json{{"pcb_path", file("x.kicad_pcb")}, {"timeout_ms", 2000}});
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_FALSE(r.contains("connectivity_audit"));
}

// A call cancelled while kicad-cli runs (its client left, or the bridge is
// stopping) ends as cancelled: its answer never blames kicad-cli for the kill,
// and nothing is written in the user's folder after it, not even a
// placeholder over an earlier model or report.
TEST_F(KiCadChecksTest, CancelledRunEndsTheCallAndWritesNothing) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  cli.setMode("sleep");
  writeText(file("s.kicad_sch"), duplicateReferenceSchematic());
  writeText(file("x.kicad_pcb"), twoFootprintBoard());
  writeText(file("x.step"), "ISO-10303-21;\nmodel of an earlier run");
  writeText(file("s.kicad_sch.erc.json"), "{\"earlier\": true}");
  fs::create_directories(file("fab"));
  const struct {
    const char* tool;
    json args;
  } calls[] = {
      {"kicad_run_erc", json{{"schematic_path", file("s.kicad_sch")}}},
      {"kicad_run_drc", json{{"pcb_path", file("x.kicad_pcb")}}},
      {"kicad_export_step", json{{"pcb_path", file("x.kicad_pcb")}}},
      {"kicad_export_fab_pack", json{{"pcb_path", file("x.kicad_pcb")}, {"output_dir", file("fab")}}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.tool);
    fs::remove(cli.path() + ".child");
    fs::remove(cli.path() + ".grandchild");
    CallControl control;
    std::thread canceller([&] {
      waitUntil([&] { return cli.pidFromFile(".child").has_value(); }, 120000);
      control.cancel();
    });
    bool cancelled = false;
    json r;
    {
      const CallScope scope(&control);
      try {
        r = handleKiCadTool(*server, c.tool, c.args);
      } catch (const CallCancelled&) {
        cancelled = true;
      }
    }
    canceller.join();
    EXPECT_TRUE(cancelled) << r;
    const std::optional<int> child = cli.pidFromFile(".child");
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(waitUntil([&] { return !processAlive(*child); }));
  }
  EXPECT_EQ(readText(file("x.step")), "ISO-10303-21;\nmodel of an earlier run");
  EXPECT_EQ(readText(file("s.kicad_sch.erc.json")), "{\"earlier\": true}");
  EXPECT_FALSE(fs::exists(file("x.kicad_pcb.drc.json")));
  EXPECT_TRUE(fs::is_empty(file("fab")));
}

TEST_F(KiCadChecksTest, TruncatedOutputAndStartFailure) {
  FakeKiCadCli cli(scratch_.path());
  writeText(file("t.kicad_sch"), duplicateReferenceSchematic());
  {
    auto server = makeServer(cli.path(), 1000);
    cli.setMode("flood");
    json r = handleKiCadTool(*server, "kicad_run_erc", json{{"schematic_path", file("t.kicad_sch")}});
    EXPECT_EQ(r["truncated"], true) << r;
    EXPECT_EQ(r["stdout_bytes"], 1000);
    EXPECT_EQ(r["exit_code"], 0);
    EXPECT_EQ(r["ok"], false);  // no report: nothing was checked
    EXPECT_EQ(r["error"], "kicad-cli wrote no JSON report");
  }
  {
    // An existing file that cannot be run.
    writeText(file("not-executable"), "#!/bin/sh\nexit 0\n");
    fs::permissions(file("not-executable"), fs::perms::owner_read | fs::perms::owner_write);
    auto server = makeServer(file("not-executable"));
    writeText(file("t.kicad_sch.erc.json"), R"({"stale": true})");
    json r = handleKiCadTool(*server, "kicad_run_erc", json{{"schematic_path", file("t.kicad_sch")}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["exit_code"], -1);
    EXPECT_EQ(r["stdout_bytes"], 0);
    EXPECT_EQ(r["error"], "CreateProcessW failed for: " + file("not-executable"));
    EXPECT_FALSE(r.contains("stale"));

    // The exports fall back to placeholders and say kicad-cli did not run.
    r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", file("t.kicad_pcb")}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["kicad_cli_ran"], false);
    EXPECT_EQ(r["placeholder_files"], json::array({file("t.step")}));
  }
}

// Every file of a folder (name and bytes), links and subfolders included.
std::map<std::string, std::string> folderSnapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    files[name] = entry.is_symlink()        ? "link:" + fs::read_symlink(entry.path()).string()
                  : entry.is_regular_file() ? readText(entry.path())
                                            : std::string("folder");
  }
  return files;
}

#ifndef _WIN32
// A pack that fails part way (here the file size limit stands for a full
// disk: kicad-cli's files are moved in, the CSV files cannot be written)
// answers the failure and leaves the folder as it was: what it wrote is
// removed, what it replaced is back. It once left every Gerber behind.
TEST_F(KiCadChecksTest, FailedFabPackLeavesTheFolderAsItWas) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  const std::string board = file("board.kicad_pcb");
  writeText(board, twoFootprintBoard());
  const std::string fab = file("fab");
  // An earlier pack without kicad-cli: placeholders and CSV files.
  ASSERT_EQ(handleKiCadTool(*makeServer(""), "kicad_export_fab_pack", json{{"pcb_path", board}})["ok"], true);
  writeText(inFolder(fab, "board.drl"), "M48\n; DRILL file {KiCad 8.0.0}\n");  // an older kicad-cli run
  const auto before = folderSnapshot(fab);

  cli.setMode("export");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64;  // kicad-cli's stand-in files fit, the CSV files do not
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const json r = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"pcb_path", board}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["error"], "Failed to write fab file: " + inFolder(fab, "bom.csv")) << r;
  EXPECT_FALSE(r.contains("files")) << r;
  EXPECT_EQ(folderSnapshot(fab), before);

  // The same pack with room succeeds, and keeps no second names behind.
  const json whole = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"pcb_path", board}});
  ASSERT_EQ(whole["ok"], true) << whole;
  for (const auto& [name, content] : folderSnapshot(fab)) EXPECT_NE(name.front(), '.') << name;
  EXPECT_EQ(readText(inFolder(fab, "board.drl")), "M48\n; DRILL file {KiCad 9.0.0}\n");
}
#endif

TEST_F(KiCadChecksTest, FabPackKeepsPlaceholdersAwayFromRealFiles) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  const std::string board = file("board.kicad_pcb");
  writeText(board, twoFootprintBoard());
  const std::string fab = file("fab");

  // A failed kicad-cli run is a failed call: nothing is written, not even
  // the folder, and the reason is given.
  cli.setMode("fail");
  json r = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"pcb_path", board}});
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["error"], "kicad-cli pcb export gerbers failed: kicad-cli exited with code 1");
  EXPECT_FALSE(fs::exists(fab));

  // Placeholders of a run without kicad-cli.
  ASSERT_EQ(handleKiCadTool(*makeServer(""), "kicad_export_fab_pack", json{{"pcb_path", board}})["ok"], true);
  EXPECT_TRUE(fs::exists(inFolder(fab, "F_Cu.gbr")));

  // A good run: kicad-cli's files, and the earlier placeholders are gone.
  cli.setMode("export");
  r = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"pcb_path", board}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["kicad_cli_ran"], true);
  EXPECT_EQ(r["placeholder_files"], json::array());
  EXPECT_FALSE(fs::exists(inFolder(fab, "F_Cu.gbr")));
  // kicad-cli names its drill file after the board: here that is board.drl.
  EXPECT_EQ(readText(inFolder(fab, "board.drl")), "M48\n; DRILL file {KiCad 9.0.0}\n");
  EXPECT_EQ(r["gerber_file"], inFolder(fab, "board-job.gbrjob"));
  EXPECT_EQ(r["drill_file"], inFolder(fab, "board.drl"));
  EXPECT_EQ(r["files"], json::array({inFolder(fab, "board-F_Cu.gtl"), inFolder(fab, "board-job.gbrjob"),
                                     inFolder(fab, "board.drl"), inFolder(fab, "bom.csv"), inFolder(fab, "cpl.csv")}));
  // Our placement file replaces kicad-cli's.
  EXPECT_EQ(readText(inFolder(fab, "cpl.csv")).rfind("Designator,Val,Package", 0), 0u);

  const auto calls = cli.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(scratchMasked(calls[1]), (std::vector<std::string>{"pcb", "export", "gerbers", "-o", "<scratch>", board}));
  EXPECT_EQ(scratchMasked(calls[2]), (std::vector<std::string>{"pcb", "export", "drill", "-o", "<scratch>", board}));
  EXPECT_EQ(scratchMasked(calls[3]),
            (std::vector<std::string>{"pcb", "export", "pos", "-o", "<scratch>/cpl.csv", board}));

  // A second run replaces kicad-cli's files of the first.
  r = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"pcb_path", board}});
  ASSERT_EQ(r["ok"], true) << r;
  const auto good = folderSnapshot(fab);

  // After a good run, a failed one (a misspelt board with or without
  // kicad-cli, a kicad-cli that fails or writes nothing) changes nothing:
  // no emptied BOM, no placeholder beside the real files.
  for (const char* mode : {"export", "fail", "silent"}) {
    cli.setMode(mode);
    for (const std::string& path : {file("bord.kicad_pcb"), board}) {
      if (path == board && std::string(mode) == "export") continue;
      r = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"pcb_path", path}, {"output_dir", fab}});
      EXPECT_EQ(r["ok"], false) << mode << " " << path << " " << r;
      EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty());
      EXPECT_EQ(folderSnapshot(fab), good) << mode << " " << path;
    }
  }
  r = handleKiCadTool(*makeServer(""), "kicad_export_fab_pack",
                      json{{"pcb_path", file("bord.kicad_pcb")}, {"output_dir", fab}});
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_NE(r["error"].get<std::string>().find("Cannot read the board"), std::string::npos) << r;
  EXPECT_EQ(folderSnapshot(fab), good);

  // A user's own file that merely shares the placeholder name is not ours to
  // replace or remove: the pack is refused before anything is written.
  const std::size_t callsBefore = cli.calls().size();
  cli.setMode("export");
  writeText(inFolder(fab, "F_Cu.gbr"), "user data");
  r = handleKiCadTool(*server, "kicad_export_fab_pack", json{{"pcb_path", board}});
  EXPECT_EQ(r, (json{{"ok", false},
                     {"error", "Refusing to overwrite '" + inFolder(fab, "F_Cu.gbr") +
                                   "': not a file of kicad_export_fab_pack"}}));
  EXPECT_EQ(readText(inFolder(fab, "F_Cu.gbr")), "user data");
  EXPECT_EQ(cli.calls().size(), callsBefore);
}

TEST_F(KiCadChecksTest, StepRunNeverReturnsAnEarlierModel) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  const std::string board = file("main.kicad_pcb");
  const std::string step = file("main.step");
  writeText(step, "ISO-10303-21;\nmodel of an earlier run");

  cli.setMode("export");
  json r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", board}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["kicad_cli_ran"], true);
  EXPECT_EQ(r["placeholder_files"], json::array());
  EXPECT_EQ(readText(step), "ISO-10303-21;\nREAL MODEL\n");

  // A failed run: what it left is replaced by the placeholder, and the answer says so.
  cli.setMode("fail");
  r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", board}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["placeholder_files"], json::array({step}));
  EXPECT_EQ(readText(step), placeholderStepText("main.step"));

  // A large earlier model is known by its first line.
  writeText(step, "ISO-10303-21;\n" + std::string(std::size_t{5} << 20, 'x'));
  cli.setMode("export");
  r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", board}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(readText(step), "ISO-10303-21;\nREAL MODEL\n");

  // A run that exits 0 but writes nothing also gets the placeholder.
  writeText(step, "ISO-10303-21;\nmodel of an earlier run");
  cli.setMode("silent");
  r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", board}});
  EXPECT_EQ(r["placeholder_files"], json::array({step}));
  EXPECT_EQ(readText(step), placeholderStepText("main.step"));
}

// kicad-cli opens more than the board it is given: the project beside it, the
// 3D models its footprints name (STEP), the schematic and its sheets and the
// project's footprint libraries (DRC). Under an allowed root each of these
// must lie inside it, else the call ends before kicad-cli runs.
TEST_F(KiCadChecksTest, KiCadCliNeverReadsWhatABoardNamesOutsideTheRoot) {
  FakeKiCadCli cli(scratch_.path());
  auto server = makeServer(cli.path());
  cli.setMode("export");
  fs::create_directories(file("outside"));
  writeText(file("outside/secret.step"), "ISO-10303-21;\nsecret\n");
  writeText(file("outside/secret.kicad_sch"), "(kicad_sch (version 20231120) (generator \"eeschema\"))\n");
  fs::create_directories(file("outside/secret.pretty"));
  auto board = [](const std::string& model) {
    return "(kicad_pcb (version 20240108) (generator \"pcbnew\")\n  (footprint \"R\" (layer \"F.Cu\") (at 0 0)\n"
           "    (model \"" +
           model + "\" (offset (xyz 0 0 0)))))\n";
  };
  struct Case {
    const char* name;
    const char* tool;
    std::function<void(const fs::path&)> setUp;  // writes b.kicad_pcb and what it needs into the folder
    const char* error;                           // a part of the answer's error; empty: kicad-cli runs
  };
  const std::string secret = file("outside/secret.step");
  // clang-format off
  const std::vector<Case> cases = {
      {"model by absolute path", "kicad_export_step",
       [&](const fs::path& d) { writeText((d / "b.kicad_pcb").string(), board(sexpQuoted(secret))); }, "outside allowed root"},
      {"model through KIPRJMOD", "kicad_export_step",
       [&](const fs::path& d) {
         writeText((d / "b.kicad_pcb").string(), board("${KIPRJMOD}/../../outside/secret.step"));
       },
       "outside allowed root"},
      {"model by relative path", "kicad_export_step",
       [&](const fs::path& d) { writeText((d / "b.kicad_pcb").string(), board("../../outside/secret.step")); },
       "outside allowed root"},
#ifndef _WIN32  // links: MinGW's std::filesystem does not make them under wine
      {"STEP substitute of a VRML model linked out", "kicad_export_step",
       [&](const fs::path& d) {
         writeText((d / "b.kicad_pcb").string(), board("${KIPRJMOD}/m.wrl"));
         writeText((d / "m.wrl").string(), "#VRML V2.0 utf8\n");
         fs::create_symlink(secret, d / "m.step");
       },
       "outside allowed root"},
#endif
      {"model through a variable nobody set", "kicad_export_step",
       [&](const fs::path& d) { writeText((d / "b.kicad_pcb").string(), board("${TESVO_TEST_UNSET_DIR}/m.step")); },
       "through ${TESVO_TEST_UNSET_DIR}, which cannot be checked"},
#ifndef _WIN32
      {"project file linked out", "kicad_export_fab_pack",
       [&](const fs::path& d) {
         writeText((d / "b.kicad_pcb").string(), board("m.step"));
         fs::create_symlink(file("outside/secret.kicad_pro"), d / "b.kicad_pro");
       },
       "outside allowed root"},
#endif
      {"schematic sheet out of the root", "kicad_run_drc",
       [&](const fs::path& d) {
         writeText((d / "b.kicad_pcb").string(), board("m.step"));
         writeText((d / "b.kicad_sch").string(),
                   "(kicad_sch (version 20231120) (generator \"eeschema\")\n  (sheet (at 0 0) (size 10 10) "
                   "(property \"Sheetfile\" \"../../outside/secret.kicad_sch\" (at 0 0 0))))\n");
       },
       "outside allowed root"},
      {"footprint library out of the root", "kicad_run_drc",
       [&](const fs::path& d) {
         writeText((d / "b.kicad_pcb").string(), board("m.step"));
         writeText((d / "fp-lib-table").string(),
                   "(fp_lib_table (version 7)\n  (lib (name \"Mine\")(type \"KiCad\")(uri \"${KIPRJMOD}/mine.pretty\"))\n"
                   "  (lib (name \"S\")(type \"KiCad\")(uri \"" + sexpQuoted(file("outside/secret.pretty")) + "\")))\n");
       },
       "outside allowed root"},
      {"everything inside", "kicad_export_step",
       [&](const fs::path& d) {
         writeText((d / "b.kicad_pcb").string(), board("${KIPRJMOD}/models/m.wrl"));
         fs::create_directories(d / "models");
       },
       ""},
      {"DRC with sheets and libraries inside", "kicad_run_drc",
       [&](const fs::path& d) {
         writeText((d / "b.kicad_pcb").string(), board("m.step"));
         writeText((d / "b.kicad_sch").string(), "(kicad_sch (version 20231120) (generator \"eeschema\"))\n");
         writeText((d / "fp-lib-table").string(),
                   "(fp_lib_table (version 7) (lib (name \"Mine\")(uri \"${KIPRJMOD}/mine.pretty\")))\n");
       },
       ""},
  };
  // clang-format on
  server->setAllowedRoot(file("root"));
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = file(std::string("root/") + c.name);
    fs::create_directories(folder);
    c.setUp(folder);
    const json r = handleKiCadTool(*server, c.tool, json{{"pcb_path", (folder / "b.kicad_pcb").string()}});
    if (std::string(c.error).empty()) {
      ++runs;
    } else {
      EXPECT_EQ(r["ok"], false) << r;
      EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << r;
      EXPECT_FALSE(fs::exists(folder / "b.step"));
      EXPECT_FALSE(fs::exists(folder / "fab"));
      EXPECT_FALSE(fs::exists(folder / "b.kicad_pcb.drc.json"));
    }
    EXPECT_EQ(cli.calls().size(), static_cast<std::size_t>(runs)) << r;
  }

  // Without an allowed root nothing is restricted.
  server->setAllowedRoot("");
  const json r = handleKiCadTool(*server, "kicad_export_step",
                                 json{{"pcb_path", file("root/model by absolute path/b.kicad_pcb")}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(cli.calls().size(), static_cast<std::size_t>(runs + 1));
}

// KiCad's installed libraries (beside kicad-cli: <prefix>/share/kicad/...),
// which nearly every board names through ${KICADn_3DMODEL_DIR}, are read
// under an allowed root as well; only reads, and only what really lies there.
TEST_F(KiCadChecksTest, StepReadsKiCadsInstalledModelsUnderAnAllowedRoot) {
  fs::create_directories(file("prefix/bin"));
  FakeKiCadCli cli(file("prefix/bin"));
  auto server = makeServer(cli.path());
  cli.setMode("export");
  const fs::path models = file("prefix/share/kicad/3dmodels");
  fs::create_directories(models / "Resistor_SMD.3dshapes");
  writeText((models / "Resistor_SMD.3dshapes/R_0603_1608Metric.step").string(), "ISO-10303-21;\nstock model\n");
  fs::create_directories(file("outside"));
  writeText(file("outside/secret.step"), "ISO-10303-21;\nsecret\n");
  auto board = [](const std::string& model) {
    return "(kicad_pcb (version 20240108) (generator \"pcbnew\")\n  (footprint \"R\" (layer \"F.Cu\") (at 0 0)\n"
           "    (model \"" +
           model + "\" (offset (xyz 0 0 0)))))\n";
  };
  struct Case {
    const char* name;
    std::string model;
    bool runs;
  };
  std::vector<Case> cases = {
      {"KiCad 9's variable", "${KICAD9_3DMODEL_DIR}/Resistor_SMD.3dshapes/R_0603_1608Metric.wrl", true},
      {"an older KiCad's variable", "${KICAD6_3DMODEL_DIR}/Resistor_SMD.3dshapes/R_0603_1608Metric.step", true},
      {"the oldest name", "${KISYS3DMOD}/Resistor_SMD.3dshapes/R_0603_1608Metric.step", true},
      {"out of the folder by ..", "${KICAD9_3DMODEL_DIR}/../../../../outside/secret.step", false},
      {"a variable KiCad does not define", "${TESVO_TEST_UNSET_DIR}/m.step", false},
  };
#ifndef _WIN32
  fs::create_symlink(file("outside/secret.step"), models / "Resistor_SMD.3dshapes/Linked.step");
  cases.push_back(
      {"a link in the folder leading out", "${KICAD9_3DMODEL_DIR}/Resistor_SMD.3dshapes/Linked.step", false});
#endif
  for (const char* name : {"KICAD9_3DMODEL_DIR", "KICAD6_3DMODEL_DIR", "KISYS3DMOD"}) {
#ifdef _WIN32
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
  }
  server->setAllowedRoot(file("root"));
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = file(std::string("root/") + c.name);
    fs::create_directories(folder);
    writeText((folder / "b.kicad_pcb").string(), board(c.model));
    const json r = handleKiCadTool(*server, "kicad_export_step", json{{"pcb_path", (folder / "b.kicad_pcb").string()}});
    if (c.runs) {
      ++runs;
      EXPECT_EQ(r["ok"], true) << r;
      EXPECT_EQ(r["kicad_cli_ran"], true) << r;
    } else {
      EXPECT_EQ(r["ok"], false) << r;
      EXPECT_FALSE(fs::exists(folder / "b.step"));
    }
    EXPECT_EQ(cli.calls().size(), runs) << r;
  }
  // Nothing was written into KiCad's folders.
  EXPECT_EQ(readText(models / "Resistor_SMD.3dshapes/R_0603_1608Metric.step"), "ISO-10303-21;\nstock model\n");
}

// The library places after the call's own: the environment's KiCad 9
// folder, the project's sym-lib-table (${KIPRJMOD} expanded) and the library
// installed beside the configured kicad-cli, each searched; a library entry
// hides the built-in one of its lib_id.
TEST_F(KiCadChecksTest, LibrarySearchTakesTheEnvironmentTheProjectAndTheInstalledLibraries) {
  auto symbolLib = [](const std::string& name) {
    return "(kicad_symbol_lib (version 20231120) (generator \"test\")\n  (symbol \"" + name +
           "\" (property \"Reference\" \"U\" (at 0 0 0)) (property \"Value\" \"" + name + "\" (at 0 0 0))))\n";
  };
  fs::create_directories(file("prefix/bin"));
  FakeKiCadCli cli(file("prefix/bin"));
  fs::create_directories(file("prefix/share/kicad/symbols"));
  fs::create_directories(file("prefix/share/kicad/footprints"));
  writeText(file("prefix/share/kicad/symbols/Timer.kicad_sym"), symbolLib("QQ555P"));
  writeText(file("prefix/share/kicad/symbols/Device.kicad_sym"), symbolLib("R"));
  fs::create_directories(file("env"));
  writeText(file("env/Env.kicad_sym"), symbolLib("QQ555E"));
  fs::create_directories(file("proj/lib"));
  writeText(file("proj/lib/Mine.kicad_sym"), symbolLib("QQ555M"));
  writeText(
      file("proj/sym-lib-table"),
      "(sym_lib_table (version 7)\n  (lib (name \"Mine\")(type \"KiCad\")(uri \"${KIPRJMOD}/lib/Mine.kicad_sym\")))\n");
  writeText(file("proj/p.kicad_pro"), "{}");
#ifdef _WIN32
  ::_putenv_s("KICAD9_SYMBOL_DIR", file("env").c_str());
#else
  ::setenv("KICAD9_SYMBOL_DIR", file("env").c_str(), 1);
#endif
  auto server = makeServer(cli.path());
  json r = handleKiCadTool(*server, "kicad_search_library",
                           json{{"query", "qq555"}, {"project_path", file("proj/p.kicad_pro")}});
  ASSERT_EQ(r["ok"], true) << r;
  std::vector<std::string> ids;
  for (const json& s : r["symbols"]) ids.push_back(s["lib_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"Env:QQ555E", "Mine:QQ555M", "Timer:QQ555P"}));
  // The installed Device:R hides the built-in one.
  r = handleKiCadTool(*server, "kicad_search_library", json{{"query", "device:r"}});
  ids.clear();
  for (const json& s : r["symbols"]) ids.push_back(s["lib_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"Device:R"}));
  EXPECT_EQ(r["symbols"][0]["description"], "");
}

}  // namespace
}  // namespace tesvo
