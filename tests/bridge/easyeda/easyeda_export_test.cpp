// JLCPCB export files written by "easyeda_export_jlcpcb" from the results of
// FakeEasyEdaExtension over the real relay.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "bridge/easyeda/easyeda_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using testing_support::EasyEdaRelayTest;
using testing_support::FakeReply;

// Four signature bytes of a ZIP file followed by 21 characters of text, 25 bytes in all. The test
// compares whole file contents with these constants, so they must match the handler's own
// placeholders byte for byte.
const std::string kGerberPlaceholder = std::string("PK\x03\x04", 4) + "JLCPCB_GERBER_ARCHIVE";
const std::string kBomPlaceholder = "Comment,Designator,Footprint,LCSC Part #\n10k,R1,0603,C25804\n";
const std::string kCplPlaceholder = "Designator,Mid X,Mid Y,Layer,Rotation\nR1,10.0mm,12.0mm,Top,0\n";
const std::string kDsnPlaceholder = "(pcb \"easyeda_board.dsn\" (parser (string_quote \"\")))\n";

// Binary mode keeps CRLF and NUL bytes as they are on disk, which the byte-for-byte comparisons
// rely on. A file that cannot be opened gives an empty string, the same as an empty file, so
// absence has to be checked with fs::exists().
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class EasyEdaExportTest : public EasyEdaRelayTest {
 protected:
  // Queues the extension's reply first and then makes the call, because call() only returns once
  // the tool's result is there. Each test runs connectExtension() before using this.
  json exportWith(const json& args, const json& reply) {
    extension_->answerOnce("easyeda_export_jlcpcb", FakeReply::result(reply));
    return call("easyeda_export_jlcpcb", args);
  }
  // Joins through fs::path, so the result has the platform's separator and can be compared as text
  // with the paths the tool reports.
  std::string at(const std::string& name) const { return (dir_.path() / "out" / name).string(); }

  // GoogleTest builds a new fixture object for each test, so tests do not see each other's files.
  // Within one test the folder stays, and later steps build on what earlier exports left there.
  testing::TempDir dir_;
};

TEST_F(EasyEdaExportTest, FilesFromTheExtensionAndPlaceholders) {
  connectExtension();
  // Pins the lengths of the constants above before anything is compared with them. For example the
  // BOM text is a 41-byte header line plus a 19-byte row, 60 bytes.
  ASSERT_EQ(kGerberPlaceholder.size(), 25u);
  ASSERT_EQ(kBomPlaceholder.size(), 60u);
  ASSERT_EQ(kCplPlaceholder.size(), 61u);
  ASSERT_EQ(kDsnPlaceholder.size(), 53u);
  const std::string out = (dir_.path() / "out").string();

  // Texts written byte for byte (CRLF kept, a NUL inside), into a folder made on the way.
  const std::string bom = "Comment,Designator\r\n100n,C1\r\n";
  // The explicit length 9 is needed: built from the literal alone, the string would end at the NUL
  // after the fourth byte and lose the last five.
  const std::string gerber = std::string("PK\x03\x04\x00\x01zip", 9);
  const json reply = {
      {"ok", true}, {"gerber_data", gerber}, {"bom_csv", bom}, {"cpl_csv", "cpl\n"}, {"dsn_content", "(pcb x)\n"}};
  json result = exportWith({{"output_dir", out}}, reply);
  // The expected result is the whole reply plus the folder and one path for each file. Full
  // equality also shows that the data members stay in the result and that no "placeholder_files"
  // appears when the extension supplied all four texts.
  json expected = reply;
  expected["output_dir"] = out;
  expected["gerber_file"] = at("jlcpcb_gerber.zip");
  expected["bom_file"] = at("jlcpcb_bom.csv");
  expected["cpl_file"] = at("jlcpcb_cpl.csv");
  expected["dsn_file"] = at("board.dsn");
  EXPECT_EQ(result, expected);
  EXPECT_EQ(readFile(at("jlcpcb_gerber.zip")), gerber);
  EXPECT_EQ(readFile(at("jlcpcb_bom.csv")), bom);
  EXPECT_EQ(readFile(at("jlcpcb_cpl.csv")), "cpl\n");
  EXPECT_EQ(readFile(at("board.dsn")), "(pcb x)\n");

  // Missing members (or members of another type) get the placeholders, which
  // are listed; old files are replaced, not appended to; no DSN leaves the old one.
  result = exportWith({{"output_dir", out + "/"}, {"export_dsn", false}}, {{"ok", true}, {"bom_csv", 12}});
  // Spelled out instead of using at(): the folder was given with a trailing slash, and the names
  // are joined to it as given, without a second separator. board.dsn is not in the list because
  // export_dsn is false.
  EXPECT_EQ(result["placeholder_files"],
            json({out + "/jlcpcb_gerber.zip", out + "/jlcpcb_bom.csv", out + "/jlcpcb_cpl.csv"}));
  EXPECT_EQ(result["gerber_file"], out + "/jlcpcb_gerber.zip");
  EXPECT_FALSE(result.contains("dsn_file"));
  EXPECT_EQ(result["output_dir"], out + "/");
  // Placeholders do not count as a failure: the result stays ok although the extension supplied no
  // usable data.
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(readFile(at("jlcpcb_gerber.zip")), kGerberPlaceholder);
  EXPECT_EQ(readFile(at("jlcpcb_bom.csv")), kBomPlaceholder);
  EXPECT_EQ(readFile(at("jlcpcb_cpl.csv")), kCplPlaceholder);
  EXPECT_EQ(readFile(at("board.dsn")), "(pcb x)\n");

  // The extension's own defaults: every written file is listed.
  result = exportWith({{"output_dir", out}},
                      {{"live_manufacture_api", false}, {"gerber_data", "g"}, {"bom_csv", "b"}, {"cpl_csv", "c"}});
  // With live_manufacture_api false, even the files filled from the reply's own "g", "b" and "c"
  // are listed. Only board.dsn really holds placeholder text here, as the next check shows.
  EXPECT_EQ(result["placeholder_files"],
            json({at("jlcpcb_gerber.zip"), at("jlcpcb_bom.csv"), at("jlcpcb_cpl.csv"), at("board.dsn")}));
  EXPECT_EQ(readFile(at("board.dsn")), kDsnPlaceholder);
  // The reply had no "ok" of its own, so this value was completed on the bridge's side.
  EXPECT_EQ(result["ok"], true);

  // A Gerber archive in base64 is written decoded.
  result = exportWith({{"output_dir", out}, {"export_dsn", false}}, {{"ok", true},
                                                                     {"gerber_data", "ignored"},
                                                                     {"gerber_data_base64", "UEsDBAABAg=="},
                                                                     {"bom_csv", "b"},
                                                                     {"cpl_csv", "c"}});
  // The base64 member wins over "gerber_data", whose text "ignored" does not reach the file.
  // Twelve characters with two padding signs decode to 7 bytes: UEsD gives 50 4B 03, BAAB gives 04
  // 00 01 and Ag== gives 02.
  EXPECT_EQ(readFile(at("jlcpcb_gerber.zip")), std::string("PK\x03\x04\x00\x01\x02", 7));
  EXPECT_FALSE(result.contains("placeholder_files"));
}

TEST_F(EasyEdaExportTest, NothingIsWrittenWithoutAFolderOrForAFailedExport) {
  connectExtension();
  const json reply = {{"ok", true}, {"bom_csv", "b"}};
  // Comparing with the untouched reply shows that nothing was added: no paths, no placeholder list
  // and no write errors. The data is handed back to the caller instead of being saved.
  EXPECT_EQ(exportWith(json::object(), reply), reply);
  EXPECT_EQ(exportWith({{"output_dir", ""}}, reply), reply);

  const std::string out = (dir_.path() / "out").string();
  const json failed = {{"ok", false}, {"error", "No PCB open"}, {"bom_csv", "new"}};
  EXPECT_EQ(exportWith({{"output_dir", out}}, failed), failed);
  // A failed export must not even create the folder. No earlier step of this test uses this path,
  // so its absence says something about the failed call alone.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(EasyEdaExportTest, WriteFailuresFailTheExportAndKeepOldFiles) {
  connectExtension();
  const std::string out = (dir_.path() / "out").string();
  // Puts an archive written by the tool itself into the folder. It is an ASSERT because the
  // following steps check that exactly this content survives, then that it may be replaced.
  ASSERT_TRUE(exportWith({{"output_dir", out}}, {{"ok", true}, {"gerber_data", "good archive"}})["ok"] == true);

  // Malformed base64: that file fails and keeps its earlier content.
  json result = exportWith({{"output_dir", out}, {"export_dsn", false}},
                           {{"ok", true}, {"gerber_data_base64", "not*base64"}, {"bom_csv", "b2"}, {"cpl_csv", "c2"}});
  // One unwritable file fails the whole result, yet the other files are still written: the BOM
  // below already holds "b2". "error" names the file, while "write_errors" adds the reason.
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "Failed to write export file: " + at("jlcpcb_gerber.zip"));
  EXPECT_EQ(result["write_errors"], json({at("jlcpcb_gerber.zip") + ": gerber_data_base64 is not valid base64"}));
  EXPECT_EQ(readFile(at("jlcpcb_gerber.zip")), "good archive");
  EXPECT_EQ(readFile(at("jlcpcb_bom.csv")), "b2");

  // The archive kept by the failed write is still known as the export's own.
  result =
      exportWith({{"output_dir", out}}, {{"ok", true}, {"gerber_data", "g3"}, {"bom_csv", "b3"}, {"cpl_csv", "c3"}});
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(readFile(at("jlcpcb_gerber.zip")), "g3");

  // A folder that cannot be made (a file stands in its way).
  const std::string blocked = (dir_.path() / "plain-file" / "out").string();
  // The temporary stream is destroyed at the end of this statement, so the file is closed and on
  // disk before the export tries to make a folder beneath it.
  std::ofstream(dir_.path() / "plain-file") << "x";
  result = exportWith({{"output_dir", blocked}}, {{"ok", true}});
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "Failed to write export file: " + (fs::path(blocked) / "jlcpcb_gerber.zip").string());
  // One entry for each of the four outputs, the DSN included since export_dsn was not turned off.
  // "error" names just the archive. None of the files is reported as a placeholder, though the
  // reply carried no data at all.
  EXPECT_EQ(result["write_errors"].size(), 4u);
  EXPECT_FALSE(result.contains("placeholder_files"));
  EXPECT_EQ(readFile(dir_.path() / "plain-file"), "x");
}

// Every file and link under folder with its content (a link: its target).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // The iterator does not enter linked folders by default. Its order is unspecified, but the map
  // sorts by name, so two snapshots can be compared directly.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    if (e.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[name] = readFile(e.path());
    } else {
      // Folders get a constant marker, so a folder that a call creates or removes changes the
      // snapshot too.
      files[name] = "(folder)";
    }
  }
  return files;
}

TEST_F(EasyEdaExportTest, FilesItDidNotWriteAreNeverReplaced) {
  connectExtension();
  const json first = {{"ok", true},
                      {"gerber_data", "g1"},
                      {"bom_csv", "Designator\nR1\n"},
                      {"cpl_csv", "c1"},
                      {"dsn_content", "(pcb a)\n"}};
  struct Case {
    // Also used as the name of the case's own folder under dir_, so it must be unique and valid as
    // a file name.
    const char* name;
    bool exportFirst;                            // an earlier export of ours in the folder
    std::function<void(const fs::path&)> setUp;  // then this
    const char* refused;                         // the name the refusal gives
  };
  // clang-format off
  std::vector<Case> cases = {
      {"a user's CSV in a folder never exported to", false,
       [](const fs::path& d) { std::ofstream(d / "jlcpcb_bom.csv") << "Comment,Designator,Footprint\nmine\n"; },
       "jlcpcb_bom.csv"},
      {"an exported file the user edited", true,
       [](const fs::path& d) { std::ofstream(d / "jlcpcb_cpl.csv", std::ios::app) << "R2,1,1,Top,0\n"; },
       "jlcpcb_cpl.csv"},
      {"an exported file the user replaced by one of the same size", true,
       [](const fs::path& d) { std::ofstream(d / "jlcpcb_gerber.zip", std::ios::trunc) << "g2"; },
       "jlcpcb_gerber.zip"},
      {"a folder at an output name", false, [](const fs::path& d) { fs::create_directories(d / "jlcpcb_cpl.csv"); },
       "jlcpcb_cpl.csv"},
      {"a user's file at the record's name", false,
       [](const fs::path& d) { std::ofstream(d / ".tesvo-jlcpcb-export.json") << "{\"mine\": 1}\n"; },
       ".tesvo-jlcpcb-export.json"},
      {"a record that another export of ours replaced by the user's own", true,
       [](const fs::path& d) {
         // This record carries the "written_by" text but lists no files. The outputs from the
         // first export are therefore no longer known as the tool's own, and the refusal names the
         // archive, not the record.
         std::ofstream(d / ".tesvo-jlcpcb-export.json", std::ios::trunc)
             << R"({"written_by": "tesvo easyeda_export_jlcpcb", "files": {}})";
       },
       "jlcpcb_gerber.zip"},
  };
  // clang-format on
#ifndef _WIN32  // links: wine makes them but reports no reparse point
  cases.push_back({"a link at an output name", true,
                   [](const fs::path& d) {
                     // The old file has to go first, since create_symlink() fails on an existing
                     // name. The link leads to a file the tool did write, and is refused all the
                     // same.
                     fs::remove(d / "board.dsn");
                     fs::create_symlink(d / "jlcpcb_cpl.csv", d / "board.dsn");
                   },
                   "board.dsn"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_.path() / c.name;
    fs::create_directories(folder);
    if (c.exportFirst) {
      ASSERT_EQ(exportWith({{"output_dir", folder.string()}}, first)["ok"], true);
    }
    c.setUp(folder);
    // Taken after setUp, so it includes the user's change. A refusal must leave everything as it
    // was: when only the CPL file was edited, the archive keeps "g1" and the BOM does not become
    // "new", unlike a write failure, where the remaining files are still written.
    const auto before = snapshot(folder);
    const json result = exportWith({{"output_dir", folder.string()}}, {{"ok", true}, {"bom_csv", "new"}});
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"],
              "Refusing to overwrite '" + (folder / c.refused).string() + "': not a file of easyeda_export_jlcpcb");
    EXPECT_EQ(snapshot(folder), before);
  }
}

TEST_F(EasyEdaExportTest, TheSandboxDecidesWhereFilesGo) {
  connectExtension();
  server_->setAllowedRoot((dir_.path() / "allowed").string());
  fs::create_directories(dir_.path() / "allowed");
  // Out of the root by name, and (POSIX) through a link inside it.
  std::vector<std::string> outs = {(dir_.path() / "allowed" / ".." / "out").string()};
#ifndef _WIN32  // links: wine makes them but reports no reparse point
  // The link leads back to the parent of the allowed root, so "escape/out" and "../out" both mean
  // the "out" folder beside "allowed". One existence check in the loop therefore covers both
  // routes.
  fs::create_directory_symlink(dir_.path(), dir_.path() / "allowed" / "escape");
  outs.push_back((dir_.path() / "allowed" / "escape" / "out").string());
#endif
  for (const std::string& out : outs) {
    const json result = exportWith({{"output_dir", out}}, {{"ok", true}});
    EXPECT_EQ(result["ok"], false) << out;
    EXPECT_FALSE(fs::exists(dir_.path() / "out")) << out;
  }
  // Inside the root the files are written.
  const std::string inside = (dir_.path() / "allowed" / "out").string();
  // The positive case keeps the test honest: without it, a root that blocked every export would
  // pass the checks above. The folder does not exist yet and is made by the export.
  EXPECT_EQ(exportWith({{"output_dir", inside}}, {{"ok", true}})["ok"], true);
  EXPECT_TRUE(fs::exists(dir_.path() / "allowed" / "out" / "jlcpcb_gerber.zip"));
}

}  // namespace
}  // namespace tesvo
