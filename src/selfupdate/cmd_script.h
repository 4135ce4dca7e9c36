#pragma once

// The texts of the Windows update scripts run by cmd.exe, and the quoting
// that makes cmd.exe and the started program see exactly the given paths
// and arguments. OS-free, so that it is also checked off Windows.
//
// A batch file is read in the console's code page, expands %...% even
// between quotes and acts on & | < > ( ) ^ outside them, so no path or
// argument is ever written into a script. The scripts are fixed texts,
// started by cmd.exe in their own folder, and refer to their lock file,
// their note and their value files by fixed names there. Each value comes
// two ways, and the script takes the one this cmd.exe reads exactly:
// - a value file ("<script>.<key>", UTF-16 with a byte order mark) read by
//   `for /f` into a loop variable, which is never expanded again and never
//   parsed for & | < > ( ) ^ % or !; taken when the check file reads back as
//   "ok" (wine's cmd.exe, which reads such files, and expands %...% again
//   inside a variable's text);
// - otherwise an environment variable set for the cmd.exe that runs the
//   script: an expanded value is not expanded again there, a path between
//   quotes keeps & | < > ( ) ^ literal (a Windows path holds no quote), and
//   command lines are caret-escaped whole, so cmd.exe hands them to `start`
//   as built.
// A setup program's argument text is passed as the catalog wrote it, so
// that the program's own splitting of its command line reads it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selfupdate {

// The variables the scripts read.
inline constexpr const char* kStagedVar = "TESVO_UPDATE_STAGED";         // staged executable or setup program
inline constexpr const char* kTargetVar = "TESVO_UPDATE_TARGET";         // the executable replaced
inline constexpr const char* kRelaunchVar = "TESVO_UPDATE_RELAUNCH";     // caret-escaped command line, or empty
inline constexpr const char* kSetupArgsVar = "TESVO_UPDATE_SETUP_ARGS";  // caret-escaped arguments, or empty

// The keys of the value files: the staged file, the target, the relaunch
// command line, the setup command line (program and argument text), and the
// check file holding "ok".
inline constexpr const char* kStagedKey = "staged";
inline constexpr const char* kTargetKey = "target";
inline constexpr const char* kRelaunchKey = "run";
inline constexpr const char* kSetupKey = "setup";
inline constexpr const char* kCheckKey = "check";

// One argument quoted for the C runtime's splitting of a command line
// (CommandLineToArgvW): unchanged when it holds no blank, tab, line feed,
// vertical tab or quote and is not empty; otherwise between quotes, each
// quote preceded by a backslash and the backslashes before a quote or the
// closing quote doubled.
std::string quoteWindowsArgument(std::string_view argument);
// The quoted program, then each quoted argument after one blank.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

// `text` for a cmd.exe line outside quotes, read from an expanded variable:
// each of ^ & | < > ( ) " gets a caret before it, so cmd.exe acts on none
// and never enters a quoted part. Nothing when a line break or NUL would
// end or cut the line.
std::optional<std::string> cmdEscapeExpanded(std::string_view text);

// Whether `path` can travel in a variable and between quotes in a script:
// not empty, no quote, no control character.
bool cmdCanQuotePath(std::string_view path);

// Whether a command line can travel as one line of a value file and as a
// variable: no line break and no NUL.
bool cmdCanCarryLine(std::string_view line);

// The name of a script's lock file and of its value file for `key`, beside
// it: the script's name without ".cmd", then ".lock" or "." and the key.
std::string scriptLockName(std::string_view scriptName);
std::string scriptValueName(std::string_view scriptName, std::string_view key);

// The command run by the updating process, in the script's folder: cmd.exe
// without AutoRun commands, the script by its bare name.
std::string cmdRunScriptArguments(std::string_view scriptName);

// The scripts' texts, CR LF line ends, for a script of that name. Both wait
// while the lock file exists and cannot be read (the updating process holds
// it open without sharing until it ends), once a second, then delete it; the
// copy script copies the staged executable over the target, the installer
// script runs the setup program and waits for it; on success (exit code 0)
// each starts the relaunch command when asked. When the copy fails, the copy
// script leaves copy's own message in the note file (kInstallFailureNoteName)
// for the next start to show, and starts the old executable again, which is
// still in place, when a relaunch was asked. Each deletes its value files
// and itself last.
std::string copyScriptText(std::string_view scriptName, bool relaunch);
std::string installerScriptText(std::string_view scriptName, bool relaunch);
// The same wait, then the relaunch command: the replaced executable starts
// once this process has ended and let go of its ports.
std::string relaunchScriptText(std::string_view scriptName);

}  // namespace selfupdate
