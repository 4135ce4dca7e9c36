#pragma once

// Starting the program when the user logs in: on Windows the value "tesvo"
// of the current user's Run key, elsewhere an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/tesvo.desktop, by default under ~/.config).

#include <string>

namespace tesvo::platform {

#ifdef _WIN32
// The key under HKEY_CURRENT_USER and the value's name.
inline constexpr const wchar_t* kRunKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValueName = L"tesvo";

// The command stored in the value: the program's path in double quotes.
std::wstring runKeyCommand(const std::wstring& executable);

// Stores (enabled) or deletes (disabled) the value for the running
// executable. Returns the registry status of opening the key when that fails,
// else the status of closing it (0 on success); the outcome of writing or
// deleting the value itself is not reported.
long setLaunchAtLogin(bool enabled);
#else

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
#endif

}  // namespace tesvo::platform
