// The path sandbox on wine's Windows file system: every way Windows has of
// naming a place outside the allowed root is refused, either by the text
// check or by the check of where the path really resolves.
#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "bridge/server/relay_token.h"
#include "bridge/server/sandbox.h"
#include "platform/safe_write.h"
#include "platform/win32_text.h"
#include "support/wine_paths.h"

namespace tesvo {
namespace {

using testing::TempDir;
using testing::windowsPathOf;

// The server's two checks: the path as named, then where it resolves.
bool allowed(const std::string& path, const std::string& root, std::string& error) {
  if (!checkSandboxPath(path, {}, root, error, PathRules::Windows)) return false;
  return checkResolvedSandboxPath(platform::resolvePathLeniently(path), {}, root, error, PathRules::Windows);
}

struct Layout {
  TempDir dir;
  std::string base = windowsPathOf(dir.path().string());
  std::string root = base + "\\Allowed Projects";
  std::string outside = base + "\\Allowed Projects Outside";
  Layout() {
    std::filesystem::create_directories(platform::widen(root));
    std::filesystem::create_directories(platform::widen(outside));
  }
};

TEST(SandboxWin32, InsideTheRootIsAllowed) {
  Layout l;
  std::string error;
  for (const std::string& path :
       {l.root + "\\board.kicad_pcb", l.root + "/sub/board.kicad_pcb", l.root, l.root + "\\.\\x.kicad_sch"}) {
    EXPECT_TRUE(allowed(path, l.root, error)) << path << ": " << error;
  }
}

TEST(SandboxWin32, EveryWindowsFormOfAnOutsidePathIsRefused) {
  Layout l;
  const std::string drive = l.base.substr(0, 2);     // "C:"
  const std::string rootNoDrive = l.root.substr(2);  // "\users\...\Allowed Projects"
  wchar_t shortOutside[MAX_PATH] = {};
  ::GetShortPathNameW(platform::widen(l.outside).c_str(), shortOutside, MAX_PATH);
  std::string upper = l.root;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // clang-format off
  const std::string cases[] = {
      l.outside + "\\board.kicad_pcb",                          // the sibling whose name extends the root's
      l.root + "\\..\\Allowed Projects Outside\\x",             // ".."
      drive + "Allowed Projects\\x",                            // drive-relative: the drive's current folder
      "\\\\localhost\\" + drive.substr(0, 1) + "$" + l.outside.substr(2) + "\\x",  // UNC
      "\\\\?\\" + l.outside + "\\x",                            // long-path prefix
      "\\\\?\\UNC\\localhost\\c$\\x",                           //
      "\\\\.\\" + l.outside + "\\x",                            // device namespace
      platform::narrow(shortOutside) + "\\x",                   // 8.3 short name
      upper + " OUTSIDE\\x",                                    // another letter case
      l.outside + "\\board.kicad_pcb:stream",                   // alternate data stream
      l.outside + "::$DATA",                                    //
      l.root + "\\CON",                                         // devices, also with extensions
      l.root + "\\nul.txt",                                     //
      l.root + "\\COM1.kicad_pcb",                              //
      l.root + ". \\x",                                         // trailing dot and space dropped by Windows
      l.root + " \\..\\x",                                      //
      rootNoDrive + "\\x",                                      // rooted, no drive
  };
  // clang-format on
  for (const std::string& path : cases) {
    std::string error;
    EXPECT_FALSE(allowed(path, l.root, error)) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
}

TEST(RelayTokenWin32, TokenFileIsTheUsersOnly) {
  TempDir dir;
  const std::string folder = windowsPathOf(dir.file("cfg"));
  std::string token, error;
  ASSERT_TRUE(loadOrCreateRelayToken(folder, token, error)) << error;
  EXPECT_TRUE(isValidRelayToken(token));
  std::string again;
  ASSERT_TRUE(loadOrCreateRelayToken(folder, again, error)) << error;
  EXPECT_EQ(again, token);

  // A file without a valid token is replaced.
  ASSERT_TRUE(platform::writeFileAtomically(relayTokenPath(folder), "junk", platform::kDefaultFileMode, error));
  std::string fresh;
  ASSERT_TRUE(loadOrCreateRelayToken(folder, fresh, error)) << error;
  EXPECT_TRUE(isValidRelayToken(fresh));
  EXPECT_NE(fresh, token);

  // One access entry, for the current user, nothing inherited.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(platform::widen(relayTokenPath(folder)).c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  // wine 8 keeps no access list it was given on a file system without
  // extended attributes and reports its default one (SYSTEM and the user
  // with full access, Everyone reading): nothing of the owner-only list can
  // be checked there, and the test says so instead of passing. The list is
  // checked where it is kept (Windows, or wine with extended attributes).
  const DWORD entries = dacl->AceCount;
  if (entries == 1) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    auto* allowedAce = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowedAce->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE processToken = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &processToken));
    unsigned char user[256];
    DWORD size = sizeof user;
    ASSERT_TRUE(::GetTokenInformation(processToken, TokenUser, user, size, &size));
    ::CloseHandle(processToken);
    EXPECT_TRUE(
        ::EqualSid(reinterpret_cast<PSID>(&allowedAce->SidStart), reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  }
  ::LocalFree(descriptor);
  if (entries != 1) {
    GTEST_SKIP() << "the file system keeps no access list here: " << entries
                 << " default entries; the owner-only list is not checkable";
  }
}

}  // namespace
}  // namespace tesvo
