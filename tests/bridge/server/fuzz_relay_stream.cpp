// Seeded random byte streams for the relay's stream reader, fed in random
// pieces: line sessions, WebSocket handshakes and frames (masked, fragmented,
// oversized lengths). The reader must never hold more than its buffer cap and
// must never end the process; once ended it stays ended.

#include <cstdio>

#include "bridge/server/relay_stream.h"
#include "bridge/server/websocket.h"
#include "fuzz_support.h"

// Gives every mutated stream a fresh reader, so no state passes from one input to the next. After
// each piece the returned actions and the buffer size are checked, and the first broken rule makes
// the check return false, which run() turns into exit code 1.
int main() {
  using namespace tesvo;
  const std::string handshake =
      "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string registration = R"({"jsonrpc":"2.0","id":1,"method":"plugin/register","params":{"app":"kicad"}})";
  const std::string chunk =
      R"({"jsonrpc":"2.0","method":"plugin/chunk","params":{"msg_id":"m","index":0,"total":2,"data":"{\"a\":"}})";
  // The fourth seed ends in a text frame header that announces 0x400000 (4194304) payload bytes
  // and has none after it. Its size of 10 is passed explicitly because a plain C string would stop
  // at the first zero byte.
  const std::vector<std::string> seeds = {
      registration + "\n" + chunk + "\n",
      handshake + encodeMaskedWebSocketFrame(registration, kWsOpText, true) +
          encodeMaskedWebSocketFrame("ping", kWsOpPing, true),
      handshake + encodeMaskedWebSocketFrame(R"({"id":"plug-1",)", kWsOpText, false) +
          encodeMaskedWebSocketFrame(R"("result":{}})", 0x0, true) + encodeMaskedWebSocketFrame("", kWsOpClose, true),
      handshake + std::string("\x81\x7f\x00\x00\x00\x00\x00\x40\x00\x00", 10),
      "\r\n\r\n{\"id\":2}\r\n[1]\n",
  };
  std::vector<RelayStreamReader::Action> actions;
  return fuzz::run("fuzz_relay_stream", seeds, [&](const std::string& stream, fuzz::Mutator& m) {
    RelayStreamReader reader;
    std::size_t at = 0;
    while (at < stream.size()) {
      // At least 1, so the loop advances. About one piece in four may reach 70000 bytes, the
      // others 600.
      const std::size_t piece = 1 + m.below(m.below(4) == 0 ? 70000 : 600);
      actions.clear();
      // Must be read before feed(), since the feed that ends the stream may still return actions.
      const bool endedBefore = reader.ended();
      reader.feed(std::string_view(stream).substr(at, piece), actions);
      at += piece;
      if (endedBefore && !actions.empty()) {
        std::fprintf(stderr, "actions after the end\n");
        return false;
      }
      // The piece just fed is allowed on top of the cap.
      if (reader.buffered() > RelayStreamReader::kMaxBufferedBytes + piece) {
        std::fprintf(stderr, "buffer of %zu bytes\n", reader.buffered());
        return false;
      }
      for (const RelayStreamReader::Action& action : actions) {
        if (action.kind == RelayStreamReader::Action::Kind::Message && !action.message.is_object()) {
          std::fprintf(stderr, "a message that is not an object\n");
          return false;
        }
      }
    }
    return true;
  });
}
