// File safety of the KiCad tools, tried through the built bridge as an agent
// would call it: a temporary tree with links, dangling links and backslash
// names under an allowed root, and a folder outside it that must never be
// written.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "bridge_process.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing_support::BridgeProcess;

const std::string kExe = TESVO_EXE;

class FileSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TESVO_EDA_AUTH_SECRET");
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // Plugin deployment, were it switched on, stays in the scratch folder.
    ::unsetenv("APPDATA");
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    config = dir.write("cfg/settings.json", R"({"connection_mode":"local","auto_deploy_plugins":false})");
    fs::create_directories(root());
    fs::create_directories(outside());
  }

  // The tree the tools work on: the root and a folder beside it.
  fs::path tree() const { return dir.path() / "tree"; }
  fs::path root() const { return tree() / "root"; }
  fs::path outside() const { return tree() / "outside"; }

  std::unique_ptr<BridgeProcess> start(bool withRoot) {
    std::vector<std::string> extra;
    if (withRoot) extra = {"--allowed-root", root().string()};
    auto bridge = std::make_unique<BridgeProcess>(kExe, config, extra);
    EXPECT_NE(bridge->port(), 0) << bridge->err();
    return bridge;
  }

  // Every entry below `folder`, links included, as relative paths.
  static std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      names.push_back(it->path().lexically_relative(folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  std::string config;
};

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The tool result of a reply; an RPC error comes back as {"rpc_error": message}.
json resultOf(const json& reply) {
  if (const json* result = findMember(reply, "result")) return *result;
  if (const json* error = findMember(reply, "error"); error && error->is_object())
    return json{{"rpc_error", stringOr(*error, "message", "")}};
  return reply;
}

TEST_F(FileSafetyTest, InspectingWhatIsNoRegularFileFails) {
  ASSERT_EQ(::mkfifo((root() / "pipe.kicad_pcb").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root() / "zero.kicad_pcb");
  fs::create_symlink(root() / "nowhere.kicad_pcb", root() / "dangling.kicad_pcb");
  auto bridge = start(false);
  for (const std::string& path : {(root() / "pipe.kicad_pcb").string(), std::string("/dev/zero"),
                                  (root() / "zero.kicad_pcb").string(), (root() / "dangling.kicad_pcb").string()}) {
    const json r = resultOf(bridge->call("kicad_inspect_project", {{"path", path}}));
    EXPECT_EQ(r.value("ok", true), false) << path;
    EXPECT_EQ(r.value("error", ""), "KiCad file cannot be opened: " + path);
  }
}

// Text after the root form makes a file foreign: an edit refuses it and
// leaves it byte for byte.
TEST_F(FileSafetyTest, TextAfterTheRootFormIsRefused) {
  auto bridge = start(true);
  struct Case {
    const char* tool;
    const char* name;
    const char* pathKey;
    const char* kind;
    std::string text;
    bool refused;
  };
  const std::string board = "(kicad_pcb (version 20240108) (generator \"pcbnew\"))";
  const std::string schematic = "(kicad_sch (version 20231120) (generator \"eeschema\"))";
  const std::vector<Case> cases = {
      {"kicad_edit_pcb", "a.kicad_pcb", "pcb_path", "board", board + "\n(net 7 \"KEEP\")\n", true},
      {"kicad_edit_pcb", "b.kicad_pcb", "pcb_path", "board", board + " x", true},
      {"kicad_edit_pcb", "c.kicad_pcb", "pcb_path", "board", board + "\n; notes\n", true},
      {"kicad_sync_sch_to_pcb", "d.kicad_pcb", "pcb_path", "board", board + ")", true},
      {"kicad_edit_schematic", "e.kicad_sch", "schematic_path", "schematic", schematic + "(wire)", true},
      {"kicad_edit_pcb", "f.kicad_pcb", "pcb_path", "board", "\n " + board + " \n\t\r\n", false},
      {"kicad_edit_pcb", "g.kicad_pcb", "pcb_path", "board",
       "(kicad_pcb (version 20240108) (generator \"pcbnew\") (title \"a \\\" ) b\"))\n", false},
  };
  for (const Case& c : cases) {
    const fs::path file = root() / c.name;
    writeText(file.string(), c.text);
    json args{{c.pathKey, file.string()}, {"auto_erc", false}};
    if (std::string(c.tool) == "kicad_sync_sch_to_pcb") args["symbols"] = json::array();
    const json r = resultOf(bridge->call(c.tool, args));
    if (c.refused) {
      EXPECT_EQ(
          r, (json{{"ok", false}, {"error", "Refusing to overwrite '" + file.string() + "': not a KiCad " + c.kind}}))
          << c.name;
      EXPECT_EQ(readFile(file.string()), c.text) << c.name;
    } else {
      EXPECT_EQ(r.value("ok", false), true) << c.name << r.dump();
    }
  }
}

// Numbers that no board holds are refused before anything is edited.
TEST_F(FileSafetyTest, AbsurdEditNumbersAreRefused) {
  auto bridge = start(true);
  const std::string file = (root() / "n.kicad_pcb").string();
  struct Case {
    const char* tool;
    json args;
    std::string error;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"kicad_edit_pcb", {{"board_outline", {{"width", 1e308}, {"height", 10}}}},
       "'board_outline.width' is out of range (1e+308): at most 10000 mm in magnitude"},
      {"kicad_edit_pcb", {{"tracks", {{{"x1", 0}, {"x2", 5}}, {{"x1", -10001}}}}},
       "'tracks[1].x1' is out of range (-10001): at most 10000 mm in magnitude"},
      {"kicad_edit_pcb", {{"tracks", {{{"width", -0.2}}}}}, "'tracks[0].width' must not be negative (-0.2)"},
      {"kicad_edit_pcb", {{"vias", {{{"drill_mm", -0.3}}}}}, "'vias[0].drill_mm' must not be negative (-0.3)"},
      {"kicad_edit_pcb", {{"placements", {{{"reference", "R1"}, {"pads", {{{"size_x", -1}}}}}}}},
       "'placements[0].pads[0].size_x' must not be negative (-1)"},
      {"kicad_edit_pcb", {{"mounting_holes", {{{"pad", -6}}}}}, "'mounting_holes[0].pad' must not be negative (-6)"},
      {"kicad_edit_schematic", {{"add_wires", {{{"x1", 2e4}}}}},
       "'add_wires[0].x1' is out of range (20000): at most 10000 mm in magnitude"},
      {"kicad_sync_sch_to_pcb", {{"symbols", {{{"reference", "R1"}, {"x", -1e300}}}}},
       "'symbols[0].x' is out of range (-1e+300): at most 10000 mm in magnitude"},
  };
  // clang-format on
  for (const Case& c : cases) {
    json args = c.args;
    args[std::string(c.tool) == "kicad_edit_schematic" ? "schematic_path" : "pcb_path"] =
        std::string(c.tool) == "kicad_edit_schematic" ? (root() / "n.kicad_sch").string() : file;
    const json r = resultOf(bridge->call(c.tool, args));
    EXPECT_EQ(r, (json{{"ok", false}, {"error", c.error}})) << c.args.dump();
  }
  EXPECT_EQ(listing(root()), std::vector<std::string>{}) << "nothing is written";

  // A track beyond KiCad's board range (signed 32-bit nanometres) is
  // refused as well; nothing is written.
  json far = resultOf(
      bridge->call("kicad_edit_pcb",
                   {{"pcb_path", file}, {"tracks", {{{"x1", -10000}, {"y1", 10000}, {"x2", -5}, {"width", 0.25}}}}}));
  EXPECT_EQ(far.value("ok", true), false) << far.dump();
  EXPECT_NE(far.value("error", "").find("outside KiCad's board range"), std::string::npos) << far.dump();
  EXPECT_EQ(listing(root()), std::vector<std::string>{}) << "nothing is written";

  // Negative coordinates, a zero size and the largest magnitude KiCad holds
  // still pass (a via's drill stays smaller than the via), and a long
  // time-out is not a length.
  const json r =
      resultOf(bridge->call("kicad_edit_pcb", {{"pcb_path", file},
                                               {"timeout_ms", 120000},
                                               {"tracks", {{{"x1", -2147}, {"y1", 2147}, {"x2", -5}, {"width", 0.25}}}},
                                               {"vias", {{{"x", -3}, {"size", 0.6}, {"drill", 0}}}}}));
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
}

// The STEP export replaces only a STEP file; it never deletes the board or a
// user's file, with or without a root.
TEST_F(FileSafetyTest, StepExportNeverReplacesWhatIsNotAStepFile) {
  // A kicad-cli that always fails: the tool then writes its placeholder over
  // the output, which is where a foreign file would be lost.
  const std::string cli = dir.write("bin/kicad-cli", "#!/bin/sh\nexit 1\n", true);
  auto withCli = std::make_unique<BridgeProcess>(kExe, config, std::vector<std::string>{"--kicad-bin", cli});
  ASSERT_NE(withCli->port(), 0);
  const std::string board = (root() / "b.kicad_pcb").string();
  writeText(board, "(kicad_pcb (version 20240108) (generator \"pcbnew\"))\n");
  struct Case {
    const char* name;
    json args;
    std::string existing;  // text at the output before the call ("" : none)
    std::string error;     // "" : accepted
  };
  const std::string report = (root() / "report.txt").string();
  const std::string model = (root() / "model.step").string();
  const std::string fresh = (root() / "fresh.step").string();
  // clang-format off
  const std::vector<Case> cases = {
      {"text report", {{"pcb_path", board}, {"output_path", report}}, "ERC report\n",
       "Refusing to overwrite '" + report + "': not a STEP file"},
      {"the board itself", {{"pcb_path", board}, {"output_path", board}}, "",
       "Refusing to overwrite '" + board + "': it is the board being exported"},
      {"earlier model", {{"pcb_path", board}, {"output_path", model}}, "ISO-10303-21;\nHEADER;\n", ""},
      {"nothing there", {{"pcb_path", board}, {"output_path", fresh}}, "", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string out = c.args["output_path"];
    if (!c.existing.empty()) writeText(out, c.existing);
    const std::string boardBefore = readFile(board);
    const json r = resultOf(withCli->call("kicad_export_step", c.args));
    EXPECT_EQ(readFile(board), boardBefore) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r.value("ok", false), true) << c.name << r.dump();
      EXPECT_EQ(readFile(out).rfind("ISO-10303-21;", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(r, (json{{"ok", false}, {"error", c.error}})) << c.name;
      if (!c.existing.empty()) {
        EXPECT_EQ(readFile(out), c.existing) << c.name;
      }
    }
  }
}

// The fabrication pack writes over nothing it did not make, and when it
// refuses it writes nothing at all.
TEST_F(FileSafetyTest, FabPackNeverReplacesForeignFiles) {
  auto bridge = start(false);
  const std::string board = (root() / "b.kicad_pcb").string();
  writeText(board, "(kicad_pcb (version 20240108) (generator \"pcbnew\"))\n");
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    bool refused;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"user's BOM", "bom.csv", "Part,Qty\nR1,1\n", true},
      {"user's placement list", "cpl.csv", "ref,x,y\n", true},
      {"user's Gerber under the placeholder name", "F_Cu.gbr", "G04 hand made*\n", true},
      {"user's drill file", "board.drl", "M48\n", true},
      {"our own BOM of an earlier run", "bom.csv", "Comment,Designator,Footprint,LCSC Part #\n\"1k\",\"R9\",\"\",\"\"\n",
       false},
  };
  // clang-format on
  for (const Case& c : cases) {
    const fs::path out = dir.path() / ("fab-" + std::to_string(&c - cases.data()));
    fs::create_directories(out);
    writeText((out / c.file).string(), c.text);
    const json r = resultOf(bridge->call("kicad_export_fab_pack", {{"pcb_path", board}, {"output_dir", out.string()}}));
    if (c.refused) {
      EXPECT_EQ(r, (json{{"ok", false},
                         {"error", "Refusing to overwrite '" + (out / c.file).string() +
                                       "': not a file of kicad_export_fab_pack"}}))
          << c.name;
      EXPECT_EQ(readFile((out / c.file).string()), c.text) << c.name;
      EXPECT_EQ(listing(out), std::vector<std::string>{c.file}) << c.name << ": nothing else written";
    } else {
      EXPECT_EQ(r.value("ok", false), true) << c.name << r.dump();
      EXPECT_EQ(listing(out), (std::vector<std::string>{"F_Cu.gbr", "board.drl", "bom.csv", "cpl.csv"})) << c.name;
    }
  }
}

// A reply's RPC error message, or "" when the call got a result.
std::string rpcError(const json& reply) {
  const json* error = findMember(reply, "error");
  return error != nullptr && error->is_object() ? stringOr(*error, "message", "") : std::string();
}

// With a root, every path a tool is given or works out, and every place a
// write really lands, must lie under the root. On POSIX a backslash is part
// of a name; links are judged by where they lead, dangling ones included.
TEST_F(FileSafetyTest, NothingIsWrittenOutsideTheRoot) {
  const std::string r = root().string();
  const std::string out = outside().string();
  writeText(out + "/victim.txt", "keep me\n");
  fs::create_directories(root() / "fab");
  fs::create_symlink(out + "/victim.txt", root() / "fab" / "bom.csv");
  fs::create_directories(root() / "fab2");
  fs::create_symlink(out + "/created.csv", root() / "fab2" / "cpl.csv");
  fs::create_symlink(out + "/model.step", root() / "dangling.step");
  fs::create_symlink(out, root() / "esc");
  fs::create_symlink(out + "/new.kicad_pcb", root() / "dl.kicad_pcb");
  writeText(r + "/real.kicad_pcb", "(kicad_pcb (version 20240108) (generator \"pcbnew\"))\n");
  fs::create_symlink(r + "/real.kicad_pcb", root() / "in.kicad_pcb");
  // Everything of the temporary tree that is not below the root.
  auto notBelowRoot = [this] {
    std::vector<std::string> names;
    for (const std::string& name : listing(tree()))
      if (name != "root" && name.rfind("root/", 0) != 0) names.push_back(name);
    return names;
  };
  const auto before = notBelowRoot();
  auto bridge = start(true);

  struct Case {
    const char* name;
    const char* tool;
    json args;
    std::string rpcError;   // the sandbox's refusal before the tool runs
    std::string toolError;  // the tool's own refusal ("ok": false)
  };
  auto outsideMessage = [&](const std::string& path) {
    return "Path '" + path + "' is outside allowed root '" + r + "'";
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"backslash beside the root", "kicad_edit_pcb", {{"pcb_path", r + "\\x.kicad_pcb"}},
       "Path '" + r + "\\x.kicad_pcb' does not match allowed root boundary", ""},
      {"backslash folder beside the root", "kicad_edit_pcb", {{"pcb_path", r + "\\d/x.kicad_pcb"}},
       "Path '" + r + "\\d/x.kicad_pcb' does not match allowed root boundary", ""},
      {"STEP output worked out from the root folder", "kicad_export_step", {{"pcb_path", r}}, "",
       "Path '" + tree().string() + "/root.step' does not match allowed root boundary"},
      {"fab folder worked out from the root folder", "kicad_export_fab_pack", {{"pcb_path", r}}, "",
       outsideMessage(tree().string() + "/fab")},
      {"link to a file outside", "kicad_export_fab_pack", {{"output_dir", r + "/fab"}}, "",
       "Refusing to overwrite '" + r + "/fab/bom.csv': not a file of kicad_export_fab_pack"},
      {"dangling link to a file outside", "kicad_export_fab_pack", {{"output_dir", r + "/fab2"}}, "",
       "Refusing to overwrite '" + r + "/fab2/cpl.csv': not a file of kicad_export_fab_pack"},
      {"dangling link as STEP output", "kicad_export_step", {{"output_path", r + "/dangling.step"}},
       outsideMessage(r + "/dangling.step"), ""},
      {"folder link that leads out", "kicad_edit_pcb", {{"pcb_path", r + "/esc/x.kicad_pcb"}},
       outsideMessage(r + "/esc/x.kicad_pcb"), ""},
      {"dangling board link", "kicad_edit_pcb", {{"pcb_path", r + "/dl.kicad_pcb"}},
       outsideMessage(r + "/dl.kicad_pcb"), ""},
      {"folder link in an output folder", "kicad_export_fab_pack", {{"output_dir", r + "/esc/fab"}},
       outsideMessage(r + "/esc/fab"), ""},
      {"backslash in a name inside the root", "kicad_edit_pcb", {{"pcb_path", r + "/sub\\name.kicad_pcb"}}, "", ""},
      {"link that stays inside is written through", "kicad_edit_pcb",
       {{"pcb_path", r + "/in.kicad_pcb"}, {"tracks", json::parse(R"([{"x1": 1, "y1": 2, "x2": 3, "y2": 2}])")}}, "", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    const json reply = bridge->call(c.tool, c.args);
    EXPECT_EQ(rpcError(reply), c.rpcError) << c.name;
    if (!c.rpcError.empty()) continue;
    const json result = resultOf(reply);
    if (c.toolError.empty()) {
      EXPECT_EQ(result.value("ok", false), true) << c.name << result.dump();
    } else {
      EXPECT_EQ(result.value("ok", true), false) << c.name;
      EXPECT_EQ(result.value("error", ""), c.toolError) << c.name;
    }
  }
  EXPECT_EQ(listing(outside()), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(readFile(out + "/victim.txt"), "keep me\n");
  EXPECT_EQ(notBelowRoot(), before);
  EXPECT_TRUE(fs::is_regular_file(root() / "sub\\name.kicad_pcb"));
  EXPECT_TRUE(fs::is_symlink(root() / "in.kicad_pcb"));
  EXPECT_NE(readFile(r + "/real.kicad_pcb").find("(segment"), std::string::npos);
}

// The ERC and DRC reports are worked out beside the checked file: a link at
// the report's name that leads out of the root refuses the check, dangling or
// not, and nothing outside is created or changed; without a link the report
// lands beside the file.
TEST_F(FileSafetyTest, ReportsBesideTheCheckedFileStayUnderTheRoot) {
  // A kicad-cli that writes a report wherever "-o" says.
  const std::string cli = dir.write("bin/kicad-cli",
                                    "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && printf '{\"violations\":[]}' "
                                    "> \"$2\"; shift; done\nexit 0\n",
                                    true);
  const std::string r = root().string();
  const std::string out = outside().string();
  auto bridge =
      std::make_unique<BridgeProcess>(kExe, config, std::vector<std::string>{"--allowed-root", r, "--kicad-bin", cli});
  ASSERT_NE(bridge->port(), 0) << bridge->err();
  const std::string board = "(kicad_pcb (version 20240108) (generator \"pcbnew\"))\n";
  const std::string schematic = "(kicad_sch (version 20231120) (generator \"eeschema\"))\n";
  writeText(out + "/victim.json", "keep me\n");
  for (const char* name : {"a.kicad_pcb", "c.kicad_pcb"}) writeText(r + "/" + name, board);
  for (const char* name : {"b.kicad_sch", "d.kicad_sch"}) writeText(r + "/" + name, schematic);
  fs::create_symlink(out + "/victim.json", root() / "a.kicad_pcb.drc.json");
  fs::create_symlink(out + "/erc.json", root() / "b.kicad_sch.erc.json");

  struct Case {
    const char* name;
    const char* tool;
    json args;
    std::string error;  // "" : the report is written beside the file
  };
  auto outsideMessage = [&](const std::string& path) {
    return "Path '" + path + "' is outside allowed root '" + r + "'";
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"DRC report name linked to a file outside", "kicad_run_drc", {{"pcb_path", r + "/a.kicad_pcb"}},
       outsideMessage(r + "/a.kicad_pcb.drc.json")},
      {"ERC report name a dangling link outside", "kicad_run_erc", {{"schematic_path", r + "/b.kicad_sch"}},
       outsideMessage(r + "/b.kicad_sch.erc.json")},
      {"DRC report beside its board", "kicad_run_drc", {{"pcb_path", r + "/c.kicad_pcb"}}, ""},
      {"ERC report beside its schematic", "kicad_run_erc", {{"schematic_path", r + "/d.kicad_sch"}}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    const json result = resultOf(bridge->call(c.tool, c.args));
    if (c.error.empty()) {
      EXPECT_EQ(result.value("ok", false), true) << c.name << result.dump();
      const fs::path report = fs::path(c.args.begin().value().get<std::string>() +
                                       (std::string(c.tool) == "kicad_run_drc" ? ".drc.json" : ".erc.json"));
      EXPECT_FALSE(fs::is_symlink(report)) << c.name;
      EXPECT_EQ(readFile(report.string()), "{\"violations\":[]}") << c.name;
    } else {
      EXPECT_EQ(result.value("ok", true), false) << c.name << result.dump();
      EXPECT_EQ(result.value("error", ""), c.error) << c.name;
    }
  }
  EXPECT_EQ(listing(outside()), std::vector<std::string>{"victim.json"});
  EXPECT_EQ(readFile(out + "/victim.json"), "keep me\n");
}

// A folder under the root that another program keeps swapping with a link to
// a folder outside: whatever the timing, no edit may land outside. The check
// and the write are apart in time, so only a write made relative to the
// folder it checked keeps this. The tree lives on tmpfs when there is one, so
// that the ten thousand flushed writes stay fast.
TEST_F(FileSafetyTest, SwappedLinksNeverLeadAWriteOutOfTheRoot) {
  std::optional<TempDir> onTmpfs;
  if (fs::is_directory("/dev/shm")) {
    try {
      onTmpfs.emplace("race", "/dev/shm");
    } catch (const std::runtime_error&) {  // not writable: the scratch tree then
    }
  }
  const fs::path base = onTmpfs ? onTmpfs->path() : tree();
  const fs::path raceRoot = base / "root";
  const fs::path raceOutside = base / "outside";
  fs::create_directories(raceRoot / "sub");
  fs::create_directories(raceOutside);
  fs::create_directory_symlink(raceOutside, raceRoot / "other");

  auto bridge =
      std::make_unique<BridgeProcess>(kExe, config, std::vector<std::string>{"--allowed-root", raceRoot.string()});
  ASSERT_NE(bridge->port(), 0) << bridge->err();

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = (raceRoot / "sub").string(), b = (raceRoot / "other").string();
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });

  constexpr int kClients = 4, kBatches = 50, kBatchSize = 50;  // 10,000 edits
  std::atomic<long> written{0}, refused{0}, lost{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      auto client = bridge->connect();
      if (!client) {
        lost.fetch_add(kBatches * kBatchSize);
        return;
      }
      const std::string path = (raceRoot / "sub" / ("c" + std::to_string(k) + ".kicad_pcb")).string();
      for (int batch = 0; batch < kBatches; ++batch) {
        json requests = json::array();
        for (int i = 0; i < kBatchSize; ++i) {
          requests.push_back({{"jsonrpc", "2.0"},
                              {"id", i},
                              {"method", "kicad_edit_pcb"},
                              {"params", {{"pcb_path", path}, {"board_outline", {{"width", 10}, {"height", 10}}}}}});
        }
        std::string line;
        if (!client->send(requests.dump() + "\n") || !client->readLine(line, 60000)) {
          lost.fetch_add(kBatchSize);
          continue;
        }
        const json replies = parseJson(line).value_or(json::array());
        for (const json& reply : replies) {
          const json* result = findMember(reply, "result");
          if (result != nullptr && result->value("ok", false)) {
            written.fetch_add(1);
          } else {
            refused.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  stop.store(true);
  swapper.join();

  EXPECT_EQ(listing(raceOutside), std::vector<std::string>{}) << written << " written, " << refused << " refused";
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(written + refused, kClients * kBatches * kBatchSize);
  // Both outcomes occurred, so the swaps did meet the edits.
  EXPECT_GT(written.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace
}  // namespace tesvo
