// A stand-in, on Windows, for the program being updated and for a setup
// program. It appends one record of how it was started to the file named by
// TESVO_STUB_RECORD: its own path, which build it is (a "new" build carries
// a marker at the end of its file), its arguments as the C runtime split
// them (hex of UTF-8, so any character shows) and whether the process
// TESVO_STUB_OLDPID still lived. It exits with TESVO_STUB_EXIT.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return "";
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[4096];
  const DWORD length = GetModuleFileNameW(nullptr, self, 4096);
  const std::wstring selfPath(self, length);
  std::ifstream file(selfPath.c_str(), std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string marker = "TESVO-NEW-BUILD";
  const bool isNew =
      content.size() >= marker.size() && content.compare(content.size() - marker.size(), marker.size(), marker) == 0;
  std::string text = "begin\nexe=" + hex(utf8(selfPath)) + "\nbuild=" + (isNew ? "new" : "old") + "\n";
  for (int i = 1; i < argc; ++i) text += "arg=" + hex(utf8(argv[i])) + "\n";
  const std::wstring old = variable(L"TESVO_STUB_OLDPID");
  if (!old.empty()) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::wcstoul(old.c_str(), nullptr, 10)));
    const bool alive = process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (process != nullptr) CloseHandle(process);
    text += std::string("oldpid=") + (alive ? "alive" : "gone") + "\n";
  }
  text += "end\n";
  const std::wstring record = variable(L"TESVO_STUB_RECORD");
  if (!record.empty()) {
    HANDLE out = CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      CloseHandle(out);
    }
  }
  const std::wstring code = variable(L"TESVO_STUB_EXIT");
  return code.empty() ? 0 : static_cast<int>(std::wcstol(code.c_str(), nullptr, 10));
}
