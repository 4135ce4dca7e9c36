// A child program for the Windows process tests. Verbs, one per run:
//   args ...          prints each argument it received, one per line (UTF-8)
//   exit N OUT ERR    prints OUT and ERR on its two streams, exits with N
//   print BYTES       prints BYTES bytes of 'x' on standard output, exits 0
//   sleep MS          sleeps MS milliseconds, exits 0
//   cwd               prints its current folder
//   family FILE MS    starts itself as "sleep MS", writes that child's process
//                     id to FILE, then sleeps MS milliseconds
//   event NAME MS     opens the named event, sets it, sleeps MS milliseconds
//   --version         prints an empty line, two spaces, then 8.0.4 (CR LF
//                     line ends), as a tool's version probe answers
//   desktop           opens the desktop window (under wine this starts the
//                     prefix's desktop process), prints "ready", then waits
//                     until its standard input ends; the Windows test stage
//                     keeps the desktop open with it (scripts/test)
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void put(HANDLE h, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  const std::wstring verb = argv[1];
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (verb == L"--version") {
    put(out, "\r\n  \r\n8.0.4\r\n");
    return 0;
  }
  if (verb == L"args") {
    for (int i = 2; i < argc; ++i) put(out, "[" + utf8(argv[i]) + "]\n");
    return 0;
  }
  if (verb == L"exit" && argc >= 5) {
    put(out, utf8(argv[3]));
    put(::GetStdHandle(STD_ERROR_HANDLE), utf8(argv[4]));
    return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  }
  if (verb == L"print" && argc >= 3) {
    std::size_t left = std::wcstoull(argv[2], nullptr, 10);
    const std::string block(65536, 'x');
    while (left > 0) {
      const std::size_t n = left < block.size() ? left : block.size();
      put(out, block.substr(0, n));
      left -= n;
    }
    return 0;
  }
  if (verb == L"sleep" && argc >= 3) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (verb == L"cwd") {
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
    put(out, utf8(std::wstring(buf, n).c_str()));
    return 0;
  }
  if (verb == L"family" && argc >= 4) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + argv[3];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 3;
    const std::string pid = std::to_string(info.dwProcessId);
    HANDLE f = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    put(f, pid);
    ::CloseHandle(f);
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    return 0;
  }
  if (verb == L"desktop") {
    if (::GetDesktopWindow() == nullptr) return 5;
    put(out, "ready\n");
    char buf[256];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    }
    return 0;
  }
  if (verb == L"event" && argc >= 4) {
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (event == nullptr) return 4;
    ::SetEvent(event);
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    return 0;
  }
  return 2;
}
