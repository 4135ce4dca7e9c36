#pragma once

// SHA-1 (FIPS 180-4) and base64 (RFC 4648, standard alphabet, "=" padding).
// Only the WebSocket opening handshake uses them; SHA-1 is not used for
// anything that needs collision resistance.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesvo {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::string_view data);

std::string base64Encode(std::string_view bytes);

}  // namespace tesvo
