#include "platform/detached_process.h"

#include <windows.h>

#include "platform/env.h"
#include "platform/win32_text.h"

namespace tesvo::platform {

pid_t spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  const std::wstring application = widen(argv[0]);
  std::wstring commandLine = buildCommandLine(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));

  // No console, no inherited handle (listening sockets stay behind), a
  // process group of its own so this console's Ctrl+C does not reach it,
  // and outside any job of ours so it outlives this process.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  BOOL created = FALSE;
  {
    const auto environmentLock = lockEnvironment();
    created = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                               flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info);
    // A job that does not allow breaking away: started inside it.
    if (!created && ::GetLastError() == ERROR_ACCESS_DENIED)
      created = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                                 nullptr, &startup, &info);
  }
  if (!created) return -1;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<pid_t>(info.dwProcessId);
}

}  // namespace tesvo::platform
