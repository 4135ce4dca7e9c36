/*
 * Checks the WebSocket layer from the bottom up: the SHA-1 and Base64 steps, the handshake values
 * built on them, then the encoding and parsing of frames. The functions are called directly on
 * strings, so no socket is involved. Frame tests go through a small helper that gathers the
 * parser's output parameters into one value. The parser's contract runs through them: a false
 * result with an empty error means that more bytes are needed, while a false result with an error
 * means the frame is refused.
 */
#include "bridge/server/websocket.h"

#include <string>

#include <gtest/gtest.h>

#include "bridge/server/sha1.h"

namespace tesvo {
namespace {

// Writes the high half of each byte first, so 0xda becomes "da" and a 20-byte digest gives 40
// lowercase characters.
std::string hex(const Sha1Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// SHA-1 appends one marker byte and an 8-byte length, so 55 bytes just fill a 64-byte block (55 +
// 1 + 8), while 56 spill into a second one. The million-byte input is exactly 15625 blocks, which
// leaves the padding a block of its own.
TEST(Sha1, StandardDigestVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // Lengths around the padding boundary (55, 56, 64 bytes).
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(sha1(c.input)), c.digest) << "length " << c.input.size();
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << in;
  // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two alphabet entries that
  // the text samples above never reach. All three bytes have the high bit set, so a sign-extended
  // char would spoil the result.
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(WebSocketHandshake, AcceptKeyOfTheRfcSample) {
  EXPECT_EQ(webSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A 20-byte digest always encodes to 28 Base64 characters, whatever the key. The key is hashed
  // as it stands and need not be valid Base64.
  EXPECT_EQ(webSocketAcceptKey("anything").size(), 28u);
  // The reply takes the finished accept value, not the client's key. Its closing empty line ends
  // the HTTP header.
  EXPECT_EQ(webSocketHandshakeReply("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// Header names match in any letter case, the last of repeated headers wins, and lines may end in a
// bare line feed. An empty result stands for a missing header as well as a blank value, so callers
// cannot tell the two apart.
TEST(WebSocketHandshake, RequestKeyTable) {
  struct Case {
    const char* block;
    const char* key;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: abc==\r\n\r\n", "abc=="},
      {"GET / HTTP/1.1\r\nSEC-WEBSOCKET-KEY:  KeyValue  \r\n\r\n", "KeyValue"},
      {"GET / HTTP/1.1\r\nsec-websocket-key : abc\r\n\r\n", ""},  // space before the colon
      {"GET / HTTP/1.1\r\nSec-WebSocket-Key: first\r\nSec-WebSocket-Key: second\r\n\r\n", "second"},
      {"GET / HTTP/1.1\r\nSec-WebSocket-Key:\t tab \r\n\r\n", "\t tab"},  // only spaces are trimmed
      {"GET / HTTP/1.1\r\nSec-WebSocket-Key:   \r\n\r\n", ""},
      {"GET / HTTP/1.1\nSec-WebSocket-Key: bare-lf\n\n", "bare-lf"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(webSocketRequestKey(c.block), c.key) << c.block;
}

struct Decoded {
  bool ok = false;
  std::uint64_t consumed = 0;
  std::uint8_t opcode = 0;
  std::string payload;
  std::string error;
  bool fin = false;
};

// Starts from a fresh result on each call, so values the parser leaves untouched show up as the
// defaults above.
Decoded decode(const std::string& bytes) {
  Decoded d;
  d.ok = parseWebSocketFrame(bytes.data(), bytes.size(), d.consumed, d.opcode, d.payload, d.error, &d.fin);
  return d;
}

// Builds only the header of an unmasked binary frame: length code 127, then eight length bytes
// with the highest first. For 4194304 (0x400000) these are 00 00 00 00 00 40 00 00.
std::string lengthHeader64(std::uint64_t length) {
  std::string h = "\x82\x7f";
  for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

// The lengths sit on both sides of each change of header form: up to 125 fits the second byte, up
// to 65535 takes two more bytes, and anything longer takes eight.
TEST(WebSocketFrames, EncodeHeaderSizesAndRoundTrip) {
  struct Case {
    std::size_t length;
    std::size_t header;
  };
  for (Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}, Case{300000, 10}}) {
    std::string payload(c.length, 'x');
    // Steps of 7 run through all 256 byte values before repeating, so zero bytes and high-bit
    // bytes are covered and a shifted payload would not compare equal.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::string frame = encodeWebSocketFrame(payload, kWsOpText);
    ASSERT_EQ(frame.size(), c.header + c.length) << c.length;
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) & 0x80, 0) << "server frames are unmasked";
    for (bool masked : {false, true}) {
      std::string client = encodeMaskedWebSocketFrame(payload, kWsOpBinary, masked);
      // Masking adds only its 4-byte key; the payload keeps its length. The parser must accept
      // both forms.
      EXPECT_EQ(client.size(), frame.size() + (masked ? 4 : 0));
      Decoded d = decode(client);
      ASSERT_TRUE(d.ok) << c.length << " masked " << masked;
      EXPECT_EQ(d.consumed, client.size());
      EXPECT_EQ(d.opcode, kWsOpBinary);
      EXPECT_TRUE(d.fin);
      EXPECT_EQ(d.payload, payload);
    }
  }
}

TEST(WebSocketFrames, DecodeTable) {
  // RFC 6455 section 5.7 samples plus edge cases.
  struct Case {
    std::string bytes;
    bool ok;
    std::uint8_t opcode;
    std::string payload;
    bool fin;
    std::string error;
  };
  // The key 37 fa 21 3d is applied byte by byte and then starts over: 7f ^ 37 gives 'H', and the
  // fifth byte uses 37 again, so 58 ^ 37 gives 'o'.
  const std::string helloMasked("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
  // Samples go in with explicit lengths because a zero byte would otherwise end the string early.
  // The oversized rows hold a header alone, so the refusal must come from the announced length
  // without waiting for a payload. With UINT64_MAX, adding the header size would wrap round to a
  // small number.
  const Case cases[] = {
      {std::string("\x81\x05Hello", 7), true, kWsOpText, "Hello", true, ""},
      {helloMasked, true, kWsOpText, "Hello", true, ""},
      {std::string("\x01\x03Hel", 5), true, kWsOpText, "Hel", false, ""},
      {std::string("\x80\x02lo", 4), true, kWsOpContinuation, "lo", true, ""},
      {std::string("\x89\x05Hello", 7), true, kWsOpPing, "Hello", true, ""},
      {std::string("\x8a\x00", 2), true, kWsOpPong, "", true, ""},
      {std::string("\x88\x02\x03\xe8", 4), true, kWsOpClose, "\x03\xe8", true, ""},
      {std::string("\xf3\x01z", 3), true, 3, "z", true, ""},  // reserved bits ignored, opcode 3 decoded
      {std::string("\x81", 1), false, 0, "", true, ""},
      {std::string("\x81\x7e\x00", 3), false, 0, "", true, ""},
      {std::string("\x81\x7f\x00\x00\x00", 5), false, 0, "", true, ""},
      {std::string("\x81\x85\x37\xfa", 4), false, 0, "", true, ""},  // masking key cut off
      {lengthHeader64(4194305), false, 0, "", true, std::string(kWsFrameTooLargeError)},
      {lengthHeader64(UINT64_MAX), false, 0, "", true, std::string(kWsFrameTooLargeError)},
      {lengthHeader64(4194304), false, 0, "", true, ""},  // allowed, just incomplete
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.bytes);
    EXPECT_EQ(d.ok, c.ok) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.opcode, c.opcode);
    EXPECT_EQ(d.payload, c.payload);
    // The incomplete and refused rows expect true although the helper starts from false, so the
    // parser sets this output even when it fails. Opcode, payload and consumed stay at zero or
    // empty in those rows.
    EXPECT_EQ(d.fin, c.fin);
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.consumed, c.ok ? c.bytes.size() : 0u);
  }
}

// The limit is inclusive: 4194304 payload bytes decode, while the table above shows one more being
// refused.
TEST(WebSocketFrames, LimitOfTheLongForm) {
  std::string exact = lengthHeader64(4194304) + std::string(4194304, 'a');
  Decoded d = decode(exact);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.payload.size(), 4194304u);
  // A 16-bit length of 65535 is never checked against the limit.
  std::string sixteen = std::string("\x82\x7e\xff\xff", 4) + std::string(65535, 'b');
  d = decode(sixteen);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.consumed, 65539u);
}

// Mimics a receive buffer that grows byte by byte. The frame is 308 bytes long: a 4-byte header, a
// 4-byte key and 300 of payload.
TEST(WebSocketFrames, BytesArrivingOneAtATime) {
  std::string frame = encodeMaskedWebSocketFrame(std::string(300, 'q'), kWsOpText, true);
  frame += "trailing";
  std::size_t frameLength = frame.size() - 8;
  // Each shorter prefix, the empty one included, must ask for more data without reporting an
  // error, or a slow connection would be taken for a broken one.
  for (std::size_t n = 0; n < frameLength; ++n) {
    Decoded d = decode(frame.substr(0, n));
    ASSERT_FALSE(d.ok) << n;
    ASSERT_TRUE(d.error.empty()) << n;
  }
  Decoded d = decode(frame);
  ASSERT_TRUE(d.ok);
  // Consumed stops at the frame's end and leaves out the 8 trailing bytes, so a caller can drop
  // that many and parse on from there.
  EXPECT_EQ(d.consumed, frameLength);
  EXPECT_EQ(d.payload, std::string(300, 'q'));
}

}  // namespace
}  // namespace tesvo
