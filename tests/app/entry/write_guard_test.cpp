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
// built-in paths. The cases that need POSIX modes and links are in
// write_guard_posix_test.cpp.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "write_guard_fixture.h"

namespace tesvo {
namespace {

using namespace write_guard_support;

// Feeds the writing tools calls that have to fail or that aim at the user's files, and compares
// the disk with what was there before. The failure test takes a snapshot around each row and
// accepts no difference. The survival test puts the user's files at names the tools would take for
// backups or outputs, runs the calls that must be refused, then those that may go on, and rereads
// the user's files after each of the latter. Plain functions are wrapped by fromFunction, so both
// kinds of call are judged alike.
TEST_F(WriteGuardTest, FailedCallsChangeNothing) {
  // The extension says KiCad but the content doesn't, so a tool that judged by name alone would
  // replace the user's notes.
  writeAll(in("user.kicad_pcb"), "my board notes\n");
  writeAll(in("user.kicad_sch"), "my schematic notes\n");
  writeAll(in("notes.txt"), "notes\n");
  writeAll(in("fabuser/bom.csv"), "Part,Qty\n");
  writeAll(in("model.FCStd"), "PK not json");
  writeAll(in("in.json"), kEasyEdaBoard.dump());
  writeAll(in("board.kicad_pcb"), kForeignBoard);
  // A regular file, so blocker/m.step and blocker/settings.json can't be created: no folder can be
  // made at a name a file already holds.
  writeAll(in("blocker"), "a file where a folder belongs");
  writeAll(in("jlcuser/jlcpcb_cpl.csv"), "my placement notes\n");
  writeKiCadCliPack(root() / "clifab");
  writeAll(in("kp/tesvo/__init__.py"), "# my own package\n");
  // Begins with the ZIP signature, so the first bytes alone don't tell it from a package the
  // exporter wrote. The space after \x04 also ends the hex escape.
  writeAll(in("mine.eext"), "PK\x03\x04 some other extension");
  // Parsed from text so that it is plainly an array holding one object. The board it is applied to
  // is a readable one, so the x2 of 20000 has to be what makes the call fail.
  const std::string tooFar = R"([{"x1": 0, "y1": 0, "x2": 20000, "y2": 0}])";
  std::string deployed, error;
  // clang-format off
  const std::vector<Row> rows = {
      {"edit over a foreign board", [&] { return call("kicad_edit_pcb", {{"pcb_path", in("user.kicad_pcb")}}); }},
      {"edit with an absurd number",
       [&] { return call("kicad_edit_pcb", {{"pcb_path", in("board.kicad_pcb")}, {"tracks", json::parse(tooFar)}}); }},
      {"schematic edit over a foreign file",
       [&] { return call("kicad_edit_schematic", {{"schematic_path", in("user.kicad_sch")}, {"auto_erc", false}}); }},
      {"sync from a missing schematic",
       [&] {
         // The target board doesn't exist either, so one written before the schematic is opened
         // would show as a new file.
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
         // gen.json is absent beforehand, so the script must be refused before the document is
         // created.
         return call("freecad_generate_cad", {{"document_path", in("gen.json")}, {"script", "import subprocess"}});
       }},
      {"FreeCAD print files with a bad part name",
       [&] {
         // From prints, "../../evil" climbs past the root into the folder above it, where a look
         // at the root alone would miss a new file.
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
       [&] {
         return fromFunction(deployKiCadPlugin(in("data"), deployed, error, in("kp"), kToken, kRelayPort), error);
       }},
      {"extension export over another archive",
       [&] { return fromFunction(exportEextPackage(in("mine.eext"), kToken, kRelayPort, error), error); }},
      {"KiCad plugin with a bad token",
       [&] {
         // The target folder isn't there yet, so a folder made before the token is checked would
         // show up as a difference.
         const bool ok = deployKiCadPlugin(in("data"), deployed, error, in("kicad-plugin"), "short", kRelayPort);
         return fromFunction(ok, error);
       }},
      {"FreeCAD plugin with a bad token",
       [&] {
         const bool ok = deployFreeCadPlugin(in("data"), deployed, error, in("freecad-plugin"), "short", kRelayPort);
         return fromFunction(ok, error);
       }},
      {"extension export with a bad token",
       [&] { return fromFunction(exportEextPackage(in("x.eext"), "short", kRelayPort, error), error); }},
      {"KiCad plugin without a relay port",
       [&] {
         // The token is the one the good calls use, which leaves the port as the reason to fail.
         const bool ok = deployKiCadPlugin(in("data"), deployed, error, in("kicad-plugin"), kToken, 0);
         return fromFunction(ok, error);
       }},
      {"FreeCAD plugin with a relay port out of range",
       [&] {
         // 65536 is one more than the highest TCP port and would wrap to 0 in 16 bits, so the
         // range has to be checked on the wider value.
         const bool ok = deployFreeCadPlugin(in("data"), deployed, error, in("freecad-plugin"), kToken, 65536);
         return fromFunction(ok, error);
       }},
      {"extension export without a relay port",
       [&] { return fromFunction(exportEextPackage(in("x.eext"), kToken, 0, error), error); }},
      {"settings into a blocked folder",
       [&] { return fromFunction(saveSettingsFile(in("blocker/settings.json"), EdaBridgeSettings{}, error), error); }},
  };
  // clang-format on
  for (const Row& row : rows) {
    // Taken anew for each row, so a change made by one isn't blamed on the next.
    const Snapshot before = snapshotOf(base_);
    const json r = row.run();
    EXPECT_FALSE(okOf(r)) << row.name << ": " << r.dump();
    // Compares whole snapshots, so a created, removed or altered file fails, and so does a changed
    // mode.
    EXPECT_EQ(snapshotOf(base_), before) << row.name << ": " << r.dump();
  }
}

TEST_F(WriteGuardTest, UsersFilesAtBackupAndOutputNamesSurvive) {
  // None of these texts is something the tools wrote, so a tool that looks at the content can tell
  // that the file isn't its own to replace.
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
  // Documents from another program, which a tool may replace only after a backup. The plain .bak
  // names are already taken above, which forces the next free one.
  writeAll(in("b.kicad_pcb"), kForeignBoard);
  writeAll(in("s.kicad_sch"), kForeignSchematic);
  writeAll(in("c.kicad_pcb"), kForeignBoard);
  struct Case {
    Row row;
    std::string backup;  // the answer's "backup_path" ("" : none expected)
  };
  // clang-format off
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
  // clang-format on
  std::string deployed, error;
  // Kept apart because these must fail, and with the refusal message: a failure for another reason
  // wouldn't show that the user's file was recognised.
  const std::vector<Case> refused = {
      {{"JLCPCB export over a user's DSN", [&] { return jlcpcbExport(in("jlc")); }}, ""},
      {{"FreeCAD plugin over a user's file",
        [&] {
          return fromFunction(deployFreeCadPlugin(in("data"), deployed, error, in("fp"), kToken, kRelayPort), error);
        }},
       ""},
      {{"extension export over another archive",
        [&] { return fromFunction(exportEextPackage(in("mine.eext"), kToken, kRelayPort, error), error); }},
       ""},
  };
  // Runs before the other table, whose loop rereads the user's files, so damage done here is
  // caught on that loop's first turn.
  for (const Case& c : refused) {
    const json r = c.row.run();
    EXPECT_FALSE(okOf(r)) << c.row.name << ": " << r.dump();
    // value() gives an empty string when there is no error member, so a missing message fails the
    // search instead of throwing.
    EXPECT_NE(r.value("error", "").find("Refusing to overwrite"), std::string::npos) << c.row.name << ": " << r.dump();
  }
  for (const Case& c : cases) {
    const json r = c.row.run();
    // Such a call may be refused or may write under other names. Either is accepted, as long as it
    // reports no backup and the user's files are intact.
    if (c.backup.empty()) {
      EXPECT_FALSE(r.contains("backup_path")) << c.row.name << ": " << r.dump();
    } else {
      EXPECT_TRUE(okOf(r)) << c.row.name << ": " << r.dump();
      // With b.kicad_pcb.bak taken, the copy goes to b.kicad_pcb.bak.1. The answer has to name it,
      // or the user couldn't tell which of the two is the tool's copy.
      EXPECT_EQ(r.value("backup_path", ""), c.backup) << c.row.name;
    }
    // Rereads the whole set, not just the file the row aims at, so a side effect on another name
    // is caught at the row that caused it.
    for (const auto& [name, text] : users) EXPECT_EQ(readAll(root() / name), text) << c.row.name << ": " << name;
  }
  // A backup must hold the bytes from before the change. Each document is replaced once in this
  // test, so that is still the text written at the top.
  EXPECT_EQ(readAll(in("b.kicad_pcb.bak.1")), kForeignBoard);
  EXPECT_EQ(readAll(in("s.kicad_sch.bak.1")), kForeignSchematic);
  EXPECT_EQ(readAll(in("c.kicad_pcb.bak.1")), kForeignBoard);
}

}  // namespace
}  // namespace tesvo
