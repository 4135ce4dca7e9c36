#pragma once

#include <cstdint>
#include <string_view>

namespace tesvo {

// Number of a version text: surrounding white space, one leading 'v'/'V' and
// everything from the first '-' are removed; the leading digits of the first
// three dot-separated parts give major*10000 + minor*100 + patch, a missing or
// non-numeric part counting 0 ("1.3.3" -> 10303). Never fails.
std::int64_t versionNameToCodeValue(std::string_view versionName);

}  // namespace tesvo
