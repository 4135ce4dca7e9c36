#include "kicad/kicad_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tesvo {
namespace {

namespace fs = std::filesystem;

class KicadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tesvo-kicad-file-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string get(const fs::path& p) {
    std::string text, error;
    EXPECT_TRUE(readKicadTextFile(p, text, error)) << error;
    return text;
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(KicadFileTest, ReadsOnlyRegularFilesWithinTheCap) {
  std::string text, error;
  put(dir_ / "a.kicad_pcb", "(kicad_pcb)");
  EXPECT_TRUE(readKicadTextFile(dir_ / "a.kicad_pcb", text, error));
  EXPECT_EQ(text, "(kicad_pcb)");

  EXPECT_FALSE(readKicadTextFile(dir_, text, error));
  EXPECT_EQ(error, "KiCad file cannot be opened: " + dir_.string());
  EXPECT_FALSE(readKicadTextFile(dir_ / "missing", text, error));
  EXPECT_EQ(error, "KiCad file cannot be opened: " + (dir_ / "missing").string());
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readKicadTextFile(dir_ / "fifo", text, error));  // returns at once, no writer needed
  EXPECT_EQ(error, "KiCad file cannot be opened: " + (dir_ / "fifo").string());
  EXPECT_FALSE(readKicadTextFile("/dev/zero", text, error));
  EXPECT_TRUE(text.empty());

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
  // KiCad's file: kept as .bak with its mode, then replaced.
  const std::string foreign = "(kicad_pcb (version 20241229) (generator \"pcbnew\") (stuff))\n";
  put(board, foreign);
  ::chmod(board.c_str(), 0640);
  ASSERT_TRUE(writeKicadTextFile(board, "(kicad_pcb (generator \"tesvo-kicad-editor\") 3)\n", error)) << error;
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak"), foreign);
  EXPECT_EQ(get(board), "(kicad_pcb (generator \"tesvo-kicad-editor\") 3)\n");
  EXPECT_EQ(fs::status(board).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), 2u);  // no temporary file left behind

  // Through a symbolic link: the file it names is replaced, the link stays.
  fs::create_symlink(board, dir_ / "link.kicad_pcb");
  ASSERT_TRUE(writeKicadTextFile(dir_ / "link.kicad_pcb", "(kicad_pcb (generator \"tesvo-kicad-editor\") 4)\n", error));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.kicad_pcb"));
  EXPECT_EQ(get(board), "(kicad_pcb (generator \"tesvo-kicad-editor\") 4)\n");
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
  std::size_t expected = 2;
  if (::geteuid() != 0) {  // root may write anywhere
    expected = 3;
    fs::create_directory(dir_ / "ro");
    const fs::path file = dir_ / "ro" / "a.kicad_sch";
    put(file, "(kicad_sch (generator \"eeschema\"))");
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(writeKicadTextFile(file, "new", error));
    fs::permissions(dir_ / "ro", fs::perms::owner_all);
    EXPECT_EQ(get(file), "(kicad_sch (generator \"eeschema\"))");
  }
  EXPECT_EQ(entries(), expected);
}

// A backup never replaces a file that is already there (the user's own
// "<name>.bak", a link, an earlier backup): it takes the first free name,
// which the write reports.
TEST_F(KicadFileTest, BackupsTakeAFreeName) {
  const fs::path board = dir_ / "b.kicad_pcb";
  const std::string foreign = "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n";
  put(dir_ / "b.kicad_pcb.bak", "user's own notes\n");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "b.kicad_pcb.bak.1");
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
  EXPECT_TRUE(fs::is_symlink(dir_ / "b.kicad_pcb.bak.1"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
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

// The backup is usually the old file itself under the backup's name. When the
// new text then cannot be written, the file stays as it was and the backup
// made for the call goes: a failed write leaves no new file.
TEST_F(KicadFileTest, FailedWriteLeavesTheFileAndNoBackup) {
  const fs::path board = dir_ / "b.kicad_pcb";
  const fs::path backup = dir_ / "b.kicad_pcb.bak";
  const std::string foreign = "(kicad_pcb (version 20241229) (generator \"pcbnew\") (stuff))\n";
  put(board, foreign);
  // Files of this process may not grow past 4 KiB while the larger text is
  // written (the signal that limit raises is ignored meanwhile).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool written =
      writeKicadTextFile(board, "(kicad_pcb (generator \"tesvo-kicad-editor\")" + std::string(8192, ' ') + ")\n", error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_FALSE(written);
  EXPECT_EQ(error.rfind("Failed to write KiCad file: " + board.string() + ": ", 0), 0u) << error;
  EXPECT_EQ(get(board), foreign);
  EXPECT_FALSE(fs::exists(backup));
  struct stat boardStat {};
  ASSERT_EQ(::stat(board.c_str(), &boardStat), 0);
  EXPECT_EQ(boardStat.st_nlink, 1u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace tesvo
