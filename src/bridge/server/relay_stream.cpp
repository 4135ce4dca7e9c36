/*
 * Turns received bytes into an ordered list of actions for the caller to carry out. feed() appends
 * to buf_, picks a mode from the first bytes and runs that mode's handler; a finished handshake
 * switches to WebSocket mode, so frames that came with the request header are decoded in the same
 * call. The handlers share buf_, pos_ and scanFrom_ and only move the indexes forward, leaving
 * feed() to erase what they consumed. After end() has run, further input is ignored.
 */
#include "bridge/server/relay_stream.h"

#include <algorithm>
#include <cstring>

#include "bridge/server/websocket.h"

namespace tesvo {

// Callers return right after this, since no action may follow End.
void RelayStreamReader::end(std::vector<Action>& out) {
  ended_ = true;
  fragments_.clear();
  fragmentOpcode_ = 0;
  out.push_back(Action{Action::Kind::End, {}, {}});
}

// A client that breaks the protocol gets a close with status 1002, and the
// session ends.
void RelayStreamReader::failProtocol(std::vector<Action>& out) {
  out.push_back(Action{Action::Kind::Close, encodeWebSocketClose(kWsCloseProtocolError), {}});
  end(out);
}

void RelayStreamReader::feed(std::string_view bytes, std::vector<Action>& out) {
  if (ended_) return;
  buf_.append(bytes);
  // Checked before decoding, so complete messages in this read count towards the limit too.
  if (buf_.size() - pos_ > kMaxBufferedBytes) {
    end(out);
    return;
  }
  if (mode_ == Mode::Undecided) {
    std::string_view head(buf_.data() + pos_, buf_.size() - pos_);
    mode_ = head.size() >= 4 && head.substr(0, 4) == "GET " ? Mode::UpgradePending : Mode::Line;
  }
  if (mode_ == Mode::UpgradePending) processHandshake(out);
  if (!ended_ && mode_ == Mode::Line) processLines(out);
  if (!ended_ && mode_ == Mode::WebSocket) processFrames(out);

  // Compact once per read: drop everything consumed from the front.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    // scanFrom_ is an index into buf_ and shifts with the erased front: pos_ 60 and scanFrom_ 100
    // become 0 and 40.
    scanFrom_ = scanFrom_ > pos_ ? scanFrom_ - pos_ : 0;
    pos_ = 0;
  }
  if (ended_) {
    buf_.clear();
    // clear() alone would keep the capacity, which can be megabytes.
    buf_.shrink_to_fit();
  }
}

void RelayStreamReader::processHandshake(std::vector<Action>& out) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  // Resume a little before the previous end so a delimiter split across reads is found.
  std::size_t from = std::max(pos_, scanFrom_ >= 3 ? scanFrom_ - 3 : 0);
  std::string_view all(buf_);
  std::size_t at = all.find(kEnd, from);
  if (at == std::string_view::npos) {
    scanFrom_ = buf_.size();
    return;
  }
  std::string_view block = all.substr(pos_, at + kEnd.size() - pos_);
  std::string key = webSocketRequestKey(block);
  pos_ = at + kEnd.size();
  scanFrom_ = pos_;
  // A request without a usable key ends the session with no reply.
  if (key.empty()) {
    end(out);
    return;
  }
  mode_ = Mode::WebSocket;
  out.push_back(Action{Action::Kind::SendHandshake, webSocketHandshakeReply(webSocketAcceptKey(key)), {}});
}

void RelayStreamReader::deliver(std::string_view text, std::vector<Action>& out) {
  // Text that is not JSON, or is JSON but not an object, is dropped and the session goes on.
  std::optional<json> value = parseJson(text);
  if (value && value->is_object()) out.push_back(Action{Action::Kind::Message, {}, std::move(*value)});
}

void RelayStreamReader::processLines(std::vector<Action>& out) {
  while (true) {
    std::size_t from = std::max(pos_, scanFrom_);
    const void* hit = from < buf_.size() ? std::memchr(buf_.data() + from, '\n', buf_.size() - from) : nullptr;
    if (hit == nullptr) {
      // No line end yet: pos_ stays at the line's start, and the next search covers only new
      // bytes.
      scanFrom_ = buf_.size();
      return;
    }
    auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data());
    std::string_view line(buf_.data() + pos_, nl - pos_);
    pos_ = nl + 1;
    scanFrom_ = pos_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    deliver(line, out);
  }
}

void RelayStreamReader::processFrames(std::vector<Action>& out) {
  std::string payload;
  std::string error;
  while (pos_ < buf_.size()) {
    std::uint64_t consumed = 0;
    std::uint8_t opcode = 0;
    bool fin = true;
    // The header is judged as soon as it is here, before its payload.
    if (buf_.size() - pos_ >= 2 &&
        !webSocketClientFrameError(static_cast<std::uint8_t>(buf_[pos_]), static_cast<std::uint8_t>(buf_[pos_ + 1]))
             .empty()) {
      failProtocol(out);
      return;
    }
    if (!parseWebSocketFrame(buf_.data() + pos_, buf_.size() - pos_, consumed, opcode, payload, error, &fin)) {
      // An empty error means the frame is incomplete: pos_ still points at its first byte, and the
      // next feed() parses it again.
      if (!error.empty()) end(out);
      return;
    }
    pos_ += static_cast<std::size_t>(consumed);
    switch (opcode) {
      case kWsOpClose:
        end(out);
        return;
      case kWsOpPing:
        // Leaves the fragment state alone, so a ping may arrive between the fragments of a
        // message.
        out.push_back(Action{Action::Kind::Pong, encodeWebSocketFrame(payload, kWsOpPong), {}});
        break;
      case kWsOpText:
      case kWsOpBinary:
        // A new data frame discards a fragmented message that was still unfinished.
        fragments_.clear();
        fragmentOpcode_ = 0;
        if (fin) {
          deliver(payload, out);
        } else {
          fragments_ = std::move(payload);
          // A moved-from string has an unspecified value, so payload is reset before the next
          // frame.
          payload = std::string();
          fragmentOpcode_ = opcode;
        }
        break;
      case kWsOpContinuation:
        // A zero opcode means no fragmented message is open, and the continuation is ignored.
        if (fragmentOpcode_ == 0) break;
        // Bounds the joined message; the limit in feed() does not count fragments_.
        if (fragments_.size() + payload.size() > kWsMaxPayloadBytes) {
          end(out);
          return;
        }
        fragments_.append(payload);
        if (fin) {
          std::string whole = std::move(fragments_);
          fragments_.clear();
          fragmentOpcode_ = 0;
          deliver(whole, out);
        }
        break;
      default:
        break;  // pong
    }
  }
}

}  // namespace tesvo
