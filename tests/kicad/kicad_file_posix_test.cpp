// The KiCad file reads and writes where POSIX calls make the case: FIFOs and
// devices, modes, symbolic links, read-only folders, a file size limit.
#include "kicad_file_fixture.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace tesvo {
namespace {

using KicadFilePosixTest = KicadFileTest;

TEST_F(KicadFilePosixTest, FifosAndDevicesAreNotRead) {
  std::string text, error;
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readKicadTextFile(dir_ / "fifo", text, error));  // returns at once, no writer needed
  EXPECT_EQ(error, "KiCad file cannot be opened: " + (dir_ / "fifo").string());
  EXPECT_FALSE(readKicadTextFile(std::string("/dev/zero"), text, error));
  EXPECT_TRUE(text.empty());
}

TEST_F(KicadFilePosixTest, ReplacementKeepsTheModeAndFollowsALink) {
  const fs::path board = dir_ / "b.kicad_pcb";
  std::string error;
  // KiCad's file: kept as .bak with its mode, then replaced.
  const std::string foreign = "(kicad_pcb (version 20241229) (generator \"pcbnew\") (stuff))\n";
  put(board, foreign);
  ::chmod(board.c_str(), 0640);
  ASSERT_TRUE(writeKicadTextFile(board, "(kicad_pcb (generator \"tesvo-kicad-editor\") 3)\n", error)) << error;
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak"), foreign);
  EXPECT_EQ(fs::status(board).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), 3u);  // the board, its backup, the record: no temporary file left behind

  // Through a symbolic link: the file it names is replaced, the link stays.
  fs::create_symlink(board, dir_ / "link.kicad_pcb");
  ASSERT_TRUE(writeKicadTextFile(dir_ / "link.kicad_pcb", "(kicad_pcb (generator \"tesvo-kicad-editor\") 4)\n", error));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.kicad_pcb"));
  EXPECT_EQ(get(board), "(kicad_pcb (generator \"tesvo-kicad-editor\") 4)\n");
}

// Root may write into any folder, and CI runs as root: the write is then
// made by a child process that has given root up (user and group nobody).
TEST_F(KicadFilePosixTest, ReadOnlyFolderFailsTheWrite) {
  std::string error;
  fs::create_directory(dir_ / "ro");
  const fs::path file = dir_ / "ro" / "a.kicad_sch";
  put(file, "(kicad_sch (generator \"eeschema\"))");
  const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir_ / "ro", readOnly);
  fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        std::string childError;
        const bool written = writeKicadTextFile(file, "new", childError);
        std::_Exit(written ? 1 : childError.rfind("Failed to write KiCad file: ", 0) == 0 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(dir_ / "ro", fs::perms::owner_all);
  EXPECT_EQ(get(file), "(kicad_sch (generator \"eeschema\"))");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "ro"), {}), 1);
  EXPECT_EQ(entries(), 1u);
}

// A link at a backup name is a name taken like any other: never replaced.
TEST_F(KicadFilePosixTest, BackupsPassOverALink) {
  const fs::path board = dir_ / "b.kicad_pcb";
  const std::string foreign = "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n";
  fs::create_symlink(dir_ / "elsewhere", dir_ / "b.kicad_pcb.bak");
  put(board, foreign);
  std::string error;
  KicadWriteOptions options;
  ASSERT_TRUE(
      writeKicadTextFile(board, "(kicad_pcb (generator \"pcbnew\") 2)\n", error, platform::WriteGuard(), &options))
      << error;
  EXPECT_EQ(options.backupPath, (dir_ / "b.kicad_pcb.bak.1").string());
  EXPECT_TRUE(fs::is_symlink(dir_ / "b.kicad_pcb.bak"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak.1"), foreign);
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
  const bool written = writeKicadTextFile(
      board, "(kicad_pcb (generator \"tesvo-kicad-editor\")" + std::string(8192, ' ') + ")\n", error);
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
