/*
 * Adds or deletes one value under the current user's Run key, which Windows reads at logon.
 */
#include "platform/autostart.h"

#include <windows.h>

#include "platform/env.h"
#include "platform/win32_text.h"

namespace tesvo::platform {

// The quotes keep a path with spaces together as one program name.
std::wstring runKeyCommand(const std::wstring& executable) { return L"\"" + executable + L"\""; }

long setLaunchAtLogin(bool enabled) {
  HKEY key = nullptr;
  const LSTATUS opened = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, KEY_SET_VALUE, &key);
  if (opened != ERROR_SUCCESS) return opened;
  if (enabled) {
    // The size passed below is in bytes and counts the terminating null, as REG_SZ data requires.
    const std::wstring value = runKeyCommand(widen(currentExecutablePath()));
    ::RegSetValueExW(key, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  } else {
    ::RegDeleteValueW(key, kRunValueName);
  }
  return ::RegCloseKey(key);
}

}  // namespace tesvo::platform
