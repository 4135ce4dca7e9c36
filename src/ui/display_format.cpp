/*
 * Formats numbers, durations and dates for the tray window and picks the colours for usage values.
 * Durations go through formatCountdown, which both reset labels share, while refreshPhrase
 * supplies wording from a description when the seconds do not help. The functions hold no state,
 * and the caller passes in the current time.
 */
#include "ui/display_format.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "common/text.h"

namespace tesvo {

namespace {

// Pads to two places: 5 gives "05", while longer numbers stay as they are.
std::string twoDigits(std::int64_t value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The caller must have checked that the range lies inside text and holds digits only;
// formatIsoDate does so.
int readDigits(const std::string& text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// The text after the first "refresh in " of the description (ASCII case
// ignored), without trailing full stops and blanks and without leading blanks.
std::string refreshPhrase(const std::string& description) {
  static constexpr std::string_view kMarker = "refresh in ";
  const std::string lowered = toLowerCopy(description);
  // The position found in the lowered copy is applied to the original, so the phrase keeps its own
  // capitals. This relies on both having the same length.
  const std::size_t at = lowered.find(kMarker);
  if (at == std::string::npos) return {};
  std::string rest = description.substr(at + kMarker.size());
  while (!rest.empty() && (rest.back() == '.' || isAsciiSpace(rest.back()))) rest.pop_back();
  std::size_t start = 0;
  while (start < rest.size() && isAsciiSpace(rest[start])) ++start;
  return rest.substr(start);
}

}  // namespace

std::int64_t roundHalfAway(double value) {
  if (std::isnan(value)) return 0;
  // llround has no defined result outside its range, so large values are caught first. The bound
  // lies just under the int64 maximum of about 9.22e18.
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::llround(value));
}

// Shows at most two units, unpadded: 7384 seconds ago gives "2h 3m ago". Zero or negative epochs
// mean "never", and a time ahead of now counts as "just now".
std::string formatRelativeTime(std::int64_t epoch, std::int64_t now) {
  if (epoch <= 0) return "never";
  if (epoch >= now) return "just now";
  const std::int64_t d = now - epoch;
  if (d <= 2) return "just now";
  if (d <= 59) return std::to_string(d) + "s ago";
  if (d <= 3599) return std::to_string(d / 60) + "m " + std::to_string(d % 60) + "s ago";
  if (d <= 86399) return std::to_string(d / 3600) + "h " + std::to_string((d % 3600) / 60) + "m ago";
  return std::to_string(d / 86400) + "d ago";
}

// From one day on the seconds are dropped: 93784 gives "1d 2h 03m".
std::string formatCountdown(std::int64_t seconds) {
  const std::int64_t s = seconds < 0 ? 0 : seconds;
  const std::int64_t days = s / 86400;
  const std::int64_t hours = (s % 86400) / 3600;
  const std::int64_t minutes = (s % 3600) / 60;
  const std::int64_t secs = s % 60;
  if (s > 86399) return std::to_string(days) + "d " + std::to_string(hours) + "h " + twoDigits(minutes) + "m";
  if (hours >= 1) return std::to_string(hours) + "h " + twoDigits(minutes) + "m " + twoDigits(secs) + "s";
  return std::to_string(minutes) + "m " + twoDigits(secs) + "s";
}

std::string formatResetLabel(double remainingPercent, std::int64_t seconds) {
  if (seconds > 0) return "Resets in " + formatCountdown(seconds);
  if (remainingPercent >= 99.9) return "Active";
  return "Ready";
}

// The order of the tests matters. A full bucket without a running countdown is "Active"; up to
// eight days the countdown is exact; zero means ready. What remains is a longer or negative time,
// where the description's phrase is preferred and a positive time still falls back to the
// countdown.
std::string formatBucketResetLabel(double remainingPercent, std::int64_t seconds, const std::string& description) {
  static constexpr std::int64_t kEightDays = 691200;
  const bool full = remainingPercent >= 99.9;  // false for NaN
  if (full && seconds <= 0) return "Active";
  if (seconds > 0 && seconds <= kEightDays) return "Resets in " + formatCountdown(seconds);
  if (seconds == 0) return "Ready to reset";
  const std::string phrase = refreshPhrase(description);
  if (!phrase.empty()) return "Resets in " + phrase;
  if (seconds > 0) return "Resets in " + formatCountdown(seconds);
  return "Ready to reset";
}

// Only the first ten characters are read, so "2026-03-05T10:00" gives "Mar 5, 2026". The length
// test must come first because it guards the indexing after it.
std::string formatIsoDate(const std::string& iso) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (iso.empty()) return "--";
  if (iso.size() >= 10 && iso[4] == '-' && iso[7] == '-' && isDigit(iso[0]) && isDigit(iso[1]) && isDigit(iso[2]) &&
      isDigit(iso[3]) && isDigit(iso[5]) && isDigit(iso[6]) && isDigit(iso[8]) && isDigit(iso[9])) {
    const int year = readDigits(iso, 0, 4);
    const int month = readDigits(iso, 5, 2);
    const int day = readDigits(iso, 8, 2);
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31) {
      return std::string(kMonths[month - 1]) + " " + std::to_string(day) + ", " + std::to_string(year);
    }
  }
  return iso;
}

QString usageTextColor(double usedPercent) {
  if (usedPercent >= 85) return QStringLiteral("#f87171");
  if (usedPercent >= 60) return QStringLiteral("#fbbf24");
  return QStringLiteral("#00f2fe");
}

// Uses the same limits as usageTextColor; change both together, or a bar and its text will
// disagree in colour.
QString usageBarStyle(double usedPercent) {
  QString gradient;
  if (usedPercent >= 85) {
    gradient = QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #dc2626, stop:1 #f87171)");
  } else if (usedPercent >= 60) {
    gradient = QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #d97706, stop:1 #fbbf24)");
  } else {
    gradient = QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0284c7, stop:1 #00f2fe)");
  }
  return QStringLiteral(
             "QProgressBar { border: 1px solid #1e293b; border-radius: 4px; background-color: #090d16; min-height: "
             "6px; "
             "max-height: 6px; } QProgressBar::chunk { background: %1; border-radius: 3px; }")
      .arg(gradient);
}

}  // namespace tesvo
