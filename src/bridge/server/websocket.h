#pragma once

// Server side of the WebSocket protocol (RFC 6455) as the plugin relay uses
// it: the opening-handshake pieces, the decoder of client frames and the
// encoder of server frames. No subprotocols, no extensions, no close
// handshake, server frames never fragmented. Pure functions without state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesvo {

inline constexpr std::uint8_t kWsOpContinuation = 0;
inline constexpr std::uint8_t kWsOpText = 1;
inline constexpr std::uint8_t kWsOpBinary = 2;
inline constexpr std::uint8_t kWsOpClose = 8;
inline constexpr std::uint8_t kWsOpPing = 9;
inline constexpr std::uint8_t kWsOpPong = 10;

// Largest payload accepted in the 64-bit length form, and the largest
// reassembled fragmented message.
inline constexpr std::uint64_t kWsMaxPayloadBytes = 4194304;

inline constexpr std::string_view kWsFrameTooLargeError = "WebSocket frame exceeds 4 MiB maximum payload limit";

// Decodes the first frame of data[0..size). True: a whole frame was decoded
// (consumed, opcode, payload unmasked, fin when asked). False with an empty
// error: the input does not yet hold a whole frame. False with an error: the
// frame can never be accepted.
bool parseWebSocketFrame(const char* data, std::size_t size, std::uint64_t& consumed, std::uint8_t& opcode,
                         std::string& payload, std::string& error, bool* fin = nullptr);

// Largest payload of a control frame (close, ping, pong).
inline constexpr std::size_t kWsMaxControlPayloadBytes = 125;

// The close status a server sends when a client breaks the protocol.
inline constexpr std::uint16_t kWsCloseProtocolError = 1002;

// Why a client frame whose first two bytes are b0 and b1 breaks the protocol
// (a reserved bit set with no extension agreed, an opcode the protocol does
// not define, a control frame that is fragmented or carries more than 125
// bytes, or a frame the client did not mask); empty when the header is sound.
std::string webSocketClientFrameError(std::uint8_t b0, std::uint8_t b1);

// A close frame from the server with a status code and no reason.
std::string encodeWebSocketClose(std::uint16_t code);

// One final, unmasked server frame (the bytes as a string).
std::string encodeWebSocketFrame(std::string_view payload, std::uint8_t opcode);

// The client-direction form: same layout, mask bit from the flag and, when
// set, a fixed masking key after the length with the payload XORed with it.
std::string encodeMaskedWebSocketFrame(std::string_view payload, std::uint8_t opcode, bool masked);

// Sec-WebSocket-Accept value (28 characters) for a Sec-WebSocket-Key.
std::string webSocketAcceptKey(std::string_view clientKey);

// The Sec-WebSocket-Key of a request header block (up to and including the
// blank line): the last line whose lower-cased text begins with
// "sec-websocket-key:", its value with leading/trailing spaces removed.
// Empty when there is none.
std::string webSocketRequestKey(std::string_view headerBlock);

// The complete 101 reply for a given accept value.
std::string webSocketHandshakeReply(std::string_view acceptKey);

}  // namespace tesvo
