#pragma once

// Reading the members of edit items: the first present key of a list wins,
// a present key of the wrong JSON type gives the default (it never throws).

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json_util.h"

namespace tesvo::edit_args {

// The member of the first key in keys that obj has; nullptr when none.
const json* firstPresent(const json& obj, std::initializer_list<std::string_view> keys);

std::string text(const json& obj, std::initializer_list<std::string_view> keys, std::string_view fallback);
double number(const json& obj, std::initializer_list<std::string_view> keys, double fallback);

// obj[key] when it is an array; nullptr otherwise.
const json* array(const json& obj, std::string_view key);

// Largest coordinate or length an edit accepts, in millimetres (ten metres:
// far beyond any board, far below what a KiCad file can hold).
inline constexpr double kMaxEditMagnitudeMm = 10000.0;

// Checks every number in an edit tool's arguments, at any depth, before
// anything is edited: it must be finite and, unless it is an angle
// ("rotation", "rotation_deg", "angle": degrees, kept as given), at most
// kMaxEditMagnitudeMm in magnitude, and a width, height, size, drill, pad or clearance must not be
// negative. "timeout_ms" is the call's time-out, not a length, and is not
// checked. False with error naming the member by its place in the arguments,
// for example "'tracks[0].width' must not be negative (-0.2)".
bool validateEditNumbers(const json& arguments, std::string& error);

}  // namespace tesvo::edit_args
