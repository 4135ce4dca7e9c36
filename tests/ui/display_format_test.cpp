/*
 * Pins the exact text and colours that the display formatters give, mostly through tables of
 * inputs and expected results. The rows sit on both sides of each change of form, such as 59 and
 * 60 seconds, and add zero, negative and NaN input. Each table loop streams its input or result
 * into the expectation, so a failure names the row.
 */
#include "ui/display_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tesvo {
namespace {

// The current time is passed in, so the results do not depend on the clock. An epoch of zero or
// below means never, while a future one counts as just now. From a day up only whole days remain:
// 10 days and 5 seconds give "10d ago".
TEST(DisplayFormat, RelativeTime) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::int64_t epoch;
    const char* text;
  } cases[] = {
      {0, "never"},
      {-5, "never"},
      {now + 10, "just now"},
      {now, "just now"},
      {now - 2, "just now"},
      {now - 3, "3s ago"},
      {now - 59, "59s ago"},
      {now - 60, "1m 0s ago"},
      {now - 3599, "59m 59s ago"},
      {now - 3600, "1h 0m ago"},
      {now - 86399, "23h 59m ago"},
      {now - 86400, "1d ago"},
      {now - 10 * 86400 - 5, "10d ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRelativeTime(c.epoch, now), c.text) << c.epoch;
}

// Negative time is shown as zero. Seconds are dropped from one day up: 86400 + 3600 + 61 is 1 day,
// 1 hour, 1 minute and 1 second, shown as "1d 1h 01m".
TEST(DisplayFormat, Countdown) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {-5, "0m 00s"},         {0, "0m 00s"},        {59, "0m 59s"},
      {61, "1m 01s"},         {3599, "59m 59s"},    {3600, "1h 00m 00s"},
      {86399, "23h 59m 59s"}, {86400, "1d 0h 00m"}, {86400 + 3600 + 61, "1d 1h 01m"},
      {864000, "10d 0h 00m"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatCountdown(c.seconds), c.text) << c.seconds;
}

// The percentage matters only once no time is left: 100 with 61 seconds to go still counts down.
TEST(DisplayFormat, ResetLabel) {
  struct Case {
    double percent;
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {100, 0, "Active"},           {99.9, -1, "Active"},          {40, 0, "Ready"},
      {40, 61, "Resets in 1m 01s"}, {100, 61, "Resets in 1m 01s"}, {std::nan(""), 0, "Ready"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatResetLabel(c.percent, c.seconds), c.text) << c.percent << " " << c.seconds;
}

// The description's phrase replaces the countdown at ten days or at -1 seconds, but not at one
// hour or at exactly zero. It is found in any letter case, and spaces and dots around what follows
// are trimmed; if nothing is left, as in "refresh in  ...", the usual label returns.
TEST(DisplayFormat, BucketResetLabel) {
  const std::int64_t tenDays = 864000;
  struct Case {
    double percent;
    std::int64_t seconds;
    const char* description;
    const char* text;
  } cases[] = {
      {100, 0, "", "Active"},
      {100, -3, "Refresh in 2 days.", "Active"},
      {40, 0, "Refresh in 3 days.", "Ready to reset"},
      {40, 3600, "Refresh in 3 days.", "Resets in 1h 00m 00s"},
      {40, 691200, "", "Resets in 8d 0h 00m"},
      {40, tenDays, "Quota. Refresh in 3 days.", "Resets in 3 days"},
      {40, tenDays, "quota; REFRESH IN   next week . . ", "Resets in next week"},
      {40, tenDays, "no phrase here", "Resets in 10d 0h 00m"},
      {100, tenDays, "", "Resets in 10d 0h 00m"},
      {40, -1, "Refresh in 5 hours", "Resets in 5 hours"},
      {40, -1, "", "Ready to reset"},
      {40, -1, "refresh in  ...", "Ready to reset"},
      {std::nan(""), 0, "", "Ready to reset"},
      // Non-ASCII text after the phrase comes through unchanged.
      {40, tenDays, "Refresh in 3 Tagen für Sie.", "Resets in 3 Tagen für Sie"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatBucketResetLabel(c.percent, c.seconds, c.description), c.text)
        << c.percent << " " << c.seconds << " " << c.description;
  }
}

// Text that does not parse as a date comes back unchanged, and a time after the date is ignored.
TEST(DisplayFormat, IsoDate) {
  struct Case {
    const char* iso;
    const char* text;
  } cases[] = {
      {"", "--"},
      {"2026-03-05T10:00:00Z", "Mar 5, 2026"},
      {"2026-12-31", "Dec 31, 2026"},
      {"0999-01-01", "Jan 1, 999"},
      {"2026-13-01", "2026-13-01"},
      {"2026-00-10", "2026-00-10"},
      {"2026-02-32", "2026-02-32"},
      {"2026/03/05", "2026/03/05"},
      {"2026-3-5", "2026-3-5"},
      {"20a6-03-05", "20a6-03-05"},
      {"soon", "soon"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatIsoDate(c.iso), c.text) << c.iso;
}

// The limits 60 and 85 belong to the higher band. NaN takes the lowest band's colour, and values
// over 100 keep the highest.
TEST(DisplayFormat, UsageColourAndBarStyle) {
  struct Case {
    double used;
    const char* colour;
    const char* gradientEnd;
  } cases[] = {
      {0, "#00f2fe", "stop:1 #00f2fe"},
      {59.99, "#00f2fe", "stop:1 #00f2fe"},
      {60, "#fbbf24", "stop:1 #fbbf24"},
      {84.9, "#fbbf24", "stop:1 #fbbf24"},
      {85, "#f87171", "stop:1 #f87171"},
      {250, "#f87171", "stop:1 #f87171"},
      {std::nan(""), "#00f2fe", "stop:1 #00f2fe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usageTextColor(c.used).toStdString(), c.colour) << c.used;
    const std::string style = usageBarStyle(c.used).toStdString();
    EXPECT_NE(style.find(c.gradientEnd), std::string::npos) << style;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(style.rfind("QProgressBar { border: 1px solid #1e293b; border-radius: 4px;", 0), 0u) << style;
  }
}

TEST(DisplayFormat, RoundHalfAway) {
  EXPECT_EQ(roundHalfAway(2.5), 3);
  EXPECT_EQ(roundHalfAway(-2.5), -3);
  EXPECT_EQ(roundHalfAway(2.49), 2);
  EXPECT_EQ(roundHalfAway(std::nan("")), 0);
  // Values beyond the 64-bit range stop at its ends, since converting them directly would be
  // undefined behaviour.
  EXPECT_EQ(roundHalfAway(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(roundHalfAway(-std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace tesvo
