/*
 * Turns a version text into one number by trimming it, cutting it at the dots and weighting the
 * leading digits of up to three parts; "v1.12-rc2" becomes 1 * 10000 + 12 * 100 + 0 = 11200.
 */
#include "common/version_code.h"

#include <limits>

namespace tesvo {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Leading decimal digits of part; 0 when there are none. Saturates instead of
// overflowing on absurdly long digit runs.
std::int64_t leadingNumber(std::string_view part) {
  // Once value reaches this bound, further digits are skipped. A part then stays below about
  // 9.3e13, so multiplying it by 10000 still fits 64 bits.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000;
  std::int64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    if (value < kLimit) value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::int64_t versionNameToCodeValue(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (auto dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);

  std::int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    parts[i] = leadingNumber(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

}  // namespace tesvo
