/*
 * Drives the relay's incremental stream reader with byte pieces cut at chosen points and checks
 * the actions it emits, with no socket involved. The run helpers feed the pieces in order and
 * flatten the actions into short strings, so the two table tests compare a whole session as one
 * list. The remaining tests keep a reader or its action list to look at limits and leftover
 * buffering. How a session starts decides how the rest is read, so the cuts between pieces matter.
 */
#include "bridge/server/relay_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server/websocket.h"

namespace tesvo {
namespace {

using Kind = RelayStreamReader::Action::Kind;

// Feeds the pieces in order and returns a compact trace of the actions:
// "H" handshake, "M:<json>" message, "P:<pong payload>", "C:<close status>",
// "E" end.
std::vector<std::string> run(RelayStreamReader& reader, const std::vector<std::string>& pieces) {
  std::vector<std::string> trace;
  for (const std::string& piece : pieces) {
    std::vector<RelayStreamReader::Action> actions;
    reader.feed(piece, actions);
    for (auto& a : actions) {
      switch (a.kind) {
        case Kind::SendHandshake:
          trace.push_back("H");
          break;
        case Kind::Message:
          trace.push_back("M:" + a.message.dump());
          break;
        case Kind::Pong: {
          std::uint64_t consumed = 0;
          std::uint8_t opcode = 0;
          std::string payload, error;
          // EXPECT is used because GoogleTest's ASSERT macros return without a value and so cannot
          // stand in a function that returns one.
          EXPECT_TRUE(parseWebSocketFrame(a.bytes.data(), a.bytes.size(), consumed, opcode, payload, error));
          EXPECT_EQ(opcode, kWsOpPong);
          trace.push_back("P:" + payload);
          break;
        }
        case Kind::Close: {
          std::uint64_t consumed = 0;
          std::uint8_t opcode = 0;
          std::string payload, error;
          EXPECT_TRUE(parseWebSocketFrame(a.bytes.data(), a.bytes.size(), consumed, opcode, payload, error));
          EXPECT_EQ(opcode, kWsOpClose);
          EXPECT_EQ(payload.size(), 2u);
          // The status is two bytes, high byte first: 0x03 and 0xEA give 768 + 234 = 1002. The
          // casts keep 0xEA from turning negative where char is signed, and a payload of another
          // size yields 0 rather than a read past its end.
          trace.push_back("C:" + std::to_string(payload.size() == 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                                          static_cast<unsigned char>(payload[1])
                                                                    : 0));
          break;
        }
        case Kind::End:
          trace.push_back("E");
          break;
      }
    }
  }
  return trace;
}

// Takes a new reader, so no state passes from one table case to the next; tests that continue a
// session use the other overload.
std::vector<std::string> run(const std::vector<std::string>& pieces) {
  RelayStreamReader reader;
  return run(reader, pieces);
}

const std::string kUpgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

std::string text(const std::string& s, bool fin = true) {
  std::string f = encodeMaskedWebSocketFrame(s, kWsOpText, true);
  // Clears the top bit, which marks the last frame of a message: 0x81 becomes 0x01. The bit lies
  // outside the masked part, so the payload still decodes.
  if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
  return f;
}
std::string frame(std::uint8_t opcode, const std::string& s, bool fin = true) {
  std::string f = encodeMaskedWebSocketFrame(s, opcode, true);
  if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
  return f;
}

// A first read of just "GET" settles on line mode, and the rest of the request is then taken as
// lines that are not JSON objects and dropped. Text with no newline yet, such as the closing {"c"
// of the split case, yields no action.
TEST(RelayStream, LineSessionTable) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"crlf, blank lines, arrays and junk ignored",
       {"{\"a\":1}\r\n\r\n\n[1,2]\nnot json\n\"s\"\n{\"b\":2}\n"},
       {"M:{\"a\":1}", "M:{\"b\":2}"}},
      {"line split across reads", {"{\"a\"", ":1", "}", "\n{\"b\":", "2}\n{\"c\""}, {"M:{\"a\":1}", "M:{\"b\":2}"}},
      {"three-byte first read is a line session for good",
       {"GET", " / HTTP/1.1\r\nSec-WebSocket-Key: x\r\n\r\n{\"a\":1}\n"},
       {"M:{\"a\":1}"}},
      {"lower-case get is not an upgrade", {"get / HTTP/1.1\r\n\r\n{\"a\":1}\n"}, {"M:{\"a\":1}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.pieces), c.trace) << c.name;
}

// A protocol breach gives a Close action and then End, while a close frame from the client or an
// excessive length gives End alone. The over-long case sends just a ten-byte header: its length
// bytes 40 00 01 make 4194305, one more than 4 MiB, so the announced size is refused before a
// payload arrives.
TEST(RelayStream, WebSocketSessionTable) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> trace;
  };
  // More than 65535 bytes, so the frame header needs the 64-bit length field.
  const std::string big(70000, 'x');
  // clang-format off
  const Case cases[] = {
      {"handshake then a frame in the same read", {kUpgrade + text("{\"a\":1}")}, {"H", "M:{\"a\":1}"}},
      {"header split across reads", {kUpgrade.substr(0, 30), kUpgrade.substr(30, kUpgrade.size() - 31), "\n"},
       {"H"}},
      {"no key closes", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, {"E"}},
      {"ping answered with the same payload", {kUpgrade, frame(kWsOpPing, "abc")}, {"H", "P:abc"}},
      {"ping of 125 bytes answered", {kUpgrade, frame(kWsOpPing, std::string(125, 'p'))},
       {"H", "P:" + std::string(125, 'p')}},
      {"pong ignored", {kUpgrade, frame(kWsOpPong, "x") + text("{}")}, {"H", "M:{}"}},
      // A client that breaks the protocol is closed with 1002, as soon as the
      // frame's first two bytes are here.
      {"unmasked client frame closed",
       {kUpgrade + text("{\"a\":1}") + encodeWebSocketFrame("{\"u\":1}", kWsOpText) + text("{\"b\":2}")},
       {"H", "M:{\"a\":1}", "C:1002", "E"}},
      {"unmasked header closed before its payload", {kUpgrade, encodeWebSocketFrame(big, kWsOpText).substr(0, 2)},
       {"H", "C:1002", "E"}},
      {"unknown data opcode closed", {kUpgrade, frame(3, "{}") + text("{}")}, {"H", "C:1002", "E"}},
      {"unknown control opcode closed", {kUpgrade, frame(0xB, "")}, {"H", "C:1002", "E"}},
      {"reserved bit closed", {kUpgrade, std::string(1, '\xC1') + text("{}").substr(1)}, {"H", "C:1002", "E"}},
      {"ping over 125 bytes closed, never answered", {kUpgrade, frame(kWsOpPing, std::string(200, 'p'))},
       {"H", "C:1002", "E"}},
      {"fragmented ping closed", {kUpgrade, frame(kWsOpPing, "p", false)}, {"H", "C:1002", "E"}},
      {"close ends the session, later bytes ignored", {kUpgrade, frame(kWsOpClose, "") + text("{\"a\":1}"), text("{}")},
       {"H", "E"}},
      {"three fragments handled once after the last",
       {kUpgrade, text("{\"a\"", false), frame(kWsOpPing, "p") + frame(0, ":1", false), frame(0, "}")},
       {"H", "P:p", "M:{\"a\":1}"}},
      {"whole frame in the middle of a fragmented message discards it",
       {kUpgrade, text("{\"a\"", false) + text("{\"b\":2}") + frame(0, ":1}")}, {"H", "M:{\"b\":2}"}},
      {"continuation without a message in progress ignored", {kUpgrade, frame(0, "{}") + text("{\"c\":3}")},
       {"H", "M:{\"c\":3}"}},
      {"over-long 64-bit length ends the session",
       {kUpgrade, std::string("\x81\xff\x00\x00\x00\x00\x00\x40\x00\x01", 10)}, {"H", "E"}},
      {"large single frame",
       {kUpgrade, text("{\"big\":\"" + big + "\"}")}, {"H", "M:{\"big\":\"" + big + "\"}"}},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(run(c.pieces), c.trace) << c.name;
}

TEST(RelayStream, FragmentsOverFourMebibytesEndTheSession) {
  RelayStreamReader reader;
  std::string half(2 * 1024 * 1024, 'x');
  // Two halves of 2097152 bytes make exactly 4194304, which is still accepted; with no final frame
  // there is no message, so the trace has just the handshake. The single byte fed next goes past
  // the limit.
  auto trace = run(reader, {kUpgrade, text(half, false), frame(0, half, false)});
  EXPECT_EQ(trace, (std::vector<std::string>{"H"}));
  trace = run(reader, {frame(0, "y")});
  EXPECT_EQ(trace, (std::vector<std::string>{"E"}));
  EXPECT_TRUE(reader.ended());
}

TEST(RelayStream, BufferCap) {
  // A line that never ends: exactly the cap is kept, one byte more ends it.
  RelayStreamReader reader;
  std::string block(4096, 'a');
  std::size_t fed = 0;
  std::vector<RelayStreamReader::Action> actions;
  // The reader is filled in whole blocks, so the equality below also needs the cap to be a
  // multiple of 4096.
  while (fed + block.size() <= RelayStreamReader::kMaxBufferedBytes) {
    reader.feed(block, actions);
    fed += block.size();
  }
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(reader.buffered(), RelayStreamReader::kMaxBufferedBytes);
  reader.feed("a", actions);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, Kind::End);

  // A WebSocket request header that never ends.
  RelayStreamReader ws;
  // The list still holds the End of the first reader and would stop the loop below before it fed
  // anything.
  actions.clear();
  ws.feed("GET / HTTP/1.1\r\n", actions);
  std::string header(4096, 'h');
  while (actions.empty()) ws.feed(header, actions);
  EXPECT_EQ(actions.back().kind, Kind::End);
}

TEST(RelayStream, LongLineInSmallReadsIsDeliveredOnceAndCompacted) {
  RelayStreamReader reader;
  // The long line comes to 4194316 bytes and the whole text to 4194327, which is 1024 reads of
  // 4096 and a last one of 23. Both newlines fall in that last read, so one feed must deliver two
  // messages.
  std::string message = "{\"data\":\"" + std::string(4 * 1024 * 1024, 'z') + "\"}\n{\"next\":1}\n";
  std::vector<RelayStreamReader::Action> actions;
  for (std::size_t i = 0; i < message.size(); i += 4096)
    reader.feed(std::string_view(message).substr(i, 4096), actions);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(stringOr(actions[0].message, "data", "").size(), 4u * 1024 * 1024);
  EXPECT_EQ(actions[1].message, json({{"next", 1}}));
  EXPECT_EQ(reader.buffered(), 0u);
}

}  // namespace
}  // namespace tesvo
