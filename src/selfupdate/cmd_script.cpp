#include "selfupdate/cmd_script.h"

namespace selfupdate {

namespace {

// The lines both scripts open with: no variable of the caller changes, `!`
// stays literal whatever the registry says, and the wait for the updating
// process (ping waits about a second where `timeout` needs a console).
std::string waitLines() {
  return std::string("@echo off\r\n") +
         "setlocal DisableDelayedExpansion\r\n"
         ":wait_loop\r\n"
         "if not exist \"%" + kLockVar + "%\" goto waited\r\n"
         "type \"%" + kLockVar + "%\" >nul 2>&1\r\n"
         "if errorlevel 1 (\r\n"
         "    ping -n 2 127.0.0.1 >nul 2>&1\r\n"
         "    goto wait_loop\r\n"
         ")\r\n"
         ":waited\r\n"
         "del \"%" + kLockVar + "%\" >nul 2>&1\r\n";
}

std::string endLines(bool relaunch) {
  std::string text = "if %ERRORLEVEL% EQU 0 (\r\n";
  if (relaunch) text += std::string("    start \"\" %") + kRelaunchVar + "%\r\n";
  text += ")\r\n";
  text += "del \"%~f0\"\r\n";
  return text;
}

}  // namespace

std::string quoteWindowsArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char ch : argument) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    out.append(ch == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(ch);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArgument(program);
  for (const auto& a : args) line += " " + quoteWindowsArgument(a);
  return line;
}

std::optional<std::string> cmdEscapeExpanded(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return std::nullopt;
    if (ch == '^' || ch == '&' || ch == '|' || ch == '<' || ch == '>' || ch == '(' || ch == ')' || ch == '"')
      out.push_back('^');
    out.push_back(ch);
  }
  return out;
}

bool cmdCanQuotePath(std::string_view path) {
  if (path.empty()) return false;
  for (const char ch : path)
    if (ch == '"' || (static_cast<unsigned char>(ch) < 0x20) || ch == 0x7f) return false;
  return true;
}

std::string cmdRunScriptArguments() { return std::string("/d /s /c \"\"%") + kScriptVar + "%\"\""; }

std::string copyScriptText(bool relaunch) {
  const std::string start = std::string("    start \"\" %") + kRelaunchVar + "%\r\n";
  std::string text = waitLines() + "copy /y \"%" + kStagedVar + "%\" \"%" + kTargetVar + "%\" >nul 2>\"%" + kNoteVar +
                     "%\"\r\n"
                     "if %ERRORLEVEL% EQU 0 (\r\n"
                     "    del \"%" + kNoteVar + "%\" >nul 2>&1\r\n";
  if (relaunch) text += start;
  text += ") else (\r\n";
  // The copy failed after the application quit: the old executable, still
  // in place, runs again, and the note tells the next start why.
  if (relaunch) text += std::string("    if exist \"%") + kTargetVar + "%\" start \"\" %" + kRelaunchVar + "%\r\n";
  else text += "    rem no relaunch asked\r\n";
  text += ")\r\n";
  text += "del \"%~f0\"\r\n";
  return text;
}

std::string installerScriptText(bool relaunch) {
  return waitLines() + "start \"\" /WAIT \"%" + kStagedVar + "%\" %" + kSetupArgsVar + "%\r\n" + endLines(relaunch);
}

std::string relaunchScriptText() {
  return waitLines() + "start \"\" %" + kRelaunchVar + "%\r\ndel \"%~f0\"\r\n";
}

}  // namespace selfupdate
