/*
 * Converts between text and numbers with std::from_chars and std::to_chars, which ignore the C
 * locale. Strict parsing builds on prefix parsing: parseDouble accepts what parseDoublePrefix read
 * when that is the whole text and the value is finite. Text that is no number gives nullopt, not
 * an exception. The formatters write into stack buffers, and formatFixed falls back on
 * formatDouble for values that fixed notation cannot show.
 */
#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tesvo {

namespace {

std::string_view stripPlus(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes no '+', so it is cut here; a second sign must be refused or "+-5" would
    // parse as -5. The empty result makes parseInt64 fail.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return {};
  }
  return text;
}

}  // namespace

std::optional<double> parseDoublePrefix(std::string_view text, std::size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  std::size_t skip = 0;
  if (!text.empty() && text.front() == '+') skip = 1;
  std::string_view body = text.substr(skip);
  if (body.empty() || (skip == 1 && (body.front() == '-' || body.front() == '+'))) return std::nullopt;
  double value = 0;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  auto res = std::from_chars(first, last, value, std::chars_format::general);
  // An out-of-range number passes on, because res.ptr then still marks its end and the limit value
  // is chosen below.
  if (res.ec == std::errc::invalid_argument) return std::nullopt;
  // Reject inf/nan words: only digits, sign, point and exponent are numbers here.
  for (const char* p = first; p < res.ptr; ++p) {
    char c = *p;
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return std::nullopt;
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Over- or underflow: report the limit value like strtod does.
    bool negative = body.front() == '-';
    bool tiny = false;
    // Decide by the exponent sign: "1e-400" underflows, "1e400" overflows.
    std::string_view num(first, static_cast<std::size_t>(res.ptr - first));
    auto epos = num.find_first_of("eE");
    if (epos != std::string_view::npos && epos + 1 < num.size() && num[epos + 1] == '-') tiny = true;
    value = tiny ? 0.0 : HUGE_VAL;
    if (negative) value = -value;
  }
  if (consumed != nullptr) *consumed = skip + static_cast<std::size_t>(res.ptr - first);
  return value;
}

std::optional<double> parseDouble(std::string_view text) {
  std::size_t used = 0;
  auto v = parseDoublePrefix(text, &used);
  // HUGE_VAL from an overflow is refused here, while an underflow passes: "1e400" gives nullopt,
  // "1e-400" gives 0. "1.5x" fails since 3 of 4 characters were used.
  if (!v || used != text.size() || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  text = stripPlus(text);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // A value beyond 64 bits sets ec, and trailing text such as the "x" in "12x" leaves ptr short of
  // the end.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string formatDouble(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string formatStreamDouble(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  return std::string(buf, res.ptr);
}

std::string formatFixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 17) decimals = 17;
  if (!std::isfinite(value)) return formatDouble(value);
  double scale = std::pow(10.0, decimals);
  double scaled = std::round(value * scale);  // std::round: halves away from zero
  // Where value * scale overflows, value is far beyond 2^53 and has no fraction to round.
  double rounded = std::isfinite(scaled) ? scaled / scale : value;
  // Room for the longest case: 309 digits before the point, up to 17 after it, the point and a
  // sign.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return formatDouble(value);
  std::string out(buf, res.ptr);
  if (out.size() > 1 && out.front() == '-') {
    // "-0.00" reads as zero: drop the sign.
    bool allZero = true;
    for (std::size_t i = 1; i < out.size(); ++i)
      if (out[i] != '0' && out[i] != '.') {
        allZero = false;
        break;
      }
    // -0.004 with two decimals scales to -0.4, rounds to -0 and prints as "-0.00", which becomes
    // "0.00" here.
    if (allZero) out.erase(0, 1);
  }
  return out;
}

std::string formatInt(std::int64_t value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace tesvo
