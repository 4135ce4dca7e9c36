#pragma once

// What the relay token's shared code asks of the operating system, and the
// helpers both system files use; for the relay_token*.cpp files only.

#include <cstddef>
#include <string>

namespace tesvo::relay_token_detail {

// Fills out with bytes from the operating system's random source; false
// when the source fails.
bool systemRandomBytes(unsigned char* out, std::size_t size);

// Drops the line end and spaces a token file may end with.
void trimLineEnd(std::string& content);

}  // namespace tesvo::relay_token_detail
