#pragma once

// Byte-stream side of one plugin relay connection: decides between a line
// session and a WebSocket session from the first bytes, performs the
// handshake parsing, splits lines or decodes frames (fragments, pings, close)
// and hands back what the session thread has to do, in order. It owns the
// receive buffer and does no I/O itself, so the rules can be tested without
// sockets.
//
// The buffer is compacted once per feed() and the searches for a line end or
// the end of the request header resume where the previous read stopped, so a
// message of several megabytes costs linear time however it is split.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

class RelayStreamReader {
 public:
  // Unprocessed bytes a connection may hold (4 MiB plus 64 KiB).
  static constexpr std::size_t kMaxBufferedBytes = 4259840;

  enum class Mode { Undecided, UpgradePending, Line, WebSocket };

  struct Action {
    enum class Kind {
      SendHandshake,  // write `bytes` (the 101 reply) straight to the socket, then greet
      Message,        // a complete JSON object from the plugin
      Pong,           // write `bytes` (a pong frame) under the session's send lock
      Close,          // write `bytes` (a close frame) under the session's send lock; End follows
      End,            // the session ends; nothing follows
    };
    Kind kind;
    std::string bytes;
    json message;
  };

  // Appends received bytes, decodes everything complete and appends the
  // resulting actions to `out`. Once an End action was produced the reader
  // stays ended and ignores further input.
  void feed(std::string_view bytes, std::vector<Action>& out);

  Mode mode() const { return mode_; }
  bool ended() const { return ended_; }
  // Bytes held back for the next read (an unfinished line, frame or header).
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  void end(std::vector<Action>& out);
  void failProtocol(std::vector<Action>& out);
  void processHandshake(std::vector<Action>& out);
  void processLines(std::vector<Action>& out);
  void processFrames(std::vector<Action>& out);
  void deliver(std::string_view text, std::vector<Action>& out);

  std::string buf_;
  std::size_t pos_ = 0;       // first unprocessed byte
  std::size_t scanFrom_ = 0;  // where the next delimiter search starts
  Mode mode_ = Mode::Undecided;
  bool ended_ = false;
  std::string fragments_;
  std::uint8_t fragmentOpcode_ = 0;
};

}  // namespace tesvo
