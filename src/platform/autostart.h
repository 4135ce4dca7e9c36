#pragma once

// Starting the program when the user logs in: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/tesvo.desktop, by default under ~/.config).

#include <string>

namespace tesvo::platform {

// The Exec value for a program path under the Desktop Entry rules' two
// layers: in double quotes with '"', '`', '$' and '\' escaped by a backslash,
// then every backslash doubled and '%' written "%%".
std::string desktopExecQuote(const std::string& path);

// The whole autostart entry that starts `executable`.
std::string autostartDesktopEntry(const std::string& executable);

// Where the entry lives: an absolute $XDG_CONFIG_HOME, else ~/.config, with
// "/autostart/tesvo.desktop"; empty when no home folder is known.
std::string autostartEntryPath();

// Writes (enabled) or removes the entry for the running executable. Returns 0
// on success (a missing entry removed counts as success), else an errno value.
int setLaunchAtLogin(bool enabled);

}  // namespace tesvo::platform
