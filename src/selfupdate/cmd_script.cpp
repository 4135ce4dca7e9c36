#include "selfupdate/cmd_script.h"

#include "selfupdate/installer.h"

namespace selfupdate {

namespace {

constexpr const char* kFromFilesVar = "TESVO_UPDATE_FROM_FILES";

std::string nameWithoutCmd(std::string_view scriptName) {
  std::string base(scriptName);
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".cmd") == 0) base.resize(base.size() - 4);
  return base;
}

// `for /f` reading one value file into a loop variable: the whole line, no
// end-of-line character a value could start with.
std::string readValue(std::string_view scriptName, const char* key, char variable) {
  return std::string("for /f \"usebackq eol=| delims=\" %%") + variable + " in (\"" + scriptValueName(scriptName, key) +
         "\") do ";
}

std::string var(const char* name) { return std::string("%") + name + "%"; }

// The lines every script opens with: no variable of the caller changes, `!`
// stays literal whatever the registry says, the wait for the updating
// process (ping waits about a second where `timeout` needs a console), and
// the choice of where the values come from.
std::string openingLines(std::string_view scriptName) {
  const std::string lock = scriptLockName(scriptName);
  return std::string("@echo off\r\n") +
         "setlocal DisableDelayedExpansion\r\n"
         ":wait_loop\r\n"
         "if not exist \"" +
         lock +
         "\" goto waited\r\n"
         "type \"" +
         lock +
         "\" >nul 2>&1\r\n"
         "if errorlevel 1 (\r\n"
         "    ping -n 2 127.0.0.1 >nul 2>&1\r\n"
         "    goto wait_loop\r\n"
         ")\r\n"
         ":waited\r\n"
         "del \"" +
         lock +
         "\" >nul 2>&1\r\n"
         "set \"" +
         kFromFilesVar + "=\"\r\n" + readValue(scriptName, kCheckKey, 'v') + "if \"%%v\"==\"ok\" set \"" +
         kFromFilesVar + "=1\"\r\n" + "if defined " + kFromFilesVar + " goto from_files\r\n";
}

// Between the two ways of reading the values, and the end: the value files
// and the script itself go.
std::string closingLines(std::string_view scriptName, const std::string& fromFiles) {
  std::string text = "goto finish\r\n:from_files\r\n" + fromFiles + ":finish\r\n";
  for (const char* key : {kCheckKey, kStagedKey, kTargetKey, kRelaunchKey, kSetupKey})
    text += "del \"" + scriptValueName(scriptName, key) + "\" >nul 2>&1\r\n";
  text += "del \"" + std::string(scriptName) + "\"\r\n";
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

bool cmdCanCarryLine(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string scriptLockName(std::string_view scriptName) { return nameWithoutCmd(scriptName) + ".lock"; }

std::string scriptValueName(std::string_view scriptName, std::string_view key) {
  return nameWithoutCmd(scriptName) + "." + std::string(key);
}

std::string cmdRunScriptArguments(std::string_view scriptName) { return "/d /c " + std::string(scriptName); }

std::string copyScriptText(std::string_view scriptName, bool relaunch) {
  const std::string note = std::string("\"") + kInstallFailureNoteName + "\"";
  const std::string staged = var(kStagedVar), target = var(kTargetVar), run = var(kRelaunchVar);
  // From the variables.
  std::string text = openingLines(scriptName) + "copy /y \"" + staged + "\" \"" + target + "\" >nul 2>" + note +
                     "\r\n"
                     "if errorlevel 1 goto copy_failed\r\n"
                     "del " +
                     note + " >nul 2>&1\r\n";
  if (relaunch) text += "start \"\" " + run + "\r\n";
  text += "goto finish\r\n:copy_failed\r\n";
  // The copy failed after the application quit: the old executable, still
  // in place, runs again, and the note tells the next start why.
  if (relaunch) text += "if exist \"" + target + "\" start \"\" " + run + "\r\n";
  // From the value files.
  std::string fromFiles = readValue(scriptName, kStagedKey, 's') + readValue(scriptName, kTargetKey, 't');
  if (relaunch) fromFiles += readValue(scriptName, kRelaunchKey, 'r');
  fromFiles +=
      "(\r\n"
      "    copy /y \"%%s\" \"%%t\" >nul 2>" +
      note +
      "\r\n"
      "    if errorlevel 1 (\r\n";
  fromFiles += relaunch ? "        if exist \"%%t\" start \"\" %%r\r\n" : "        rem no relaunch asked\r\n";
  fromFiles +=
      "    ) else (\r\n"
      "        del " +
      note + " >nul 2>&1\r\n";
  if (relaunch) fromFiles += "        start \"\" %%r\r\n";
  fromFiles += "    )\r\n)\r\n";
  return text + closingLines(scriptName, fromFiles);
}

std::string installerScriptText(std::string_view scriptName, bool relaunch) {
  // The relaunch follows only an exit code of 0 (neither 1 or more nor below 0).
  std::string text =
      openingLines(scriptName) + "start \"\" /WAIT \"" + var(kStagedVar) + "\" " + var(kSetupArgsVar) + "\r\n";
  if (relaunch)
    text +=
        "if errorlevel 1 goto finish\r\n"
        "if not errorlevel 0 goto finish\r\n"
        "start \"\" " +
        var(kRelaunchVar) + "\r\n";
  std::string fromFiles = readValue(scriptName, kSetupKey, 'c');
  if (relaunch) fromFiles += readValue(scriptName, kRelaunchKey, 'r');
  fromFiles += "(\r\n    start \"\" /WAIT %%c\r\n";
  if (relaunch) fromFiles += "    if not errorlevel 1 if errorlevel 0 start \"\" %%r\r\n";
  fromFiles += ")\r\n";
  return text + closingLines(scriptName, fromFiles);
}

std::string relaunchScriptText(std::string_view scriptName) {
  return openingLines(scriptName) + "start \"\" " + var(kRelaunchVar) + "\r\n" +
         closingLines(scriptName, readValue(scriptName, kRelaunchKey, 'r') + "start \"\" %%r\r\n");
}

}  // namespace selfupdate
