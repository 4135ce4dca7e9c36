/*
 * Finds the running executable's path and reads its name and version from the Windows version
 * resource. The path comes first, then the whole resource is loaded into one block, and each query
 * returns pointers into that block, which must therefore outlive them. A step that fails ends the
 * work early or leaves its fields alone, so the result may be partly filled but nothing is
 * reported as an error.
 */
#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/win32_text.h"
#include "selfupdate/update_check.h"

namespace selfupdate {

namespace {

// The string value `name` of the resource's first translation, or nothing.
bool queryString(const std::vector<char>& block, const char* name, std::string& out) {
  struct Translation {
    WORD language;
    WORD codePage;
  };
  void* data = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &data, &size) || data == nullptr ||
      size < sizeof(Translation))
    return false;
  const auto* translation = static_cast<const Translation*>(data);
  // Language first, both as four lowercase hexadecimal digits.
  std::wstring key = L"\\StringFileInfo\\";
  // Takes four bits at a time from the top: language 0x0409 with code page 0x04B0 becomes
  // "040904b0".
  for (const WORD word : {translation->language, translation->codePage})
    for (int shift = 12; shift >= 0; shift -= 4) key += L"0123456789abcdef"[(word >> shift) & 0xF];
  key += L"\\";
  key += tesvo::platform::widen(name);
  wchar_t* text = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) || text == nullptr ||
      length == 0)
    return false;
  // The length counts the terminating zero; the text ends at its first one.
  out = tesvo::platform::narrow(std::wstring_view(text, wcsnlen(text, length)));
  return true;
}

}  // namespace

ExecutableVersionInfo readExecutableVersionInfo() {
  ExecutableVersionInfo info;
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return info;
    // A result equal to the buffer size means the path was truncated. The buffer doubles from 260
    // to 520, 1040 and so on; if even 33280 is too short, the path stays empty.
    if (length == path.size()) {
      // Cut short: a longer buffer, up to the longest path there is.
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return info;
      path.resize(path.size() * 2);
      continue;
    }
    // The length excludes the terminating zero, so this trims the unused tail.
    path.resize(length);
    break;
  }
  info.executablePath = tesvo::platform::narrow(path);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return info;
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return info;

  void* data = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", &data, &length) && data != nullptr && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(data);
    const std::int64_t major = HIWORD(fixed->dwProductVersionMS);
    const std::int64_t minor = LOWORD(fixed->dwProductVersionMS);
    const std::int64_t patch = HIWORD(fixed->dwProductVersionLS);
    info.productVersion = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    info.versionCode = major * 10000 + minor * 100 + patch;
  }
  // The text replaces the numeric form built above when the resource has one; otherwise
  // queryString leaves that form in place. versionCode keeps the value from the fixed numbers
  // either way.
  queryString(block, "ProductVersion", info.productVersion);
  queryString(block, "ProductName", info.productName);
  return info;
}

}  // namespace selfupdate
