/*
 * Reads and changes the process environment under one recursive lock, and finds the home, data and
 * executable paths. Variables set for this process alone are recorded with their earlier value,
 * and childEnvironment uses that record to rebuild the list a child is given.
 */
#include "platform/env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

extern char** environ;

namespace tesvo::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const auto environmentLock = lockEnvironment();
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied while the lock is held, since a later setenv may invalidate the pointer.
  return std::string(value);
}

namespace {

// The variables set for this process alone, with the value each had when the
// process started. Guarded by lockEnvironment().
std::map<std::string, std::optional<std::string>>& processOnlyVariables() {
  static auto* variables = new std::map<std::string, std::optional<std::string>>();  // used until exit
  return *variables;
}

}  // namespace

void setProcessOnlyEnv(const std::string& name, const std::string& value, bool overwrite) {
  const auto environmentLock = lockEnvironment();
  auto& variables = processOnlyVariables();
  // Recorded before setenv and only at the first call for a name; otherwise a second call would
  // store this process's own value as the one to hand to children. getEnv takes the lock again,
  // which the recursive mutex permits.
  if (variables.find(name) == variables.end()) variables[name] = getEnv(name);
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

std::vector<std::string> childEnvironment() {
  const auto environmentLock = lockEnvironment();
  const auto& variables = processOnlyVariables();
  std::vector<std::string> entries;
  // Recorded names are skipped here and put back below with their old value: one that held "a" and
  // was set to "b" goes out as "a", and one that was unset is left out.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (variables.find(name) == variables.end()) entries.emplace_back(text);
  }
  for (const auto& [name, started] : variables)
    if (started) entries.push_back(name + "=" + *started);
  return entries;
}

// The pointers go stale if an entry is modified or the vector reallocates afterwards.
std::vector<char*> environmentArray(std::vector<std::string>& entries) {
  std::vector<char*> array;
  array.reserve(entries.size() + 1);
  for (std::string& entry : entries) array.push_back(entry.data());
  array.push_back(nullptr);
  return array;
}

std::string homeDirectory() {
  if (auto home = getEnv("HOME"); home && !home->empty()) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  // Stays null when the user has no entry, even though the call itself returns 0. The strings of a
  // found entry live in buf, so the folder is copied out on return.
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr)
    return result->pw_dir;
  return {};
}

std::string userDataDir() {
  if (auto appData = getEnv("APPDATA"); appData && !appData->empty()) return *appData;
  // A relative $XDG_DATA_HOME is invalid and ignored.
  if (auto dataHome = getEnv("XDG_DATA_HOME"); dataHome && !dataHome->empty() && dataHome->front() == '/')
    return *dataHome;
  const std::string home = homeDirectory();
  return home.empty() ? std::string() : home + "/.local/share";
}

namespace {

std::string readExecutableLink() {
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
    // counts as cut and is doubled for another try.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string currentExecutablePath() {
  static const std::string path = [] {
    std::string link = readExecutableLink();
    // The kernel names a file that was unlinked or renamed over while running
    // "<path> (deleted)"; the path itself is where the program lives.
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat info {};
    // The suffix goes only when no file exists under the full name, so a program whose real name
    // ends that way keeps it.
    if (link.size() > kDeleted.size() && link.compare(link.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
        ::stat(link.c_str(), &info) != 0) {
      link.resize(link.size() - kDeleted.size());
    }
    return link;
  }();
  return path;
}

}  // namespace tesvo::platform
