#pragma once

// Environment variables and well-known locations of the running process.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tesvo::platform {

// Path separator and PATH list separator of this platform.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathSeparator = '/';
inline constexpr char kPathListSeparator = ':';
#endif

// Held while the environment may change and while it is read or handed to a
// child. Some libraries change it as they start (PoCL, an OpenCL driver, sets
// HWLOC_PLUGINS_PATH while it lists its devices), and setenv may move the
// whole array, so a child started at that moment would be given freed memory.
// Recursive, so a holder may call getEnv.
std::unique_lock<std::recursive_mutex> lockEnvironment();

// The variable's value (possibly empty), or nullopt when it is unset.
std::optional<std::string> getEnv(const std::string& name);

#ifndef _WIN32
// Sets a variable for this process alone (one a library it loads needs, not
// one its children should see): the child processes it starts get the value
// the variable had when the process started, or none when it had none. With
// overwrite false a value already there stays.
void setProcessOnlyEnv(const std::string& name, const std::string& value, bool overwrite);

// The environment a child process is given: this process's, with the
// variables of setProcessOnlyEnv as they were when it started ("NAME=value"
// each). Called under lockEnvironment().
std::vector<std::string> childEnvironment();

// The same as a null-ended array for posix_spawn and exec, pointing into
// `entries`, which must outlive it.
std::vector<char*> environmentArray(std::vector<std::string>& entries);
#endif

// The user's home folder: $HOME when set and not empty, else the password
// database entry (on Windows %USERPROFILE%, else %HOMEDRIVE%%HOMEPATH%, else
// %HOME%); empty when neither is known.
std::string homeDirectory();

// The user's application-data folder, where deployment looks for the
// applications' user folders: $APPDATA when set and not empty (the roaming
// folder on Windows), else $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share (on Windows the home folder's AppData\Roaming); empty when
// no home folder is known.
std::string userDataDir();

// Absolute path of the running executable; empty when it cannot be found.
// Read once, at the first call (the process entry makes it before anything
// can replace the file), so a later in-place update does not change it. A
// file replaced before that first call still yields its path: the " (deleted)"
// the kernel then appends is dropped.
std::string currentExecutablePath();

}  // namespace tesvo::platform
