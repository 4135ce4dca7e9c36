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

// Quotes are added only where the C runtime would split or lose the argument: for an empty string,
// a space, a tab or a quote. The last case shows that UTF-8 bytes pass through unchanged.
TEST(CmdScript, ArgumentsQuotedForTheCRuntime) {
  struct Case {
    const char* in;
    const char* out;
  };
  // clang-format off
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
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.in), c.out) << c.in;
  // The empty argument must come out as a pair of quotes, or the started program would receive one
  // argument fewer. The program path follows the same quoting rule as the arguments.
  EXPECT_EQ(selfupdate::windowsCommandLine("C:\\p q\\t.exe", {"x", ""}), "\"C:\\p q\\t.exe\" x \"\"");
}

// Quotes get a caret too, so cmd never enters its quoted mode and each special character between
// them needs its own caret.
TEST(CmdScript, ExpandedCommandLinesAreCaretEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  // For example (x) ^y becomes ^(x^) ^^y. Percent and exclamation marks stay bare, because percent
  // expansion is a single pass and the scripts turn delayed expansion off.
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
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end at "a"
  // and be accepted. No caret can carry these three characters through, so the result is nullopt.
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
    EXPECT_EQ(cmdEscapeExpanded(bad), std::nullopt);

  // Between quotes, the ampersand, parentheses and caret lose their meaning, so only a quote,
  // control characters and an empty path are refused.
  EXPECT_TRUE(selfupdate::cmdCanQuotePath("C:\\up date & (x) 100% ^!\\t.exe"));
  for (const std::string& bad :
       {std::string(""), std::string("C:\\a\"b"), std::string("C:\\a\nb"), std::string("C:\\a\tb")})
    EXPECT_FALSE(selfupdate::cmdCanQuotePath(bad)) << bad;
}

TEST(CmdScript, ScriptsAreFixedTextsReadingOnlyVariablesAndValueFiles) {
  const std::string copy = "selfupdate_copy_trampoline.cmd", setup = "selfupdate_trampoline.cmd";
  // The checks below pick texts by index: 0 and 1 copy with and without a restart, 2 and 3 run an
  // installer with and without one, 4 only relaunches. The base names that follow must keep the
  // same order.
  const std::vector<std::string> texts = {
      selfupdate::copyScriptText(copy, true), selfupdate::copyScriptText(copy, false),
      selfupdate::installerScriptText(setup, true), selfupdate::installerScriptText(setup, false),
      selfupdate::relaunchScriptText("selfupdate_relaunch.cmd")};
  const std::vector<std::string> bases = {"selfupdate_copy_trampoline", "selfupdate_copy_trampoline",
                                          "selfupdate_trampoline", "selfupdate_trampoline", "selfupdate_relaunch"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const std::string& base = bases[i];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("@echo off\r\nsetlocal DisableDelayedExpansion\r\n:wait_loop\r\n", 0), 0u);
    EXPECT_NE(text.find("if not exist \"" + base + ".lock\" goto waited\r\n"), std::string::npos);
    EXPECT_NE(text.find("type \"" + base + ".lock\" >nul 2>&1\r\nif errorlevel 1 (\r\n"), std::string::npos);
    // An empty delims hands over the whole line, and usebackq makes the quoted name a file instead
    // of a string. Only a .check file that reads back as exactly "ok" switches the script to the
    // value files.
    EXPECT_NE(text.find("for /f \"usebackq eol=| delims=\" %%v in (\"" + base +
                        ".check\") do if \"%%v\"==\"ok\" set \"TESVO_UPDATE_FROM_FILES=1\"\r\n"
                        "if defined TESVO_UPDATE_FROM_FILES goto from_files\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("del \"" + base + ".run\" >nul 2>&1\r\n"), std::string::npos);
    // Deleting itself has to be the script's last step, since cmd reads a batch file from disk as
    // it runs.
    const std::string last = "del \"" + base + ".cmd\"\r\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    // No value is ever part of the text: only variables, loop variables and fixed names.
    EXPECT_EQ(text.find(":\\"), std::string::npos);
    // Every line ends with CR LF.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      EXPECT_EQ(text[at - 1], '\r');
  }
  // The error file is removed after a good copy, so one left behind means failure. The jump to
  // finish keeps success from running into copy_failed, which restarts whatever program is still
  // at the target.
  EXPECT_NE(
      texts[0].find(
          "copy /y \"%TESVO_UPDATE_STAGED%\" \"%TESVO_UPDATE_TARGET%\" >nul 2>\"selfupdate_install_failed.txt\"\r\n"
          "if errorlevel 1 goto copy_failed\r\n"
          "del \"selfupdate_install_failed.txt\" >nul 2>&1\r\n"
          "start \"\" %TESVO_UPDATE_RELAUNCH%\r\ngoto finish\r\n:copy_failed\r\n"
          "if exist \"%TESVO_UPDATE_TARGET%\" start \"\" %TESVO_UPDATE_RELAUNCH%\r\n"),
      std::string::npos);
  // Each loop reads one value from its own file, and an empty file means the copy never runs. Loop
  // variables are filled in after cmd has parsed the line, so their special characters need no
  // carets.
  EXPECT_NE(texts[0].find(":from_files\r\n"
                          "for /f \"usebackq eol=| delims=\" %%s in (\"selfupdate_copy_trampoline.staged\") do "
                          "for /f \"usebackq eol=| delims=\" %%t in (\"selfupdate_copy_trampoline.target\") do "
                          "for /f \"usebackq eol=| delims=\" %%r in (\"selfupdate_copy_trampoline.run\") do (\r\n"
                          "    copy /y \"%%s\" \"%%t\" >nul 2>\"selfupdate_install_failed.txt\"\r\n"),
            std::string::npos);
  EXPECT_EQ(texts[1].find("start"), std::string::npos);
  EXPECT_NE(texts[1].find("2>\"selfupdate_install_failed.txt\""), std::string::npos);
  // "errorlevel 1" holds for 1 and above, "not errorlevel 0" for negative codes, so only an exit
  // code of exactly 0 reaches the relaunch. The empty quotes are the window title; without them
  // start would take the quoted path as the title.
  EXPECT_NE(texts[2].find("start \"\" /WAIT \"%TESVO_UPDATE_STAGED%\" %TESVO_UPDATE_SETUP_ARGS%\r\n"
                          "if errorlevel 1 goto finish\r\nif not errorlevel 0 goto finish\r\n"
                          "start \"\" %TESVO_UPDATE_RELAUNCH%\r\n"),
            std::string::npos);
  // Inside the loop body the same test is nested on one line: not 1 or above, yet at least 0,
  // leaves only 0.
  EXPECT_NE(
      texts[2].find("(\r\n    start \"\" /WAIT %%c\r\n    if not errorlevel 1 if errorlevel 0 start \"\" %%r\r\n)\r\n"),
      std::string::npos);
  EXPECT_EQ(texts[3].find("RELAUNCH"), std::string::npos);
  EXPECT_EQ(texts[3].find("%%r"), std::string::npos);
  // /d skips the AutoRun commands of the registry and /c ends cmd after the script. The name has
  // no folder, so the script must lie in the working directory.
  EXPECT_EQ(selfupdate::cmdRunScriptArguments(copy), "/d /c selfupdate_copy_trampoline.cmd");
  EXPECT_EQ(selfupdate::scriptValueName(setup, "setup"), "selfupdate_trampoline.setup");
  // Unlike a path to be quoted, a whole line may hold quotes; only what would break or cut the
  // line is refused.
  EXPECT_TRUE(selfupdate::cmdCanCarryLine("\"C:\\a b\\s.exe\" /DIR=\"C:\\Program Files\\tesvo\" 100% !x!"));
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
    EXPECT_FALSE(selfupdate::cmdCanCarryLine(bad));
}

}  // namespace
