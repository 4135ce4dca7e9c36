#pragma once

// Text of the tray icon's tool-tip, built from the last fetched quota status.

#include <cstddef>
#include <string>
#include <string_view>

#include "status_client/quota_status.h"

namespace tesvo {

// The tool-tip never holds more bytes than this.
inline constexpr std::size_t kTrayTooltipMaxBytes = 127;

// One line per active AI service (Antigravity, Cursor, Claude Code), or a
// single offline or idle line; at most kTrayTooltipMaxBytes bytes. Amounts use
// a full stop whatever the locale.
std::string buildTrayTooltip(const QuotaStatus& status);

// Replaces every occurrence of search, left to right; a replacement is never
// searched again. An empty search text changes nothing.
void replaceAll(std::string& text, std::string_view search, std::string_view replacement);

// Whether text contains search, ignoring the case of ASCII letters. An empty
// search text is contained in every text.
bool containsIgnoreCase(std::string_view text, std::string_view search);

}  // namespace tesvo
