/*
 * Writes or deletes the desktop entry that makes the login session start the program.
 * setLaunchAtLogin works out the entry's path first, since both directions need it, then either
 * unlinks that file or builds the text around the quoted executable path and writes it atomically.
 */
#include "platform/autostart.h"

#include <cerrno>
#include <unistd.h>

#include "platform/env.h"
#include "platform/fs.h"

namespace tesvo::platform {

// The second pass must run over the output of the first: /a$b becomes "/a\$b" and then "/a\\$b",
// and a backslash in the path ends up as four.
std::string desktopExecQuote(const std::string& path) {
  // Layer one: a quoted argument of the Exec key.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Layer two: the string value of the key, and the field-code escape.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

std::string autostartDesktopEntry(const std::string& executable) {
  return "[Desktop Entry]\nType=Application\nName=tesvo\nExec=" + desktopExecQuote(executable) +
         "\nX-GNOME-Autostart-enabled=true\n";
}

std::string autostartEntryPath() {
  std::string base;
  const std::optional<std::string> xdg = getEnv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else {
    const std::string home = homeDirectory();
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/autostart/tesvo.desktop";
}

int setLaunchAtLogin(bool enabled) {
  const std::string path = autostartEntryPath();
  if (path.empty()) return ENOENT;
  if (!enabled) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  const std::string executable = currentExecutablePath();
  if (executable.empty()) return ENOENT;
  std::string error;
  // Cleared so that a failed write that sets no errno is reported as EIO, not as a stale value.
  errno = 0;
  if (!writeFileAtomically(path, autostartDesktopEntry(executable), kDefaultFileMode, error)) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace tesvo::platform
