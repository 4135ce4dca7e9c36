#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process_runner.h"
#include "support/temp_dir.h"
#include "support/wine_paths.h"

namespace tesvo {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::windowsPathOf;

const std::string kProbe = windowsPathOf(TESVO_CHILD_PROBE);

ProcessResult probe(const std::vector<std::string>& args, int timeoutMs = 60000, std::size_t cap = 4194304,
                    const std::string& cwd = "") {
  return runProcess(kProbe, args, timeoutMs, cap, cwd);
}

TEST(ProcessRunnerWin32, StartFailures) {
  ProcessResult r = runProcess("", {}, 1000, 100, "");
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "Empty executable path");
  TempDir dir;
  // No search path: a bare name, a missing file and a folder do not start.
  for (const std::string& exe :
       {windowsPathOf(dir.file("missing.exe")), std::string("cmd.exe"), windowsPathOf(dir.path().string())}) {
    r = runProcess(exe, {"/c", "exit 0"}, 1000, 100, "");
    EXPECT_FALSE(r.started) << exe;
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.error, "CreateProcessW failed for: " + exe);
  }
}

TEST(ProcessRunnerWin32, ExitCodeAndBothStreams) {
  const ProcessResult r = probe({"exit", "3", "to stdout", "to stderr"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutText, "to stdout");
  EXPECT_EQ(r.stderrText, "to stderr");
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_FALSE(r.timedOut);
}

// Each argument comes back exactly as given through the child's own
// command-line splitting.
TEST(ProcessRunnerWin32, ArgumentsSurviveQuoting) {
  const std::vector<std::string> args = {"plain",
                                         "with space",
                                         "",
                                         "quote\"inside",
                                         "trail\\",
                                         "space and trail\\",
                                         "two\\\\\"q",
                                         "tab\there",
                                         "C:\\Program Files\\KiCad\\",
                                         "caf\xC3\xA9 \xE2\x82\xAC",
                                         "\\\\server\\share"};
  std::vector<std::string> withVerb = {"args"};
  withVerb.insert(withVerb.end(), args.begin(), args.end());
  const ProcessResult r = probe(withVerb);
  ASSERT_EQ(r.exitCode, 0) << r.error;
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(r.stdoutText, expected);
}

TEST(ProcessRunnerWin32, CapKeepsTheFirstBytesAndTheChildRunsToItsEnd) {
  const ProcessResult r = probe({"print", "10000000"}, 60000, 4194304);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stdoutText.size(), 4194304u);
  EXPECT_EQ(r.stdoutText.find_first_not_of('x'), std::string::npos);

  const ProcessResult none = probe({"exit", "0", "a", "b"}, 60000, 0);
  EXPECT_TRUE(none.truncated);
  EXPECT_TRUE(none.stdoutText.empty());
  EXPECT_TRUE(none.stderrText.empty());
}

TEST(ProcessRunnerWin32, WorkingDirectory) {
  TempDir dir;
  const std::string folder = windowsPathOf(dir.path().string());
  const ProcessResult r = probe({"cwd"}, 60000, 4096, folder);
  ASSERT_EQ(r.exitCode, 0) << r.error;
  EXPECT_EQ(r.stdoutText, folder);
}

bool processGone(DWORD pid, int waitMs) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool gone = ::WaitForSingleObject(process, static_cast<DWORD>(waitMs)) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return gone;
}

// A time-out ends the child with 137 and, through the job object, the
// grandchild it started. The child writes the grandchild's id once it has
// started it; on a loaded machine wine may take longer than the time-out to
// get that far, so a run whose time-out came first is made again with a
// longer one.
TEST(ProcessRunnerWin32, TimeOutEndsTheWholeJob) {
  std::string pid;
  for (const int timeoutMs : {1500, 5000, 15000, 45000}) {
    SCOPED_TRACE(timeoutMs);
    TempDir dir;
    const std::string pidFile = windowsPathOf(dir.file("grandchild.pid"));
    const ProcessResult r = probe({"family", pidFile, "60000"}, timeoutMs);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 137);
    EXPECT_EQ(r.error, "Process timed out after " + std::to_string(timeoutMs) + " ms");
    EXPECT_GE(r.elapsedMs, timeoutMs);
    EXPECT_LT(r.elapsedMs, timeoutMs + 30000);
    pid = readFile(dir.file("grandchild.pid"));
    if (pid.empty()) continue;
    EXPECT_TRUE(processGone(static_cast<DWORD>(std::stoul(pid)), 30000));
    break;
  }
  EXPECT_FALSE(pid.empty()) << "the child never started its grandchild before its time-out";
}

// Two runs at once from two threads each get their own output and end.
TEST(ProcessRunnerWin32, ConcurrentRuns) {
  ProcessResult a, b;
  std::thread other([&] { a = probe({"exit", "1", "first", ""}); });
  b = probe({"exit", "2", "second", ""});
  other.join();
  EXPECT_EQ(a.exitCode, 1);
  EXPECT_EQ(a.stdoutText, "first");
  EXPECT_EQ(b.exitCode, 2);
  EXPECT_EQ(b.stdoutText, "second");
}

}  // namespace
}  // namespace tesvo
