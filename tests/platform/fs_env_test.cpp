/*
 * Checks environment lookup, what children inherit, atomic writing and bounded reading against the
 * real system, with real variables, real child processes and files in temporary folders. The
 * environment and the umask belong to the whole process, so the tests that change HOME, the data
 * folder variables or the umask put them back before they end. Two helpers run one shell script
 * through the two ways of starting a child, so a single expected string serves both.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "platform/env.h"
#include "platform/detached_process.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tesvo::platform {
namespace {

using tesvo::testing::readFile;
using tesvo::testing::TempDir;

TEST(PlatformEnv, VariablesAndLocations) {
  ::setenv("TESVO_PLATFORM_TEST_EMPTY", "", 1);
  ::unsetenv("TESVO_PLATFORM_TEST_UNSET");
  // A variable set to nothing and one that is not set are told apart: the first gives an empty
  // string, the second no value.
  EXPECT_EQ(getEnv("TESVO_PLATFORM_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(getEnv("TESVO_PLATFORM_TEST_UNSET"), std::nullopt);

  const std::string exe = currentExecutablePath();
  EXPECT_EQ(std::filesystem::path(exe).filename(), "platform_tests");
  EXPECT_TRUE(std::filesystem::path(exe).is_absolute());

  const char* savedHome = std::getenv("HOME");
  // Copied before HOME is changed, since setenv and unsetenv may invalidate the pointer getenv
  // returned.
  const std::string home = savedHome != nullptr ? savedHome : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(homeDirectory(), "/some/home");
  ::unsetenv("HOME");
  EXPECT_FALSE(homeDirectory().empty());  // from the password database
  if (savedHome != nullptr) ::setenv("HOME", home.c_str(), 1);
}

// What a child started by ChildProcess and by spawnDetached prints.
std::string childOutput(const std::string& script) {
  ChildProcess child;
  std::string output;
  if (child.spawn("/bin/sh", {"-c", script}, "") != SpawnStatus::Ok) return "(not started)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both conditions are needed: output can still sit in the pipe after the child has exited, and a
  // child can close its output and run on. The deadline keeps a stuck child from hanging the test.
  while (!(child.outputClosed() && child.hasExited()) && std::chrono::steady_clock::now() < deadline) {
    child.pumpOutput(100, 4096,
                     [&output](OutputStream, const char* data, std::size_t size) { output.append(data, size); });
  }
  child.reap();
  return output;
}

std::string detachedChildOutput(const std::string& script, const std::filesystem::path& out) {
  const std::string file = out.string();
  // With sh -c, the first argument after the script becomes $0, here the output path. The script
  // writes to a .part file and renames it only on success, so once the final name exists its
  // content is complete.
  if (spawnDetached({"/bin/sh", "-c", script + " > \"$0.part\" && mv \"$0.part\" \"$0\"", file}) <= 0)
    return "(not started)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The file's appearance is the sign that the detached child is done; its output is not piped
  // back here.
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return readFile(file);
}

// A variable the process sets for itself alone (as for an OpenCL driver) is
// not passed on: children get the value it had when the process started, or
// none. Other variables reach them as they are now.
TEST(PlatformEnv, ChildrenGetTheVariablesTheProcessStartedWith) {
  ::unsetenv("TESVO_PLATFORM_TEST_OWN_NEW");
  ::setenv("TESVO_PLATFORM_TEST_OWN_KEPT", "from the start", 1);
  ::setenv("TESVO_PLATFORM_TEST_SHARED", "shared now", 1);
  setProcessOnlyEnv("TESVO_PLATFORM_TEST_OWN_NEW", "/dev/null", false);
  setProcessOnlyEnv("TESVO_PLATFORM_TEST_OWN_KEPT", "this process's", true);
  EXPECT_EQ(getEnv("TESVO_PLATFORM_TEST_OWN_NEW"), std::optional<std::string>("/dev/null"));
  EXPECT_EQ(getEnv("TESVO_PLATFORM_TEST_OWN_KEPT"), std::optional<std::string>("this process's"));
  // The form ${NAME-unset}, without a colon, falls back only when the variable is not set. A
  // variable passed on as empty would print nothing between the bars and so fail the comparison.
  const std::string script =
      "printf '%s|%s|%s' \"${TESVO_PLATFORM_TEST_OWN_NEW-unset}\" \"${TESVO_PLATFORM_TEST_OWN_KEPT-unset}\" "
      "\"${TESVO_PLATFORM_TEST_SHARED-unset}\"";
  const std::string expected = "unset|from the start|shared now";
  EXPECT_EQ(childOutput(script), expected);
  TempDir dir;
  EXPECT_EQ(detachedChildOutput(script, dir.path() / "detached.txt"), expected);
}

// A program whose file was replaced in place while it runs still reports the
// path it lives at, never the kernel's "<path> (deleted)", whether it read the
// path before the replacement or only afterwards.
TEST(PlatformEnv, ExecutablePathSurvivesAnInPlaceReplacement) {
  TempDir dir;
  const std::string program = dir.file("tesvo");
  for (const char* when : {"early", "late"}) {
    // Both copies are made in each round because the probe renames tesvo.new over the program,
    // which uses the new file up. The program is still there in the second round, hence
    // overwrite_existing.
    std::filesystem::copy_file(TESVO_EXE_PATH_PROBE, program, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(TESVO_EXE_PATH_PROBE, dir.file("tesvo.new"),
                               std::filesystem::copy_options::overwrite_existing);
    // The program is started by its full path because the probe takes argv[0] as the target of its
    // rename. The single quotes keep each path one word for the shell.
    const std::string command = "'" + program + "' " + when + " '" + dir.file("tesvo.new") + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    // The probe exits with 2 for a wrong argument count and 3 when the rename failed, so 0 also
    // shows that the replacement took place.
    EXPECT_EQ(::pclose(pipe), 0) << when;
    EXPECT_EQ(out, program + "\n") << when;
  }
}

TEST(PlatformEnv, UserDataDirTable) {
  struct Case {
    const char* appData;   // nullptr: unset
    const char* dataHome;  // nullptr: unset
    const char* expected;
  };
  // A non-empty APPDATA wins and an empty one counts as unset. XDG_DATA_HOME is used only when it
  // is an absolute path: "relative/data" and "" both fall through to .local/share under HOME,
  // which with HOME at /h gives /h/.local/share.
  const Case cases[] = {
      {"/r/AppData/Roaming", "/x/data", "/r/AppData/Roaming"},
      {"", "/x/data", "/x/data"},
      {nullptr, "/x/data", "/x/data"},
      {nullptr, "relative/data", "/h/.local/share"},
      {nullptr, "", "/h/.local/share"},
      {nullptr, nullptr, "/h/.local/share"},
  };
  // No value stands for a variable that was not set, so that restore removes it again instead of
  // leaving it empty.
  const auto save = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  const auto savedAppData = save("APPDATA"), savedDataHome = save("XDG_DATA_HOME"), savedHome = save("HOME");
  ::setenv("HOME", "/h", 1);
  for (const Case& c : cases) {
    restore("APPDATA", c.appData ? std::optional<std::string>(c.appData) : std::nullopt);
    restore("XDG_DATA_HOME", c.dataHome ? std::optional<std::string>(c.dataHome) : std::nullopt);
    EXPECT_EQ(userDataDir(), c.expected) << (c.appData ? c.appData : "-") << " " << (c.dataHome ? c.dataHome : "-");
  }
  restore("APPDATA", savedAppData);
  restore("XDG_DATA_HOME", savedDataHome);
  restore("HOME", savedHome);
}

TEST(PlatformFs, AtomicWriteModes) {
  TempDir dir;
  const std::string base = dir.path().string();
  const std::string path = base + "/a/b/file.txt";
  std::string error;

  // The folders a and b do not exist yet; the write has to make them.
  ASSERT_TRUE(writeFileAtomically(path, "one", 0600, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(path), "one");

  // The default mode follows the umask like an ordinary new file.
  const mode_t old = ::umask(022);
  // The file being replaced has mode 0600, yet the result is 0666 less the umask 022, which is
  // 0644: the default mode does not carry over the old file's permissions.
  ASSERT_TRUE(writeFileAtomically(path, "two", kDefaultFileMode, error)) << error;
  ::umask(old);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(path), "two");

  // A symbolic link at the target is replaced, not written through.
  const std::string other = base + "/other.txt";
  std::ofstream(other) << "untouched";
  std::filesystem::remove(path);
  std::filesystem::create_symlink(other, path);
  ASSERT_TRUE(writeFileAtomically(path, "three", 0600, error)) << error;
  EXPECT_EQ(readFile(other), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readFile(path), "three");

  // A path ending in a slash names no file, so the write fails, and the message repeats the path
  // as it was given.
  EXPECT_FALSE(writeFileAtomically(base + "/a/", "x", 0600, error));
  EXPECT_EQ(error, "Failed to open file for writing: " + base + "/a/");
}

TEST(PlatformFs, ReadRegularFileRefusesWhatIsNotAPlainFile) {
  TempDir dir;
  const std::string base = dir.path().string();
  const std::string fifo = base + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Filled beforehand so that a refused read that left the output untouched would show in the
  // check for empty text below.
  std::string text = "stale";
  EXPECT_EQ(readRegularFile(base + "/missing", 100, text), ReadFileStatus::CannotOpen);
  EXPECT_EQ(readRegularFile(base, 100, text), ReadFileStatus::CannotOpen);
  EXPECT_EQ(readRegularFile(fifo, 100, text), ReadFileStatus::CannotOpen);  // no writer: must not block
  EXPECT_EQ(readRegularFile("/dev/zero", 100, text), ReadFileStatus::CannotOpen);
  EXPECT_TRUE(text.empty());

  std::string error;
  ASSERT_TRUE(writeFileAtomically(base + "/f", std::string(100, 'x'), 0600, error)) << error;
  // The limit is inclusive: 100 bytes pass with a limit of 100, while a limit of 99 gives TooLarge
  // and also clears the text left by the read before.
  EXPECT_EQ(readRegularFile(base + "/f", 100, text), ReadFileStatus::Ok);
  EXPECT_EQ(text, std::string(100, 'x'));
  EXPECT_EQ(readRegularFile(base + "/f", 99, text), ReadFileStatus::TooLarge);
  EXPECT_TRUE(text.empty());
  ASSERT_TRUE(writeFileAtomically(base + "/empty", "", 0600, error)) << error;
  // An empty file fits even a limit of 0 and is a success, not a failure to open.
  EXPECT_EQ(readRegularFile(base + "/empty", 0, text), ReadFileStatus::Ok);
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace tesvo::platform
