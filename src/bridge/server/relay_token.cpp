// The parts of the relay token that need nothing of the operating system.

#include "bridge/server/relay_token.h"

#include "bridge/server/relay_token_os.h"
#include "bridge/server/rpc_protocol.h"

namespace tesvo {

bool isValidRelayToken(std::string_view token) {
  // A line end left on the text fails here (65 characters), so file content is trimmed first.
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string generateRelayToken() {
  unsigned char bytes[32];
  // The empty string is the failure signal; a partly filled buffer is never used.
  if (!relay_token_detail::systemRandomBytes(bytes, sizeof bytes)) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: 0x3f gives '3', then 'f'.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool relayTokenMatches(std::string_view expected, std::string_view given) {
  // Without the first test, an unset token could match an empty one.
  return !expected.empty() && constantTimeEquals(expected, given);
}

namespace relay_token_detail {

void trimLineEnd(std::string& content) {
  // Removes any mix of these from the end; leading spaces stay.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
    content.pop_back();
  }
}

}  // namespace relay_token_detail

}  // namespace tesvo
