#pragma once

// A companion-plugin stand-in for the relay tests: connects to the relay
// port as a line client or a WebSocket client and exchanges JSON messages.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "bridge/server/websocket.h"
#include "common/json_util.h"
#include "platform/net.h"
#include "support/wait_until.h"

namespace tesvo::testing_support {

inline constexpr int kIoTimeoutMs = 30000;

class PluginClient {
 public:
  enum class Kind { Line, WebSocket };

  // Connects; a WebSocket client also performs the handshake and reads the
  // hello. Check ok() afterwards.
  PluginClient(int port, Kind kind) : kind_(kind) {
    std::string error;
    sock_ = platform::connectTcp("127.0.0.1", port, kIoTimeoutMs, error);
    if (!sock_.valid()) return;
    if (kind_ == Kind::Line) {
      ok_ = true;
      return;
    }
    std::string request =
        "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (platform::sendAll(sock_, request) != platform::IoStatus::Ok) return;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!readMore()) return;
    }
    std::size_t end = buf_.find("\r\n\r\n") + 4;
    handshakeReply_ = buf_.substr(0, end);
    buf_.erase(0, end);
    ok_ = handshakeReply_.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") != std::string::npos;
    if (ok_) hello_ = receive();
  }

  bool ok() const { return ok_; }
  const std::string& handshakeReply() const { return handshakeReply_; }
  const std::optional<json>& hello() const { return hello_; }

  bool sendRaw(std::string_view bytes) { return platform::sendAll(sock_, bytes) == platform::IoStatus::Ok; }

  // One message: a line, or one masked text frame.
  bool send(const json& message) {
    std::string text = message.dump();
    if (kind_ == Kind::Line) return sendRaw(text + "\n");
    return sendRaw(encodeMaskedWebSocketFrame(text, kWsOpText, true));
  }

  // The next JSON message, or nullopt when the connection ended or nothing
  // came within the time-out. Pongs are kept in lastPong.
  std::optional<json> receive(int timeoutMs = kIoTimeoutMs) {
    while (true) {
      if (kind_ == Kind::Line) {
        std::size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
          std::string line = buf_.substr(0, nl);
          buf_.erase(0, nl + 1);
          return parseJson(line);
        }
      } else {
        std::uint64_t consumed = 0;
        std::uint8_t opcode = 0;
        std::string payload, error;
        if (parseWebSocketFrame(buf_.data(), buf_.size(), consumed, opcode, payload, error)) {
          buf_.erase(0, static_cast<std::size_t>(consumed));
          if (opcode == kWsOpPong) {
            lastPong = payload;
            continue;
          }
          return parseJson(payload);
        }
      }
      if (!readMore(timeoutMs)) return std::nullopt;
    }
  }

  // Waits for a pong frame (WebSocket clients).
  std::optional<std::string> receivePong() {
    lastPong.reset();
    while (!lastPong) {
      std::uint64_t consumed = 0;
      std::uint8_t opcode = 0;
      std::string payload, error;
      if (parseWebSocketFrame(buf_.data(), buf_.size(), consumed, opcode, payload, error)) {
        buf_.erase(0, static_cast<std::size_t>(consumed));
        if (opcode == kWsOpPong) return payload;
        continue;
      }
      if (!readMore()) return std::nullopt;
    }
    return lastPong;
  }

  // True when the server closed the connection (end of stream within the time-out).
  bool closedByServer() {
    char c;
    std::size_t n = 0;
    platform::IoStatus st = platform::recvSome(sock_, &c, 1, kIoTimeoutMs, n);
    return st == platform::IoStatus::Closed || (st == platform::IoStatus::Ok && n == 0) ||
           st == platform::IoStatus::Error;
  }

  void close() { sock_.close(); }

  std::optional<std::string> lastPong;

 private:
  bool readMore(int timeoutMs = kIoTimeoutMs) {
    char tmp[65536];
    std::size_t n = 0;
    if (platform::recvSome(sock_, tmp, sizeof tmp, timeoutMs, n) != platform::IoStatus::Ok || n == 0) return false;
    buf_.append(tmp, n);
    return true;
  }

  Kind kind_;
  platform::Socket sock_;
  std::string buf_;
  bool ok_ = false;
  std::string handshakeReply_;
  std::optional<json> hello_;
};

}  // namespace tesvo::testing_support
