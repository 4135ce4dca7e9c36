#pragma once

// UTF-8 <-> UTF-16 at the Win32 boundary: every text this program keeps is
// UTF-8, every Win32 call it makes takes the wide ("W") form.

#include <string>
#include <string_view>
#include <vector>

namespace tesvo::platform {

// MultiByteToWideChar(CP_UTF8) of the whole text; invalid sequences become
// U+FFFD. Empty input gives empty text.
std::wstring widen(std::string_view text);

// WideCharToMultiByte(CP_UTF8); an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for a Win32 error code (FormatMessageW, UTF-8, without
// its line end), or "error <code>" when it has none.
std::string win32Message(unsigned long code);

}  // namespace tesvo::platform

namespace tesvo::platform {

// One command-line argument quoted so that the standard splitting of a
// command line (CommandLineToArgvW, the C runtime's) gives it back unchanged.
std::wstring quoteCommandLineArgument(std::wstring_view arg);

// The quoted program path, then each quoted argument after one space.
std::wstring buildCommandLine(const std::string& executable, const std::vector<std::string>& args);

}  // namespace tesvo::platform
