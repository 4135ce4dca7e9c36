// The outgoing link to the tesvo server's gateway: registration, and the
// reader that serves the gateway's "ping" and "tools/call" requests.

#include "bridge/server/gateway_link.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/tool_catalog.h"
#include "bridge/server/tool_dispatch.h"
#include "common/call_control.h"

namespace tesvo {

namespace {

// Bounds the TCP handshake with the gateway, so an unreachable host cannot
// block the caller (start-up, or the GUI thread) for minutes.
constexpr int kGatewayConnectTimeoutMs = 5000;

}  // namespace

// Gathers the bridge switches and the accelerator status into a context for the overload that
// builds the list from the server's tools.
json buildAdvertisedTools(const EdaRpcServer& server) {
  const AcceleratorStatus& status = server.probes().accelerator().status;
  ToolAdvertContext context;
  context.easyedaEnabled = server.isBridgeEnabled("easyeda");
  context.kicadEnabled = server.isBridgeEnabled("kicad");
  context.freecadEnabled = server.isBridgeEnabled("freecad");
  context.gpuAvailable = status.gpu_available;
  context.capabilityScore = effectiveCapabilityScore(status, "");
  context.computeDevice = status.device_name;
  context.computeBackend = status.backend;
  return buildAdvertisedTools(server.tools(), context);
}

// The gateway's reply to this request carries no method, so handleGatewayRequest passes over it
// without an answer.
json buildGatewayRegistration(const EdaRpcServer& server) {
  const AcceleratorStatus& status = server.probes().accelerator().status;
  json params{{"subsystem", "eda"},
              {"display_name", "EDA & CAD Bridge"},
              {"short_name", "EDA"},
              {"priority", 40},
              {"web_port", 0},
              {"rpc_port", server.rpcPort()},
              {"capabilities", json{{"accelerators", acceleratorCapabilitiesJson(status)},
                                    {"capability_score", status.capability_score}}},
              {"tools", buildAdvertisedTools(server)}};
  return json{
      {"jsonrpc", "2.0"}, {"id", "eda-gw-reg-1"}, {"method", "gateway/register"}, {"params", std::move(params)}};
}

// The reader sends the returned value only when answer is true. It stays false without a string
// method and for methods other than "ping" and "tools/call", so these get no reply.
json handleGatewayRequest(EdaRpcServer& server, const json& request, bool& answer) {
  answer = false;
  const json* method = findMember(request, "method");
  if (method == nullptr || !method->is_string()) return json();
  const json id = replyIdOf(request);
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "ping") {
    answer = true;
    return makeRpcResult(id, json::object());
  }
  if (name != "tools/call") return json();
  answer = true;

  // Members of the wrong type count as absent.
  static const json kNoParams = json::object();
  const json* paramsMember = findMember(request, "params");
  const json& params = paramsMember != nullptr ? *paramsMember : kNoParams;
  const std::string toolName = getString(params, "name").value_or("");
  const json* argsMember = findMember(params, "arguments");
  // A copy, because request is const and the token is erased from the arguments below.
  json arguments = argsMember != nullptr ? *argsMember : json::object();

  const std::string secret = server.authSecret();
  // An empty secret turns the check off. Otherwise a missing or non-string token is compared as
  // empty text, which cannot equal the secret.
  if (!secret.empty()) {
    const std::string token = getString(arguments, "_auth_token").value_or("");
    if (!constantTimeEquals(token, secret)) return makeRpcError(id, kRpcUnauthorized, "Unauthorized gateway tool call");
  }
  // Done even with no secret set, so neither the path check nor the tool sees the token. Erasing
  // by key throws on a json value that is not an object, hence the test.
  if (arguments.is_object()) arguments.erase("_auth_token");
  std::string sandboxError;
  if (!server.validatePathArguments(arguments, sandboxError)) return makeRpcError(id, kRpcInvalidParams, sandboxError);

  try {
    return makeRpcResult(id, callToolTimed(server, toolName, arguments));
  } catch (const CallCancelled&) {
    return makeRpcError(id, kRpcInternalError, "Call cancelled: the bridge is stopping");
  } catch (const std::bad_alloc&) {
    return makeRpcError(id, kRpcInternalError, outOfMemoryMessage(toolName));
  }
}

GatewayLink::GatewayLink(std::size_t maxLineBytes, std::size_t maxCallMemoryBytes, HangUpWatch& hangUps,
                         Registration registration, RequestHandler handler)
    : maxLineBytes_(maxLineBytes),
      maxCallMemoryBytes_(maxCallMemoryBytes),
      hangUps_(hangUps),
      registration_(std::move(registration)),
      handler_(std::move(handler)) {}

// Must join the reader: destroying a joinable std::thread ends the process.
GatewayLink::~GatewayLink() { disconnect(); }

// Closes the earlier link first, even if the new address is then refused. True means the
// connection stands and the reader runs, not that the gateway accepted the registration.
bool GatewayLink::connect(const std::string& host, std::int32_t port) {
  std::lock_guard<std::mutex> link(linkMutex_);
  closeLocked();
  if (host.empty() || port < 1 || port > 65535 || !isDottedIpv4Address(host)) return false;
  std::string error;
  platform::Socket sock = platform::connectTcp(host, port, kGatewayConnectTimeoutMs, error);
  if (!sock.valid()) return false;
  platform::setNoDelay(sock);
  socket_ = std::move(sock);
  // Set before the reader starts, since readLoop returns at once when it finds the flag false.
  connected_.store(true);
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sendJsonLine(socket_, registration_());
  }
  reader_ = std::thread(&GatewayLink::readLoop, this);
  return true;
}

void GatewayLink::disconnect() {
  std::lock_guard<std::mutex> link(linkMutex_);
  closeLocked();
}

// The caller holds linkMutex_, also during the join, so a handler must not call connect or
// disconnect from the reader thread. The flag stays true when the reader ends by itself, so that
// finished thread is still joined here.
void GatewayLink::closeLocked() {
  if (!connected_.exchange(false)) return;
  // Wakes the reader (it finishes the request it serves) and a blocked reply.
  platform::shutdownBoth(socket_);
  // Join before close: the reader uses socket_ until it returns.
  if (reader_.joinable()) reader_.join();
  socket_.close();
}

void GatewayLink::readLoop() {
  std::string buffer;
  std::size_t scanFrom = 0;  // bytes before it hold no line feed
  char chunk[4096];
  while (connected_.load()) {
    std::size_t received = 0;
    if (platform::recvSome(socket_, chunk, sizeof chunk, -1, received) != platform::IoStatus::Ok || received == 0) {
      break;
    }
    buffer.append(chunk, received);
    std::size_t pos = 0;
    // Takes out each complete line. With "ab\ncd" buffered, the line feed is found at 2, "ab" is
    // served and pos becomes 3; the erase below leaves "cd" with scanFrom 2, so the next pass
    // searches only new bytes. The line views point into buffer, which must not change inside this
    // loop.
    while (true) {
      const void* hit =
          scanFrom < buffer.size() ? std::memchr(buffer.data() + scanFrom, '\n', buffer.size() - scanFrom) : nullptr;
      if (hit == nullptr) break;
      auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data());
      std::string_view line(buffer.data() + pos, nl - pos);
      pos = nl + 1;
      scanFrom = pos;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      std::optional<json> request = parseJson(line);
      if (!request || !request->is_object()) continue;
      bool answer = false;
      json reply;
      {
        // Cancelled when the gateway hangs up or the server stops.
        CallControl control(maxCallMemoryBytes_);
        // Destruction runs in reverse: the scope ends, then the watch forgets the control, then
        // the control goes. The block closes before the reply is sent, so a space written by the
        // watch comes ahead of it.
        const HangUpWatch::Watched watched(hangUps_, socket_, &control);
        const CallScope scope(&control);
        reply = handler_(*request, answer);
      }
      if (!answer) continue;
      std::lock_guard<std::mutex> lock(sendMutex_);
      sendJsonLine(socket_, reply);
    }
    buffer.erase(0, pos);
    scanFrom = buffer.size();
    // A line that never ends: stop reading. The link stays flagged until it is
    // disconnected or replaced, as after the gateway closing its end.
    if (buffer.size() > maxLineBytes_) break;
  }
}

}  // namespace tesvo
