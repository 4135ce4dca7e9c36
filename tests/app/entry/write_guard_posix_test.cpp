// The write guard's cases that need POSIX modes and links: (b) created files
// get 0666 less the umask and replaced ones keep their mode, and (c) nothing
// outside the allowed root is read or written through links.

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "write_guard_fixture.h"

namespace tesvo {
namespace {

using namespace write_guard_support;

// Runs tables of named tool calls in a scratch root and judges them by snapshots of the folders,
// because an answer alone can't show a wrong mode or a file touched through a link. The mode test
// runs its table twice: the first pass creates the files, their modes are then changed, and the
// second pass must keep them. The link test plants marked files outside the root, points sheets
// and links at them, then searches each answer for the marker and compares the outside folder
// after each call. Rows of a table share one folder, so their order matters.
TEST_F(WriteGuardTest, CreatedFilesGetTheUmaskAndReplacedOnesKeepTheirMode) {
  // Kept outside the table because the lambdas capture by reference and run in both passes. The
  // plugin, package and settings rows hand their result and this error text to fromFunction, so
  // they are judged like the tool calls.
  std::string deployed, error;
  fs::create_directories(root() / "kp");  // folders the user chose for the plugins
  fs::create_directories(root() / "fp");
  // clang-format off
  const std::vector<Row> rows = {
      {"board edit", [&] { return call("kicad_edit_pcb", {{"pcb_path", in("b.kicad_pcb")},
                                                          {"board_outline", {{"width", 10}, {"height", 10}}}}); }},
      {"schematic edit",
       [&] {
         // The sync row reads this schematic, and the fab pack and STEP rows read the board made
         // by the first row, so the two edits have to come first.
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
       [&] {
         return fromFunction(deployKiCadPlugin(in("data"), deployed, error, in("kp"), kToken, kRelayPort), error);
       }},
      {"FreeCAD plugin",
       [&] {
         return fromFunction(deployFreeCadPlugin(in("data"), deployed, error, in("fp"), kToken, kRelayPort), error);
       }},
      {"extension export",
       [&] { return fromFunction(exportEextPackage(in("x.eext"), kToken, kRelayPort, error), error); }},
      {"JLCPCB export", [&] { return jlcpcbExport(in("jlc")); }},
      {"settings",
       [&] { return fromFunction(saveSettingsFile(in("cfg/settings.json"), EdaBridgeSettings{}, error), error); }},
  };
  // clang-format on
  // Files that carry the relay token or the secret are the user's alone.
  auto privateFile = [](const std::string& name) {
    // A substring match, so the folder and a suffix don't matter: "cfg/settings.json" and "x.eext"
    // count as private, and so would a backup named "x.eext.bak".
    for (const char* carrier : {"TesvoFreeCadBridge.py", "KiCadTesvoBridge.py", ".eext", "settings.json"}) {
      if (name.find(carrier) != std::string::npos) return true;
    }
    return false;
  };
  // First pass, in which the tools create their files. EXPECT rather than ASSERT reports one
  // failing tool without hiding the rest.
  for (const Row& row : rows) {
    const json r = row.run();
    EXPECT_TRUE(okOf(r)) << row.name << ": " << r.dump();
  }
  std::vector<std::string> files;
  for (const auto& [name, entry] : snapshotOf(root())) {
    // Folders have modes of their own and are left out. The first tuple element is the kind of
    // entry, the third its permission bits.
    if (std::get<0>(entry) != 'f') continue;
    files.push_back(name);
    // 0640 is what 0666 leaves under a umask such as 0027; a private file must be 0600 even where
    // the umask would allow more.
    EXPECT_EQ(std::get<2>(entry), privateFile(name) ? 0600u : 0640u) << name;
  }
  // Keeps the loop above from passing on too few files, for instance if a tool answered ok and
  // wrote nothing. As a lower bound it still allows a tool to add a file.
  EXPECT_GE(files.size(), 19u);

  // The same calls again over files whose modes the user changed.
  for (const std::string& name : files) {
    // 0604 can't be mistaken for a fresh mode, which is 0640 or 0600 here, so a tool that puts a
    // new file in place without carrying the mode over shows up below.
    if (!privateFile(name)) fs::permissions(root() / name, static_cast<fs::perms>(0604));
  }
  // Second pass, over existing files. Each call must succeed again, since a refusal would leave
  // the modes alone and prove nothing.
  for (const Row& row : rows) {
    const json r = row.run();
    EXPECT_TRUE(okOf(r)) << row.name << ": " << r.dump();
  }
  for (const auto& [name, entry] : snapshotOf(root())) {
    if (std::get<0>(entry) != 'f') continue;
    // A name absent from the first pass belongs to a file the second pass made, as a backup would
    // be, and follows the rule for new files.
    const bool before = std::find(files.begin(), files.end(), name) != files.end();
    // Private is tested first, because such a file must be 0600 whether it is new or replaced.
    EXPECT_EQ(std::get<2>(entry), privateFile(name) ? 0600u : before ? 0604u : 0640u) << name;
  }
}

// The rows aren't required to succeed or to fail: a tool may refuse, or answer without the outside
// part. Only the marker and the state of the outside folder count.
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
    // The uuid is the last eight characters of the path, "icad_sch" for a .kicad_sch file. A
    // shorter path would wrap the unsigned subtraction and make substr throw.
    return "  (sheet (at 0 0) (size 10 10) (uuid \"" + file.substr(file.size() - 8) +
           "\") (property \"Sheetname\" \"S\" (at 0 0 0)) (property \"Sheetfile\" \"" + file + "\" (at 0 0 0)))\n";
  };
  // The reference is relative to the sheet's own folder: one step up leads out from here, while
  // the next file sits in deep and needs two.
  writeAll(in("top.kicad_sch"),
           "(kicad_sch (version 20231120) (generator \"eeschema\") (uuid \"t-1\") (paper \"A4\")\n" +
               sheet("../outside/secret.kicad_sch") + ")\n");
  writeAll(in("deep/abs.kicad_sch"),
           "(kicad_sch (version 20231120) (generator \"eeschema\") (uuid \"t-2\") (paper \"A4\")\n" +
               sheet((outside() / "secret.kicad_sch").string()) + sheet("../../outside/secret.kicad_sch") + ")\n");
  // Comes before the link beside it, since create_symlink doesn't make a missing folder. The board
  // shares the project's base name, so a tool that derives one path from the other reaches the
  // link though no argument names it.
  writeAll(in("proj/p.kicad_pro"), "{}\n");
  fs::create_symlink(outside() / "secret.kicad_pcb", root() / "proj" / "p.kicad_pcb");
  fs::create_directories(root() / "lib");
  fs::create_symlink(outside() / "secret.kicad_sym", root() / "lib" / "x.kicad_sym");
  fs::create_symlink(outside() / "secret.kicad_pcb", root() / "linked.kicad_pcb");
  fs::create_symlink(outside() / "secret.json", root() / "linked.json");
  // A link to the whole folder: in("out/fab") reads like a path below the root but lands in the
  // outside folder once the link is followed.
  fs::create_symlink(outside(), root() / "out");
  server_->setAllowedRoot(root().string());

  // clang-format off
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
  // clang-format on
  const Snapshot outsideBefore = snapshotOf(outside());
  // The outside snapshot is taken once, so the first row reported is the one that changed
  // something; the rows after it would differ too.
  for (const Row& row : rows) {
    const json r = row.run();
    const std::string text = r.dump();
    // The markers are in capitals while file names and the library query are in lower case, so an
    // answer may echo "secret.kicad_pcb" without tripping this search.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << row.name << ": " << text;
    // The text search is for reads; this is for writes, and it also notices new files and changed
    // modes.
    EXPECT_EQ(snapshotOf(outside()), outsideBefore) << row.name;
  }
  // The files inside are still read where nothing leads out.
  writeAll(in("plain.kicad_sch"), secretSchematic);
  // The control: the same text inside the root must show its reference, which proves that this
  // tool would have revealed SECRET7 had it read the outside sheet.
  EXPECT_NE(call("kicad_inspect_project", {{"file_path", in("plain.kicad_sch")}}).dump().find("SECRET7"),
            std::string::npos);
}

}  // namespace
}  // namespace tesvo
