/*
 * Works on text byte by byte without a locale; results that are text are copies, so they outlive
 * the input.
 */
#include "common/text.h"

namespace tesvo {

std::string toLowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string cutUtf8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // text[end] is the first byte cut off, and exists because text is longer than maxBytes. "aé" cut
  // to 2 bytes steps back from the second byte of "é" and gives "a".
  std::size_t end = maxBytes;
  // Step back over continuation bytes to the start of the character that the
  // cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: without it the subtraction would wrap and substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> splitString(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty: "a," split at ',' gives "a" and "", and empty text
      // gives one empty piece.
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace tesvo
