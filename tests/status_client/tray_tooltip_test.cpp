/*
 * Checks the exact text buildTrayTooltip makes from a QuotaStatus, along with the two string
 * helpers replaceAll and containsIgnoreCase. Small builders fill the nested quota structs, each
 * test switches on the sections it needs, and the whole returned string is compared, so a change
 * in wording, rounding, order or line breaks fails a test. Texts over 127 bytes must shrink in
 * steps before they are cut. The last test repeats the formatting under a German locale, which a
 * guard object installs for the whole process and undoes on leaving the scope.
 */
#include "status_client/tray_tooltip.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tesvo {
namespace {

// Base for the online tests: only ok is set, so no section is shown until a test switches it on.
QuotaStatus onlineStatus() {
  QuotaStatus s;
  s.ok = true;
  return s;
}

// An empty window yields a bare percentage, without the parentheses that otherwise follow it.
QuotaBucket bucket(double percent, std::string window = {}) {
  QuotaBucket b;
  b.remaining_percent = percent;
  b.window = std::move(window);
  return b;
}

QuotaGroup group(std::string name, std::vector<QuotaBucket> buckets) {
  QuotaGroup g;
  g.display_name = std::move(name);
  g.buckets = std::move(buckets);
  return g;
}

ModelQuota model(std::string name, double percent) {
  ModelQuota m;
  m.name = std::move(name);
  m.remaining_percent = percent;
  return m;
}

// The arguments are positional: (true, 4.2, 50, 0, 9) is a configured cycle with $4.20 spent of
// $50, no percentage supplied, and $9 over the last seven days.
ClaudeAccountUsage claudeAccount(bool cycle, double cost, double limit, double pct, double cost7d) {
  ClaudeAccountUsage a;
  a.cycle_configured = cycle;
  a.cycle_est_cost_usd = cost;
  a.spend_limit_usd = limit;
  a.est_pct_of_limit = pct;
  a.last_7d.est_cost_usd = cost7d;
  return a;
}

TEST(TrayTooltip, OfflineText) {
  QuotaStatus s;
  s.error = "Connection refused by 127.0.0.1:3883";
  s.antigravity.is_running = true;  // ignored while offline
  EXPECT_EQ(buildTrayTooltip(s), "tesvo: Offline (Connection refused by 127.0.0.1:3883)");
  s.error.clear();
  EXPECT_EQ(buildTrayTooltip(s), "tesvo: Offline");
  // The opening "tesvo: Offline (" takes 16 bytes, which leaves 111 of the 200 error bytes; the
  // closing parenthesis is lost in the cut.
  s.error = std::string(200, 'e');
  std::string text = buildTrayTooltip(s);
  EXPECT_EQ(text.size(), 127u);
  EXPECT_EQ(text, "tesvo: Offline (" + std::string(111, 'e'));
}

// Claude needs both the enabled flag and at least one account; either alone leaves the fallback
// text.
TEST(TrayTooltip, NothingActive) {
  QuotaStatus s = onlineStatus();
  s.claude.accounts.push_back(ClaudeAccountUsage{});  // Claude disabled: not shown
  EXPECT_EQ(buildTrayTooltip(s), "tesvo: No active AI quotas");
  s.claude.enabled = true;
  s.claude.accounts.clear();
  EXPECT_EQ(buildTrayTooltip(s), "tesvo: No active AI quotas");
}

// A name containing "gemini" or "claude" in any case gets that label; otherwise its first word is
// used, and a blank name becomes "Quota" for a group or "Model" for a model. Models count only
// when there are no groups at all: groups that all lack buckets drop the line even if a model is
// reported. Halves round up here, so 42.5 gives 43% and 2.5 gives 3%. A window that is not
// recognised appears as received, as "daily" does.
TEST(TrayTooltip, AntigravityLineTable) {
  struct Case {
    const char* name;
    std::vector<QuotaGroup> groups;
    std::vector<ModelQuota> models;
    std::string expected;  // "" = no Antigravity line
  };
  // clang-format off
  const Case cases[] = {
      {"groups with windows",
       {group("Gemini 3 Pro", {bucket(42.5, "weekly"), bucket(80, "5h")})},
       {},
       "Antigravity: Gemini 43%(wk)/80%(5h)"},
      {"white-space name", {group(" \t ", {bucket(10, "daily")})}, {}, "Antigravity: Quota 10%(daily)"},
      {"empty name, no window", {group("", {bucket(99.5)})}, {}, "Antigravity: Quota 100%"},
      {"first word and case-blind labels",
       {group("  Opus 4.5 ", {bucket(0.4)}), group("My CLAUDE pool", {bucket(2.5, "FIVE_HOUR")}),
        group("GeMiNi", {bucket(50, "Five Hour"), bucket(51, "Weekly limit"), bucket(52, "5-HOUR"),
                         bucket(53, "five_hour")})},
       {},
       "Antigravity: Opus 0% Claude 3%(FIVE_HOUR) Gemini 50%(5h)/51%(wk)/52%(5h)/53%(5h)"},
      {"groups without buckets are skipped",
       {group("Empty", {}), group("Gemini", {bucket(20)}), group("Other", {})},
       {},
       "Antigravity: Gemini 20%"},
      {"no group has a bucket", {group("Gemini", {}), group("Claude", {})}, {model("Claude", 5)}, ""},
      {"nothing reported", {}, {}, "Antigravity: Active"},
      {"lowest model, earlier on ties",
       {},
       {model("Gemini Pro", 50), model("Claude Sonnet", 30), model("Gemini Flash", 30)},
       "Antigravity: Claude 30%"},
      {"lowest model rounded", {}, {model("Opus", 90), model("  o3  mini", 7.4)}, "Antigravity: o3 7%"},
      {"model without a name", {}, {model(" ", 12.5)}, "Antigravity: Model 13%"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuotaStatus s = onlineStatus();
    s.antigravity.is_running = true;
    s.antigravity.quota_groups = c.groups;
    s.antigravity.models = c.models;
    // Antigravity is the only section switched on, so a missing line shows up as the fallback
    // text, not as an empty string.
    EXPECT_EQ(buildTrayTooltip(s), c.expected.empty() ? "tesvo: No active AI quotas" : c.expected);
  }
}

TEST(TrayTooltip, CursorAndClaudeLines) {
  struct CursorCase {
    double spend;
    int used;
    int limit;
    const char* expected;
  };
  // A limit of 0 leaves out the percentage, so nothing is divided by zero. Otherwise it is
  // used/limit: 185 of 500 gives 37%, 1 of 8 is 12.5 and gives 13%, and 900 of 300 gives 300%, as
  // there is no cap. An amount of -0.004 must not come out as "-$0.00" or "$-0.00".
  for (const CursorCase& c : {CursorCase{0, 5, 0, "Cursor: $0.00"}, CursorCase{12.5, 185, 500, "Cursor: $12.50 (37%)"},
                              CursorCase{1.125, 1, 8, "Cursor: $1.13 (13%)"},  // halves away from zero
                              CursorCase{1234567.891, 0, 10, "Cursor: $1234567.89 (0%)"},
                              CursorCase{-0.004, 900, 300, "Cursor: $0.00 (300%)"}}) {
    QuotaStatus s = onlineStatus();
    s.cursor.is_authenticated = true;
    s.cursor.total_spend_usd = c.spend;
    s.cursor.fast_requests_used = c.used;
    s.cursor.fast_requests_limit = c.limit;
    EXPECT_EQ(buildTrayTooltip(s), c.expected);
  }

  struct ClaudeCase {
    ClaudeAccountUsage account;
    const char* expected;
  };
  // A supplied percentage of 0 is replaced by cost/limit: 4.2 of 50 is 8.4, shown as 8%. A
  // supplied 8.5 wins over that and rounds to 9%. Without a limit or a configured cycle the text
  // falls back to the seven-day cost.
  for (const ClaudeCase& c : {ClaudeCase{claudeAccount(true, 4.2, 50, 0, 9), "Claude Code: $4.20/$50.00 (8%)"},
                              ClaudeCase{claudeAccount(true, 4.2, 50, 8.5, 9), "Claude Code: $4.20/$50.00 (9%)"},
                              ClaudeCase{claudeAccount(true, 4.2, 0, 8.5, 41.755), "Claude Code: $41.76 (7d)"},
                              ClaudeCase{claudeAccount(false, 4.2, 50, 8.5, 0), "Claude Code: $0.00 (7d)"}}) {
    QuotaStatus s = onlineStatus();
    s.claude.enabled = true;
    s.claude.accounts = {c.account, claudeAccount(true, 1, 2, 3, 4)};  // only the first is shown
    EXPECT_EQ(buildTrayTooltip(s), c.expected);
  }
}

// The Cursor and Claude figures are filled in from the start, so the first check also proves that
// the flags, not the data, decide what is shown. The sections keep a fixed order, with line breaks
// only between them.
TEST(TrayTooltip, EachSectionAloneAndAllTogether) {
  QuotaStatus s = onlineStatus();
  s.antigravity.is_running = true;
  s.antigravity.quota_groups = {group("Gemini", {bucket(42, "weekly")})};
  s.cursor.total_spend_usd = 3;
  s.claude.accounts = {claudeAccount(false, 0, 0, 0, 1.5)};
  EXPECT_EQ(buildTrayTooltip(s), "Antigravity: Gemini 42%(wk)");
  s.antigravity.is_running = false;
  s.cursor.is_authenticated = true;
  EXPECT_EQ(buildTrayTooltip(s), "Cursor: $3.00");
  s.cursor.is_authenticated = false;
  s.claude.enabled = true;
  EXPECT_EQ(buildTrayTooltip(s), "Claude Code: $1.50 (7d)");
  s.antigravity.is_running = true;
  s.cursor.is_authenticated = true;
  EXPECT_EQ(buildTrayTooltip(s), "Antigravity: Gemini 42%(wk)\nCursor: $3.00\nClaude Code: $1.50 (7d)");
}

// Three lines: "Antigravity: <word> 50%" (17 + n bytes), "Cursor: $12.00 (37%)"
// (20) and "Claude Code: $4.00/$50.00 (8%)" (30): 69 + n bytes with line breaks.
QuotaStatus threeLineStatus(const std::string& word) {
  QuotaStatus s = onlineStatus();
  s.antigravity.is_running = true;
  s.antigravity.quota_groups = {group(word, {bucket(50)})};
  s.cursor.is_authenticated = true;
  s.cursor.total_spend_usd = 12;
  s.cursor.fast_requests_used = 37;
  s.cursor.fast_requests_limit = 100;
  s.claude.enabled = true;
  s.claude.accounts = {claudeAccount(true, 4, 50, 8, 0)};
  return s;
}

// Each step runs only if the text is still over 127 bytes. Dropping three ".00" saves 9 bytes,
// dropping the space before two parentheses saves 2, and shortening "Antigravity" to "AG" and
// "Claude Code" to "Claude" saves 14. With 68 letters the first step ends at 128, one byte too
// many, so the second is needed as well.
TEST(TrayTooltip, ShorteningAroundTheLimit) {
  struct Case {
    std::size_t wordLength;
    std::string expectedAfterWord;  // what follows "Antigravity: " / "AG: " and the word
    bool shortLabels;
  };
  // clang-format off
  const Case cases[] = {
      {58, " 50%\nCursor: $12.00 (37%)\nClaude Code: $4.00/$50.00 (8%)", false},  // exactly 127: unchanged
      {59, " 50%\nCursor: $12 (37%)\nClaude Code: $4/$50 (8%)", false},          // 128 -> 119
      {66, " 50%\nCursor: $12 (37%)\nClaude Code: $4/$50 (8%)", false},          // 135 -> 126
      {68, " 50%\nCursor: $12(37%)\nClaude Code: $4/$50(8%)", false},            // 137 -> 128 -> 126
      {75, " 50%\nCursor: $12(37%)\nClaude: $4/$50(8%)", true},                  // 144 -> 135 -> 133 -> 119
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wordLength);
    std::string word(c.wordLength, 'W');
    std::string text = buildTrayTooltip(threeLineStatus(word));
    EXPECT_EQ(text, (c.shortLabels ? "AG: " : "Antigravity: ") + word + c.expectedAfterWord);
    EXPECT_LE(text.size(), 127u);
  }

  // Still too long after every replacement: cut to 127 bytes.
  std::string word(90, 'W');
  // Fully shortened, this is 134 bytes, so the cut takes the last seven, "$50(8%)".
  std::string full = "AG: " + word + " 50%\nCursor: $12(37%)\nClaude: $4/$50(8%)";
  EXPECT_EQ(buildTrayTooltip(threeLineStatus(word)), full.substr(0, 127));

  // The cut counts bytes and may split a multi-byte character of a server-supplied name.
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";  // é
  // After "AG: " 123 bytes remain: 61 whole two-byte characters and the first byte of the next,
  // hence the lone 0xC3 at the end.
  std::string cut = buildTrayTooltip(threeLineStatus(accents));
  EXPECT_EQ(cut.size(), 127u);
  EXPECT_EQ(cut, ("AG: " + accents).substr(0, 127));
  EXPECT_EQ(static_cast<unsigned char>(cut.back()), 0xC3u);
}

TEST(TrayTooltip, ReplaceAllTable) {
  struct Case {
    std::string text, search, replacement, expected;
  };
  // Inserted text is not searched again, or replacing "a" with "aa" would never end. Matches do
  // not overlap, so "aaaa" holds "aa" twice, and an empty search string changes nothing.
  for (const Case& c :
       {Case{"aaa", "a", "aa", "aaaaaa"}, Case{"abcabc", "abc", "", ""}, Case{"x.00/.00/y", ".00/", "/", "x//y"},
        Case{"a (b (c", " (", "(", "a(b(c"}, Case{"unchanged", "", "zz", "unchanged"}, Case{"", "a", "b", ""},
        Case{"aaaa", "aa", "a", "aa"}}) {
    std::string text = c.text;
    replaceAll(text, c.search, c.replacement);
    EXPECT_EQ(text, c.expected) << c.text << " / " << c.search;
  }
}

TEST(TrayTooltip, ContainsIgnoreCaseTable) {
  struct Case {
    const char* text;
    const char* search;
    bool expected;
  };
  // An empty search string is found in any text, even an empty one. Separators must match exactly:
  // a hyphen does not stand for a space.
  for (const Case& c : {Case{"", "", true}, Case{"abc", "", true}, Case{"", "a", false},
                        Case{"GeMiNi 3 Pro", "gemini", true}, Case{"gemini", "GEMINI", true},
                        Case{"gem", "gemini", false}, Case{"\xC3\x84", "\xC3\xA4", false},  // Ä vs ä: bytes differ
                        Case{"Weekly limit", "weekly", true}, Case{"five-hour", "five hour", false}}) {
    EXPECT_EQ(containsIgnoreCase(c.text, c.search), c.expected) << c.text << " / " << c.search;
  }
}

// Switches the C and C++ locales to German number formatting (decimal comma,
// digit grouping) for one test and back afterwards.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    // The grouping string holds one character of value 3, not the digit '3', and means groups of
    // three digits.
    struct CommaPunct : std::numpunct<char> {
      char do_decimal_point() const override { return ','; }
      char do_thousands_sep() const override { return '.'; }
      std::string do_grouping() const override { return "\3"; }
    };
    // The new locale takes ownership of the facet, so nothing here deletes it. A locale built from
    // a custom facet has no name, so the C locale cannot be relied on to follow and is switched
    // separately below.
    previousCpp_ = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    // Locale names differ between systems; the first one that setlocale accepts is used.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "de-DE", "German_Germany.1252"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        cLocale_ = true;
        return;
      }
    }
#ifndef _WIN32
    // Not installed: compile one into a temporary folder.
    dir_.emplace("locale");
    // The output folder carries the locale's name because setlocale looks for that name below
    // LOCPATH.
    std::string command = "localedef -i de_DE -f UTF-8 '" + dir_->file("de_DE.UTF-8") + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      ::setenv("LOCPATH", dir_->utf8().c_str(), 1);
      cLocale_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
#endif
  }
  // The C locale leaves the compiled files before their folder is removed.
  ~CommaDecimalLocale() {
    std::setlocale(LC_ALL, "C");
    std::locale::global(previousCpp_);
#ifndef _WIN32
    // Set only if the constructor got as far as the localedef fallback.
    if (dir_) {
      ::unsetenv("LOCPATH");
      dir_.reset();
    }
#endif
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  // Whether the C library's own locale now writes a decimal comma.
  bool cLocaleActive() const { return cLocale_ && std::localeconv()->decimal_point[0] == ','; }

 private:
  std::locale previousCpp_;
  // Holds the compiled locale, so it has to last as long as that locale is active.
  std::optional<testing::TempDir> dir_;
  // Stays false if no German C locale could be set; the C++ locale is switched all the same.
  bool cLocale_ = false;
};

TEST(TrayTooltip, AmountsIgnoreTheLocale) {
  // Must exist before the tooltip is built and stay in scope until the comparison is done.
  CommaDecimalLocale locale;
  if (locale.cLocaleActive()) {
    // Proves that the switch took effect; otherwise the test could pass without a decimal comma
    // ever being in force.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.2f", 1.5);
    EXPECT_STREQ(probe, "1,50");  // the C library now writes a decimal comma
  } else {
    std::printf("note: no German C locale available here; only the C++ locale is switched\n");
  }
  QuotaStatus s = onlineStatus();
  s.antigravity.is_running = true;
  s.antigravity.quota_groups = {group("Gemini", {bucket(42.5, "weekly")})};
  s.cursor.is_authenticated = true;
  s.cursor.total_spend_usd = 1234.5;
  s.cursor.fast_requests_used = 1;
  s.cursor.fast_requests_limit = 8;
  s.claude.enabled = true;
  s.claude.accounts = {claudeAccount(true, 1999.995, 5000, 0, 0)};
  // Amounts keep the decimal point and get no grouping: "$1234.50", not "$1.234,50". The Claude
  // percentage is worked out from 1999.995 of 5000, just under 40, and rounds to 40%.
  EXPECT_EQ(buildTrayTooltip(s),
            "Antigravity: Gemini 43%(wk)\nCursor: $1234.50 (13%)\nClaude Code: $2000.00/$5000.00 (40%)");
}

}  // namespace
}  // namespace tesvo
