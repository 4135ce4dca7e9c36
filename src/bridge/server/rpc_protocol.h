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
#include "common/sha256.h"  // constantTimeEquals
#include "platform/net.h"

namespace tesvo {

class EdaRpcServer;

inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcUnauthorized = -32001;
inline constexpr int kRpcBridgeDisabled = -32002;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcInternalError = -32603;
// A batch of more entries is answered with one "Invalid Request" error.
inline constexpr std::size_t kMaxBatchEntries = 1000;
// Once a batch reply holds more bytes, its remaining entries are not run and
// each gets an internal error instead.
inline constexpr std::size_t kMaxBatchReplyBytes = 64u << 20;
inline constexpr const char* kUnauthorizedMessage = "Unauthorized: invalid or missing bearer auth_token";

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
json makeRpcError(const json& id, int code, const std::string& message);
// {"id", "jsonrpc": "2.0", "result"}
json makeRpcResult(const json& id, json result);

// The -32603 message of a call that ran out of memory; an empty tool name
// stands for a request that failed before its call began.
std::string outOfMemoryMessage(const std::string& toolName);

// The id a reply echoes: the request's "id" when it is a string, a number or
// null; null for any other value; 1 when the request has none.
json replyIdOf(const json& request);

// One request object in, exactly one reply object out. `authorized` (when
// given) is set when the request passed the bearer-token check.
json handleRpcRequest(EdaRpcServer& server, const json& request, bool* authorized = nullptr);

// One received line (as RpcLineBuffer hands it out) to the reply to write: an
// object, an array for a batch, or nothing for an empty line. The reply is
// written compactly into `out` (cleared first, its capacity reused) followed
// by "\n"; false, with `out` empty, for an empty line.
// `authorized` is set when at least one request of the line passed the
// bearer-token check (always, without a secret).
bool writeRpcLineReply(EdaRpcServer& server, std::string_view line, std::string& out, bool& authorized);

// A status request ("eda/ping", "eda/status", "ping") recognised from its line
// without building a JSON value. Only the common small form is recognised: one
// flat object whose members are plain strings (printable ASCII, no escapes),
// integers written as nlohmann writes them, true, false or null, with "id",
// "method", "params" and "auth_token" at most once each. Any other line gives
// nullopt and takes the full parse, which answers it the same way.
struct StatusRequestLine {
  std::string_view replyId;    // the reply's "id" exactly as it is written
  bool hasAuthToken = false;   // a string member "auth_token"
  std::string_view authToken;  // its contents
};
std::optional<StatusRequestLine> scanStatusRequestLine(std::string_view line);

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

// Receive buffer of one connection: bytes not yet split into lines. The cap
// applies to each line without its line feed (and a carriage return before
// it); a complete line within the cap is always handed out.
class RpcLineBuffer {
 public:
  enum class Next { None, Line, TooLong };

  explicit RpcLineBuffer(std::size_t capBytes) : cap_(capBytes) {}

  void append(const char* data, std::size_t size);
  // Takes the next complete line (line feed removed, one carriage return before
  // it dropped). TooLong: the next complete line exceeds the cap.
  Next nextLine(std::string& line);
  // After nextLine gave None: whether the unfinished line already exceeds the
  // cap, so that no line feed can make it acceptable.
  bool unfinishedLineTooLong() const;
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::size_t cap_;
  std::string buffer_;
  std::size_t start_ = 0;     // bytes before start_ are consumed
  std::size_t scanFrom_ = 0;  // bytes before it hold no line feed after start_
};

}  // namespace tesvo
