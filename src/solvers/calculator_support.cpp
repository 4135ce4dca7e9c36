/*
 * Reads arguments under several alternative key names and turns numbers into texts and counts for
 * the calculators. The typed readers go through firstPresent, so the first key found settles the
 * answer: a member of the wrong type yields the fallback, and later keys are not tried. The number
 * texts share one locale-free printer, and the functions keep no state.
 */
#include "solvers/calculator_support.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace tesvo::calc {

json failWith(std::string text, bool& ok, std::string& message) {
  ok = false;
  message = std::move(text);
  // Built from message, because text has been moved from by now.
  return json{{"ok", false}, {"error", message}};
}

const json* firstPresent(const json& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const json* member = findMember(args, key)) return member;
  }
  return nullptr;
}

double numberFrom(const json& args, std::initializer_list<std::string_view> keys, double fallback) {
  const json* member = firstPresent(args, keys);
  if (member == nullptr) return fallback;
  return asNumber(*member).value_or(fallback);
}

int intFrom(const json& args, std::initializer_list<std::string_view> keys, int fallback) {
  const json* member = firstPresent(args, keys);
  if (member == nullptr) return fallback;
  const auto value = asInt64(*member);
  if (!value) return fallback;
  // Clamped before the cast, since narrowing an out-of-range value would change it: 3000000000
  // becomes 2147483647.
  if (*value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (*value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(*value);
}

std::string stringFrom(const json& args, std::initializer_list<std::string_view> keys, std::string_view fallback) {
  const json* member = firstPresent(args, keys);
  if (member == nullptr || !member->is_string()) return std::string(fallback);
  return member->get<std::string>();
}

namespace {

// Room for the fixed text of the largest double (309 digits and 6 decimals).
using NumberBuffer = std::array<char, 400>;

std::string printed(double value, std::chars_format format) {
  NumberBuffer buffer;
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format, 6);
  if (error != std::errc()) return {};
  // to_chars writes no terminating zero, so end bounds the text.
  return std::string(buffer.data(), end);
}

}  // namespace

std::string fixedCut(double value, std::size_t chars) {
  std::string text = printed(value, std::chars_format::fixed);
  if (text.size() > chars) text.resize(chars);
  return text;
}

std::string generalText(double value) { return printed(value, std::chars_format::general); }

std::int64_t ceilCount(double value) {
  const double up = std::ceil(value);
  // Negated so that NaN, which fails the comparison, also gives 1.
  if (!(up >= 1.0)) return 1;
  if (up >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(up);
}

std::int64_t truncSaturated(double value) {
  if (std::isnan(value)) return 0;
  const double cut = std::trunc(value);
  if (cut >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself fits in an int64 and may reach the cast, while 2^63 does not, hence the strict
  // test here and >= above.
  if (cut < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cut);
}

std::string valueText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dumpCompact(value);
}

}  // namespace tesvo::calc
