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

}  // namespace tesvo::edit_args
