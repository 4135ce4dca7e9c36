// Installation on Windows, run under wine: the updating application is a
// second run of this program (--as-updating-app), which installs and then
// ends when the test says so; the program updated and the setup program are
// a stub that records how it was started. Every path lies below a folder
// whose name holds blanks, ^, &, parentheses, !, ' and non-ASCII letters,
// and the relaunch and setup arguments hold the same. Each case runs both
// ways a script reads its values: from its value files (what wine's cmd.exe
// takes; names and arguments then hold % as well), and from the environment
// (what a cmd.exe that cannot read the files takes; no % there, as wine's
// cmd.exe expands %...% again inside a variable's text, which Windows' does
// not).
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "platform/fs.h"
#include "platform/win32_text.h"
#include "selfupdate/cmd_script.h"
#include "selfupdate/installer.h"

namespace fs = std::filesystem;
using tesvo::platform::narrow;
using tesvo::platform::pathFromUtf8;
using tesvo::platform::widen;

namespace {

const std::string kStub = "Z:" TESVO_BINARY_DIR "/tests/selfupdate/selfupdate_stub.exe";
// A catalog's setup arguments, as the setup program's own splitting of its
// command line must read them.
const std::string kSetupArgs = "/DIR=\"C:\\Program Files\\tes vo\" /SILENT \"/D=a&b\" (x) ^y 'q' !v! \xc3\xa9";
const std::vector<std::string> kSetupArgv = {
    "/DIR=C:\\Program Files\\tes vo", "/SILENT", "/D=a&b", "(x)", "^y", "'q'", "!v!", "\xc3\xa9"};
const std::string kSetupArgsPercent = kSetupArgs + " 100% %PATH% %%";
std::vector<std::string> setupArgvPercent() {
  std::vector<std::string> argv = kSetupArgv;
  argv.insert(argv.end(), {"100%", "%PATH%", "%%"});
  return argv;
}

// Relaunch arguments that cmd.exe or the C runtime would act on; each must
// arrive as it is.
const std::vector<std::string> kHostileArgs = {
    "plain",  "with space", "\"quoted\"",           "a&b|c<d>e", "(paren)", "^caret",
    "!bang!", "'single'",   "\xc3\xa9\xe2\x82\xac", "",          "trail\\", "back\\\"slash"};
std::vector<std::string> hostileArgsPercent() {
  std::vector<std::string> args = kHostileArgs;
  args.insert(args.end(), {"100%", "%PATH%", "%%", "%~f0", "!PATH!"});
  return args;
}

// How the script reads its values: "files" (the value files) or
// "variables" (no check file, so the environment).
bool readsFiles(const std::string& route) { return route == "files"; }

std::string readAll(const std::string& path) {
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(pathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

template <typename Condition>
bool waitFor(Condition condition, int timeoutMs = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

struct Record {
  std::string exe;
  std::string build;
  std::vector<std::string> args;
  std::string oldpid;
};

std::vector<Record> records(const std::string& path) {
  std::vector<Record> out;
  std::istringstream in(readAll(path));
  std::string line;
  Record current;
  while (std::getline(in, line)) {
    if (line == "begin") current = Record{};
    else if (line.rfind("exe=", 0) == 0) current.exe = unhex(line.substr(4));
    else if (line.rfind("build=", 0) == 0) current.build = line.substr(6);
    else if (line.rfind("arg=", 0) == 0) current.args.push_back(unhex(line.substr(4)));
    else if (line.rfind("oldpid=", 0) == 0) current.oldpid = line.substr(7);
    else if (line == "end") out.push_back(current);
  }
  return out;
}

bool pingRuns() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok && !found; ok = Process32NextW(snapshot, &entry))
    found = _wcsicmp(entry.szExeFile, L"ping.exe") == 0;
  CloseHandle(snapshot);
  return found;
}

// One installation: a folder of hostile name with the old executable, the
// staged package and the record file.
class WinInstall : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    folder_ = tesvo::platform::utf8FromPath(dir_.path()) + "\\up date & (x) ^! ' \xc3\xa9\xe2\x82\xac";
    if (readsFiles(GetParam())) folder_ += " 100% %PATH% %%";
    relaunchArgs_ = readsFiles(GetParam()) ? hostileArgsPercent() : kHostileArgs;
    setupArgs_ = readsFiles(GetParam()) ? kSetupArgsPercent : kSetupArgs;
    setupArgv_ = readsFiles(GetParam()) ? setupArgvPercent() : kSetupArgv;
    fs::create_directories(pathFromUtf8(folder_ + "\\staging"));
    target_ = folder_ + "\\tes vo&(1).exe";
    staged_ = folder_ + "\\staging\\new ^(2)!.exe";
    record_ = folder_ + "\\record.txt";
    result_ = folder_ + "\\result.txt";
    quit_ = folder_ + "\\quit";
    const std::string stub = readAll(kStub);
    ASSERT_GT(stub.size(), 1000u);
    writeAll(target_, stub);
    writeAll(staged_, stub + "TESVO-NEW-BUILD");
    SetEnvironmentVariableW(L"TESVO_STUB_RECORD", widen(record_).c_str());
  }

  // Starts the updating application; returns once it has installed.
  void install(const std::string& mode, const std::vector<std::string>& relaunchArgs) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::vector<std::string> args = {
        "--as-updating-app", mode, GetParam(), setupArgs_, staged_, target_, result_, quit_};
    args.insert(args.end(), relaunchArgs.begin(), relaunchArgs.end());
    std::wstring line = widen(selfupdate::windowsCommandLine(narrow(self), args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    app_ = info.hProcess;
    ASSERT_TRUE(waitFor([&] { return readAll(result_).find("end\n") != std::string::npos; })) << "no result";
    std::istringstream in(readAll(result_));
    std::getline(in, success_);
    std::getline(in, quit_requested_);
    std::getline(in, message_);
    std::getline(in, script_);
  }

  // The application ends, as it does when asked to quit.
  void endApp() {
    writeAll(quit_, "");
    ASSERT_EQ(WaitForSingleObject(app_, 60000), WAIT_OBJECT_0);
  }

  void TearDown() override {
    if (app_ != nullptr) {
      if (!exists(quit_)) writeAll(quit_, "");
      WaitForSingleObject(app_, 60000);
      CloseHandle(app_);
    }
  }

  tesvo::testing::TempDir dir_;
  std::string folder_, target_, staged_, record_, result_, quit_, setupArgs_;
  std::vector<std::string> relaunchArgs_, setupArgv_;
  HANDLE app_ = nullptr;
  std::string success_, quit_requested_, message_, script_;
};

TEST_P(WinInstall, CopyScriptWaitsForTheAppThenReplacesAndRelaunches) {
  install("copy-script", relaunchArgs_);
  EXPECT_EQ(success_, "1") << message_;
  EXPECT_EQ(quit_requested_, "1");
  EXPECT_EQ(script_, folder_ + "\\staging\\selfupdate_copy_trampoline.cmd");
  // The script waits while the application lives.
  ASSERT_TRUE(waitFor([] { return pingRuns(); }));
  EXPECT_TRUE(readAll(target_) == readAll(kStub)) << "replaced while the application still ran";
  endApp();
  ASSERT_TRUE(waitFor([&] { return records(record_).size() >= 1; }));
  const Record r = records(record_).at(0);
  EXPECT_EQ(r.exe, target_);
  EXPECT_EQ(r.build, "new");
  EXPECT_EQ(r.args, relaunchArgs_);
  EXPECT_EQ(r.oldpid, "gone");
  EXPECT_TRUE(waitFor([&] { return !exists(script_); })) << "the script deletes itself";
  EXPECT_FALSE(exists(folder_ + "\\staging\\selfupdate_copy_trampoline.lock"));
  for (const char* key : {"check", "staged", "target", "run"})
    EXPECT_FALSE(exists(folder_ + "\\staging\\selfupdate_copy_trampoline." + key)) << key;
  EXPECT_FALSE(exists(target_ + ".old")) << "no backup on this road";
  EXPECT_FALSE(exists(folder_ + "\\staging\\" + selfupdate::kInstallFailureNoteName)) << "no note after a copy";
}

// The copy fails once the application has quit (here the staged file is gone
// by then): the old executable, still in place, is started again, and copy's
// reason is left in the note beside the script for the next start to show.
TEST_P(WinInstall, FailedCopyAfterQuitRelaunchesTheOldProgramAndLeavesTheReason) {
  install("copy-script", relaunchArgs_);
  EXPECT_EQ(success_, "1") << message_;
  ASSERT_TRUE(waitFor([] { return pingRuns(); }));
  ASSERT_TRUE(DeleteFileW(widen(staged_).c_str()));
  endApp();
  ASSERT_TRUE(waitFor([&] { return records(record_).size() >= 1; }));
  const Record r = records(record_).at(0);
  EXPECT_EQ(r.exe, target_);
  EXPECT_EQ(r.build, "old");
  EXPECT_EQ(r.args, relaunchArgs_);
  EXPECT_EQ(r.oldpid, "gone");
  EXPECT_TRUE(waitFor([&] { return !exists(script_); })) << "the script deletes itself";
  const std::string note = folder_ + "\\staging\\" + selfupdate::kInstallFailureNoteName;
  ASSERT_TRUE(exists(note));
  EXPECT_FALSE(readAll(note).empty());
}

TEST_P(WinInstall, DirectCopyKeepsTheOldFileAndRelaunchesOnceTheAppEnded) {
  install("copy", relaunchArgs_);
  EXPECT_EQ(success_, "1") << message_;
  EXPECT_EQ(quit_requested_, "1");
  EXPECT_TRUE(readAll(target_) == readAll(staged_));
  EXPECT_TRUE(readAll(target_ + ".old") == readAll(kStub));
  // The relaunch waits while the application lives.
  ASSERT_TRUE(waitFor([] { return pingRuns(); }));
  EXPECT_TRUE(records(record_).empty()) << "relaunched while the application still ran";
  endApp();
  ASSERT_TRUE(waitFor([&] { return records(record_).size() >= 1; }));
  const Record r = records(record_).at(0);
  EXPECT_EQ(r.exe, target_);
  EXPECT_EQ(r.build, "new");
  EXPECT_EQ(r.args, relaunchArgs_);
  EXPECT_EQ(r.oldpid, "gone");
}

TEST_P(WinInstall, SetupScriptRunsTheSetupAfterTheAppThenRelaunches) {
  SetEnvironmentVariableW(L"TESVO_STUB_EXIT", L"0");
  install("setup-script", relaunchArgs_);
  EXPECT_EQ(success_, "1") << message_;
  EXPECT_EQ(script_, folder_ + "\\staging\\selfupdate_trampoline.cmd");
  ASSERT_TRUE(waitFor([] { return pingRuns(); }));
  EXPECT_TRUE(records(record_).empty()) << "the setup ran while the application still ran";
  endApp();
  ASSERT_TRUE(waitFor([&] { return records(record_).size() >= 2; }));
  const std::vector<Record> rs = records(record_);
  EXPECT_EQ(rs[0].exe, staged_);
  EXPECT_EQ(rs[0].args, setupArgv_);
  EXPECT_EQ(rs[0].oldpid, "gone");
  EXPECT_EQ(rs[1].exe, target_);
  EXPECT_EQ(rs[1].build, "old");
  EXPECT_EQ(rs[1].args, relaunchArgs_);
  EXPECT_TRUE(waitFor([&] { return !exists(script_); }));
}

TEST_P(WinInstall, FailedSetupIsNotFollowedByARelaunch) {
  SetEnvironmentVariableW(L"TESVO_STUB_EXIT", L"3");
  install("setup-script", {"--x"});
  EXPECT_EQ(success_, "1") << message_;
  endApp();
  // The script's last line deletes it: by then the relaunch would have started.
  ASSERT_TRUE(waitFor([&] { return !exists(script_) && records(record_).size() >= 1; }));
  const std::vector<Record> rs = records(record_);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].exe, staged_);
}

TEST_P(WinInstall, SetupProgramStartedDirectlyReadsTheTextAsItsOwnArguments) {
  install("setup-direct", {});
  EXPECT_EQ(success_, "1") << message_;
  ASSERT_TRUE(waitFor([&] { return records(record_).size() >= 1; }));
  const Record r = records(record_).at(0);
  EXPECT_EQ(r.exe, staged_);
  EXPECT_EQ(r.args, setupArgv_);
  endApp();
}

INSTANTIATE_TEST_SUITE_P(Routes, WinInstall, ::testing::Values("files", "variables"),
                         [](const ::testing::TestParamInfo<std::string>& route) { return route.param; });

TEST(WinInstallFailures, MessagesAsSpecified) {
  tesvo::testing::TempDir dir;
  const std::string folder = tesvo::platform::utf8FromPath(dir.path());
  selfupdate::InstallerOptions options;
  options.executablePath = folder + "\\app.exe";
  options.skipLaunch = true;
  const std::string missing = folder + "\\missing.exe";
  EXPECT_EQ(selfupdate::installBinaryCopy(options, missing, "").message,
            "Staged binary path does not exist or is not a regular file: " + missing);
  EXPECT_EQ(selfupdate::installWithInstaller(options, {}, folder).message,
            "Staged installer path does not exist or is not a regular file: " + folder);
  // A new target: copied into place, no backup.
  const std::string staged = folder + "\\staged.exe";
  writeAll(staged, readAll(kStub));
  const selfupdate::InstallResult fresh = selfupdate::installBinaryCopy(options, staged, "");
  EXPECT_TRUE(fresh.success) << fresh.message;
  EXPECT_EQ(fresh.backupPath, "");
  EXPECT_TRUE(readAll(options.executablePath) == readAll(kStub));
  EXPECT_EQ(fresh.command, selfupdate::windowsCommandLine(options.executablePath, {}));
  // A copy that fails puts the old executable back, and says so only when it did.
  selfupdate::InstallSeams seams;
  seams.failOperation = [](std::string_view op) { return op == "copy"; };
  selfupdate::setInstallSeamsForTesting(seams);
  const selfupdate::InstallResult failed = selfupdate::installBinaryCopy(options, staged, "");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, "Failed to copy staged binary to target executable; restored backup");
  EXPECT_EQ(failed.backupPath, options.executablePath + ".old");
  EXPECT_TRUE(exists(options.executablePath));
  seams.failOperation = [](std::string_view op) { return op == "copy" || op == "restore"; };
  selfupdate::setInstallSeamsForTesting(seams);
  const selfupdate::InstallResult lost = selfupdate::installBinaryCopy(options, staged, "");
  EXPECT_FALSE(lost.success);
  EXPECT_EQ(lost.message, "Failed to copy staged binary to target executable; failed to restore backup from " +
                              options.executablePath + ".old");
  EXPECT_FALSE(exists(options.executablePath));
  EXPECT_TRUE(exists(options.executablePath + ".old"));
  ASSERT_TRUE(MoveFileExW(widen(options.executablePath + ".old").c_str(), widen(options.executablePath).c_str(), 0));
  seams.failOperation = [](std::string_view op) { return op == "rename-aside" || op == "write-script"; };
  selfupdate::setInstallSeamsForTesting(seams);
  EXPECT_EQ(selfupdate::installBinaryCopy(options, staged, "").message,
            "Failed to rename running executable to .old and failed to generate trampoline");
  EXPECT_EQ(selfupdate::installWithInstaller(options, {}, staged).message,
            "Failed to generate installer trampoline script");
  seams.failOperation = [](std::string_view op) { return op == "rename-aside" || op == "launch"; };
  selfupdate::setInstallSeamsForTesting(seams);
  options.skipLaunch = false;
  EXPECT_EQ(selfupdate::installBinaryCopy(options, staged, "").message,
            "Failed to launch binary copy trampoline script");
  EXPECT_EQ(selfupdate::installWithInstaller(options, {}, staged).message,
            "Failed to launch installer trampoline script");
  options.useInstallerTrampoline = false;
  EXPECT_EQ(selfupdate::installWithInstaller(options, {}, staged).message, "Failed to launch setup installer directly");
  EXPECT_FALSE(exists(folder + "\\selfupdate_trampoline.cmd")) << "a script that could not start is removed";
  selfupdate::setInstallSeamsForTesting({});
  EXPECT_EQ(selfupdate::makeCmdCommandLine("C:\\a b\\s.cmd"), "cmd.exe /c \"C:\\a b\\s.cmd\"");
}

// The updating application: installs as asked, writes its result, then
// runs until the test creates the quit file.
int runAsUpdatingApp() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 9) return 2;
  std::vector<std::string> a;
  for (int i = 0; i < argc; ++i) a.push_back(narrow(argv[i]));
  LocalFree(argv);
  const std::string mode = a[2], route = a[3], setupArgs = a[4], staged = a[5], target = a[6], resultFile = a[7],
                    quitFile = a[8];
  SetEnvironmentVariableW(L"TESVO_STUB_OLDPID", std::to_wstring(GetCurrentProcessId()).c_str());
  selfupdate::InstallerOptions options;
  options.executablePath = target;
  options.relaunchArgs.assign(a.begin() + 9, a.end());
  selfupdate::InstallResult result;
  selfupdate::InstallSeams seams;
  const bool copyScript = mode == "copy-script", files = readsFiles(route);
  seams.failOperation = [copyScript, files](std::string_view op) {
    return (copyScript && op == "rename-aside") || (!files && op == "check-file");
  };
  selfupdate::setInstallSeamsForTesting(seams);
  if (mode == "copy" || mode == "copy-script") {
    result = selfupdate::installBinaryCopy(options, staged, "");
  } else {
    options.installerArgs = setupArgs;
    options.useInstallerTrampoline = mode == "setup-script";
    result = selfupdate::installWithInstaller(options, {}, staged);
  }
  writeAll(resultFile, std::string(result.success ? "1" : "0") + "\n" + (result.quitRequested ? "1" : "0") + "\n" +
                           result.message + "\n" + result.scriptPath + "\nend\n");
  waitFor([&] { return exists(quitFile); }, 120000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--as-updating-app") return runAsUpdatingApp();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
