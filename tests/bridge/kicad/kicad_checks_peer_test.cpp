// The checks and exports against kicad-cli 9 itself, on a copy of a KiCad
// demo project in a temporary folder: the ERC and DRC reports are passed
// through, the fabrication pack and the STEP model are kicad-cli's real files.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_checks_support.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "core/process_runner.h"

namespace tesvo {
namespace {

using namespace testing_support;

// Runs the tool handler and the installed kicad-cli on the same files and compares the two. The
// fixture copies one demo into a scratch folder and builds a server around the real binary; its
// tests send JSON arguments straight to handleKiCadTool, with no RPC connection, and then look at
// both the answer and the files left on disk. The counts test sets up its own folder and server
// for a larger demo, and takes its expected numbers from separate kicad-cli runs through
// kicadCliCounts.
const char* const kKiCadCli = "/usr/bin/kicad-cli";
const fs::path kDemo = "/usr/share/kicad/demos/ecc83";

// scratch_ is declared first, so it exists before SetUp builds the server and is destroyed after
// it: HOME and the working directory point into the folder for the server's whole life.
class KiCadChecksPeerTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so a machine without KiCad or its
  // demos reports a failure, not a skip.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kKiCadCli));
    ASSERT_TRUE(fs::exists(kDemo / "ecc83-pp.kicad_pcb"));
    // The tools write reports, the fab folder and the model beside their input, so they must work
    // on a copy and not on the installed demo.
    project_ = scratch_.path() / "ecc83";
    fs::create_directories(project_);
    for (const char* name : {"ecc83-pp.kicad_pro", "ecc83-pp.kicad_sch", "ecc83-pp.kicad_pcb", "ecc83-pp.kicad_sym",
                             "sym-lib-table", "fp-lib-table"}) {
      fs::copy_file(kDemo / name, project_ / name);
    }
    fs::copy(kDemo / "footprints.pretty", project_ / "footprints.pretty", fs::copy_options::recursive);
    server_ = std::make_unique<EdaRpcServer>(testServerOptions(kKiCadCli));
  }

  std::string path(const char* name) const { return (project_ / name).string(); }
  json call(const std::string& tool, const json& args) { return handleKiCadTool(*server_, tool, args); }

  ScratchFolder scratch_;
  fs::path project_;
  std::unique_ptr<EdaRpcServer> server_;
};

TEST_F(KiCadChecksPeerTest, ErcAndDrcReportsArePassedThrough) {
  // Five minutes replaces the handler's default of 60000 ms.
  json erc = call("kicad_run_erc", json{{"schematic_path", path("ecc83-pp.kicad_sch")}, {"timeout_ms", 300000}});
  // The answer carries the whole report, so the failure message is cut to its first 2000
  // characters.
  ASSERT_EQ(erc["ok"], true) << erc.dump().substr(0, 2000);
  EXPECT_EQ(erc["truncated"], false);
  EXPECT_EQ(erc["source"], "ecc83-pp.kicad_sch");
  // Only the kind of report is looked for in the schema address, so a new schema version does not
  // fail the test.
  EXPECT_NE(stringOr(erc, "$schema", "").find("erc"), std::string::npos);
  ASSERT_TRUE(erc["sheets"].is_array());
  EXPECT_FALSE(erc["sheets"].empty());
  // The suffix is appended to the full file name; the .kicad_sch extension stays.
  EXPECT_TRUE(fs::exists(path("ecc83-pp.kicad_sch.erc.json")));

  json drc = call("kicad_run_drc", json{{"pcb_path", path("ecc83-pp.kicad_pcb")}, {"timeout_ms", 300000}});
  ASSERT_EQ(drc["ok"], true) << drc.dump().substr(0, 2000);
  EXPECT_NE(stringOr(drc, "$schema", "").find("drc"), std::string::npos);
  // On a non-const json, operator[] gives null for a missing key, so an absent list fails this
  // expectation and does not end the process.
  EXPECT_TRUE(drc["violations"].is_array());
  EXPECT_TRUE(drc["unconnected_items"].is_array());
  // Parity is on by default, so kicad-cli's parity section is there.
  EXPECT_TRUE(drc["schematic_parity"].is_array());
  // The audit is added by the handler and is not part of kicad-cli's report.
  EXPECT_TRUE(drc["connectivity_audit"].is_object());

  // A board kicad-cli cannot load: a failure, with kicad-cli's exit code.
  fs::copy_file(path("ecc83-pp.kicad_pcb"), path("broken.kicad_pcb"));
  // The text stops inside an open footprint list, so its parentheses never balance.
  writeText(path("broken.kicad_pcb"), "(kicad_pcb (version 20240108) (generator \"x\") (footprint");
  drc = call("kicad_run_drc", json{{"pcb_path", path("broken.kicad_pcb")}, {"timeout_ms", 300000}});
  EXPECT_EQ(drc["ok"], false) << drc.dump().substr(0, 2000);
  EXPECT_NE(drc["exit_code"], 0);
  EXPECT_TRUE(drc["error"].is_string());
}

TEST_F(KiCadChecksPeerTest, FabPackHoldsKiCadCliFilesAndNoPlaceholders) {
  // Without output_dir the pack goes to "fab" beside the board.
  json r = call("kicad_export_fab_pack", json{{"pcb_path", path("ecc83-pp.kicad_pcb")}, {"timeout_ms", 300000}});
  ASSERT_EQ(r["ok"], true) << r;
  const fs::path fab = project_ / "fab";
  EXPECT_EQ(r["output_dir"], fab.string());
  EXPECT_EQ(r["kicad_cli_ran"], true);
  EXPECT_EQ(r["placeholder_files"], json::array());
  // These are the placeholder names. kicad-cli names its files after the board, here ecc83-pp, so
  // neither can be a real export.
  EXPECT_FALSE(fs::exists(fab / "F_Cu.gbr"));
  EXPECT_FALSE(fs::exists(fab / "board.drl"));
  EXPECT_EQ(fs::path(r["gerber_file"].get<std::string>()).extension(), ".gbrjob");
  EXPECT_EQ(fs::path(r["drill_file"].get<std::string>()).extension(), ".drl");

  std::set<std::string> extensions;
  for (const json& file : r["files"]) {
    const fs::path p = file.get<std::string>();
    ASSERT_TRUE(fs::exists(p)) << p;
    extensions.insert(p.extension().string());
  }
  for (const char* ext : {".gtl", ".gbl", ".gm1", ".gbrjob", ".drl", ".csv"}) EXPECT_TRUE(extensions.count(ext)) << ext;
  // rfind with position 0 matches only at the start of the text, so this is a "starts with" test.
  EXPECT_EQ(readText(r["drill_file"].get<std::string>()).rfind("M48", 0), 0u);
  // The placeholder Gerber has no format statement, so finding one shows a real layer file.
  EXPECT_NE(readText(fab / "ecc83-pp-top_cu.gtl").find("%FSLAX"), std::string::npos);

  // BOM and placement rows come from the board: one per footprint.
  json inspection = call("kicad_inspect_project", json{{"pcb_path", path("ecc83-pp.kicad_pcb")}});
  // The expected row count comes from the inspection tool, so no number is tied to this demo.
  const std::size_t footprints = inspection["footprints"].size();
  ASSERT_GT(footprints, 0u);
  const std::string bom = readText(fab / "bom.csv");
  const std::string cpl = readText(fab / "cpl.csv");
  // One newline ends the header and one ends each row: 10 footprints would give 11. This holds
  // while no quoted value contains a line break.
  EXPECT_EQ(static_cast<std::size_t>(std::count(bom.begin(), bom.end(), '\n')), footprints + 1);
  EXPECT_EQ(cpl.rfind("Designator,Val,Package,Mid X,Mid Y,Rotation,Layer\n", 0), 0u);
  EXPECT_EQ(static_cast<std::size_t>(std::count(cpl.begin(), cpl.end(), '\n')), footprints + 1);
}

TEST_F(KiCadChecksPeerTest, StepExportIsKiCadCliModel) {
  // The old file needs a STEP first line, because the export refuses to overwrite anything else.
  writeText(path("ecc83-pp.step"), "ISO-10303-21;\nmodel of an earlier run\n");
  json r = call("kicad_export_step", json{{"pcb_path", path("ecc83-pp.kicad_pcb")}, {"timeout_ms", 600000}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["output_path"], path("ecc83-pp.step"));
  EXPECT_EQ(r["kicad_cli_ran"], true);
  EXPECT_EQ(r["placeholder_files"], json::array());
  const std::string model = readText(path("ecc83-pp.step"));
  EXPECT_EQ(model.rfind("ISO-10303-21;", 0), 0u);
  // The first line alone proves little, since the 38-byte earlier file has it too. That file lacks
  // a DATA section; the placeholder has one, but it names tesvo and is far below the size limit.
  EXPECT_NE(model.find("DATA;"), std::string::npos);
  EXPECT_EQ(model.find("tesvo"), std::string::npos);  // not the placeholder
  EXPECT_GT(model.size(), 10000u);
}

// kicad-cli's own counts, as it prints them ("Found N violations"), for a
// run of its own on the same file.
std::map<std::string, long> kicadCliCounts(const std::vector<std::string>& args) {
  const ProcessResult run = runProcess(kKiCadCli, args, 300000, 4194304, std::string());
  std::map<std::string, long> counts;
  // "Found 3 unconnected items" gives the key "unconnected items" and the value 3; the label ends
  // at the first character that is not a lowercase letter or space.
  const std::regex found(R"(Found (\d+) ([a-z ]+))");
  const std::string out = run.stdoutText + run.stderrText;
  // The iterator keeps referring to out and found, so both must be named objects that outlive the
  // loop. A label printed twice keeps its last count.
  for (std::sregex_iterator it(out.begin(), out.end(), found), end; it != end; ++it)
    counts[(*it)[2].str()] = std::stol((*it)[1].str());
  return counts;
}

// The check answers count what kicad-cli finds: the video demo's ERC finds
// warnings on its sheets, a new schematic of two unconnected parts errors,
// the DRC violations, unconnected items and parity issues; "ok" stays true
// (the check ran) and the counts say it is not clean.
TEST(KiCadChecksPeerCounts, CountsAreKiCadCliCounts) {
  ScratchFolder scratch;
  const fs::path demo = "/usr/share/kicad/demos/video";
  ASSERT_TRUE(fs::exists(demo));
  const fs::path project = scratch.path() / "video";
  fs::copy(demo, project, fs::copy_options::recursive);
  EdaRpcServer server(testServerOptions(kKiCadCli));
  const std::string sch = (project / "video.kicad_sch").string();
  const std::string pcb = (project / "video.kicad_pcb").string();

  json erc = handleKiCadTool(server, "kicad_run_erc", json{{"schematic_path", sch}, {"timeout_ms", 300000}});
  ASSERT_EQ(erc["ok"], true) << erc.dump().substr(0, 500);
  EXPECT_EQ(erc["check"], "kicad-cli");
  // This run writes its own report into the scratch folder, away from the one the tool keeps
  // beside the schematic.
  const auto ercCounts = kicadCliCounts({"sch", "erc", "-o", (scratch.path() / "erc.rpt").string(), sch});
  ASSERT_EQ(ercCounts.count("violations"), 1u);
  EXPECT_GT(ercCounts.at("violations"), 0);
  EXPECT_EQ(erc["violation_count"], ercCounts.at("violations"));
  EXPECT_GT(erc["warning_count"].get<long>(), 0);
  // The sum matches only because this demo yields no other severity: an excluded finding counts as
  // a violation but as neither error nor warning.
  EXPECT_EQ(erc["error_count"].get<long>() + erc["warning_count"].get<long>(), ercCounts.at("violations"));
  EXPECT_EQ(erc["violations"].size(), static_cast<std::size_t>(ercCounts.at("violations")));

  // Two parts whose pins nothing joins: kicad-cli's errors.
  const std::string loose = (scratch.path() / "loose.kicad_sch").string();
  // The schematic does not exist yet; the edit creates it and puts the result of its own ERC under
  // "erc".
  json made = handleKiCadTool(server, "kicad_edit_schematic",
                              json{{"schematic_path", loose},
                                   {"add_components", json::array({json{{"reference", "R1"}, {"x", 100}, {"y", 100}},
                                                                   json{{"reference", "R2"}, {"x", 130}, {"y", 100}}})},
                                   {"timeout_ms", 300000}});
  ASSERT_EQ(made["ok"], true) << made.dump().substr(0, 500);
  const json& nested = made["erc"];
  EXPECT_EQ(nested["ok"], true) << nested.dump().substr(0, 500);
  // Runs after the edit, on the file it wrote. If kicad-cli printed no violations line, at() below
  // throws and the test fails.
  const auto looseCounts = kicadCliCounts({"sch", "erc", "-o", (scratch.path() / "loose.rpt").string(), loose});
  EXPECT_EQ(nested["violation_count"], looseCounts.at("violations"));
  EXPECT_GT(nested["error_count"].get<long>(), 0) << nested.dump().substr(0, 800);

  json drc = handleKiCadTool(server, "kicad_run_drc", json{{"pcb_path", pcb}, {"timeout_ms", 300000}});
  ASSERT_EQ(drc["ok"], true) << drc.dump().substr(0, 500);
  // The tool checks parity by default, so this run needs the flag too, or there would be no parity
  // count to compare.
  const auto drcCounts =
      kicadCliCounts({"pcb", "drc", "--schematic-parity", "-o", (scratch.path() / "drc.rpt").string(), pcb});
  EXPECT_EQ(drc["violation_count"], drcCounts.at("violations"));
  EXPECT_EQ(drc["unconnected_count"], drcCounts.at("unconnected items"));
  EXPECT_EQ(drc["schematic_parity_count"], drcCounts.at("schematic parity issues"));
  // Recounts the severities over all three lists; each comparison adds 1 or 0. This equals the
  // reported totals only while no list is cut at its 10000-entry cap.
  long bySeverity = 0;
  for (const char* list : {"violations", "unconnected_items", "schematic_parity"})
    for (const json& v : drc[list])
      bySeverity += v.value("severity", "") == "error" || v.value("severity", "") == "warning";
  EXPECT_EQ(drc["error_count"].get<long>() + drc["warning_count"].get<long>(), bySeverity);
}

// The library search finds KiCad's installed libraries beside kicad-cli,
// and a library entry hides the built-in stand-in of its lib_id.
TEST_F(KiCadChecksPeerTest, LibrarySearchFindsTheInstalledLibraries) {
  json r = call("kicad_search_library", json{{"query", "NE555"}});
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 500);
  std::set<std::string> ids;
  for (const json& s : r["symbols"]) ids.insert(s["lib_id"].get<std::string>());
  // This check catches a missing symbol; the loop below would then simply find nothing to test.
  EXPECT_TRUE(ids.count("Timer:NE555P")) << r.dump().substr(0, 500);
  for (const json& s : r["symbols"]) {
    if (s["lib_id"] != "Timer:NE555P") continue;
    EXPECT_EQ(s["pins"].size(), 8u);  // the real symbol's pins
  }

  // With a folder of the caller's: R_0603 once, the real footprint.
  r = call("kicad_search_library",
           json{{"query", "R_0603_1608Metric"}, {"footprint_lib_dir", path("footprints.pretty")}});
  // The same lib_id could come from several places, so entries are counted: exactly one may
  // remain, and it must not be the built-in one.
  std::size_t chips = 0;
  for (const json& f : r["footprints"]) {
    if (f["lib_id"] != "Resistor_SMD:R_0603_1608Metric") continue;
    ++chips;
    EXPECT_NE(f["description"], "SMD Resistor 0603 (1608 Metric)");  // not the built-in stand-in's
  }
  EXPECT_EQ(chips, 1u) << r.dump().substr(0, 800);
}

}  // namespace
}  // namespace tesvo
