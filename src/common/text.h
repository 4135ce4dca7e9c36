#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesvo {

// ASCII A-Z to a-z; every other byte, UTF-8 sequences included, unchanged.
std::string toLowerCopy(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// The longest prefix of text with at most maxBytes bytes that does not end
// inside a UTF-8 sequence.
std::string cutUtf8(std::string_view text, std::size_t maxBytes);

// Splits at every occurrence of sep; empty pieces are kept.
std::vector<std::string> splitString(std::string_view text, char sep);

}  // namespace tesvo
