/*
 * Translates between raw bytes and WebSocket frames and builds the pieces of the opening
 * handshake. The handshake runs from webSocketRequestKey through webSocketAcceptKey to
 * webSocketHandshakeReply. Decoding only finds a frame's bounds and unmasks it; the protocol rules
 * for its first two bytes are judged separately by webSocketClientFrameError. The encoders all end
 * in encodeMaskedWebSocketFrame, which writes each frame as final.
 */
#include "bridge/server/websocket.h"

#include "bridge/server/sha1.h"
#include "common/text.h"

namespace tesvo {

namespace {

constexpr std::uint8_t kFixedMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// Writes the shortest of three length forms, big-endian: 125 is the single byte 0x7D, 300 becomes
// 126 then 01 2C, and 70000 becomes 127 then 00 00 00 00 00 01 11 70. The mask bit shares the
// first length byte.
void appendLength(std::string& out, std::size_t length, bool masked) {
  std::uint8_t maskBit = masked ? 0x80 : 0x00;
  if (length < 126) {
    out += static_cast<char>(maskBit | static_cast<std::uint8_t>(length));
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    auto len64 = static_cast<std::uint64_t>(length);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((len64 >> (8 * i)) & 0xFF);
  }
}

}  // namespace

bool parseWebSocketFrame(const char* data, std::size_t size, std::uint64_t& consumed, std::uint8_t& opcode,
                         std::string& payload, std::string& error, bool* fin) {
  // The outputs are reset before any early return, so an incomplete frame reports 0 bytes consumed
  // and the caller can retry with the same bytes plus more.
  consumed = 0;
  opcode = 0;
  payload.clear();
  error.clear();
  if (fin != nullptr) *fin = true;
  if (size < 2) return false;
  const auto* b = reinterpret_cast<const std::uint8_t*>(data);
  bool finBit = (b[0] & 0x80) != 0;
  std::uint8_t op = b[0] & 0x0F;
  bool masked = (b[1] & 0x80) != 0;
  std::uint8_t code = b[1] & 0x7F;

  std::uint64_t length = 0;
  std::size_t header = 2;
  if (code == 126) {
    if (size < 4) return false;
    length = (std::uint64_t{b[2]} << 8) | std::uint64_t{b[3]};
    header = 4;
  } else if (code == 127) {
    if (size < 10) return false;
    for (int i = 2; i < 10; ++i) length = (length << 8) | std::uint64_t{b[i]};
    // Tested before the payload is waited for, so an oversized frame is refused from its first 10
    // bytes. The shorter forms end at 65535 and need no test.
    if (length > kWsMaxPayloadBytes) {
      error = std::string(kWsFrameTooLargeError);
      return false;
    }
    header = 10;
  } else {
    length = code;
  }

  std::size_t start = header + (masked ? 4 : 0);
  if (size < start) return false;
  // Subtracting is sound because size >= start was just checked.
  if (static_cast<std::uint64_t>(size - start) < length) return false;

  auto len = static_cast<std::size_t>(length);
  payload.assign(data + start, len);
  if (masked) {
    const std::uint8_t* key = b + header;
    for (std::size_t i = 0; i < len; ++i)
      payload[i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
  }
  opcode = op;
  if (fin != nullptr) *fin = finBit;
  // Counts from the frame's first byte: a masked 5-byte text consumes 2 + 4 + 5 = 11.
  consumed = start + length;
  return true;
}

std::string webSocketClientFrameError(std::uint8_t b0, std::uint8_t b1) {
  const std::uint8_t op = b0 & 0x0F;
  if ((b0 & 0x70) != 0) return "reserved bits set";
  const bool data = op == kWsOpContinuation || op == kWsOpText || op == kWsOpBinary;
  const bool control = op == kWsOpClose || op == kWsOpPing || op == kWsOpPong;
  if (!data && !control) return "unknown opcode " + std::to_string(op);
  if (control && (b0 & 0x80) == 0) return "fragmented control frame";
  // The codes 126 and 127 announce a longer length form and also exceed 125, so the extended
  // length need not be read.
  if (control && (b1 & 0x7F) > kWsMaxControlPayloadBytes) return "control frame longer than 125 bytes";
  if ((b1 & 0x80) == 0) return "unmasked client frame";
  return {};
}

std::string encodeWebSocketClose(std::uint16_t code) {
  // High byte first: 1002 gives 03 EA. The view below takes its length explicitly, as the array
  // has no terminator.
  const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return encodeWebSocketFrame(std::string_view(status, 2), kWsOpClose);
}

std::string encodeWebSocketFrame(std::string_view payload, std::uint8_t opcode) {
  return encodeMaskedWebSocketFrame(payload, opcode, false);
}

std::string encodeMaskedWebSocketFrame(std::string_view payload, std::uint8_t opcode, bool masked) {
  std::string out;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  out += static_cast<char>(0x80 | (opcode & 0x0F));
  appendLength(out, payload.size(), masked);
  if (!masked) {
    out.append(payload);
    return out;
  }
  for (std::uint8_t k : kFixedMask) out += static_cast<char>(k);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ kFixedMask[i % 4]);
  }
  return out;
}

std::string webSocketAcceptKey(std::string_view clientKey) {
  std::string text(clientKey);
  // RFC 6455 fixes this text. It is appended to the key as received, without base64 decoding; the
  // 20-byte digest then encodes to 28 characters.
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  Sha1Digest digest = sha1(text);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string webSocketRequestKey(std::string_view headerBlock) {
  static constexpr std::string_view kName = "sec-websocket-key:";
  std::string key;
  for (std::string& line : splitString(headerBlock, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the comparison uses lower case; the value is cut from the original line because base64
    // is case-sensitive.
    if (!startsWith(toLowerCopy(line), kName)) continue;
    std::string_view value(line);
    value.remove_prefix(kName.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    key.assign(value);
  }
  return key;
}

std::string webSocketHandshakeReply(std::string_view acceptKey) {
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  reply.append(acceptKey);
  reply += "\r\n\r\n";
  return reply;
}

}  // namespace tesvo
