#pragma once

// Locale-independent number parsing and formatting. The Qt application sets
// the C locale from the environment, so strtod/printf would read and write
// "1,5" under a German locale; file and wire numbers go through these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesvo {

// Whole text must be a number ("1.5", "-2", "1e3"); a leading '+' is accepted.
// No surrounding white space, no hex, no inf/nan.
std::optional<double> parseDouble(std::string_view text);
std::optional<std::int64_t> parseInt64(std::string_view text);

// Leading part of text that forms a number, like strtod: returns the value
// and the count of characters consumed (0 when none).
std::optional<double> parseDoublePrefix(std::string_view text, std::size_t* consumed);

// Shortest text that reads back to the same double ("0.1", "1e+30").
std::string formatDouble(double value);

// What a default-configured C++ stream writes for a double (printf's %g:
// six significant digits, no trailing zeros, "0.316228", "40", "1e+06"),
// without the process locale.
std::string formatStreamDouble(double value);

// Fixed notation with `decimals` digits after the point: value * 10^decimals
// is rounded half away from zero in binary arithmetic, so a value stored just
// below a half rounds down (2.345 -> "2.35", but 1.005 -> "1.00").
std::string formatFixed(double value, int decimals);

std::string formatInt(std::int64_t value);

}  // namespace tesvo
