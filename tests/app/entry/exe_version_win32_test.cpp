// tesvo.exe's version resource, read from the file as the update check of an
// installed copy reads it: GetFileVersionInfoW and VerQueryValueW.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/version.h"

namespace {

// Looks up one string in the 040904b0 table; a name absent there, or stored only under another
// language, comes back as "<missing>", so the caller's comparison fails with a readable value.
std::wstring queryText(const std::vector<char>& block, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!::VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr)
    return L"<missing>";
  // The length counts the terminating null: "tesvo" arrives as 6 and is cut to 5, since a wstring
  // holding the null would not equal the literal. Testing length first keeps an empty value from
  // indexing before the buffer.
  return std::wstring(value, length > 0 && value[length - 1] == L'\0' ? length - 1 : length);
}

TEST(TesvoExeVersionTest, ResourceCarriesTheBuildVersion) {
  const std::wstring exe = TESVO_EXE_WIN;
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "GetFileVersionInfoSizeW failed: " << ::GetLastError();
  std::vector<char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, block.data())) << ::GetLastError();

  // Points into block, so it is not freed and block must outlive it.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedLength = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedLength));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each 32-bit half packs two 16-bit parts: MS 0x00010002 with LS 0x00030000 gives "1.2.3". The
  // fourth part is not compared.
  const std::string version = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwProductVersionLS));
  EXPECT_EQ(version, tesvo::kAppVersion);

  const std::string text(tesvo::kAppVersion);
  // Widening char by char is enough for ASCII digits and dots.
  EXPECT_EQ(queryText(block, L"ProductVersion"), std::wstring(text.begin(), text.end()));
  EXPECT_EQ(queryText(block, L"ProductName"), L"tesvo");
  EXPECT_EQ(queryText(block, L"OriginalFilename"), L"tesvo.exe");
}

}  // namespace
