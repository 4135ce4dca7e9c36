#pragma once

// Puts a verified package into effect: replaces the running executable in
// place (BinaryCopy) or runs a setup program, and arranges the restart.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "selfupdate/manifest.h"

namespace selfupdate {

struct InstallerOptions {
  std::string executablePath;  // empty: the running executable
  std::string targetPath;      // executable to replace and relaunch; empty: executablePath
  std::string installerArgs;   // setup program arguments; empty: the manifest's
  std::vector<std::string> relaunchArgs;
  bool relaunchAfterInstall = true;
  bool useInstallerTrampoline = true;
  bool skipLaunch = false;  // prepare everything but start no process
};

struct InstallResult {
  bool success = false;
  bool quitRequested = false;  // this process must end now
  std::string backupPath;      // target + ".old" when the old executable was moved aside
  std::string scriptPath;      // the generated script, when one was written
  std::string command;         // the command line started (or, with skipLaunch, prepared)
  std::string message;         // failure text
};

// Where a copy script that could not put the new executable in place after
// the application quit leaves the reason, beside the script.
inline constexpr const char* kInstallFailureNoteName = "selfupdate_install_failed.txt";
#ifdef _WIN32
inline constexpr const char* kCopyTrampolineName = "selfupdate_copy_trampoline.cmd";
inline constexpr const char* kInstallerTrampolineName = "selfupdate_trampoline.cmd";
#else
inline constexpr const char* kCopyTrampolineName = "selfupdate_copy_trampoline.sh";
inline constexpr const char* kInstallerTrampolineName = "selfupdate_trampoline.sh";
#endif

// Checks the staged file against the manifest's SHA-256 again, then installs
// it by the manifest's install type. Never throws.
InstallResult installStagedFile(const InstallerOptions& options, const UpdateManifest& manifest,
                                const std::string& stagedPath);
InstallResult installBinaryCopy(const InstallerOptions& options, const std::string& stagedPath,
                                const std::string& targetOverride);
InstallResult installWithInstaller(const InstallerOptions& options, const UpdateManifest& manifest,
                                   const std::string& stagedPath);

// A command-line argument as a reader would expect it: "" for an empty one,
// double quotes around one holding blanks, tabs, line breaks or quotes (inner
// quotes escaped with a backslash), otherwise unchanged. Only recorded.
std::string quoteCommandArgument(const std::string& argument);
std::string buildCommandLine(const std::string& program, const std::vector<std::string>& args);
// Splits a setup program's argument text on white space; no other
// interpretation (no quotes, no variables).
std::vector<std::string> splitInstallerArgs(const std::string& text);

#ifdef _WIN32
// "cmd.exe /c " and the command between double quotes; only recorded.
std::string makeCmdCommandLine(const std::string& command);
// Starts `cmd.exe /c "<command>"` without a window and without waiting.
bool launchHiddenCommand(const std::string& command);
// Starts the program with the arguments (quoted for the C runtime's
// splitting) without a window and without waiting.
bool launchHiddenProcess(const std::string& program, const std::vector<std::string>& args);
// UTF-8 to UTF-16; empty for an empty or invalid text.
std::wstring widenUtf8(const std::string& text);
// The lock file a started script waits on: held open without sharing by
// this process until it ends. For tests that play the ending process.
void releaseScriptLocksForTesting();
#else
// The fixed texts of the two scripts, for /bin/sh. Every value reaches them
// as a positional parameter, never as script text.
const char* copyTrampolineScript();
const char* installerTrampolineScript();
// The fixed text run by "/bin/sh -c" to start the replaced executable once
// this process has ended: $1 is the pid, then the program and its arguments.
const char* relaunchWaiterScript();

#endif

// Whether `path` holds an executable for this machine (ELF of this class,
// byte order and machine, or on Windows a PE image for this machine), or,
// with allowScript, a "#!" script (not on Windows).
bool isProgramForThisPlatform(const std::string& path, bool allowScript);

// Test seams, kept out of InstallerOptions: the pid the scripts and the
// relaunch wait for (0: this process) and file operations made to fail (the
// tests run as root, where permissions do not make them fail). The operation
// names are "copy", "link", "rename-aside", "rename-new", "restore",
// "write-script" and "launch".
struct InstallSeams {
  pid_t waitPid = 0;
  std::function<bool(std::string_view operation)> failOperation;
};
void setInstallSeamsForTesting(InstallSeams seams);

}  // namespace selfupdate
