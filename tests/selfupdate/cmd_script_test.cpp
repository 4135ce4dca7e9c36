// The quoting and the fixed texts of the Windows update scripts, checked on
// every system (the scripts themselves run under wine in
// installer_win32_test.cpp).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "selfupdate/cmd_script.h"

namespace {

using selfupdate::cmdEscapeExpanded;
using selfupdate::quoteWindowsArgument;

TEST(CmdScript, ArgumentsQuotedForTheCRuntime) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\a b\\x.exe", "\"C:\\a b\\x.exe\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\there\""},
      {"a\\", "a\\"},                        // no quoting needed: backslashes stay
      {"a b\\", "\"a b\\\\\""},              // doubled before the closing quote
      {"a\\\"b", "\"a\\\\\\\"b\""},          // backslash before a quote doubled, quote escaped
      {"a&b|(c)%d%^e!", "a&b|(c)%d%^e!"},    // the C runtime gives these no meaning
      {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.in), c.out) << c.in;
  EXPECT_EQ(selfupdate::windowsCommandLine("C:\\p q\\t.exe", {"x", ""}), "\"C:\\p q\\t.exe\" x \"\"");
}

TEST(CmdScript, ExpandedCommandLinesAreCaretEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\"C:\\a b\\t.exe\" \"x\"", "^\"C:\\a b\\t.exe^\" ^\"x^\""},
      {"a&b|c<d>e", "a^&b^|c^<d^>e"},
      {"(x) ^y", "^(x^) ^^y"},
      {"100% %PATH% !v!", "100% %PATH% !v!"},  // a variable's text is not expanded again
      {"\xc3\xa9", "\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cmdEscapeExpanded(c.in), std::optional<std::string>(c.out)) << c.in;
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
    EXPECT_EQ(cmdEscapeExpanded(bad), std::nullopt);

  EXPECT_TRUE(selfupdate::cmdCanQuotePath("C:\\up date & (x) 100% ^!\\t.exe"));
  for (const std::string& bad : {std::string(""), std::string("C:\\a\"b"), std::string("C:\\a\nb"), std::string("C:\\a\tb")})
    EXPECT_FALSE(selfupdate::cmdCanQuotePath(bad)) << bad;
}

TEST(CmdScript, ScriptsAreFixedTextsReadingOnlyVariables) {
  const std::vector<std::string> texts = {selfupdate::copyScriptText(true), selfupdate::copyScriptText(false),
                                          selfupdate::installerScriptText(true), selfupdate::installerScriptText(false),
                                          selfupdate::relaunchScriptText()};
  for (const std::string& text : texts) {
    EXPECT_EQ(text.rfind("@echo off\r\nsetlocal DisableDelayedExpansion\r\n:wait_loop\r\n", 0), 0u);
    EXPECT_NE(text.find("if not exist \"%TESVO_UPDATE_LOCK%\" goto waited\r\n"), std::string::npos);
    EXPECT_NE(text.find("type \"%TESVO_UPDATE_LOCK%\" >nul 2>&1\r\nif errorlevel 1 (\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 12), "del \"%~f0\"\r\n");
    // Every line ends with CR LF.
    for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) EXPECT_EQ(text[i - 1], '\r');
  }
  EXPECT_NE(texts[0].find("copy /y \"%TESVO_UPDATE_STAGED%\" \"%TESVO_UPDATE_TARGET%\" >nul 2>\"%TESVO_UPDATE_NOTE%\"\r\n"
                          "if %ERRORLEVEL% EQU 0 (\r\n    del \"%TESVO_UPDATE_NOTE%\" >nul 2>&1\r\n"
                          "    start \"\" %TESVO_UPDATE_RELAUNCH%\r\n) else (\r\n"
                          "    if exist \"%TESVO_UPDATE_TARGET%\" start \"\" %TESVO_UPDATE_RELAUNCH%\r\n)\r\n"),
            std::string::npos);
  EXPECT_EQ(texts[1].find("start"), std::string::npos);
  EXPECT_NE(texts[1].find("2>\"%TESVO_UPDATE_NOTE%\""), std::string::npos);
  EXPECT_NE(texts[2].find("start \"\" /WAIT \"%TESVO_UPDATE_STAGED%\" %TESVO_UPDATE_SETUP_ARGS%\r\n"
                          "if %ERRORLEVEL% EQU 0 (\r\n    start \"\" %TESVO_UPDATE_RELAUNCH%\r\n)\r\n"),
            std::string::npos);
  EXPECT_EQ(texts[3].find("RELAUNCH"), std::string::npos);
  EXPECT_EQ(selfupdate::cmdRunScriptArguments(), "/d /s /c \"\"%TESVO_UPDATE_SCRIPT%\"\"");
}

}  // namespace
