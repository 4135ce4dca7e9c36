#pragma once

// Pieces the engineering calculators share: the calling convention's failure
// answer, argument rows where the first present key of several gives the
// value, and the number texts of their summaries and scripts.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json_util.h"

namespace tesvo::calc {

// Sets ok false and message to text; returns {"ok": false, "error": text}.
json failWith(std::string text, bool& ok, std::string& message);

// The member of the first key in `keys` that `args` has (whatever its type),
// or nullptr when none is present or args is not an object.
const json* firstPresent(const json& args, std::initializer_list<std::string_view> keys);

// The number of the first present key; the fallback when none is present or
// that member is not a number.
double numberFrom(const json& args, std::initializer_list<std::string_view> keys, double fallback);

// The integer of the first present key: a fractional number is cut toward
// zero and the value clamped to the int range; the fallback when none is
// present or that member is no number that fits in 64 bits.
int intFrom(const json& args, std::initializer_list<std::string_view> keys, int fallback);

// The text of the first present key; the fallback when none is present or
// that member is not a string.
std::string stringFrom(const json& args, std::initializer_list<std::string_view> keys, std::string_view fallback);

// printf("%f") of the value (six decimals, fixed, locale-free) cut to its
// first `chars` characters, without further rounding: 0.12918 -> "0.12" (4).
std::string fixedCut(double value, std::size_t chars);

// printf("%g") of the value: six significant digits, trailing zeros dropped
// (8.9, 6, 123.457, 1e+06).
std::string generalText(double value);

// ceil(value) as a count of at least 1, saturating at the int64 maximum.
std::int64_t ceilCount(double value);

// value cut toward zero, saturating at the int64 range (NaN gives 0).
std::int64_t truncSaturated(double value);

// A JSON value as text for an error message: a string's own text, anything
// else its compact JSON.
std::string valueText(const json& value);

}  // namespace tesvo::calc
