// The default settings path of the Windows program under wine: APPDATA,
// then LOCALAPPDATA, then USERPROFILE, then the fixed profile path, read
// from this process's own environment (each variable unset in turn).
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"

namespace tesvo {
namespace {

// Sets (or with nullopt unsets) the variables for one case and puts the
// previous values back afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>>& values) {
    for (const auto& [name, value] : values) {
      wchar_t buffer[32768];
      const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
      saved_.push_back({name, n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND
                                  ? std::optional<std::wstring>(std::wstring(buffer, n))
                                  : std::nullopt});
      SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }

 private:
  std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

TEST(DefaultSettingsPathWin32, EachVariableUnsetInTurn) {
  const std::wstring appData = L"C:\\users\\u\\AppData\\Roaming";
  const std::wstring local = L"C:\\users\\u\\AppData\\Local";
  const std::wstring profile = L"C:\\users\\u \u00e9";
  struct Case {
    std::optional<std::wstring> appData, local, profile;
    std::string expected;
  };
  const Case cases[] = {
      {appData, local, profile, "C:\\users\\u\\AppData\\Roaming\\tesvo\\settings.json"},
      {std::nullopt, local, profile, "C:\\users\\u\\AppData\\Local\\tesvo\\settings.json"},
      {L"", local, profile, "C:\\users\\u\\AppData\\Local\\tesvo\\settings.json"},
      {std::nullopt, std::nullopt, profile, "C:\\users\\u \xc3\xa9\\AppData\\Roaming\\tesvo\\settings.json"},
      {std::nullopt, L"", profile, "C:\\users\\u \xc3\xa9\\AppData\\Roaming\\tesvo\\settings.json"},
      {std::nullopt, std::nullopt, std::nullopt, "C:\\Users\\Default\\AppData\\Roaming\\tesvo\\settings.json"},
      {std::nullopt, std::nullopt, L"", "C:\\Users\\Default\\AppData\\Roaming\\tesvo\\settings.json"},
  };
  for (const auto& c : cases) {
    // HOME and XDG_CONFIG_HOME, which wine hands on from Linux, play no part.
    const ScopedEnvironment scoped({{L"APPDATA", c.appData},
                                    {L"LOCALAPPDATA", c.local},
                                    {L"USERPROFILE", c.profile},
                                    {L"HOME", L"C:\\home"},
                                    {L"XDG_CONFIG_HOME", L"C:\\xdg"}});
    EXPECT_EQ(defaultSettingsPath(), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace tesvo
