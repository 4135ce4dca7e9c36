#include "bridge/server/rpc_protocol.h"

#include <algorithm>

#include "bridge/server/rpc_server.h"
#include "bridge/server/status_report.h"
#include "bridge/server/tool_dispatch.h"

namespace tesvo {

json makeRpcError(const json& id, int code, const std::string& message) {
  return json{{"error", json{{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

json makeRpcResult(const json& id, json result) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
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

bool isStatusMethod(const std::string& method) {
  return method == "eda/ping" || method == "eda/status" || method == "ping";
}

}  // namespace

json handleRpcRequest(EdaRpcServer& server, const json& request) {
  if (!request.is_object()) return makeRpcError(nullptr, kRpcInvalidRequest, "Invalid Request");

  const json* idMember = findMember(request, "id");
  const json id = idMember != nullptr ? *idMember : json(1);
  const json* paramsMember = findMember(request, "params");
  static const json kEmptyObject = json::object();
  const json& params = paramsMember != nullptr ? *paramsMember : kEmptyObject;

  if (!server.options.auth_secret.empty() &&
      !constantTimeEquals(findBearerToken(request, params), server.options.auth_secret)) {
    return makeRpcError(id, kRpcUnauthorized, kUnauthorizedMessage);
  }

  const json* methodMember = findMember(request, "method");
  if (methodMember != nullptr && !methodMember->is_string()) {
    return makeRpcError(id, kRpcInvalidRequest, "Invalid Request");
  }
  const std::string method = methodMember != nullptr ? methodMember->get<std::string>() : std::string();

  if (isStatusMethod(method)) return makeRpcResult(id, buildStatusReport(server));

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
  return makeRpcResult(id, callToolTimed(server, toolName, arguments));
}

std::optional<json> handleRpcLine(EdaRpcServer& server, std::string_view line) {
  if (line.empty()) return std::nullopt;
  std::optional<json> parsed = parseJson(line);
  if (parsed && parsed->is_object()) return handleRpcRequest(server, *parsed);
  if (parsed && parsed->is_array() && !parsed->empty()) {
    json replies = json::array();
    for (const json& element : *parsed) replies.push_back(handleRpcRequest(server, element));
    return replies;
  }
  return makeRpcError(nullptr, kRpcParseError, "Parse error");
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned int diff = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned int>(ca ^ cb);
  }
  return diff == 0;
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

bool RpcLineBuffer::append(const char* data, std::size_t size) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
  return buffer_.size() <= cap_;
}

bool RpcLineBuffer::nextLine(std::string& line) {
  const std::size_t newline = buffer_.find('\n', start_);
  if (newline == std::string::npos) return false;
  std::size_t end = newline;
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  line.assign(buffer_, start_, end - start_);
  start_ = newline + 1;
  return true;
}

}  // namespace tesvo
