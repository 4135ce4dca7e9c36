#pragma once

// The texts of the Windows update scripts run by cmd.exe, and the quoting
// that makes cmd.exe and the started program see exactly the given paths
// and arguments. OS-free, so that it is also checked off Windows.
//
// A batch file is read in the console's code page, expands %...% even
// between quotes and acts on & | < > ( ) ^ outside them, so no path or
// argument is ever written into a script. The scripts are fixed texts that
// take every value from environment variables set for the cmd.exe that runs
// them: an expanded value is not expanded again, a path between quotes
// keeps & | < > ( ) ^ literal (a Windows path holds no quote), and the
// command lines of the relaunch and the setup arguments are caret-escaped
// whole, so cmd.exe hands them to `start` as built.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selfupdate {

// The variables the scripts read.
inline constexpr const char* kScriptVar = "TESVO_UPDATE_SCRIPT";      // the script itself
inline constexpr const char* kLockVar = "TESVO_UPDATE_LOCK";          // held open by the updating process
inline constexpr const char* kStagedVar = "TESVO_UPDATE_STAGED";      // staged executable or setup program
inline constexpr const char* kTargetVar = "TESVO_UPDATE_TARGET";      // the executable replaced
inline constexpr const char* kRelaunchVar = "TESVO_UPDATE_RELAUNCH";  // caret-escaped command line, or empty
inline constexpr const char* kSetupArgsVar = "TESVO_UPDATE_SETUP_ARGS";  // caret-escaped arguments, or empty
inline constexpr const char* kNoteVar = "TESVO_UPDATE_NOTE";  // where a failed copy leaves its reason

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

// The command run by the updating process: cmd.exe without AutoRun
// commands, /s so that only the outer quotes go, the script named by its
// variable.
std::string cmdRunScriptArguments();

// The scripts' texts, CR LF line ends. Both wait while the lock file exists
// and cannot be read (the updating process holds it open without sharing
// until it ends), once a second, then delete it; the copy script copies the
// staged executable over the target, the installer script runs the setup
// program and waits for it; on success each starts the relaunch command
// when asked. When the copy fails, the copy script leaves copy's own message
// in the note file (kNoteVar) for the next start to show, and starts the old
// executable again, which is still in place, when a relaunch was asked.
// Each deletes itself last.
std::string copyScriptText(bool relaunch);
std::string installerScriptText(bool relaunch);
// The same wait, then the relaunch command: the replaced executable starts
// once this process has ended and let go of its ports.
std::string relaunchScriptText();

}  // namespace selfupdate
