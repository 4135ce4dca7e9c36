#pragma once

#include <cstdint>
#include <string>

namespace selfupdate {

// "1.3.3" -> 10303: white space, one leading 'v'/'V' and any "-suffix" are
// ignored; major*10000 + minor*100 + patch from the leading digits of the
// first three dot-separated parts, missing or non-numeric parts counting 0.
std::int64_t versionNameToCode(const std::string& versionName);

}  // namespace selfupdate
