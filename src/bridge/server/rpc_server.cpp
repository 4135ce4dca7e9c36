#include "bridge/server/rpc_server.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge/server/gateway_link.h"
#include "bridge/server/rpc_protocol.h"
#include "bridge/server/sandbox.h"
#include "bridge/server/status_report.h"
#include "bridge/server/tool_dispatch.h"
#include "platform/memory.h"

namespace tesvo {

namespace {

constexpr std::size_t kReceiveChunk = 16384;
// Bound on the send of the refusal line to a client that is turned away at
// accept, so the accept thread never waits on a peer that does not read.
constexpr int kRefusalSendTimeoutMs = 200;
// Pause after a failed accept (for instance out of descriptors), so the accept
// thread does not spin while the condition lasts.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);

std::uint64_t nextInstanceNumber() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

std::size_t heavyCallLimit(const EdaServerOptions& options) {
  if (options.max_heavy_calls != 0) return options.max_heavy_calls;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// A large call may take most of the call memory limit; a few at once.
std::size_t largeCallLimit(const EdaServerOptions& options) {
  const std::size_t quarter = heavyCallLimit(options) / 4;
  return quarter == 0 ? 1 : quarter;
}

// How long stop() lets cancelled calls send their answers before it cuts the
// connections off.
constexpr auto kStopAnswerGrace = std::chrono::milliseconds(250);

void joinIfJoinable(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

}  // namespace

std::string computeDeviceLabel(const AcceleratorStatus& status) {
  if (status.gpu_available) return status.device_name + " (" + std::to_string(status.compute_units) + " CUs)";
  return "CPU Native (" + std::to_string(status.cpu_threads) + " threads)";
}

EdaRpcServer::EdaRpcServer(const EdaServerOptions& serverOptions)
    : options_(serverOptions),
      heavyCalls_(heavyCallLimit(serverOptions)),
      largeCalls_(largeCallLimit(serverOptions)),
      instanceNumber_(nextInstanceNumber()),
      probes_(serverOptions,
              [this](const AcceleratorState& state) {
                // The "accelerators" row gets its label when the backend probe is done.
                const std::string label = computeDeviceLabel(state.status);
                std::lock_guard<std::mutex> lock(statsMutex);
                stats.componentStats["accelerators"].active_document = label;
              }),
      relay_(serverOptions, PluginRelay::Hooks{[this](const std::string& app) { return isBridgeEnabled(app); },
                                               [this] { noteStatusChange(); },
                                               [this] {
                                                 std::lock_guard<std::mutex> lock(connectionsMutex);
                                                 return activeConnections;
                                               }}),
      toolContext_(options_, relay_, probes_, writeGuard(), [this] { return buildStatusReport(*this); }),
      gateway_(
          serverOptions.max_request_bytes, serverOptions.max_call_memory_bytes, hangUpWatch,
          [this] { return buildGatewayRegistration(*this); },
          [this](const json& request, bool& answer) { return handleGatewayRequest(*this, request, answer); }) {
  easyedaEnabled.store(options_.enable_easyeda);
  kicadEnabled.store(options_.enable_kicad);
  freecadEnabled.store(options_.enable_freecad);
  disallowExports.store(options_.disallow_exports);
  {
    std::lock_guard<std::mutex> lock(statsMutex);
    stats.reset(std::string());
  }
  std::string error;
  toolTable.add(bridgeStatusToolSpec(), error);
}

EdaRpcServer::~EdaRpcServer() {
  stop();
  // The probes end as the members go (probes_ first).
}

bool EdaRpcServer::start() {
  std::string error;
  return start(error);
}

bool EdaRpcServer::start(std::string& error) {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  error.clear();
  if (running.load()) return true;

  std::string host = options_.listen_host.empty() ? std::string("0.0.0.0") : options_.listen_host;
  if (!isDottedIpv4Address(host)) {
    error = "RPC server on " + options_.listen_host + ":" + std::to_string(options_.rpc_port) + ": listen address '" +
            options_.listen_host + "' is not a dotted IPv4 address";
    return false;
  }
  // A failure names the listener, its address and the system's reason.
  platform::Socket rpc = platform::listenTcp(host, options_.rpc_port, platform::kMaxListenBacklog, error);
  if (!rpc.valid()) {
    error = "RPC server on " + host + ":" + std::to_string(options_.rpc_port) + ": " + error;
    return false;
  }
  int rpcPortRead = platform::localPort(rpc);

  platform::Socket plugin = platform::listenTcp("127.0.0.1", options_.plugin_port, platform::kMaxListenBacklog, error);
  if (!plugin.valid()) {  // rpc closes on leaving
    error = "plugin relay on 127.0.0.1:" + std::to_string(options_.plugin_port) + ": " + error;
    return false;
  }
  int pluginPortRead = platform::localPort(plugin);

  rpcListenSocket = std::move(rpc);
  hangUpWatch.resume();
  boundRpcPort.store(rpcPortRead > 0 ? rpcPortRead : options_.rpc_port);
  running.store(true);
  try {
    // The relay first: its port is known before any client is served.
    relay_.start(std::move(plugin), pluginPortRead > 0 ? pluginPortRead : options_.plugin_port);
    acceptThread = std::thread(&EdaRpcServer::acceptLoop, this);
  } catch (const std::system_error& e) {
    running.store(false);
    platform::shutdownBoth(rpcListenSocket);
    joinIfJoinable(acceptThread);
    rpcListenSocket.close();
    relay_.stop();
    error = std::string("Cannot start the accept threads: ") + e.what();
    return false;
  }
  probes_.startAcceleratorProbe();
  return true;
}

void EdaRpcServer::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  const bool wasRunning = running.exchange(false);
  if (wasRunning) {
    // Running calls stop at their next look at the flag; calls that start
    // from now on are cancelled at once.
    hangUpWatch.stopAll();
    // A relayed call on the gateway thread would otherwise hold the join below
    // for up to the plugin time-out.
    relay_.beginStop();
  }
  disconnectGateway();
  if (!wasRunning) return;

  // Wake the blocked accept call; the listener is closed once its thread has
  // been joined, so no descriptor is released while a thread still uses it.
  platform::shutdownBoth(rpcListenSocket);
  joinIfJoinable(acceptThread);
  rpcListenSocket.close();
  // The relay's accept thread and sessions end, and the calls still waiting fail.
  relay_.stop();
  shutDownConnectionsAndWait();
  reapFinishedConnections();
}

void EdaRpcServer::acceptLoop() {
  while (running.load()) {
    platform::Socket client;
    platform::PeerAddress peer;
    const platform::IoStatus status = platform::acceptClient(rpcListenSocket, -1, client, peer);
    if (status != platform::IoStatus::Ok) {
      if (!running.load()) break;
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    // Threads of connections that have ended since the last client are
    // joined here, so they never pile up.
    reapFinishedConnections();
    if (!hasRoomForConnection(client)) continue;  // closes the client: the process keeps its reserve
    if (!admitsMainPortPeer(authSecret(), peer)) {
      // Without a secret the tools are open to loopback clients only.
      std::string line = dumpCompact(makeRpcError(nullptr, kRpcUnauthorized, kUnauthorizedMessage));
      line.push_back('\n');
      platform::sendAll(client, line, kRefusalSendTimeoutMs);
      continue;  // closes the client
    }
    startConnection(std::move(client));
  }
}

bool EdaRpcServer::hasRoomForConnection(const platform::Socket& client) {
  if (!platform::leavesDescriptorsFree(client, kDescriptorReserve)) return false;
  if (options_.max_connections == 0) return true;
  std::lock_guard<std::mutex> lock(connectionsMutex);
  return activeConnections + relay_.connectionCount() < options_.max_connections;
}

void EdaRpcServer::startConnection(platform::Socket client) {
  std::lock_guard<std::mutex> lock(connectionsMutex);
  connections.emplace_back();
  const auto connection = std::prev(connections.end());
  connection->socket = std::move(client);
  try {
    // Started under the lock, so the record holds its thread before the
    // thread can finish and hand it over.
    connection->thread = std::thread([this, connection] {
      clientLoop(connection->socket);
      finishConnection(connection);
    });
  } catch (const std::system_error&) {
    connections.erase(connection);  // no thread: closes the client
    return;
  }
  ++activeConnections;
}

void EdaRpcServer::finishConnection(std::list<Connection>::iterator connection) {
  std::lock_guard<std::mutex> lock(connectionsMutex);
  connection->socket.close();
  finishedConnectionThreads.push_back(std::move(connection->thread));
  connections.erase(connection);
  --activeConnections;
  connectionsIdle.notify_all();
}

void EdaRpcServer::reapFinishedConnections() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    finished.swap(finishedConnectionThreads);
  }
  for (std::thread& thread : finished) joinIfJoinable(thread);
}

void EdaRpcServer::shutDownConnectionsAndWait() {
  std::unique_lock<std::mutex> lock(connectionsMutex);
  // First only the receiving side: a connection whose call was cancelled can
  // still send that call's answer; then both sides, which also wakes senders
  // whose peer does not read.
  for (Connection& connection : connections) platform::shutdownRead(connection.socket);
  connectionsIdle.wait_for(lock, kStopAnswerGrace, [this] { return activeConnections == 0; });
  for (Connection& connection : connections) platform::shutdownBoth(connection.socket);
  // A connection thread may still enter a relayed call after the pending calls
  // were failed; such calls are failed too while waiting.
  while (!connectionsIdle.wait_for(lock, std::chrono::milliseconds(100), [this] { return activeConnections == 0; })) {
    lock.unlock();
    relay_.failPendingCalls();
    lock.lock();
  }
}

void EdaRpcServer::clientLoop(platform::Socket& client) {
  KeptStatusReport keptReport;  // this connection's copy of the last status text
  const KeptStatusReportScope keepReport(keptReport);
  RpcLineBuffer buffer(options_.max_request_bytes);
  char chunk[kReceiveChunk];
  std::string line;
  std::string reply;  // reused: one allocation serves every reply of the connection
  bool firstLine = true;
  // With a secret, a connection that has not yet presented it is closed after
  // its first refused line.
  bool authenticated = authSecret().empty();
  const bool firstLineLimited = options_.first_line_timeout_ms > 0;
  const auto firstLineDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.first_line_timeout_ms);
  while (running.load()) {
    int waitMs = -1;
    if (firstLine && firstLineLimited) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(firstLineDeadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      waitMs = static_cast<int>(left.count());
    } else if (!firstLine && options_.idle_timeout_ms > 0) {
      waitMs = options_.idle_timeout_ms;  // an idle connection is closed
    }
    std::size_t received = 0;
    if (platform::recvSome(client, chunk, sizeof chunk, waitMs, received) != platform::IoStatus::Ok) return;
    buffer.append(chunk, received);
    while (true) {
      const RpcLineBuffer::Next next = buffer.nextLine(line);
      if (next == RpcLineBuffer::Next::None) break;
      if (next == RpcLineBuffer::Next::TooLong) return;  // over the request cap: close without a reply
      if (firstLine) {
        firstLine = false;
        // A browser's request (a web page reaching the loopback port) is never served.
        if (looksLikeHttpRequestLine(line)) return;
      }
      bool authorized = false;
      bool replied = false;
      if (scanStatusRequestLine(line)) {
        replied = writeRpcLineReply(*this, line, reply, authorized);  // a status request: nothing to cancel
      } else {
        // The line's calls run under a control that is cancelled when the
        // client hangs up or the server stops.
        CallControl control(options_.max_call_memory_bytes);
        const HangUpWatch::Watched watched(hangUpWatch, client, &control);
        const CallScope scope(&control);
        replied = writeRpcLineReply(*this, line, reply, authorized);
      }
      const bool sent = !replied || platform::sendAll(client, reply) == platform::IoStatus::Ok;
      if (largeCallEndedOnThisThread()) {
        // What the large call held, its answer too, is free now: the process
        // goes back to its size from before the call.
        std::string().swap(reply);
        platform::releaseFreeMemory();
      }
      if (!sent) return;
      if (!replied) continue;
      if (!authenticated) {
        if (!authorized) return;
        authenticated = true;
      }
    }
    if (buffer.unfinishedLineTooLong()) return;  // over the request cap: close without a reply
  }
}

void EdaRpcServer::setAllowedRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(allowedRootMutex);
  options_.allowed_root = root;
}

std::string EdaRpcServer::allowedRoot() const {
  std::lock_guard<std::mutex> lock(allowedRootMutex);
  return options_.allowed_root;
}

void EdaRpcServer::setAuthSecret(const std::string& secret) {
  {
    std::lock_guard<std::mutex> lock(authSecretMutex);
    options_.auth_secret = secret;
  }
  noteStatusChange();
}

std::string EdaRpcServer::authSecret() const {
  std::lock_guard<std::mutex> lock(authSecretMutex);
  return options_.auth_secret;
}

void EdaRpcServer::setBridgeEnabled(const std::string& name, bool enabled) {
  if (name == "easyeda") {
    easyedaEnabled.store(enabled);
  } else if (name == "kicad") {
    kicadEnabled.store(enabled);
  } else if (name == "freecad") {
    freecadEnabled.store(enabled);
  }
  noteStatusChange();
  if (!enabled) relay_.endSessionsOf(name);
}

bool EdaRpcServer::isBridgeEnabled(const std::string& name) const {
  if (name == "easyeda") return easyedaEnabled.load();
  if (name == "kicad") return kicadEnabled.load();
  if (name == "freecad") return freecadEnabled.load();
  return false;
}

void EdaRpcServer::setExportsDisallowed(bool disallowed) {
  disallowExports.store(disallowed);
  noteStatusChange();
}

bool EdaRpcServer::exportsDisallowed() const { return disallowExports.load(); }

bool EdaRpcServer::registerTool(ToolSpec spec, std::string& error) { return toolTable.add(std::move(spec), error); }

bool EdaRpcServer::setToolHandler(const std::string& family, ToolHandler handler) {
  if (family == "kicad" || family == "freecad" || family == "easyeda") toolTable.setFamilyHandler(family, handler);
  if (family == "kicad") {
    kicadHandler = std::move(handler);
  } else if (family == "freecad") {
    freecadHandler = std::move(handler);
  } else if (family == "easyeda") {
    easyedaHandler = std::move(handler);
  } else {
    return false;
  }
  return true;
}

const ToolHandler& EdaRpcServer::toolHandler(const std::string& family) const {
  static const ToolHandler kNone;
  if (family == "kicad") return kicadHandler;
  if (family == "freecad") return freecadHandler;
  if (family == "easyeda") return easyedaHandler;
  return kNone;
}

void EdaRpcServer::resetActivityMetrics() {
  const std::string label = computeDeviceLabel(probes_.accelerator().status);
  std::lock_guard<std::mutex> lock(statsMutex);
  stats.reset(label);
}

BridgeStatsSnapshot EdaRpcServer::snapshotStats() const {
  probes_.accelerator();  // the "accelerators" row carries the probed device's label
  const std::map<std::string, std::string> liveDocuments = relay_.liveDocuments();
  std::lock_guard<std::mutex> lock(statsMutex);
  return stats.snapshot(liveDocuments);
}

bool EdaRpcServer::validateSandboxPath(const std::string& path, std::string& error) const {
  return checkSandboxPath(path, relay_.liveDocumentPaths(), allowedRoot(), error, kNativePathRules);
}

platform::WriteGuard EdaRpcServer::writeGuard() const {
  return platform::WriteGuard([this](const std::string& path, bool resolved, std::string& error) {
    if (!resolved) return validateSandboxPath(path, error);
    return checkResolvedSandboxPath(path, relay_.liveDocumentPaths(), allowedRoot(), error, kNativePathRules);
  });
}

bool EdaRpcServer::validatePathArguments(const json& value, std::string& error) const {
  // The live documents and the root are gathered once per request, at its
  // first path argument; requests without paths take no lock.
  std::optional<std::vector<std::string>> liveDocuments;
  std::string root;
  return walkPathArguments(
      value,
      [&](const std::string& path, std::string& err) {
        if (!liveDocuments) {
          liveDocuments = relay_.liveDocumentPaths();
          root = allowedRoot();
        }
        return checkSandboxPath(path, *liveDocuments, root, err, kNativePathRules);
      },
      error);
}

void recordToolCall(EdaRpcServer& server, const std::string& toolName, const json& arguments, const json& result,
                    std::int32_t durationMs) {
  const std::int64_t now = currentEpochSeconds();
  auto liveDocument = [&server](const std::string& component) { return server.relay().liveDocumentOf(component); };
  const bool catalogued = server.tools().find(toolName) != nullptr;
  const CallRecord call = describeToolCall(toolName, componentForTool(server.tools(), toolName), catalogued, arguments,
                                           result, durationMs, now, liveDocument);
  if (call.component.empty()) return;
  server.recordCall(call);
}

void EdaRpcServer::recordCall(const CallRecord& call) {
  std::lock_guard<std::mutex> lock(statsMutex);
  stats.record(call);
}

std::uint64_t EdaRpcServer::statisticsGeneration() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return stats.generation;
}

void refreshAcceleratorMetrics(EdaRpcServer& server, const AcceleratorStatus& status) {
  server.probes_.installAcceleratorStatus(status);
  const std::string label = computeDeviceLabel(status);
  std::lock_guard<std::mutex> lock(server.statsMutex);
  ComponentStats& row = server.stats.componentStats["accelerators"];
  if (row.name.empty()) row.name = "accelerators";
  row.active_document = label;
  ++server.stats.generation;  // the report also shows the newly installed status
}

}  // namespace tesvo
