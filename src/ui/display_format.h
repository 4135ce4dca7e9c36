#pragma once

// Texts and style sheets that the tray window derives from numbers, times and
// dates. Pure functions: no state, no clock of their own.

#include <QString>

#include <cstdint>
#include <string>

namespace tesvo {

// "never", "just now", "12s ago", "3m 05s ago" style texts for a Unix time
// (epoch) seen at now.
std::string formatRelativeTime(std::int64_t epoch, std::int64_t now);

// "1d 1h 01m", "1h 00m 00s", "0m 59s"; negative seconds count as 0.
std::string formatCountdown(std::int64_t seconds);

// Reset text of a model row.
std::string formatResetLabel(double remainingPercent, std::int64_t seconds);

// Reset text of a quota bucket; far or unknown resets fall back to the
// "refresh in ..." phrase of the bucket's description when it has one.
std::string formatBucketResetLabel(double remainingPercent, std::int64_t seconds, const std::string& description);

// "Mar 5, 2026" for a text starting with a valid YYYY-MM-DD; "--" for an empty
// text; anything else unchanged.
std::string formatIsoDate(const std::string& iso);

// Colour and progress-bar style of a used percentage (60 amber, 85 red).
QString usageTextColor(double usedPercent);
QString usageBarStyle(double usedPercent);

// Rounds halves away from zero; NaN gives 0 and values beyond the range of
// int64 are clamped.
std::int64_t roundHalfAway(double value);

}  // namespace tesvo
