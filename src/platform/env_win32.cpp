/*
 * Reads the process's environment and its module path through the wide Windows calls and hands the
 * results back as narrow strings. The folder lookups are built on getEnv and fall through a chain
 * of variables, taking the first that is set and not empty. An empty string from them means that
 * no source gave an answer.
 */
#include "platform/env.h"

#include <windows.h>

#include <vector>

#include "platform/win32_text.h"

namespace tesvo::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const auto environmentLock = lockEnvironment();
  // The process's own (wide) block, so values are read as UTF-16 whatever the
  // ANSI code page.
  const std::wstring wideName = widen(name);
  if (wideName.empty()) return std::nullopt;
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the terminator; when the buffer is too small n is the size needed
    // with it. A value of 300 characters first gives 301, the buffer grows to that, and the next
    // call gives 300.
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::string homeDirectory() {
  if (auto profile = getEnv("USERPROFILE"); profile && !profile->empty()) return *profile;
  auto drive = getEnv("HOMEDRIVE");
  auto path = getEnv("HOMEPATH");
  if (drive && path && !drive->empty() && !path->empty()) return *drive + *path;
  if (auto home = getEnv("HOME"); home && !home->empty()) return *home;
  return {};
}

std::string userDataDir() {
  // The roaming application-data folder.
  if (auto appData = getEnv("APPDATA"); appData && !appData->empty()) return *appData;
  const std::string home = homeDirectory();
  return home.empty() ? std::string() : home + "\\AppData\\Roaming";
}

std::string currentExecutablePath() {
  static const std::string path = [] {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return std::string();
      if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
      // A path that does not fit is cut and n equals the buffer size, so the buffer doubles from
      // 260 until it fits; at 33280 the search ends with an empty path.
      if (buf.size() >= 32768) return std::string();
      buf.resize(buf.size() * 2);
    }
  }();
  return path;
}

}  // namespace tesvo::platform
