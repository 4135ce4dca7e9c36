// Every tool that writes a user's files, driven as a request reaches it (the
// sandbox check of its path arguments, then the dispatcher) on small
// fixtures, against four properties:
//   (a) a call that fails leaves every file of its folder byte for byte and
//       creates none;
//   (b) a file created gets 0666 less the umask (files that carry the relay
//       token: 0600), a file replaced keeps its mode;
//   (c) with links, sheet references, derived paths, library links and API
//       arguments that lead out of the allowed root, nothing outside is read
//       or written;
//   (d) a user's own file at a backup or output name survives byte for byte.
// No kicad-cli, FreeCAD or EasyEDA is needed: the tools answer with their
// built-in paths.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "bridge/easyeda/easyeda_tool_handler.h"
#include "bridge/easyeda/jlcpcb_export.h"
#include "bridge/freecad/freecad_tool_handler.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/tool_dispatch.h"
#include "common/json_util.h"
#include "plugins/companion_plugins.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every entry below a folder: its kind, bytes (files) or target (links), and
// permission bits.
using Snapshot = std::map<std::string, std::tuple<char, std::string, unsigned>>;

Snapshot snapshotOf(const fs::path& folder) {
  Snapshot entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    const std::string name = p.lexically_relative(folder).string();
    if (S_ISLNK(st.st_mode)) {
      entries[name] = {'l', fs::read_symlink(p).string(), 0};
    } else if (S_ISDIR(st.st_mode)) {
      entries[name] = {'d', "", static_cast<unsigned>(st.st_mode & 07777)};
    } else {
      entries[name] = {'f', readAll(p), static_cast<unsigned>(st.st_mode & 07777)};
    }
  }
  return entries;
}

const std::string kForeignBoard =
    "(kicad_pcb (version 20240108) (generator \"pcbnew\")\n  (net 0 \"\")\n  (net 1 \"GND\")\n)\n";
const std::string kForeignSchematic =
    "(kicad_sch (version 20231120) (generator \"eeschema\") (uuid \"a-1\") (paper \"A4\")\n)\n";
const json kEasyEdaBoard = {{"tracks", json::array()}};

class WriteGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("tesvo-write-guard-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root());
    fs::create_directories(outside());
    base_ = fs::canonical(base_);
    savedMask_ = ::umask(027);
    EdaServerOptions options;
    options.listen_host = "127.0.0.1";
    options.rpc_port = 0;
    options.plugin_port = 0;
    server_ = std::make_unique<EdaRpcServer>(options);
    server_->setToolHandler("kicad", handleKiCadTool);
    server_->setToolHandler("easyeda", handleEasyEdaTool);
    server_->setToolHandler("freecad", handleFreeCadTool);
  }
  void TearDown() override {
    server_.reset();
    ::umask(savedMask_);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path root() const { return base_ / "root"; }
  fs::path outside() const { return base_ / "outside"; }
  std::string in(const std::string& name) const { return (root() / name).string(); }

  // A call as a request makes it: the sandbox refusal is an answer too.
  json call(const std::string& tool, const json& args) {
    std::string error;
    if (!server_->validatePathArguments(args, error)) return json{{"ok", false}, {"sandbox", error}};
    return callToolTimed(*server_, tool, args);
  }

  fs::path base_;
  mode_t savedMask_ = 022;
  std::unique_ptr<EdaRpcServer> server_;
};

// One call of a writing tool: a tool with arguments, or a function of the
// system (plugin deployment and export, settings) that answers alike.
struct Row {
  std::string name;
  std::function<json()> run;
};

bool okOf(const json& r) { return r.is_object() && r.value("ok", false) == true; }

json fromFunction(bool ok, const std::string& error) { return json{{"ok", ok}, {"error", error}}; }

// The JLCPCB export's files as the extension's answer brings them.
json jlcpcbExport(const std::string& outputDir) {
  json result = {{"ok", true},
                 {"live_manufacture_api", true},
                 {"gerber_data_base64", "UEsDBGdlcmJlcnM="},
                 {"bom_csv", "Comment,Designator,Footprint,LCSC Part #\n"},
                 {"cpl_csv", "Designator,Mid X,Mid Y,Layer,Rotation\n"},
                 {"dsn_content", "(pcb \"b.dsn\")\n"}};
  writeJlcpcbExportFiles(platform::WriteGuard{}, json{{"output_dir", outputDir}}, result);
  return result;
}

// A fab pack folder as a kicad-cli run leaves it.
void writeKiCadCliPack(const fs::path& folder) {
  writeAll(folder / "b-F_Cu.gbr", "%TF.GenerationSoftware,KiCad,Pcbnew,9.0*%\n");
  writeAll(folder / "b.drl", "M48\n; DRILL file {KiCad 9.0} date\n");
  writeAll(folder / "bom.csv", "Comment,Designator,Footprint,LCSC Part #\n");
  writeAll(folder / "cpl.csv", "Designator,Val,Package,Mid X,Mid Y,Rotation,Layer\n");
}

TEST_F(WriteGuardTest, FailedCallsChangeNothing) {
  writeAll(in("user.kicad_pcb"), "my board notes\n");
  writeAll(in("user.kicad_sch"), "my schematic notes\n");
  writeAll(in("notes.txt"), "notes\n");
  writeAll(in("fabuser/bom.csv"), "Part,Qty\n");
  writeAll(in("model.FCStd"), "PK not json");
  writeAll(in("in.json"), kEasyEdaBoard.dump());
  writeAll(in("board.kicad_pcb"), kForeignBoard);
  writeAll(in("blocker"), "a file where a folder belongs");
  writeAll(in("jlcuser/jlcpcb_cpl.csv"), "my placement notes\n");
  writeKiCadCliPack(root() / "clifab");
  writeAll(in("kp/tesvo/__init__.py"), "# my own package\n");
  writeAll(in("mine.eext"), "PK\x03\x04 some other extension");
  const std::string tooFar = R"([{"x1": 0, "y1": 0, "x2": 20000, "y2": 0}])";
  std::string deployed, error;
  const std::vector<Row> rows = {
      {"edit over a foreign board", [&] { return call("kicad_edit_pcb", {{"pcb_path", in("user.kicad_pcb")}}); }},
      {"edit with an absurd number",
       [&] { return call("kicad_edit_pcb", {{"pcb_path", in("board.kicad_pcb")}, {"tracks", json::parse(tooFar)}}); }},
      {"schematic edit over a foreign file",
       [&] { return call("kicad_edit_schematic", {{"schematic_path", in("user.kicad_sch")}, {"auto_erc", false}}); }},
      {"sync from a missing schematic",
       [&] {
         return call("kicad_sync_sch_to_pcb",
                     {{"schematic_path", in("missing.kicad_sch")}, {"pcb_path", in("synced.kicad_pcb")}});
       }},
      {"fab pack of a missing board",
       [&] { return call("kicad_export_fab_pack", {{"pcb_path", in("missing.kicad_pcb")}, {"output_dir", in("fab")}}); }},
      {"fab pack over a user's BOM", [&] { return call("kicad_export_fab_pack", {{"output_dir", in("fabuser")}}); }},
      {"STEP over notes", [&] { return call("kicad_export_step", {{"output_path", in("notes.txt")}}); }},
      {"STEP into a blocked folder",
       [&] { return call("kicad_export_step", {{"output_path", in("blocker/m.step")}}); }},
      {"FreeCAD script refused",
       [&] {
         return call("freecad_generate_cad", {{"document_path", in("gen.json")}, {"script", "import subprocess"}});
       }},
      {"FreeCAD print files with a bad part name",
       [&] {
         return call("freecad_export_print_files", {{"output_dir", in("prints")}, {"part_name", "../../evil"}});
       }},
      {"conversion over notes",
       [&] { return call("easyeda_convert", {{"easyeda_json", kEasyEdaBoard}, {"output_path", in("notes.txt")}}); }},
      {"conversion over its input",
       [&] { return call("easyeda_convert", {{"input_path", in("in.json")}, {"output_path", in("in.json")}}); }},
      {"JLCPCB export without the extension",
       [&] { return call("easyeda_export_jlcpcb", {{"output_dir", in("jlc")}}); }},
      {"JLCPCB export over a user's CSV", [&] { return jlcpcbExport(in("jlcuser")); }},
      {"fab pack placeholders beside kicad-cli's files",
       [&] { return call("kicad_export_fab_pack", {{"output_dir", in("clifab")}}); }},
      {"KiCad plugin over a user's file",
       [&] { return fromFunction(deployKiCadPlugin(in("data"), deployed, error, in("kp"), kToken), error); }},
      {"extension export over another archive",
       [&] { return fromFunction(exportEextPackage(in("mine.eext"), kToken, error), error); }},
      {"KiCad plugin with a bad token",
       [&] {
         const bool ok = deployKiCadPlugin(in("data"), deployed, error, in("kicad-plugin"), "short");
         return fromFunction(ok, error);
       }},
      {"FreeCAD plugin with a bad token",
       [&] {
         const bool ok = deployFreeCadPlugin(in("data"), deployed, error, in("freecad-plugin"), "short");
         return fromFunction(ok, error);
       }},
      {"extension export with a bad token",
       [&] { return fromFunction(exportEextPackage(in("x.eext"), "short", error), error); }},
      {"settings into a blocked folder",
       [&] { return fromFunction(saveSettingsFile(in("blocker/settings.json"), EdaBridgeSettings{}, error), error); }},
  };
  for (const Row& row : rows) {
    const Snapshot before = snapshotOf(base_);
    const json r = row.run();
    EXPECT_FALSE(okOf(r)) << row.name << ": " << r.dump();
    EXPECT_EQ(snapshotOf(base_), before) << row.name << ": " << r.dump();
  }
}

TEST_F(WriteGuardTest, CreatedFilesGetTheUmaskAndReplacedOnesKeepTheirMode) {
  std::string deployed, error;
  fs::create_directories(root() / "kp");  // folders the user chose for the plugins
  fs::create_directories(root() / "fp");
  const std::vector<Row> rows = {
      {"board edit", [&] { return call("kicad_edit_pcb", {{"pcb_path", in("b.kicad_pcb")},
                                                          {"board_outline", {{"width", 10}, {"height", 10}}}}); }},
      {"schematic edit",
       [&] {
         return call("kicad_edit_schematic", {{"schematic_path", in("s.kicad_sch")},
                                              {"components", {{{"ref", "R1"}, {"footprint", "R:R"}}}},
                                              {"auto_erc", false}});
       }},
      {"sync", [&] { return call("kicad_sync_sch_to_pcb", {{"schematic_path", in("s.kicad_sch")},
                                                            {"pcb_path", in("sync.kicad_pcb")}}); }},
      {"fab pack", [&] { return call("kicad_export_fab_pack", {{"pcb_path", in("b.kicad_pcb")}}); }},
      {"STEP", [&] { return call("kicad_export_step", {{"pcb_path", in("b.kicad_pcb")}}); }},
      {"FreeCAD model", [&] { return call("freecad_generate_cad", {{"document_path", in("cad/model.json")}}); }},
      {"FreeCAD views", [&] { return call("freecad_render_view", {{"output_dir", in("views")}}); }},
      {"FreeCAD print files", [&] { return call("freecad_export_print_files", {{"output_dir", in("print")}}); }},
      {"conversion",
       [&] { return call("easyeda_convert", {{"easyeda_json", kEasyEdaBoard}, {"output_path", in("c.kicad_pcb")}}); }},
      {"KiCad plugin",
       [&] { return fromFunction(deployKiCadPlugin(in("data"), deployed, error, in("kp"), kToken), error); }},
      {"FreeCAD plugin",
       [&] { return fromFunction(deployFreeCadPlugin(in("data"), deployed, error, in("fp"), kToken), error); }},
      {"extension export", [&] { return fromFunction(exportEextPackage(in("x.eext"), kToken, error), error); }},
      {"JLCPCB export", [&] { return jlcpcbExport(in("jlc")); }},
      {"settings",
       [&] { return fromFunction(saveSettingsFile(in("cfg/settings.json"), EdaBridgeSettings{}, error), error); }},
  };
  // Files that carry the relay token or the secret are the user's alone.
  auto privateFile = [](const std::string& name) {
    for (const char* carrier : {"TesvoFreeCadBridge.py", "KiCadTesvoBridge.py", ".eext", "settings.json"}) {
      if (name.find(carrier) != std::string::npos) return true;
    }
    return false;
  };
  for (const Row& row : rows) {
    const json r = row.run();
    EXPECT_TRUE(okOf(r)) << row.name << ": " << r.dump();
  }
  std::vector<std::string> files;
  for (const auto& [name, entry] : snapshotOf(root())) {
    if (std::get<0>(entry) != 'f') continue;
    files.push_back(name);
    EXPECT_EQ(std::get<2>(entry), privateFile(name) ? 0600u : 0640u) << name;
  }
  EXPECT_GE(files.size(), 19u);

  // The same calls again over files whose modes the user changed.
  for (const std::string& name : files) {
    if (!privateFile(name)) fs::permissions(root() / name, static_cast<fs::perms>(0604));
  }
  for (const Row& row : rows) {
    const json r = row.run();
    EXPECT_TRUE(okOf(r)) << row.name << ": " << r.dump();
  }
  for (const auto& [name, entry] : snapshotOf(root())) {
    if (std::get<0>(entry) != 'f') continue;
    const bool before = std::find(files.begin(), files.end(), name) != files.end();
    EXPECT_EQ(std::get<2>(entry), privateFile(name) ? 0600u : before ? 0604u : 0640u) << name;
  }
}

TEST_F(WriteGuardTest, NothingOutsideTheRootIsReadOrWritten) {
  // Outside: files whose content is recognisable in any answer.
  const std::string secretSchematic =
      "(kicad_sch (version 20231120) (generator \"eeschema\") (uuid \"s-1\") (paper \"A4\")\n"
      "  (symbol (lib_id \"Device:R\") (at 10 10 0) (property \"Reference\" \"SECRET7\" (at 0 0 0))"
      " (property \"Value\" \"SECRETVALUE\" (at 0 0 0)))\n)\n";
  const std::string secretBoard =
      "(kicad_pcb (version 20240108) (generator \"pcbnew\")\n  (net 0 \"\")\n"
      "  (footprint \"R:R\" (layer \"F.Cu\") (at 1 1) (property \"Reference\" \"SECRET8\" (at 0 0 0) (layer "
      "\"F.SilkS\")))\n)\n";
  const std::string secretLibrary =
      "(kicad_symbol_lib (version 20231120) (generator \"kicad_symbol_editor\")\n"
      "  (symbol \"SECRETSYM\" (property \"Reference\" \"R\" (at 0 0 0)) (property \"Value\" \"SECRETSYM\" (at 0 0 0))"
      " (symbol \"SECRETSYM_1_1\" (pin passive line (at 0 3.81 270) (length 1.27) (name \"~\") (number \"1\")))))\n";
  writeAll(outside() / "secret.kicad_sch", secretSchematic);
  writeAll(outside() / "secret.kicad_pcb", secretBoard);
  writeAll(outside() / "secret.kicad_sym", secretLibrary);
  writeAll(outside() / "secret.json", kEasyEdaBoard.dump());
  // Inside: sheets that open files outside (relative and absolute), a project
  // whose board is a link out, a library link out, a board link out.
  auto sheet = [](const std::string& file) {
    return "  (sheet (at 0 0) (size 10 10) (uuid \"" + file.substr(file.size() - 8) +
           "\") (property \"Sheetname\" \"S\" (at 0 0 0)) (property \"Sheetfile\" \"" + file + "\" (at 0 0 0)))\n";
  };
  writeAll(in("top.kicad_sch"), "(kicad_sch (version 20231120) (generator \"eeschema\") (uuid \"t-1\") (paper \"A4\")\n" +
                                    sheet("../outside/secret.kicad_sch") + ")\n");
  writeAll(in("deep/abs.kicad_sch"),
           "(kicad_sch (version 20231120) (generator \"eeschema\") (uuid \"t-2\") (paper \"A4\")\n" +
               sheet((outside() / "secret.kicad_sch").string()) + sheet("../../outside/secret.kicad_sch") + ")\n");
  writeAll(in("proj/p.kicad_pro"), "{}\n");
  fs::create_symlink(outside() / "secret.kicad_pcb", root() / "proj" / "p.kicad_pcb");
  fs::create_directories(root() / "lib");
  fs::create_symlink(outside() / "secret.kicad_sym", root() / "lib" / "x.kicad_sym");
  fs::create_symlink(outside() / "secret.kicad_pcb", root() / "linked.kicad_pcb");
  fs::create_symlink(outside() / "secret.json", root() / "linked.json");
  fs::create_symlink(outside(), root() / "out");
  server_->setAllowedRoot(root().string());

  const std::vector<Row> rows = {
      {"sheet outside, relative", [&] { return call("kicad_inspect_project", {{"file_path", in("top.kicad_sch")}}); }},
      {"sheets outside, absolute and ../..",
       [&] { return call("kicad_inspect_project", {{"file_path", in("deep/abs.kicad_sch")}}); }},
      {"project's board is a link out",
       [&] { return call("kicad_inspect_project", {{"project_path", in("proj/p.kicad_pro")}}); }},
      {"project folder", [&] { return call("kicad_inspect_project", {{"project_path", in("proj")}}); }},
      {"library link out",
       [&] { return call("kicad_search_library", {{"symbol_lib_dir", in("lib")}, {"query", "secret"}}); }},
      {"built-in ERC over a sheet outside",
       [&] { return call("kicad_run_erc", {{"schematic_path", in("deep/abs.kicad_sch")}}); }},
      {"schematic edit over a sheet outside",
       [&] {
         return call("kicad_edit_schematic", {{"schematic_path", in("top.kicad_sch")}, {"auto_erc", false}});
       }},
      {"board link out", [&] { return call("kicad_inspect_project", {{"pcb_path", in("linked.kicad_pcb")}}); }},
      {"fab pack of a board link out", [&] { return call("kicad_export_fab_pack", {{"pcb_path", in("linked.kicad_pcb")}, {"output_dir", in("fab")}}); }},
      {"fab pack into a folder link out",
       [&] { return call("kicad_export_fab_pack", {{"output_dir", in("out/fab")}}); }},
      {"STEP through a folder link out", [&] { return call("kicad_export_step", {{"output_path", in("out/m.step")}}); }},
      {"conversion of an input link out",
       [&] { return call("easyeda_convert", {{"input_path", in("linked.json")}, {"output_path", in("c.kicad_pcb")}}); }},
      {"conversion into a folder link out",
       [&] { return call("easyeda_convert", {{"easyeda_json", kEasyEdaBoard}, {"output_path", in("out/c.kicad_pcb")}}); }},
      {"FreeCAD bare file name",
       [&] { return call("freecad_invoke_api", {{"module", "Part"}, {"method", "read"}, {"args", {"secret.kicad_pcb"}}}); }},
      {"FreeCAD model through a folder link out",
       [&] { return call("freecad_generate_cad", {{"document_path", in("out/model.json")}}); }},
      {"FreeCAD print files through a folder link out",
       [&] { return call("freecad_export_print_files", {{"output_dir", in("out/print")}}); }},
  };
  const Snapshot outsideBefore = snapshotOf(outside());
  for (const Row& row : rows) {
    const json r = row.run();
    const std::string text = r.dump();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << row.name << ": " << text;
    EXPECT_EQ(snapshotOf(outside()), outsideBefore) << row.name;
  }
  // The files inside are still read where nothing leads out.
  writeAll(in("plain.kicad_sch"), secretSchematic);
  EXPECT_NE(call("kicad_inspect_project", {{"file_path", in("plain.kicad_sch")}}).dump().find("SECRET7"),
            std::string::npos);
}

TEST_F(WriteGuardTest, UsersFilesAtBackupAndOutputNamesSurvive) {
  const std::map<std::string, std::string> users = {
      {"b.kicad_pcb.bak", "my own backup of something else\n"},
      {"s.kicad_sch.bak", "my schematic notes\n"},
      {"c.kicad_pcb.bak", "older notes\n"},
      {"notes.txt", "notes\n"},
      {"fab/F_Cu.gbr", "G04 drawn by hand*\n"},
      {"m.step", "not a model\n"},
      {"doc.FCStd", "PK a FreeCAD document"},
      {"print/bracket.stl", "solid mine\nendsolid\n"},
      {"jlc/board.dsn", "my design notes\n"},
      {"fp/tesvo/InitGui.py", "# my own start-up hook\n"},
      {"mine.eext", "PK\x03\x04 some other extension"},
  };
  for (const auto& [name, text] : users) writeAll(root() / name, text);
  writeAll(in("b.kicad_pcb"), kForeignBoard);
  writeAll(in("s.kicad_sch"), kForeignSchematic);
  writeAll(in("c.kicad_pcb"), kForeignBoard);
  struct Case {
    Row row;
    std::string backup;  // the answer's "backup_path" ("" : none expected)
  };
  const std::vector<Case> cases = {
      {{"board edit beside a user's .bak",
        [&] {
          return call("kicad_edit_pcb", {{"pcb_path", in("b.kicad_pcb")},
                                         {"tracks", json::parse(R"([{"x1": 1, "y1": 2, "x2": 3, "y2": 2}])")}});
        }},
       in("b.kicad_pcb.bak.1")},
      {{"schematic edit beside a user's .bak",
        [&] {
          return call("kicad_edit_schematic",
                      {{"schematic_path", in("s.kicad_sch")}, {"labels", {{{"name", "N"}}}}, {"auto_erc", false}});
        }},
       in("s.kicad_sch.bak.1")},
      {{"conversion over KiCad's board beside a user's .bak",
        [&] { return call("easyeda_convert", {{"easyeda_json", kEasyEdaBoard}, {"output_path", in("c.kicad_pcb")}}); }},
       in("c.kicad_pcb.bak.1")},
      {{"conversion over notes",
        [&] { return call("easyeda_convert", {{"easyeda_json", kEasyEdaBoard}, {"output_path", in("notes.txt")}}); }},
       ""},
      {{"fab pack over a user's Gerber", [&] { return call("kicad_export_fab_pack", {{"output_dir", in("fab")}}); }}, ""},
      {{"STEP over a user's file", [&] { return call("kicad_export_step", {{"output_path", in("m.step")}}); }}, ""},
      {{"FreeCAD model over a FreeCAD document",
        [&] { return call("freecad_generate_cad", {{"document_path", in("doc.FCStd")}}); }},
       ""},
      {{"FreeCAD print files over a user's STL",
        [&] { return call("freecad_export_print_files", {{"output_dir", in("print")}}); }},
       ""},
  };
  std::string deployed, error;
  const std::vector<Case> refused = {
      {{"JLCPCB export over a user's DSN", [&] { return jlcpcbExport(in("jlc")); }}, ""},
      {{"FreeCAD plugin over a user's file",
        [&] { return fromFunction(deployFreeCadPlugin(in("data"), deployed, error, in("fp"), kToken), error); }},
       ""},
      {{"extension export over another archive",
        [&] { return fromFunction(exportEextPackage(in("mine.eext"), kToken, error), error); }},
       ""},
  };
  for (const Case& c : refused) {
    const json r = c.row.run();
    EXPECT_FALSE(okOf(r)) << c.row.name << ": " << r.dump();
    EXPECT_NE(r.value("error", "").find("Refusing to overwrite"), std::string::npos) << c.row.name << ": " << r.dump();
  }
  for (const Case& c : cases) {
    const json r = c.row.run();
    if (c.backup.empty()) {
      EXPECT_FALSE(r.contains("backup_path")) << c.row.name << ": " << r.dump();
    } else {
      EXPECT_TRUE(okOf(r)) << c.row.name << ": " << r.dump();
      EXPECT_EQ(r.value("backup_path", ""), c.backup) << c.row.name;
    }
    for (const auto& [name, text] : users) EXPECT_EQ(readAll(root() / name), text) << c.row.name << ": " << name;
  }
  EXPECT_EQ(readAll(in("b.kicad_pcb.bak.1")), kForeignBoard);
  EXPECT_EQ(readAll(in("s.kicad_sch.bak.1")), kForeignSchematic);
  EXPECT_EQ(readAll(in("c.kicad_pcb.bak.1")), kForeignBoard);
}

}  // namespace
}  // namespace tesvo
