#include "kicad_file_fixture.h"

#include <string>
#include <vector>

namespace tesvo {
namespace {


TEST_F(KicadFileTest, ReadsOnlyRegularFilesWithinTheCap) {
  std::string text, error;
  put(dir_ / "a.kicad_pcb", "(kicad_pcb)");
  EXPECT_TRUE(readKicadTextFile(dir_ / "a.kicad_pcb", text, error));
  EXPECT_EQ(text, "(kicad_pcb)");

  EXPECT_FALSE(readKicadTextFile(dir_, text, error));
  EXPECT_EQ(error, "KiCad file cannot be opened: " + dir_.string());
  EXPECT_FALSE(readKicadTextFile(dir_ / "missing", text, error));
  EXPECT_EQ(error, "KiCad file cannot be opened: " + (dir_ / "missing").string());

  put(dir_ / "big", std::string(1001, 'x'));
  EXPECT_FALSE(readKicadTextFile(dir_ / "big", text, error, 1000));
  EXPECT_EQ(error, "KiCad file is too large: " + (dir_ / "big").string());
  EXPECT_TRUE(readKicadTextFile(dir_ / "big", text, error, 1001));
  EXPECT_EQ(text.size(), 1001u);
}

TEST_F(KicadFileTest, GeneratorCheck) {
  EXPECT_TRUE(hasOwnKicadGenerator("(kicad_pcb (version 20240108) (generator \"tesvo-kicad-editor\")"));
  EXPECT_TRUE(hasOwnKicadGenerator("(kicad_sch (version 1) (generator tesvo-kicad-editor)\n"));
  EXPECT_FALSE(hasOwnKicadGenerator("(kicad_pcb (version 20241229) (generator \"pcbnew\")"));
  EXPECT_FALSE(hasOwnKicadGenerator("(kicad_pcb (generator \"tesvo-kicad-editor-2\")"));
  EXPECT_TRUE(hasOwnKicadGenerator("(kicad_sch (version 20231120) (generator \"tesvo-easyeda-converter\")\n"));
  EXPECT_FALSE(hasOwnKicadGenerator("(kicad_sch (generator \"tesvo-easyeda-converter2\")"));
  EXPECT_FALSE(hasOwnKicadGenerator(""));
}

TEST_F(KicadFileTest, WritesAtomicallyAndBacksUpForeignFiles) {
  const fs::path board = dir_ / "b.kicad_pcb";
  std::string error;
  // New file: no backup.
  ASSERT_TRUE(writeKicadTextFile(board, "(kicad_pcb (generator \"tesvo-kicad-editor\") 1)\n", error)) << error;
  EXPECT_FALSE(fs::exists(dir_ / "b.kicad_pcb.bak"));
  // Our own file: replaced, no backup.
  ASSERT_TRUE(writeKicadTextFile(board, "(kicad_pcb (generator \"tesvo-kicad-editor\") 2)\n", error)) << error;
  EXPECT_FALSE(fs::exists(dir_ / "b.kicad_pcb.bak"));
  EXPECT_EQ(get(board), "(kicad_pcb (generator \"tesvo-kicad-editor\") 2)\n");
  // KiCad's file: kept as .bak, then replaced.
  const std::string foreign = "(kicad_pcb (version 20241229) (generator \"pcbnew\") (stuff))\n";
  put(board, foreign);
  ASSERT_TRUE(writeKicadTextFile(board, "(kicad_pcb (generator \"tesvo-kicad-editor\") 3)\n", error)) << error;
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak"), foreign);
  EXPECT_EQ(get(board), "(kicad_pcb (generator \"tesvo-kicad-editor\") 3)\n");
  EXPECT_EQ(entries(), 2u);  // no temporary file left behind
}

TEST_F(KicadFileTest, WriteFailuresLeaveNothingBehind) {
  std::string error;
  fs::create_directory(dir_ / "sub.kicad_sch");
  EXPECT_FALSE(writeKicadTextFile(dir_ / "sub.kicad_sch", "x", error));
  EXPECT_EQ(error, "Failed to write KiCad file: " + (dir_ / "sub.kicad_sch").string() + ": not a regular file");
  // Missing folders are made; a plain file where a folder belongs fails.
  put(dir_ / "plain", "x");
  EXPECT_FALSE(writeKicadTextFile(dir_ / "plain" / "dir.kicad_sch", "x", error));
  EXPECT_EQ(error.rfind("Failed to write KiCad file: ", 0), 0u);
  EXPECT_EQ(entries(), 2u);
}

// A backup never replaces a file that is already there (the user's own
// "<name>.bak", a link, an earlier backup): it takes the first free name,
// which the write reports.
TEST_F(KicadFileTest, BackupsTakeAFreeName) {
  const fs::path board = dir_ / "b.kicad_pcb";
  const std::string foreign = "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n";
  put(dir_ / "b.kicad_pcb.bak", "user's own notes\n");
  put(dir_ / "b.kicad_pcb.bak.1", "an earlier backup\n");
  std::vector<std::string> backups;
  for (int round = 0; round < 2; ++round) {
    put(board, foreign);
    std::string error;
    KicadWriteOptions options;
    ASSERT_TRUE(writeKicadTextFile(board, "(kicad_pcb (generator \"pcbnew\") 2)\n", error, platform::WriteGuard(),
                                   &options))
        << error;
    backups.push_back(options.backupPath);
  }
  EXPECT_EQ(backups, (std::vector<std::string>{(dir_ / "b.kicad_pcb.bak.2").string(),
                                                (dir_ / "b.kicad_pcb.bak.3").string()}));
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak"), "user's own notes\n");
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak.1"), "an earlier backup\n");
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak.2"), foreign);
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak.3"), foreign);

  // Only the kind of document asked for is replaced when a kind is given.
  put(dir_ / "notes.kicad_pcb", "my notes\n");
  std::string error;
  KicadWriteOptions options;
  options.head = "kicad_pcb";
  options.kind = "board";
  EXPECT_FALSE(writeKicadTextFile(dir_ / "notes.kicad_pcb", "(kicad_pcb)", error, platform::WriteGuard(), &options));
  EXPECT_EQ(error, "Refusing to overwrite '" + (dir_ / "notes.kicad_pcb").string() + "': not a KiCad board");
  EXPECT_EQ(get(dir_ / "notes.kicad_pcb"), "my notes\n");
  EXPECT_TRUE(options.backupPath.empty());
}

}  // namespace
}  // namespace tesvo
