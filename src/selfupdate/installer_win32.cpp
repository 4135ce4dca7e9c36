// Installation on Windows: the running executable is moved aside to ".old"
// and the package copied into its place, or, when it cannot be moved, a
// cmd.exe script copies it once this process has ended; setup programs run
// through a script that waits the same way, or directly. Scripts are fixed
// texts (cmd_script.h) fed through environment variables, so no file name
// or argument is ever read by cmd.exe as script text.
#include <windows.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "selfupdate/install_steps.h"
#include "platform/fs.h"
#include "platform/win32_text.h"
#include "selfupdate/cmd_script.h"
#include "selfupdate/installer.h"

namespace selfupdate {

namespace {

using tesvo::platform::narrow;

constexpr const char* kRelaunchScriptName = "selfupdate_relaunch.cmd";

std::mutex& seamsMutex() {
  static std::mutex m;
  return m;
}
InstallSeams& seamsStore() {
  static InstallSeams s;
  return s;
}
// Lock files held open for started scripts; closed only when this process ends.
std::vector<HANDLE>& heldLocks() {
  static std::vector<HANDLE> locks;
  return locks;
}

struct Context {
  InstallSeams seams;
  bool fails(std::string_view operation) const { return seams.failOperation && seams.failOperation(operation); }
};

Context currentContext() {
  std::lock_guard<std::mutex> lock(seamsMutex());
  return Context{seamsStore()};
}

bool attributesOf(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  const std::wstring wide = widenUtf8(path);
  return !wide.empty() && GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) != 0;
}

bool isRegularFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return attributesOf(path, data) && (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::string parentFolder(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& folder, const char* name) { return folder + "\\" + name; }

// The setup program's command line: the quoted program, then the argument
// text as it is, for the program's own splitting.
std::string setupCommandLine(const std::string& program, const std::string& argumentText) {
  std::string line = quoteWindowsArgument(program);
  if (!argumentText.empty()) line += " " + argumentText;
  return line;
}

std::string resolvedExecutable(const InstallerOptions& options) {
  if (!options.targetPath.empty()) return options.targetPath;
  if (!options.executablePath.empty()) return options.executablePath;
  return tesvo::platform::currentExecutablePath();
}

bool clearReadOnly(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  return SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0;
}

// Writes the script as raw bytes (replacing a leftover). False when the file
// cannot be created; a write that fails part-way still counts as created.
bool writeScript(const Context& context, const std::string& path, const std::string& text) {
  if (context.fails("write-script")) return false;
  const std::wstring wide = widenUtf8(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return true;
}

// Opens the script's lock file without sharing; the handle stays open until
// this process ends (or the launch fails).
HANDLE holdLock(const std::string& path) {
  const std::wstring wide = widenUtf8(path);
  return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// This process's environment without any variable named in `values`, then
// `values`, as a block for CreateProcessW.
std::wstring environmentWith(const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::wstring> names;
  for (const auto& v : values) names.push_back(widenUtf8(v.first) + L"=");
  std::wstring block;
  if (wchar_t* current = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring text(entry);
      bool replaced = false;
      for (const auto& name : names)
        if (text.size() >= name.size() &&
            CompareStringOrdinal(text.c_str(), static_cast<int>(name.size()), name.c_str(),
                                 static_cast<int>(name.size()), TRUE) == CSTR_EQUAL)
          replaced = true;
      if (!replaced) block += text + L'\0';
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& v : values) block += widenUtf8(v.first) + L"=" + widenUtf8(v.second) + L'\0';
  block += L'\0';
  return block;
}

// CreateProcessW without a window, without inherited handles, not waited for.
bool startHidden(const wchar_t* application, std::wstring commandLine, const std::wstring* environment,
                 const wchar_t* folder = nullptr) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  DWORD flags = CREATE_NO_WINDOW;
  if (environment != nullptr) flags |= CREATE_UNICODE_ENVIRONMENT;
  std::wstring env = environment != nullptr ? *environment : std::wstring();
  if (!CreateProcessW(application, commandLine.data(), nullptr, nullptr, FALSE, flags,
                      environment != nullptr ? env.data() : nullptr, folder, &startup, &info))
    return false;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

std::wstring systemCmd() {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"";
  return std::wstring(folder, n) + L"\\cmd.exe";
}

// Writes one value file: UTF-16 with a byte order mark, the value and CR LF.
bool writeValueFile(const std::string& path, const std::string& value) {
  const std::wstring wide = widenUtf8(value);
  if (wide.empty() && !value.empty()) return false;
  std::string bytes = "\xff\xfe";
  for (const wchar_t unit : wide + L"\r\n") {
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xff));
  }
  const std::wstring widePath = widenUtf8(path);
  HANDLE file = CreateFileW(widePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

// Starts `script` by cmd.exe in its own folder with its values in the
// environment and in its value files, the lock held. False (and the lock let
// go) when it cannot start.
bool launchScript(const Context& context, const std::string& script,
                  const std::vector<std::pair<std::string, std::string>>& variables,
                  const std::vector<std::pair<const char*, std::string>>& files) {
  if (context.fails("launch")) return false;
  const std::string folder = parentFolder(script);
  const std::string name = script.substr(script.find_last_of("\\/") + 1);
  // Without the check file the script reads the variables (a test seam,
  // so that both ways run under wine).
  if (!context.fails("check-file") && !writeValueFile(joinPath(folder, scriptValueName(name, kCheckKey).c_str()), "ok"))
    return false;
  for (const auto& [key, value] : files)
    if (!writeValueFile(joinPath(folder, scriptValueName(name, key).c_str()), value)) return false;
  HANDLE lock = holdLock(joinPath(folder, scriptLockName(name).c_str()));
  if (lock == INVALID_HANDLE_VALUE) return false;
  const std::wstring cmd = systemCmd();
  const std::wstring environment = environmentWith(variables);
  const std::wstring wideFolder = widenUtf8(folder);
  const bool started =
      !cmd.empty() && !wideFolder.empty() &&
      startHidden(cmd.c_str(), L"cmd.exe " + widenUtf8(cmdRunScriptArguments(name)), &environment, wideFolder.c_str());
  if (!started) {
    CloseHandle(lock);
    return false;
  }
  std::lock_guard<std::mutex> guard(seamsMutex());
  heldLocks().push_back(lock);
  return true;
}

// Every value a script reads must be carried exactly: paths between quotes,
// command lines caret-escaped.
bool scriptCanCarry(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (!cmdCanQuotePath(p)) return false;
  return true;
}

// A script the updating process starts and leaves running: on success this
// process must quit; when it cannot start, the script file goes.
void startScript(const Context& context, const InstallerOptions& options, const std::string& script,
                 const std::vector<std::pair<std::string, std::string>>& variables,
                 const std::vector<std::pair<const char*, std::string>>& files, const char* failure,
                 InstallResult& result) {
  result.scriptPath = script;
  result.command = makeCmdCommandLine(script);
  result.quitRequested = true;
  if (options.skipLaunch || launchScript(context, script, variables, files)) {
    result.success = true;
  } else {
    DeleteFileW(widenUtf8(script).c_str());
    result.quitRequested = false;
    result.message = failure;
  }
}

// Starts the relaunch command once this process has ended, through the
// relaunch script; directly when the script cannot be written.
void relaunchLater(const Context& context, const std::string& stagedPath, const std::string& command) {
  const std::string script = joinPath(parentFolder(stagedPath), kRelaunchScriptName);
  const std::optional<std::string> escaped = cmdEscapeExpanded(command);
  if (escaped && scriptCanCarry({script}) && writeScript(context, script, relaunchScriptText(kRelaunchScriptName)) &&
      launchScript(context, script, {{kRelaunchVar, *escaped}}, {{kRelaunchKey, command}}))
    return;
  if (!context.fails("launch")) startHidden(nullptr, widenUtf8(command), nullptr);
}

InstallResult binaryCopy(const Context& context, const InstallerOptions& options, const std::string& stagedPath,
                         const std::string& targetOverride) {
  InstallResult result;
  if (!isRegularFile(stagedPath)) {
    result.message = "Staged binary path does not exist or is not a regular file: " + stagedPath;
    return result;
  }
  const std::string target = targetOverride.empty() ? resolvedExecutable(options) : targetOverride;
  if (target.empty()) {
    result.message = "Cannot determine target executable path for binary copy";
    return result;
  }
  if (!isProgramForThisPlatform(stagedPath, false)) {
    result.message = "Package is not a program for this platform: " + stagedPath;
    return result;
  }
  const std::string backup = target + ".old";
  const std::wstring wideTarget = widenUtf8(target);
  const std::wstring wideBackup = widenUtf8(backup);
  const std::wstring wideStaged = widenUtf8(stagedPath);
  const std::string relaunch = windowsCommandLine(target, options.relaunchArgs);

  WIN32_FILE_ATTRIBUTE_DATA data{};
  bool movedAside = false;
  if (attributesOf(target, data)) {
    clearReadOnly(wideBackup);
    if (context.fails("rename-aside") ||
        !MoveFileExW(wideTarget.c_str(), wideBackup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      // Nothing could be moved: a script does the copy once this process is gone.
      const std::string script = joinPath(parentFolder(stagedPath), kCopyTrampolineName);
      const std::string note = joinPath(parentFolder(stagedPath), kInstallFailureNoteName);
      const std::optional<std::string> escaped = cmdEscapeExpanded(relaunch);
      if (!escaped || !scriptCanCarry({script, stagedPath, target}) ||
          !writeScript(context, script, copyScriptText(kCopyTrampolineName, options.relaunchAfterInstall))) {
        result.message = "Failed to rename running executable to .old and failed to generate trampoline";
        return result;
      }
      DeleteFileW(widenUtf8(note).c_str());  // an earlier run's note is not this one's
      startScript(context, options, script, {{kStagedVar, stagedPath}, {kTargetVar, target}, {kRelaunchVar, *escaped}},
                  {{kStagedKey, stagedPath}, {kTargetKey, target}, {kRelaunchKey, relaunch}},
                  "Failed to launch binary copy trampoline script", result);
      return result;
    }
    movedAside = true;
  }

  if (context.fails("copy") || !CopyFileW(wideStaged.c_str(), wideTarget.c_str(), FALSE)) {
    result.message = "Failed to copy staged binary to target executable";
    if (movedAside) {
      result.backupPath = backup;
      // Said as it went: the program may be missing until the backup is back.
      if (context.fails("restore") || !MoveFileExW(wideBackup.c_str(), wideTarget.c_str(), MOVEFILE_REPLACE_EXISTING))
        result.message += "; failed to restore backup from " + backup;
      else result.message += "; restored backup";
    }
    return result;
  }
  result.success = true;
  if (movedAside) result.backupPath = backup;
  if (!options.relaunchAfterInstall) return result;
  result.quitRequested = true;
  result.command = relaunch;
  if (!options.skipLaunch) relaunchLater(context, stagedPath, relaunch);
  return result;
}

InstallResult withInstaller(const Context& context, const InstallerOptions& options, const UpdateManifest& manifest,
                            const std::string& stagedPath) {
  InstallResult result;
  if (!isRegularFile(stagedPath)) {
    result.message = "Staged installer path does not exist or is not a regular file: " + stagedPath;
    return result;
  }
  if (!isProgramForThisPlatform(stagedPath, false)) {
    result.message = "Package is not a program for this platform: " + stagedPath;
    return result;
  }
  const std::string argumentText = options.installerArgs.empty() ? manifest.installerArgs : options.installerArgs;

  if (options.useInstallerTrampoline) {
    const std::string relaunchTarget = options.relaunchAfterInstall ? resolvedExecutable(options) : std::string();
    const std::string script = joinPath(parentFolder(stagedPath), kInstallerTrampolineName);
    // The setup program's switches as the catalog wrote them, for the
    // program's own splitting of its command line; cmd.exe acts on none.
    const std::string setupLine = setupCommandLine(stagedPath, argumentText);
    const std::optional<std::string> escapedArgs =
        cmdCanCarryLine(argumentText) ? cmdEscapeExpanded(argumentText) : std::nullopt;
    const std::string relaunchLine =
        relaunchTarget.empty() ? std::string() : windowsCommandLine(relaunchTarget, options.relaunchArgs);
    const std::optional<std::string> escapedRelaunch = cmdEscapeExpanded(relaunchLine);
    std::vector<std::string> paths = {script, stagedPath};
    if (!relaunchTarget.empty()) paths.push_back(relaunchTarget);
    if (!escapedArgs || !escapedRelaunch || !scriptCanCarry(paths) ||
        !writeScript(context, script, installerScriptText(kInstallerTrampolineName, !relaunchTarget.empty()))) {
      result.message = "Failed to generate installer trampoline script";
      return result;
    }
    std::vector<std::pair<const char*, std::string>> files = {{kSetupKey, setupLine}};
    if (!relaunchTarget.empty()) files.emplace_back(kRelaunchKey, relaunchLine);
    startScript(context, options, script,
                {{kStagedVar, stagedPath}, {kSetupArgsVar, *escapedArgs}, {kRelaunchVar, *escapedRelaunch}}, files,
                "Failed to launch installer trampoline script", result);
    return result;
  }

  result.command = setupCommandLine(stagedPath, argumentText);
  result.quitRequested = true;
  const std::wstring wideStaged = widenUtf8(stagedPath);
  if (options.skipLaunch || (!context.fails("launch") && cmdCanCarryLine(argumentText) && !wideStaged.empty() &&
                             startHidden(wideStaged.c_str(), widenUtf8(result.command), nullptr))) {
    result.success = true;
  } else {
    result.quitRequested = false;
    result.message = "Failed to launch setup installer directly";
  }
  return result;
}

}  // namespace

InstallResult installStagedFile(const InstallerOptions& options, const UpdateManifest& manifest,
                                const std::string& stagedPath) {
  return detail::guardedInstall([&] {
    const Context context = currentContext();
    if (isRegularFile(stagedPath)) {
      // The file may have changed since it was verified; it runs only as proven.
      if (!detail::stagedFileMatches(manifest, stagedPath)) {
        InstallResult result;
        result.message = "Staged package no longer matches its SHA-256 digest: " + stagedPath;
        return result;
      }
    }
    if (manifest.installType == InstallType::BinaryCopy) return binaryCopy(context, options, stagedPath, "");
    return withInstaller(context, options, manifest, stagedPath);
  });
}

InstallResult installBinaryCopy(const InstallerOptions& options, const std::string& stagedPath,
                                const std::string& targetOverride) {
  return detail::guardedInstall([&] { return binaryCopy(currentContext(), options, stagedPath, targetOverride); });
}

InstallResult installWithInstaller(const InstallerOptions& options, const UpdateManifest& manifest,
                                   const std::string& stagedPath) {
  return detail::guardedInstall([&] { return withInstaller(currentContext(), options, manifest, stagedPath); });
}

std::string quoteCommandArgument(const std::string& argument) { return quoteWindowsArgument(argument); }

std::string buildCommandLine(const std::string& program, const std::vector<std::string>& args) {
  return windowsCommandLine(program, args);
}

std::vector<std::string> splitInstallerArgs(const std::string& text) {
  std::vector<std::string> args;
  std::string current;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r') {
      if (!current.empty()) args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

std::string makeCmdCommandLine(const std::string& command) { return "cmd.exe /c \"" + command + "\""; }

bool launchHiddenCommand(const std::string& command) {
  const std::wstring cmd = systemCmd();
  return !cmd.empty() && startHidden(cmd.c_str(), L"cmd.exe /c \"" + widenUtf8(command) + L"\"", nullptr);
}

bool launchHiddenProcess(const std::string& program, const std::vector<std::string>& args) {
  const std::wstring wide = widenUtf8(program);
  return !wide.empty() && startHidden(wide.c_str(), widenUtf8(windowsCommandLine(program, args)), nullptr);
}

std::wstring widenUtf8(const std::string& text) {
  if (text.empty()) return L"";
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return L"";
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

void releaseScriptLocksForTesting() {
  std::lock_guard<std::mutex> guard(seamsMutex());
  for (HANDLE h : heldLocks()) CloseHandle(h);
  heldLocks().clear();
}

bool isProgramForThisPlatform(const std::string& path, bool /*allowScript*/) {
  std::ifstream in(tesvo::platform::pathFromUtf8(path), std::ios::binary);
  unsigned char dos[64] = {};
  if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  const std::uint32_t peOffset =
      dos[60] | (dos[61] << 8) | (dos[62] << 16) | (static_cast<std::uint32_t>(dos[63]) << 24);
  unsigned char pe[6] = {};
  in.seekg(peOffset);
  if (!in.read(reinterpret_cast<char*>(pe), sizeof pe) || std::memcmp(pe, "PE\0\0", 4) != 0) return false;
  const unsigned machine = pe[4] | (pe[5] << 8);
#if defined(_M_ARM64) || defined(__aarch64__)
  return machine == IMAGE_FILE_MACHINE_ARM64;
#else
  return machine == IMAGE_FILE_MACHINE_AMD64;
#endif
}

void setInstallSeamsForTesting(InstallSeams seams) {
  std::lock_guard<std::mutex> lock(seamsMutex());
  seamsStore() = std::move(seams);
}

}  // namespace selfupdate
