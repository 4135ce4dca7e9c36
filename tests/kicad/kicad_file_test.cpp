#include "kicad_file_fixture.h"

#include <algorithm>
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
  // The board, its backup and the record of backups: no temporary file left behind.
  EXPECT_EQ(entries(), 3u);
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
    ASSERT_TRUE(
        writeKicadTextFile(board, "(kicad_pcb (generator \"pcbnew\") 2)\n", error, platform::WriteGuard(), &options))
        << error;
    backups.push_back(options.backupPath);
  }
  EXPECT_EQ(backups,
            (std::vector<std::string>{(dir_ / "b.kicad_pcb.bak.2").string(), (dir_ / "b.kicad_pcb.bak.3").string()}));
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

// The backups of a file another program wrote stay few: edits of a file that
// still holds what the last write left make none, each version KiCad saved
// in between makes one, and of those only the newest three are kept. A
// user's own ".bak", and a backup the user has since changed, are never
// removed; a file whose record is something else keeps today's free names.
TEST_F(KicadFileTest, BackupsOfAFileStayFew) {
  const fs::path board = dir_ / "b.kicad_pcb";
  put(dir_ / "b.kicad_pcb.bak", "user's own notes\n");
  auto kicadSaved = [](int version) {
    return "(kicad_pcb (version 20241229) (generator \"pcbnew\") (saved " + std::to_string(version) + "))\n";
  };
  auto edited = [](int round) {
    return "(kicad_pcb (version 20241229) (generator \"pcbnew\") (edited " + std::to_string(round) + "))\n";
  };
  auto write = [&](const std::string& text) {
    std::string error;
    KicadWriteOptions options;
    EXPECT_TRUE(writeKicadTextFile(board, text, error, platform::WriteGuard(), &options)) << error;
    return options.backupPath;
  };
  put(board, kicadSaved(0));
  EXPECT_EQ(write(edited(0)), (dir_ / "b.kicad_pcb.bak.1").string());
  // Ten edits in a row of what the bridge wrote: no new backup.
  for (int round = 1; round <= 10; ++round) EXPECT_EQ(write(edited(round)), "") << round;
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak.1"), kicadSaved(0));
  // KiCad saves between edits: one backup each, the oldest beyond three go.
  for (int version = 1; version <= 5; ++version) {
    put(board, kicadSaved(version));
    EXPECT_FALSE(write(edited(100 + version)).empty()) << version;
  }
  std::vector<std::string> kept;
  for (const auto& item : fs::directory_iterator(dir_)) {
    const std::string name = item.path().filename().string();
    if (name.rfind("b.kicad_pcb.bak", 0) == 0) kept.push_back(get(item.path()));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{kicadSaved(3), kicadSaved(4), kicadSaved(5), "user's own notes\n"}));
  EXPECT_EQ(get(board), edited(105));

  // A backup the user changed is no longer the bridge's: it stays, and the
  // record lets it go.
  std::string changedName;
  for (const auto& item : fs::directory_iterator(dir_))
    if (get(item.path()) == kicadSaved(3)) changedName = item.path().filename().string();
  ASSERT_FALSE(changedName.empty());
  put(dir_ / changedName, "notes the user keeps in an old backup\n");
  put(board, kicadSaved(6));
  EXPECT_FALSE(write(edited(106)).empty());
  EXPECT_EQ(get(dir_ / changedName), "notes the user keeps in an old backup\n");
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak"), "user's own notes\n");

  // Something else at the record's name is never replaced: each write then
  // keeps its backup under a free name, as without a record.
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  put(other / ".tesvo-kicad-backups.json", "my own notes\n");
  put(other / "o.kicad_sch", "(kicad_sch (generator \"eeschema\"))\n");
  for (int round = 0; round < 2; ++round) {
    std::string error;
    ASSERT_TRUE(writeKicadTextFile(other / "o.kicad_sch", "(kicad_sch (generator \"eeschema\") 1)\n", error)) << error;
  }
  EXPECT_TRUE(fs::exists(other / "o.kicad_sch.bak.1"));
  EXPECT_EQ(get(other / ".tesvo-kicad-backups.json"), "my own notes\n");
}

}  // namespace
}  // namespace tesvo
