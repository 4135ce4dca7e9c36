/*
 * Tests the install step on real files and processes: a stub program serves as the installed
 * application, as the new build and as a setup program. The fixture places the copies, a test
 * calls an install function, and started stubs append records to a file that the test polls, which
 * shows what ran, with which arguments, and whether the old process had ended. Seams make chosen
 * operations fail and name the process to wait for. Seams, environment variables and working
 * directory belong to the whole process and are reset after use.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "common/sha256.h"
#include "selfupdate/installer.h"
#include "selfupdate/stale_backup.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using selfupdate::InstallerOptions;
using selfupdate::InstallResult;
using selfupdate::InstallSeams;
using selfupdate::UpdateManifest;
using tesvo::testing::readFile;
using tesvo::testing::TempDir;

const std::string kStub = TESVO_BINARY_DIR "/tests/selfupdate/selfupdate_stub";

// The stub's records hold arguments as hex, so a line break inside one (0a) cannot be taken for
// the end of its line. The unsigned char keeps bytes above 127 from giving a negative index.
std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

// Arguments that a shell would act on, and that must arrive literally.
const std::vector<std::string> kHostileArgs = {"plain",           "with space",     "\"quoted\"",
                                               "$(touch PWNED1)", "`touch PWNED2`", "; touch PWNED3",
                                               "line\nbreak",     "%PATH%",         ""};

// Seams set for one test and cleared after it.
class ScopedSeams {
 public:
  // The seams are one global setting. A second object replaces the first one's seams as a whole,
  // and the end of either clears them instead of bringing back earlier ones, so an outer scope's
  // seams are gone after an inner one.
  explicit ScopedSeams(InstallSeams seams) { selfupdate::setInstallSeamsForTesting(std::move(seams)); }
  ~ScopedSeams() { selfupdate::setInstallSeamsForTesting({}); }
};

// Makes the named operations fail, by exact name. With waitPid 0 the installer waits for the
// calling process itself. The list is captured by value, as the function outlives this call.
InstallSeams failing(std::vector<std::string> operations, pid_t waitPid = 0) {
  InstallSeams s;
  s.waitPid = waitPid;
  s.failOperation = [operations](std::string_view op) {
    for (const auto& o : operations)
      if (o == op) return true;
    return false;
  };
  return s;
}

// A process of the test's own, running `argv` with extra environment, reaped
// by a background thread so that it never lingers as a zombie.
pid_t startProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra entries come first, so a lookup that takes the first match finds them before the
  // inherited ones: a TESVO_STUB_RECORD given here wins over the value from SetUp.
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  // kill -0 also succeeds on a zombie, so without this wait the scripts would take an ended
  // process for a running one and loop on.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return pid;
}

// Whether two files hold the same bytes (without printing binaries on failure).
bool sameContent(const std::string& a, const std::string& b) { return readFile(a) == readFile(b); }

// Probes with signal 0, then rules out a zombie by the state letter in /proc. The program name
// stands in parentheses and may contain spaces or parentheses itself, so the state is looked up
// after the last one: in "12 (a) b) S" it is the S. A line that cannot be read counts as alive.
bool lives(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Waits until no process's command line names anything below `folder`: the
// scripts and programs a test started from there have all ended.
bool waitForNoProcessUnder(const std::string& folder, int timeoutMs = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    bool found = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // In /proc the names made of digits alone are processes. A script relaunches by exec in its
      // own process, so there is no gap between script and program in which a scan would find
      // neither.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = readFile(entry.path().string() + "/cmdline");
      if (cmdline.find(folder) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until `path` holds `records` complete stub records.
std::string waitForRecords(const std::string& path, int records, int timeoutMs = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string text;
  // On a timeout the text read so far is returned, and the caller's checks have to notice what is
  // lacking. Arguments cannot fake the end marker, as hex has no letter n.
  while (std::chrono::steady_clock::now() < deadline) {
    text = readFile(path);
    int ends = 0;
    for (auto pos = text.find("end\n"); pos != std::string::npos; pos = text.find("end\n", pos + 1)) ++ends;
    if (ends >= records) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

// The record lines of the `index`-th record.
std::string record(const std::string& text, int index) {
  // Record 0 is the first. The result starts at "begin" and stops before "end"; a record still
  // being written runs to the end of the text, and a missing one gives an empty string.
  std::size_t pos = 0;
  for (int i = 0; i <= index; ++i) {
    const auto begin = text.find("begin\n", pos);
    if (begin == std::string::npos) return "";
    const auto end = text.find("end\n", begin);
    if (i == index) return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    pos = begin + 1;
  }
  return "";
}

// The lines form one block, so finding it in a record proves the order and that nothing came in
// between.
std::string argLines(const std::vector<std::string>& args) {
  std::string lines;
  for (const auto& a : args) lines += "arg=" + hex(a) + "\n";
  return lines;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kStub));
    // The folder name is full of shell syntax: a shell that evaluated it would run touch and
    // create PWNED4. The working directory is dir_, so TearDown would find that file there.
    folder_ = dir_.file("my app $(touch PWNED4) ;`x`");
    fs::create_directories(folder_);
    fs::create_directories(dir_.file("staging"));
    target_ = folder_ + "/app";
    fs::copy_file(kStub, target_);
    staged_ = dir_.file("staging/app-new");
    fs::copy_file(kStub, staged_);
    // Bytes after the end of an ELF image do not stop it from running. They make the new build
    // differ from the old one, so tests can tell the two apart by content.
    std::ofstream(staged_, std::ios::app | std::ios::binary) << "TESVO-NEW-BUILD";
    ::chmod(staged_.c_str(), 0600);
    recordFile_ = dir_.file("record.txt");
    ::setenv("TESVO_STUB_RECORD", recordFile_.c_str(), 1);
    ::chdir(dir_.path().c_str());
  }
  void TearDown() override {
    ::unsetenv("TESVO_STUB_RECORD");
    ::unsetenv("TESVO_STUB_OLDPID");
    ::unsetenv("TESVO_STUB_EXIT");
    ::chdir("/");
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(fs::exists(dir_.file("PWNED" + std::to_string(i)))) << i;
  }
  // With skipLaunch the install functions do their file work and report the command but start
  // nothing, so a test can compare files and command at rest.
  InstallerOptions options(bool skipLaunch = false) const {
    InstallerOptions o;
    o.executablePath = target_;
    o.skipLaunch = skipLaunch;
    return o;
  }

  TempDir dir_;
  std::string folder_;
  std::string target_;
  std::string staged_;
  std::string recordFile_;
};

TEST(InstallerText, QuotingAndSplitting) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Quotes are added when the argument is empty or contains white space or a quote. An inner quote
  // gets a backslash, while the backslashes of a path stay single.
  const Case cases[] = {{"", "\"\""},
                        {"plain", "plain"},
                        {"C:\\a b\\x.exe", "\"C:\\a b\\x.exe\""},
                        {"say \"hi\"", "\"say \\\"hi\\\"\""},
                        {"tab\there", "\"tab\there\""},
                        {"a\\", "a\\"}};
  for (const auto& c : cases) EXPECT_EQ(selfupdate::quoteCommandArgument(c.in), c.out) << c.in;
  EXPECT_EQ(selfupdate::buildCommandLine("/p/a b", {"x", ""}), "\"/p/a b\" x \"\"");
  EXPECT_EQ(selfupdate::splitInstallerArgs("  --silent \t$(x)\n a;b  "),
            (std::vector<std::string>{"--silent", "$(x)", "a;b"}));
  EXPECT_TRUE(selfupdate::splitInstallerArgs(" \t ").empty());
}

TEST(InstallerText, GoldenScripts) {
  // The script deletes itself first, which works because the shell keeps the file open. kill -0
  // sends no signal and fails once the process is gone. cp writes its error into the note; success
  // removes the note, and the relaunch follows in both cases. exec hands the script's process over
  // to the program.
  EXPECT_STREQ(selfupdate::copyTrampolineScript(),
               "#!/bin/sh\n"
               "# tesvo update: waits for the old process to end, copies the new executable\n"
               "# over the old one and, when asked, starts it again.\n"
               "# When the copy fails, cp's message is left in the note for the next start,\n"
               "# and the old executable, still in place, is started again when asked.\n"
               "# Arguments: pid staged target relaunch(1/0) note [relaunch arguments...]\n"
               "rm -f -- \"$0\"\n"
               "pid=$1\n"
               "staged=$2\n"
               "target=$3\n"
               "relaunch=$4\n"
               "note=$5\n"
               "shift 5\n"
               "while kill -0 \"$pid\"; do sleep 1; done\n"
               "if cp -f -- \"$staged\" \"$target\" 2>\"$note\"; then\n"
               "  rm -f -- \"$note\"\n"
               "fi\n"
               "if [ \"$relaunch\" = 1 ] && [ -x \"$target\" ]; then exec \"$target\" \"$@\"; fi\n");
  // The subshell picks out the setup arguments by rotating the list. With count 2 and the
  // arguments a b r, a is appended and dropped from the front (b r a), then b likewise (r a b),
  // and r is dropped without being appended, which leaves a b for the installer. Outside the
  // subshell the list is still a b r, so the shift by count leaves r for the relaunch, which needs
  // status 0 from the setup.
  EXPECT_STREQ(selfupdate::installerTrampolineScript(),
               "#!/bin/sh\n"
               "# tesvo update: waits for the old process to end, runs the setup program and,\n"
               "# when it succeeds, starts the application again.\n"
               "# Arguments: pid installer relaunch-target count [count setup arguments] [relaunch arguments...]\n"
               "rm -f -- \"$0\"\n"
               "pid=$1\n"
               "installer=$2\n"
               "target=$3\n"
               "count=$4\n"
               "shift 4\n"
               "while kill -0 \"$pid\"; do sleep 1; done\n"
               "(\n"
               "  total=$#\n"
               "  i=0\n"
               "  while [ \"$i\" -lt \"$total\" ]; do\n"
               "    if [ \"$i\" -lt \"$count\" ]; then set -- \"$@\" \"$1\"; fi\n"
               "    shift\n"
               "    i=$((i + 1))\n"
               "  done\n"
               "  exec \"$installer\" \"$@\"\n"
               ")\n"
               "status=$?\n"
               "shift \"$count\"\n"
               "if [ \"$status\" -eq 0 ] && [ -n \"$target\" ]; then exec \"$target\" \"$@\"; fi\n");
  // Runs through sh -c, where the word after the script text becomes $0. The pid is therefore $1,
  // and the shift leaves the program with its arguments.
  EXPECT_STREQ(selfupdate::relaunchWaiterScript(), "while kill -0 \"$1\"; do sleep 1; done; shift; exec \"$@\"");
}

TEST_F(Installer, OnlyProgramsForThisMachineQualify) {
  // The second argument decides whether a file starting with #! counts as a program. The text
  // starting with MZ is refused even when it is true.
  EXPECT_TRUE(selfupdate::isProgramForThisPlatform(kStub, false));
  const std::string text = dir_.write("notes.txt", "MZ pretending to be a program");
  const std::string script = dir_.write("setup.sh", "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(selfupdate::isProgramForThisPlatform(text, true));
  EXPECT_FALSE(selfupdate::isProgramForThisPlatform(script, false));
  EXPECT_TRUE(selfupdate::isProgramForThisPlatform(script, true));
  // The same ELF file built for another machine.
  std::string foreign = readFile(kStub);
  foreign[18] = static_cast<char>(0xB7);  // e_machine: AArch64 / x86-64 swapped
  foreign[19] = 0;
  // On an AArch64 host byte 18 is already 0xB7, and without this switch to 0x3E the file would not
  // be foreign.
  if (readFile(kStub)[18] == foreign[18]) foreign[18] = 0x3E;
  EXPECT_FALSE(selfupdate::isProgramForThisPlatform(dir_.write("foreign", foreign), false));

  InstallResult r = selfupdate::installBinaryCopy(options(), text, "");
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.quitRequested);
  EXPECT_EQ(r.message, "Package is not a program for this platform: " + text);
  EXPECT_TRUE(sameContent(target_, kStub));
  r = selfupdate::installWithInstaller(options(), UpdateManifest{}, text);
  EXPECT_FALSE(r.quitRequested);
  EXPECT_EQ(r.message, "Package is not a program for this platform: " + text);
}

TEST_F(Installer, MissingStagedFilesAndTargets) {
  const std::string missing = dir_.file("staging/none");
  EXPECT_EQ(selfupdate::installBinaryCopy(options(), missing, "").message,
            "Staged binary path does not exist or is not a regular file: " + missing);
  EXPECT_EQ(selfupdate::installWithInstaller(options(), UpdateManifest{}, dir_.file("staging")).message,
            "Staged installer path does not exist or is not a regular file: " + dir_.file("staging"));
  // A target that does not exist yet is simply created.
  InstallerOptions o = options(true);
  o.relaunchAfterInstall = false;
  const InstallResult r = selfupdate::installBinaryCopy(o, staged_, folder_ + "/fresh");
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.backupPath, "");
  EXPECT_FALSE(r.quitRequested);
  EXPECT_TRUE(sameContent(folder_ + "/fresh", staged_));
  EXPECT_EQ(fs::status(folder_ + "/fresh").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST_F(Installer, StagedFileIsVerifiedAgainBeforeInstalling) {
  UpdateManifest m;
  m.installType = selfupdate::InstallType::BinaryCopy;
  // The digest is taken before the file is altered, so the manifest describes the file as it was.
  // Both install types must refuse the altered one.
  m.sha256 = tesvo::sha256File(staged_);
  std::ofstream(staged_, std::ios::app | std::ios::binary) << "tampered";
  const InstallResult r = selfupdate::installStagedFile(options(true), m, staged_);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.quitRequested);
  EXPECT_EQ(r.message, "Staged package no longer matches its SHA-256 digest: " + staged_);
  EXPECT_TRUE(sameContent(target_, kStub));
  m.installType = selfupdate::InstallType::Installer;
  EXPECT_EQ(selfupdate::installStagedFile(options(true), m, staged_).message,
            "Staged package no longer matches its SHA-256 digest: " + staged_);
}

TEST_F(Installer, RenamesOverARunningProgram) {
  // Linux refuses to open a running program's file for writing but allows a rename: the process
  // keeps its file, now reachable as app.old, while the new build takes over the path. The stub
  // has to outlast the install, for which it gets 3000 ms.
  const pid_t running = startProcess({target_}, {"TESVO_STUB_SLEEP_MS=3000"});
  ASSERT_GT(running, 0);
  // posix_spawn returns once the program runs from the target file.
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(running) + "/exe").string(), target_);
  UpdateManifest m;
  m.installType = selfupdate::InstallType::BinaryCopy;
  m.sha256 = tesvo::sha256File(staged_);
  InstallerOptions o = options();
  o.relaunchAfterInstall = false;
  const InstallResult r = selfupdate::installStagedFile(o, m, staged_);
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_FALSE(r.quitRequested);
  EXPECT_EQ(r.backupPath, target_ + ".old");
  EXPECT_TRUE(sameContent(target_ + ".old", kStub));
  EXPECT_TRUE(sameContent(target_, staged_));
  EXPECT_FALSE(fs::exists(target_ + ".new"));
  EXPECT_EQ(::access(target_.c_str(), X_OK), 0);
  EXPECT_TRUE(lives(running));  // the old program runs on
  ::kill(running, SIGKILL);
}

TEST_F(Installer, RelaunchStartsTheNewBuildAfterTheOldProcessEnded) {
  // The "old process" the waiter waits for: a stub that runs for a moment.
  const pid_t old = startProcess({target_}, {"TESVO_STUB_SLEEP_MS=700", "TESVO_STUB_RECORD=" + dir_.file("old.txt")});
  ASSERT_GT(old, 0);
  // Without a pid in the seams the waiter would wait for this test process, which does not end in
  // time. The old stub records to old.txt, so it does not count among the records awaited below.
  ScopedSeams seams(failing({}, old));
  ::setenv("TESVO_STUB_OLDPID", std::to_string(old).c_str(), 1);
  InstallerOptions o = options();
  o.relaunchArgs = kHostileArgs;
  const InstallResult r = selfupdate::installBinaryCopy(o, staged_, "");
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_TRUE(r.quitRequested);
  std::vector<std::string> waiter = {"-c", selfupdate::relaunchWaiterScript(), "sh", std::to_string(old), target_};
  waiter.insert(waiter.end(), kHostileArgs.begin(), kHostileArgs.end());
  EXPECT_EQ(r.command, selfupdate::buildCommandLine("/bin/sh", waiter));

  const std::string started = record(waitForRecords(recordFile_, 1), 0);
  EXPECT_NE(started.find("build=new\n"), std::string::npos) << started;
  EXPECT_NE(started.find(argLines(kHostileArgs)), std::string::npos) << started;
  // oldpid=gone proves that the waiter did wait. The next two checks show a session of its own and
  // just the three standard descriptors, so no file opened by the application is passed on.
  EXPECT_NE(started.find("oldpid=gone\n"), std::string::npos) << started;
  EXPECT_NE(started.find("session=own\n"), std::string::npos) << started;
  EXPECT_NE(started.find("fds=0,1,2\n"), std::string::npos) << started;
}

TEST_F(Installer, CopyScriptServesWhenNothingCanBeMovedAside) {
  // Failing both ways of moving the old program aside leads to the script. skipLaunch allows a
  // look at it on disk first, as a launched script deletes itself. The command holds this
  // process's own pid because the seam's pid is 0.
  ScopedSeams seams(failing({"link", "rename-aside"}, 0));
  InstallerOptions o = options(true);
  o.relaunchArgs = {"--x"};
  InstallResult r = selfupdate::installBinaryCopy(o, staged_, "");
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_TRUE(r.quitRequested);
  EXPECT_EQ(r.backupPath, "");
  const std::string script = dir_.file("staging/selfupdate_copy_trampoline.sh");
  EXPECT_EQ(r.scriptPath, script);
  EXPECT_EQ(readFile(script), selfupdate::copyTrampolineScript());
  const std::string note = dir_.file("staging/selfupdate_install_failed.txt");
  EXPECT_EQ(r.command, selfupdate::buildCommandLine(
                           "/bin/sh", {script, std::to_string(::getpid()), staged_, target_, "1", note, "--x"}));
  EXPECT_TRUE(sameContent(target_, kStub));  // untouched until this process ends

  // For real: the script waits for the old process, copies, relaunches and is gone.
  const pid_t old = startProcess({target_}, {"TESVO_STUB_SLEEP_MS=500", "TESVO_STUB_RECORD=" + dir_.file("old.txt")});
  ScopedSeams realSeams(failing({"link", "rename-aside"}, old));
  ::setenv("TESVO_STUB_OLDPID", std::to_string(old).c_str(), 1);
  o.skipLaunch = false;
  o.relaunchArgs = kHostileArgs;
  r = selfupdate::installBinaryCopy(o, staged_, "");
  ASSERT_TRUE(r.success) << r.message;
  const std::string started = record(waitForRecords(recordFile_, 1), 0);
  EXPECT_NE(started.find("build=new\n"), std::string::npos) << started;
  EXPECT_NE(started.find(argLines(kHostileArgs)), std::string::npos) << started;
  EXPECT_NE(started.find("oldpid=gone\n"), std::string::npos) << started;
  EXPECT_TRUE(sameContent(target_, staged_));
  // There is no race here: the script removed itself and the note before it started the program
  // whose record has just been read.
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(note));
}

// The copy fails after the application has quit (here the staged file is
// gone by then): the old executable, still in place, is started again, and
// the reason waits for the next start, whose update state shows it once.
TEST_F(Installer, FailedCopyAfterQuitRelaunchesTheOldProgramAndLeavesTheReason) {
  // The 2000 ms leave time to remove the staged file before the script gets past its wait and runs
  // cp.
  const pid_t old = startProcess({target_}, {"TESVO_STUB_SLEEP_MS=2000", "TESVO_STUB_RECORD=" + dir_.file("old.txt")});
  ScopedSeams seams(failing({"link", "rename-aside"}, old));
  ::setenv("TESVO_STUB_OLDPID", std::to_string(old).c_str(), 1);
  InstallerOptions o = options(true);
  o.skipLaunch = false;
  o.relaunchArgs = kHostileArgs;
  const InstallResult r = selfupdate::installBinaryCopy(o, staged_, "");
  // Success here means that the script was started. The copy fails later, when no result can be
  // returned, so the note has to carry the reason.
  ASSERT_TRUE(r.success) << r.message;
  fs::remove(staged_);
  const std::string started = record(waitForRecords(recordFile_, 1), 0);
  EXPECT_NE(started.find("build=old\n"), std::string::npos) << started;
  EXPECT_NE(started.find(argLines(kHostileArgs)), std::string::npos) << started;
  EXPECT_NE(started.find("oldpid=gone\n"), std::string::npos) << started;
  EXPECT_TRUE(sameContent(target_, kStub));

  const std::string staging = dir_.file("staging");
  const std::optional<std::string> note = selfupdate::takeInstallFailureNote(staging);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->rfind("The last update was not installed: the new version could not be copied over the program "
                        "after it quit (",
                        0),
            0u)
      << *note;
  EXPECT_NE(note->find("No such file or directory"), std::string::npos) << *note;
  EXPECT_FALSE(selfupdate::takeInstallFailureNote(staging).has_value()) << "shown once";
}

TEST_F(Installer, InstallerScriptRunsTheSetupThenRelaunches) {
  const std::string setup = dir_.file("staging/setup");
  fs::copy_file(kStub, setup);
  ::chmod(setup.c_str(), 0600);
  UpdateManifest m;
  // Split at white space alone this gives five words, the "5" in the command below: $(touch and
  // PWNED1) are separate words, and the quotes around q stay.
  m.installerArgs = "--silent  $(touch PWNED1) a;b \"q\"";
  InstallerOptions o = options(true);
  o.relaunchArgs = {"--after", "`touch PWNED2`"};
  InstallResult r = selfupdate::installWithInstaller(o, m, setup);
  ASSERT_TRUE(r.success) << r.message;
  const std::string script = dir_.file("staging/selfupdate_trampoline.sh");
  EXPECT_EQ(r.scriptPath, script);
  EXPECT_EQ(readFile(script), selfupdate::installerTrampolineScript());
  const std::vector<std::string> setupArgs = {"--silent", "$(touch", "PWNED1)", "a;b", "\"q\""};
  std::vector<std::string> argv = {script, std::to_string(::getpid()), setup, target_, "5"};
  argv.insert(argv.end(), setupArgs.begin(), setupArgs.end());
  argv.insert(argv.end(), o.relaunchArgs.begin(), o.relaunchArgs.end());
  EXPECT_EQ(r.command, selfupdate::buildCommandLine("/bin/sh", argv));
  EXPECT_EQ(fs::status(setup).permissions() & fs::perms::all, fs::perms::owner_all);

  // For real, with a setup program that succeeds and then one that fails.
  ScopedSeams seams(failing({}, 999999));  // a pid that is not running
  o.skipLaunch = false;
  r = selfupdate::installWithInstaller(o, m, setup);
  ASSERT_TRUE(r.success) << r.message;
  // The setup program is a copy of the old stub, so it writes the first record and the relaunched
  // application the second.
  const std::string text = waitForRecords(recordFile_, 2);
  EXPECT_EQ(record(text, 0).find(argLines(setupArgs)), 16u) << text;  // right after "begin\nbuild=old\n"
  EXPECT_NE(record(text, 1).find(argLines(o.relaunchArgs)), std::string::npos) << text;
  EXPECT_EQ(record(text, 1).find(argLines(setupArgs)), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(script));

  // The old records go first, so that the count starts from zero. Exit status 3 makes the setup
  // fail, and the script must then not relaunch.
  fs::remove(recordFile_);
  ::setenv("TESVO_STUB_EXIT", "3", 1);
  r = selfupdate::installWithInstaller(o, m, setup);
  ASSERT_TRUE(r.success) << r.message;
  waitForRecords(recordFile_, 1);
  // The script has ended, and with it any relaunch it might have made.
  ASSERT_TRUE(waitForNoProcessUnder(dir_.path().string()));
  const std::string failedRun = readFile(recordFile_);
  EXPECT_EQ(failedRun.find("end\n"), failedRun.rfind("end\n")) << failedRun;  // only the setup program ran
}

TEST_F(Installer, DirectSetupSplitsItsArguments) {
  UpdateManifest m;
  m.installerArgs = " --a   --b ";
  InstallerOptions o = options(true);
  // Without the trampoline the staged program itself is the command, and no script is written.
  o.useInstallerTrampoline = false;
  const InstallResult r = selfupdate::installWithInstaller(o, m, staged_);
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.quitRequested);
  EXPECT_EQ(r.command, selfupdate::buildCommandLine(staged_, {"--a", "--b"}));
  EXPECT_EQ(r.scriptPath, "");
}

TEST_F(Installer, FileOperationFailures) {
  struct Case {
    std::vector<std::string> failing;
    bool success;
    std::string message;
    bool targetIsNew;
  };
  // The names in the table are steps of one install: the staged file is copied to .new, the target
  // is backed up by a link or else renamed aside, and .new is renamed over the target. A failed
  // copy leaves the target alone, and a failed rename-new brings the backup back. A failed launch
  // keeps the new program but reports no success, so the application is not asked to quit.
  const std::string backup = target_ + ".old";
  // clang-format off
  const Case cases[] = {
      {{"link"}, true, "", true},  // two renames instead of a link
      {{"copy"}, false, "Failed to copy staged binary to target executable", false},
      {{"rename-new"}, false, "Failed to copy staged binary to target executable; restored backup", false},
      {{"link", "rename-new"}, false, "Failed to copy staged binary to target executable; restored backup", false},
      {{"link", "rename-aside", "write-script"}, false,
       "Failed to rename running executable to .old and failed to generate trampoline", false},
      {{"link", "rename-aside", "launch"}, false, "Failed to launch binary copy trampoline script", false},
      {{"launch"}, false, "Installed, but tesvo could not be restarted; start it again", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // copy_file fails on an existing target, and a leftover backup would blur the next case, so
    // each case starts with the old program alone.
    fs::remove(target_);
    fs::remove(backup);
    fs::copy_file(kStub, target_);
    ScopedSeams seams(failing(c.failing));
    const InstallResult r = selfupdate::installBinaryCopy(options(), staged_, "");
    const std::string label = c.failing.front() + (c.failing.size() > 1 ? "+" + c.failing[1] : "");
    EXPECT_EQ(r.success, c.success) << label;
    EXPECT_EQ(r.message, c.message) << label;
    EXPECT_EQ(r.quitRequested, c.success) << label;
    EXPECT_TRUE(sameContent(target_, c.targetIsNew ? staged_ : kStub)) << label;
    EXPECT_FALSE(fs::exists(target_ + ".new")) << label;
    EXPECT_FALSE(fs::exists(dir_.file("staging/selfupdate_copy_trampoline.sh"))) << label;
  }
  // The restore itself fails: the message says where the old program is.
  fs::remove(backup);
  fs::remove(target_);
  fs::copy_file(kStub, target_);
  // With link failing the backup is made by renaming, so nothing is left at the target path when
  // rename-new and the restore fail, and the old program is found as app.old.
  ScopedSeams seams(failing({"link", "rename-new", "restore"}));
  const InstallResult r = selfupdate::installBinaryCopy(options(), staged_, "");
  EXPECT_EQ(r.message, "Failed to copy staged binary to target executable; failed to restore backup from " + backup);
  EXPECT_TRUE(sameContent(backup, kStub));

  // Replaces the whole set of seams, so link and the renames are no longer made to fail from here
  // on.
  ScopedSeams scriptFails(failing({"write-script"}));
  EXPECT_EQ(selfupdate::installWithInstaller(options(), UpdateManifest{}, staged_).message,
            "Failed to generate installer trampoline script");
  EXPECT_FALSE(fs::exists(dir_.file("staging/selfupdate_trampoline.sh")));
  ScopedSeams launchFails(failing({"launch"}));
  InstallResult failed = selfupdate::installWithInstaller(options(), UpdateManifest{}, staged_);
  EXPECT_EQ(failed.message, "Failed to launch installer trampoline script");
  EXPECT_FALSE(failed.quitRequested);
  InstallerOptions direct = options();
  direct.useInstallerTrampoline = false;
  EXPECT_EQ(selfupdate::installWithInstaller(direct, UpdateManifest{}, staged_).message,
            "Failed to launch setup installer directly");
}

}  // namespace
