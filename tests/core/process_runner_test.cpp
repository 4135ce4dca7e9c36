#include "core/process_runner.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "common/call_control.h"

namespace tesvo {
namespace {

using testing::readFile;
using testing::TempDir;

const std::string kSh = "/bin/sh";

ProcessResult sh(const std::string& script, int timeoutMs = 20000, std::size_t cap = 4194304,
                 const std::string& cwd = "") {
  return runProcess(kSh, {"-c", script}, timeoutMs, cap, cwd);
}

// True when the process is gone or only a zombie waiting for its new parent.
bool processEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (content.empty()) return true;
  auto close = content.rfind(')');
  return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

bool waitEnded(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (processEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return processEnded(pid);
}

TEST(ProcessRunner, StartFailures) {
  ProcessResult r = runProcess("", {}, 1000, 100, "");
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "Empty executable path");
  EXPECT_EQ(r.elapsedMs, 0);

  TempDir dir;
  for (const std::string& exe : {dir.file("missing"), std::string("sh"), dir.path().string()}) {
    r = runProcess(exe, {"-c", "exit 0"}, 1000, 100, "");
    EXPECT_FALSE(r.started) << exe;
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.error, "CreateProcessW failed for: " + exe);
  }
  // A working directory that does not exist cannot be entered.
  r = runProcess(kSh, {"-c", "exit 0"}, 1000, 100, dir.file("nowhere"));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "CreateProcessW failed for: /bin/sh");
}

TEST(ProcessRunner, ExitCodeStreamsAndWorkingDirectory) {
  ProcessResult r = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.stdoutText, "out\n");
  EXPECT_EQ(r.stderrText, "err");
  EXPECT_EQ(r.error, "");

  TempDir dir;
  r = sh("pwd", 5000, 1024, dir.path().string());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, dir.path().string() + "\n");

  // Arguments arrive unchanged, without a shell in between.
  r = runProcess("/bin/echo", {"a b", "\"q\"", "$HOME", ""}, 5000, 1024, "");
  EXPECT_EQ(r.stdoutText, "a b \"q\" $HOME \n");

  // A child killed by a signal reports 128 plus the signal number.
  r = sh("kill -TERM $$");
  EXPECT_EQ(r.exitCode, 128 + SIGTERM);
  EXPECT_EQ(r.error, "");
}

TEST(ProcessRunner, OutputCap) {
  // 10 MB of output: exactly the cap is kept and the child still runs to its end.
  ProcessResult r = sh("head -c 10000000 /dev/zero | tr '\\000' a; echo done >&2", 60000, 4194304);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.truncated);
  ASSERT_EQ(r.stdoutText.size(), 4194304u);
  EXPECT_EQ(r.stdoutText.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r.stderrText, "done\n");

  r = sh("printf x", 5000, 0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stdoutText, "");
  r = sh("printf x >&2", 5000, 0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stderrText, "");
  r = sh("exit 0", 5000, 0);
  EXPECT_FALSE(r.truncated);

  // The cap applies to each stream on its own.
  r = sh("printf 12345; printf abcde >&2", 5000, 3);
  EXPECT_EQ(r.stdoutText, "123");
  EXPECT_EQ(r.stderrText, "abc");
  EXPECT_TRUE(r.truncated);
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroup) {
  TempDir dir;
  const std::string pidFile = dir.file("grandchild.pid");
  // The time-out must find the shell past its two marks; a machine too
  // loaded for the shell to get there in time is given a longer one.
  ProcessResult r;
  int timeoutMs = 0;
  for (int t : {500, 4000, 30000}) {
    timeoutMs = t;
    r = sh("sleep 120 & echo $! > '" + pidFile + "'; echo started; sleep 120", timeoutMs);
    if (r.stdoutText == "started\n") break;
  }
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, 137);
  EXPECT_EQ(r.error, "Process timed out after " + std::to_string(timeoutMs) + " ms");
  EXPECT_EQ(r.stdoutText, "started\n");
  EXPECT_GE(r.elapsedMs, timeoutMs);
  EXPECT_LT(r.elapsedMs, timeoutMs + 60000);  // well before the shell's own end
  int grandchild = std::stoi(readFile(pidFile));
  EXPECT_TRUE(waitEnded(grandchild));
}

TEST(ProcessRunner, ChildThatOutlivesTheKillIsLeftToBeReapedLater) {
  // The child leaves its process group for ours, so the kill of its group
  // misses it: the wait after the kill must still end.
  TempDir dir;
  const std::string pidFile = dir.file("child.pid");
  const std::string script =
      "import os, time\n"
      "os.setpgid(0, os.getpgid(os.getppid()))\n"
      "open('" +
      pidFile +
      "', 'w').write(str(os.getpid()))\n"
      "time.sleep(60)\n";
  const auto start = std::chrono::steady_clock::now();
  // The time-out leaves the interpreter ample time to leave its group first.
  ProcessResult r = runProcess("/usr/bin/python3", {"-c", script}, 3000, 4096, "");
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ figure ] runner returned %lld ms after start (time-out 3000 ms)\n", static_cast<long long>(tookMs));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_NE(r.error.find("Process timed out after 3000 ms; it did not end within"), std::string::npos) << r.error;
  EXPECT_LT(tookMs, 30000);
  const std::string pidText = readFile(pidFile);
  ASSERT_FALSE(pidText.empty());
  const int child = std::stoi(pidText);
  ASSERT_GT(child, 1);
  ::kill(child, SIGKILL);
  // Reaped in the background: no zombie stays behind.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(child));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessRunner, CancelledCallEndsTheChild) {
  CallControl control;
  control.cancel();
  const CallScope scope(&control);
  ProcessResult r = sh("sleep 30", 0);
  EXPECT_EQ(r.error, "Process cancelled");
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(r.elapsedMs, 10000);
}

TEST(ProcessRunner, GroupKilledAfterTheChildExits) {
  // The child leaves a background process that keeps both pipes open.
  TempDir dir;
  const std::string pidFile = dir.file("grandchild.pid");
  ProcessResult r = sh("sleep 300 & echo $! > '" + pidFile + "'; exit 4", 0);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(r.elapsedMs, 60000);  // far below the background process's 300 s
  int grandchild = std::stoi(readFile(pidFile));
  EXPECT_TRUE(waitEnded(grandchild));
}

TEST(ProcessRunner, NoTimeOutWaitsForTheChild) {
  for (int timeout : {0, -5}) {
    ProcessResult r = sh("sleep 0.3; echo finished", timeout);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stdoutText, "finished\n");
    EXPECT_GE(r.elapsedMs, 300);
  }
}

// Pipe objects ("pipe:[inode]") open in this process.
std::set<std::string> openPipes() {
  std::set<std::string> pipes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("pipe:", 0) == 0) pipes.insert(target);
  }
  return pipes;
}

TEST(ProcessRunner, ChildInheritsNoDescriptorOfOurs) {
  // Another run is in flight, so its pipes exist in this process meanwhile.
  // The other run lasts until this test has made its own.
  TempDir dir;
  const std::string done = dir.file("done");
  const std::set<std::string> before = openPipes();
  std::thread other([&done] { sh("while [ ! -e '" + done + "' ]; do sleep 0.01; done", 120000); });
  std::set<std::string> ours;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ours.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& p : openPipes())
      if (!before.count(p)) ours.insert(p);
  }
  ProcessResult r = sh("cd /proc/$$/fd && for fd in *; do [ \"$fd\" -gt 2 ] && readlink \"$fd\"; done; true");
  std::ofstream(done) << "";
  other.join();
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_FALSE(ours.empty());
  for (const auto& p : ours) EXPECT_EQ(r.stdoutText.find(p), std::string::npos) << r.stdoutText;
}

TEST(ProcessRunner, QuoteWindowsArgumentTable) {
  struct Case {
    std::u16string in;
    std::u16string out;
  };
  const Case cases[] = {
      {u"plain", u"plain"},
      {u"C:\\path\\file.kicad_sch", u"C:\\path\\file.kicad_sch"},
      {u"", u"\"\""},
      {u"two words", u"\"two words\""},
      {u"tab\there", u"\"tab\there\""},
      {u"line\nbreak", u"\"line\nbreak\""},
      {u"v\vtab", u"\"v\vtab\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"a\"b", u"\"a\\\"b\""},
      {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},
      {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
      {u"a\\b c", u"\"a\\b c\""},
      {u"\u00e9t\u00e9 x", u"\"\u00e9t\u00e9 x\""},
  };
  for (const auto& c : cases) EXPECT_TRUE(quoteWindowsArgument(c.in) == c.out);
}

TEST(ProcessRunner, Utf8ToWideTable) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"", u""},
      {"kicad-cli", u"kicad-cli"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xffz", u"a\ufffdz"},
      {"\xc3", u"\ufffd"},
      {"\xe2\x82z", u"\ufffdz"},
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", u"\ufffd\ufffd"},            // over-long form
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_TRUE(utf8ToWide(c.in) == c.out) << c.in;
}

}  // namespace
}  // namespace tesvo
