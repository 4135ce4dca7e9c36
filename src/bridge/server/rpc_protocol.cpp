#include "bridge/server/rpc_protocol.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "bridge/server/rpc_server.h"
#include "bridge/server/status_report.h"
#include "bridge/server/tool_dispatch.h"
#include "common/call_control.h"

namespace tesvo {

json makeRpcError(const json& id, int code, const std::string& message) {
  return json{{"error", json{{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

json makeRpcResult(const json& id, json result) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

std::string outOfMemoryMessage(const std::string& toolName) {
  return "Out of memory: " + (toolName.empty() ? std::string("the request") : toolName) +
         " needed more memory than is available; the call was abandoned";
}

namespace {

// The bearer token of a main-port request: the first string among the
// top-level "auth_token", params "auth_token" and arguments "_auth_token".
std::string findBearerToken(const json& request, const json& params) {
  if (auto token = getString(request, "auth_token")) return *token;
  if (params.is_object()) {
    if (auto token = getString(params, "auth_token")) return *token;
    const json* arguments = findMember(params, "arguments");
    if (arguments != nullptr && arguments->is_object()) {
      if (auto token = getString(*arguments, "_auth_token")) return *token;
    }
  }
  return {};
}

bool isStatusMethod(std::string_view method) {
  return method == "eda/ping" || method == "eda/status" || method == "ping";
}

}  // namespace

json replyIdOf(const json& request) {
  const json* idMember = findMember(request, "id");
  if (idMember == nullptr) return json(1);
  // An object or array id is never echoed: it could be arbitrarily large, and
  // the reply goes out before any authentication.
  if (idMember->is_string() || idMember->is_number() || idMember->is_null()) return *idMember;
  return nullptr;
}

namespace {

// The reply to one request, except for an authorised status request: that
// gives nullopt and its reply id in `id`, and the caller answers with the
// status report.
std::optional<json> answerUnlessStatus(EdaRpcServer& server, const json& request, bool* authorized, json& id) {
  if (!request.is_object()) return makeRpcError(nullptr, kRpcInvalidRequest, "Invalid Request");

  id = replyIdOf(request);
  const json* paramsMember = findMember(request, "params");
  static const json kEmptyObject = json::object();
  const json& params = paramsMember != nullptr ? *paramsMember : kEmptyObject;

  const std::string secret = server.authSecret();
  if (!secret.empty() && !constantTimeEquals(findBearerToken(request, params), secret)) {
    return makeRpcError(id, kRpcUnauthorized, kUnauthorizedMessage);
  }
  if (authorized != nullptr) *authorized = true;

  const json* methodMember = findMember(request, "method");
  if (methodMember != nullptr && !methodMember->is_string()) {
    return makeRpcError(id, kRpcInvalidRequest, "Invalid Request");
  }
  const std::string method = methodMember != nullptr ? methodMember->get<std::string>() : std::string();

  if (isStatusMethod(method)) return std::nullopt;

  std::string toolName = method;
  const json* argumentsSource = &params;
  if (method == "tools/call" && params.is_object()) {
    const json* name = findMember(params, "name");
    if (name != nullptr && !name->is_string()) return makeRpcError(id, kRpcInvalidRequest, "Invalid Request");
    toolName = name != nullptr ? name->get<std::string>() : std::string();
    const json* args = findMember(params, "arguments");
    argumentsSource = args != nullptr ? args : &kEmptyObject;
  }
  json arguments = *argumentsSource;  // the one copy: the token member is removed from it
  if (arguments.is_object()) arguments.erase("_auth_token");

  std::string sandboxError;
  if (!server.validatePathArguments(arguments, sandboxError)) {
    return makeRpcError(id, kRpcInvalidParams, sandboxError);
  }
  try {
    return makeRpcResult(id, callToolTimed(server, toolName, arguments));
  } catch (const CallCancelled&) {
    // Reaches only a client that is still there: the server is stopping.
    return makeRpcError(
        id, kRpcInternalError,
        server.isRunning() ? "Call cancelled: the client disconnected" : "Call cancelled: the bridge is stopping");
  } catch (const std::bad_alloc&) {
    // The call's memory is released by now; the connection and the process go on.
    return makeRpcError(id, kRpcInternalError, outOfMemoryMessage(toolName));
  }
}

// Appends the reply to one request. A status reply is spliced from the
// cached report text; the bytes are those of makeRpcResult's serialisation
// (members in key order: "id", "jsonrpc", "result").
void appendRequestReply(EdaRpcServer& server, const json& request, bool* authorized, std::string& out) {
  json id;
  if (std::optional<json> reply = answerUnlessStatus(server, request, authorized, id)) {
    appendCompact(*reply, out);
    return;
  }
  out += "{\"id\":";
  appendCompact(id, out);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  appendStatusReport(server, out);
  out.push_back('}');
}

}  // namespace

json handleRpcRequest(EdaRpcServer& server, const json& request, bool* authorized) {
  json id;
  if (std::optional<json> reply = answerUnlessStatus(server, request, authorized, id)) return std::move(*reply);
  return makeRpcResult(id, buildStatusReport(server));
}

namespace {

// Runs the entries of a batch of 1 to kMaxBatchEntries requests in order and
// appends their replies, comma-separated, to `out`. Past kMaxBatchReplyBytes
// the remaining entries are answered with an internal error without being run.
void runBatch(EdaRpcServer& server, const json& batch, bool* authorized, std::string& out) {
  std::size_t replyBytes = 0;  // the replies alone, without the commas
  bool first = true;
  for (const json& element : batch) {
    if (!first) out.push_back(',');
    first = false;
    const std::size_t before = out.size();
    if (replyBytes > kMaxBatchReplyBytes) {
      const json id = element.is_object() ? replyIdOf(element) : json(nullptr);
      appendCompact(makeRpcError(id, kRpcInternalError, "Internal error: batch reply exceeds 64 MiB"), out);
    } else if (callCancelled()) {
      const json id = element.is_object() ? replyIdOf(element) : json(nullptr);
      appendCompact(makeRpcError(id, kRpcInternalError, "Call cancelled: the bridge is stopping"), out);
    } else {
      appendRequestReply(server, element, authorized, out);
    }
    replyBytes += out.size() - before;
  }
}

enum class LineKind { Empty, Request, Batch, Error };

// Parses a line and classifies it; `error` is the whole reply of a line that
// is not run (parse error, oversized batch).
LineKind classifyLine(std::string_view line, std::optional<json>& parsed, json& error) {
  if (line.empty()) return LineKind::Empty;
  parsed = parseJson(line);
  if (parsed && parsed->is_object()) return LineKind::Request;
  if (parsed && parsed->is_array() && !parsed->empty()) {
    if (parsed->size() <= kMaxBatchEntries) return LineKind::Batch;
    error = makeRpcError(nullptr, kRpcInvalidRequest, "Invalid Request");
    return LineKind::Error;
  }
  error = makeRpcError(nullptr, kRpcParseError, "Parse error");
  return LineKind::Error;
}

// Longest line the status scan looks at; longer lines are never plain pings.
constexpr std::size_t kStatusScanLimit = 4096;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the flat request objects that scanStatusRequestLine recognises.
class FlatRequestScanner {
 public:
  explicit FlatRequestScanner(std::string_view text) : text_(text) {}

  enum class Kind { String, Integer, Null, Boolean };

  void skipSpace() {
    while (pos_ < text_.size() && isJsonSpace(text_[pos_])) ++pos_;
  }
  bool take(char c) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }
  // A string of printable ASCII without escapes; `contents` excludes the
  // quotes, `raw` includes them.
  bool plainString(std::string_view& contents, std::string_view& raw) {
    if (!take('"')) return false;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      const char c = text_[pos_];
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++pos_;
    }
    if (pos_ == text_.size()) return false;
    contents = text_.substr(start, pos_ - start);
    raw = text_.substr(start - 1, pos_ - start + 2);
    ++pos_;
    return true;
  }
  // A string, an integer of at most 18 digits without leading zeros (not
  // "-0": it is written back as "0"), true, false or null.
  bool scalar(Kind& kind, std::string_view& contents, std::string_view& raw) {
    skipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      kind = Kind::String;
      return plainString(contents, raw);
    }
    for (const auto& [word, wordKind] :
         {std::pair<std::string_view, Kind>{"null", Kind::Null}, {"true", Kind::Boolean}, {"false", Kind::Boolean}}) {
      if (text_.substr(pos_, word.size()) == word) {
        kind = wordKind;
        raw = text_.substr(pos_, word.size());
        pos_ += word.size();
        return true;
      }
    }
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    const std::size_t digitsStart = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const std::size_t digits = pos_ - digitsStart;
    if (digits == 0 || digits > 18) return false;
    if (text_[digitsStart] == '0' && (digits > 1 || digitsStart > start)) return false;
    kind = Kind::Integer;
    raw = text_.substr(start, pos_ - start);
    return true;  // a fraction or exponent makes the caller's next take() fail
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<StatusRequestLine> scanStatusRequestLine(std::string_view line) {
  if (line.size() > kStatusScanLimit) return std::nullopt;
  using Kind = FlatRequestScanner::Kind;
  FlatRequestScanner scan(line);
  if (!scan.take('{')) return std::nullopt;
  StatusRequestLine result;
  result.replyId = "1";  // the reply id of a request without one
  bool seenId = false, seenMethod = false, seenParams = false;
  std::string_view method;
  if (!scan.take('}')) {
    do {
      std::string_view key, rawKey, value, raw;
      Kind kind{};
      if (!scan.plainString(key, rawKey) || !scan.take(':') || !scan.scalar(kind, value, raw)) return std::nullopt;
      bool* seen = key == "id"           ? &seenId
                   : key == "method"     ? &seenMethod
                   : key == "params"     ? &seenParams
                   : key == "auth_token" ? &result.hasAuthToken
                                         : nullptr;
      if (seen == nullptr) continue;
      if (*seen) return std::nullopt;  // which duplicate counts is the full parser's business
      if (key == "id") {
        // Strings, numbers and null are echoed; true and false give null.
        result.replyId = kind == Kind::Boolean ? std::string_view("null") : raw;
      } else if (key == "method") {
        if (kind != Kind::String) return std::nullopt;
        method = value;
      } else if (key == "auth_token") {
        if (kind != Kind::String) return std::nullopt;
        result.authToken = value;
      }
      *seen = true;
    } while (scan.take(','));
    if (!scan.take('}')) return std::nullopt;
  }
  if (!scan.atEnd() || !seenMethod || !isStatusMethod(method)) return std::nullopt;
  return result;
}

bool writeRpcLineReply(EdaRpcServer& server, std::string_view line, std::string& out, bool& authorized) {
  out.clear();
  authorized = false;
  // The common ping needs no JSON value: its reply is spliced at once.
  if (const std::optional<StatusRequestLine> status = scanStatusRequestLine(line)) {
    const std::string secret = server.authSecret();
    if (secret.empty() || (status->hasAuthToken && constantTimeEquals(status->authToken, secret))) {
      authorized = true;
      out += "{\"id\":";
      out += status->replyId;
      out += ",\"jsonrpc\":\"2.0\",\"result\":";
      appendStatusReport(server, out);
      out += "}\n";
      return true;
    }
  }
  std::optional<json> parsed;
  json error;
  try {
    switch (classifyLine(line, parsed, error)) {
      case LineKind::Empty:
        return false;
      case LineKind::Request:
        appendRequestReply(server, *parsed, &authorized, out);
        break;
      case LineKind::Batch:
        out.push_back('[');
        runBatch(server, *parsed, &authorized, out);
        out.push_back(']');
        break;
      case LineKind::Error:
        appendCompact(error, out);
        break;
    }
  } catch (const std::bad_alloc&) {
    // Outside a call (reading the line, a batch's reply): the line fails alone.
    parsed.reset();
    out.clear();
    out.shrink_to_fit();
    appendCompact(makeRpcError(nullptr, kRpcInternalError, outOfMemoryMessage("")), out);
  }
  out.push_back('\n');
  return true;
}

void sendJsonLine(const platform::Socket& socket, const json& message) {
  if (!socket.valid()) return;
  std::string text = dumpCompact(message);
  text.push_back('\n');
  platform::sendAll(socket, text);
}

bool looksLikeHttpRequestLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  for (std::size_t i = 0; i < space; ++i) {
    if (line[i] < 'A' || line[i] > 'Z') return false;
  }
  return line.find(" HTTP/1.", space) != std::string_view::npos;
}

bool admitsMainPortPeer(const std::string& authSecret, const platform::PeerAddress& peer) {
  return !authSecret.empty() || peer.loopback;
}

bool isDottedIpv4Address(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

void RpcLineBuffer::append(const char* data, std::size_t size) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanFrom_ -= std::min(scanFrom_, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

RpcLineBuffer::Next RpcLineBuffer::nextLine(std::string& line) {
  const std::size_t from = std::max(start_, scanFrom_);
  const void* hit = from < buffer_.size() ? std::memchr(buffer_.data() + from, '\n', buffer_.size() - from) : nullptr;
  if (hit == nullptr) {
    scanFrom_ = buffer_.size();
    return Next::None;
  }
  const auto newline = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.data());
  std::size_t end = newline;
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  if (end - start_ > cap_) return Next::TooLong;
  line.assign(buffer_, start_, end - start_);
  start_ = newline + 1;
  scanFrom_ = start_;
  return Next::Line;
}

bool RpcLineBuffer::unfinishedLineTooLong() const {
  std::size_t pending = buffered();
  if (pending > 0 && buffer_.back() == '\r') --pending;  // the line feed may follow
  return pending > cap_;
}

}  // namespace tesvo
