#pragma once

// The main port's JSON-RPC 2.0 protocol: newline framing of a connection's
// byte stream, the request handler (a function of one request or one line to
// its reply, usable without sockets), the bearer-token comparison and the
// line writer that the gateway link shares.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_util.h"
#include "platform/net.h"

namespace tesvo {

class EdaRpcServer;

inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcUnauthorized = -32001;
inline constexpr int kRpcBridgeDisabled = -32002;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr const char* kUnauthorizedMessage = "Unauthorized: invalid or missing bearer auth_token";

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
json makeRpcError(const json& id, int code, const std::string& message);
// {"id", "jsonrpc": "2.0", "result"}
json makeRpcResult(const json& id, json result);

// One request object in, exactly one reply object out.
json handleRpcRequest(EdaRpcServer& server, const json& request);

// One received line (as RpcLineBuffer hands it out) to the reply to write: an object, an array for a batch, or nothing
// for an empty line.
std::optional<json> handleRpcLine(EdaRpcServer& server, std::string_view line);

// Same length and bytes; the time taken depends only on the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Writes the message compactly followed by "\n"; failures are dropped silently.
void sendJsonLine(const platform::Socket& socket, const json& message);

// A request line of HTTP/1.x ("POST /x HTTP/1.1"): what a web page makes a
// browser send. Such a connection is closed before any line is handled.
bool looksLikeHttpRequestLine(std::string_view line);

// Whether a main-port client may be served: always with a secret configured,
// otherwise only from a loopback address.
bool admitsMainPortPeer(const std::string& authSecret, const platform::PeerAddress& peer);

// Four decimal parts of 0..255 without leading zeros ("127.0.0.1"): the only
// form the listen address and the gateway host may take. Host names, and the
// octal or shortened forms a resolver would also take, are refused.
bool isDottedIpv4Address(const std::string& text);

// Receive buffer of one connection: bytes not yet split into lines, capped.
class RpcLineBuffer {
 public:
  explicit RpcLineBuffer(std::size_t capBytes) : cap_(capBytes) {}

  // Appends received bytes; false when the unprocessed bytes now exceed the cap.
  bool append(const char* data, std::size_t size);
  // Takes the next complete line (line feed removed, one carriage return before
  // it dropped); false when no complete line is buffered.
  bool nextLine(std::string& line);
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::size_t cap_;
  std::string buffer_;
  std::size_t start_ = 0;  // bytes before start_ are consumed
};

}  // namespace tesvo
