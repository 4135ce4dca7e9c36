#pragma once

// The bridge server: the main JSON-RPC port for AI agents, the loopback relay
// port for the companion plugins, the outgoing gateway link, tool dispatch by
// family, the path sandbox and the call statistics.
//
// Threads: the owner (constructs, starts, stops), the GUI thread (accessors),
// two accept threads, one thread per main-port connection, one thread per
// plugin session and the gateway reader. Connection threads are listed;
// stop() wakes them (socket shutdown, only the owning thread closes), waits
// until every one has left and joins them, so none outlives the server.
//
// The data members are public because the protocol functions, the relay and
// the bridge handlers of the families work on them directly; each member's
// comment names the lock that guards it.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/discovery.h"
#include "core/server_options.h"
#include "bridge/server/call_limits.h"
#include "bridge/stats/call_stats.h"
#include "bridge/server/plugin_session.h"
#include "bridge/server/tool_registry.h"
#include "common/json_util.h"
#include "platform/net.h"
#include "platform/safe_write.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

class EdaRpcServer {
 public:
  // Copies the options, resets the call statistics and starts the probes of
  // the tools in the background. Opens no socket.
  explicit EdaRpcServer(const EdaServerOptions& serverOptions);
  ~EdaRpcServer();  // stop(), then releases everything
  EdaRpcServer(const EdaRpcServer&) = delete;
  EdaRpcServer& operator=(const EdaRpcServer&) = delete;

  // Opens the main listener on options.listen_host (dotted IPv4; empty or
  // "0.0.0.0" means any address) and the relay listener on 127.0.0.1, then
  // starts both accept threads and the compute backend's probe. True on
  // success or when already running. A failure's error names the listener
  // ("RPC server on host:port: " or "plugin relay on 127.0.0.1:port: ")
  // followed by the reason, the system's error text where it has one.
  bool start(std::string& error);
  bool start();
  // Stops everything; safe to call repeatedly and on a server never started.
  // Must not be called from one of the server's own threads.
  void stop();

  bool isRunning() const { return running.load(); }
  int rpcPort() const { return boundRpcPort.load(); }
  int pluginPort() const { return boundPluginPort.load(); }

  void setAllowedRoot(const std::string& root);
  std::string allowedRoot() const;
  // The shared secret of the main port and of gateway tool calls; the tray
  // window replaces it while the server runs. Every check reads a copy.
  void setAuthSecret(const std::string& secret);
  std::string authSecret() const;
  // "easyeda", "kicad", "freecad" (exact); disabling ends that family's sessions.
  void setBridgeEnabled(const std::string& name, bool enabled);
  bool isBridgeEnabled(const std::string& name) const;
  void setExportsDisallowed(bool disallowed);
  bool exportsDisallowed() const;
  bool isPluginConnected(const std::string& name) const;

  // The tool table (tool_registry.h). The server registers its own
  // "eda_bridge_status"; the families register theirs before start(): the
  // table is read without a lock. False, with the reason, for an entry the
  // table refuses.
  bool registerTool(ToolSpec spec, std::string& error);
  const ToolRegistry& tools() const { return toolTable; }

  // Gives every registered tool of "kicad", "freecad" or "easyeda" (exact
  // names; false for any other) this handler, which also answers the names
  // of the family's prefix that no entry has. Call before start(), after
  // the family's entries are registered. A tool without a handler answers as
  // unknown.
  bool setToolHandler(const std::string& family, ToolHandler handler);
  const ToolHandler& toolHandler(const std::string& family) const;

  // Call statistics.
  void resetActivityMetrics();
  BridgeStatsSnapshot snapshotStats() const;

  // Path sandbox over tool arguments (live plugin documents, allowed root).
  bool validatePathArguments(const json& value, std::string& error) const;
  bool validateSandboxPath(const std::string& path, std::string& error) const;
  // The same rules for the files a tool creates, replaces or removes itself
  // (outputs, reports, backups, temporary files): a guard that checks a path
  // as the tool names it and the real location the write lands in. It reads
  // the live documents and the root at each check; valid while the server
  // lives.
  platform::WriteGuard writeGuard() const;

  // Gateway link (outgoing connection to the tesvo server's gateway).
  bool connectGateway(const std::string& host, std::int32_t port);
  void disconnectGateway();

  // Relays a tool call to the connected plugin of family `app` and waits for
  // its reply (timeoutMs < 1: options.plugin_call_timeout_ms).
  bool callPluginTool(const std::string& app, const std::string& toolName, const json& arguments, json& result,
                      std::string& error, std::int32_t timeoutMs);

  // The install's relay token, which companion plugins must present when they
  // register on the relay port. Until one is set every registration is refused.
  void setRelayToken(const std::string& token);
  std::string relayToken() const;

  // Thread bodies.
  void acceptLoop();
  void clientLoop(platform::Socket& client);  // the caller owns and closes the socket
  void pluginAcceptLoop();
  void pluginSessionLoop(std::shared_ptr<PluginSession> session);
  void gatewayLoop();

  // ---- state ----------------------------------------------------------------

  EdaServerOptions options;     // constant except allowed_root (allowedRootMutex) and auth_secret (authSecretMutex)
  mutable std::mutex allowedRootMutex;
  mutable std::mutex authSecretMutex;
  // The solver state. Probing the compute backend (loading the OpenCL
  // drivers) takes a few hundred milliseconds, and while a library loads no
  // thread of the process can be started. So start() opens the ports and
  // starts its threads first, then starts the probe in the background; the
  // accessor starts it when no one has yet, and waits for it. From then on
  // the state is constant and read without a lock (refreshAcceleratorMetrics
  // excepted).
  const AcceleratorState& accelerator() const {
    startAcceleratorProbe();
    acceleratorProbe.wait();
    return *acceleratorState;
  }
  // Starts the probe on a thread of its own, once per server.
  void startAcceleratorProbe() const;
  // The discovered tools. kicad-cli and FreeCAD are probed in parallel in the
  // background from construction on, so the ports open without waiting for
  // them; these accessors wait for their probe (at most its time-out).
  const ToolInfo& kicadTool() const { return kicadProbe.get(); }
  const ToolInfo& freecadTool() const { return freecadProbe.get(); }
  // Without waiting: the probe's finding once it has ended, until then what
  // discovery finds without running the program (the status report, so that
  // no answer waits for a probe).
  const ToolInfo& kicadToolNow() const { return probeEnded(kicadProbe) ? kicadProbe.get() : kicadLocated; }
  const ToolInfo& freecadToolNow() const { return probeEnded(freecadProbe) ? freecadProbe.get() : freecadLocated; }
  bool kicadProbeEnded() const { return probeEnded(kicadProbe); }
  bool freecadProbeEnded() const { return probeEnded(freecadProbe); }
  bool toolProbesEnded() const { return kicadProbeEnded() && freecadProbeEnded(); }
  static bool probeEnded(const std::shared_future<ToolInfo>& probe) {
    return probe.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;  // a deferred one runs at get()
  }
  ToolInfo kicadLocated;
  ToolInfo freecadLocated;
  ToolInfo easyedaTool;
  // Written once by the probe's task (which also labels the "accelerators"
  // row of the statistics) before acceleratorProbe is ready. The destructor
  // waits for the task.
  std::optional<AcceleratorState> acceleratorState;
  std::function<void()> acceleratorProbeTask;  // set by the constructor
  mutable std::once_flag acceleratorProbeStarted;
  mutable std::shared_future<void> acceleratorProbe;  // set under acceleratorProbeStarted
  std::shared_future<ToolInfo> kicadProbe;
  std::shared_future<ToolInfo> freecadProbe;
  std::atomic<bool> easyedaEnabled{true};
  std::atomic<bool> kicadEnabled{true};
  std::atomic<bool> freecadEnabled{true};
  std::atomic<bool> disallowExports{false};
  std::atomic<bool> running{false};
  platform::Socket rpcListenSocket;     // written by start/stop only
  platform::Socket pluginListenSocket;  // written by start/stop only
  std::atomic<int> boundRpcPort{0};
  std::atomic<int> boundPluginPort{0};
  std::thread acceptThread;
  std::thread pluginAcceptThread;
  mutable std::mutex sessionsMutex;
  // Live sessions. A session that ends leaves this table: its thread is
  // joined by the relay's accept thread (or by stop()), and only a record of
  // it stays, in endedSessions.
  std::map<std::int32_t, std::shared_ptr<PluginSession>> sessions;  // sessionsMutex
  std::deque<EndedPluginSession> endedSessions;  // sessionsMutex; at most kMaxEndedSessionRecords, newest last
  std::vector<std::shared_ptr<PluginSession>> finishedSessions;  // sessionsMutex; ended, thread not yet joined
  // Bytes of "plugin/chunk" pieces stored by all sessions together.
  std::atomic<std::size_t> pendingChunkBytes{0};
  std::atomic<std::int32_t> nextSessionId{1};
  mutable std::mutex pendingMutex;
  std::map<std::string, std::shared_ptr<PluginPendingCall>> pendingCalls;  // pendingMutex
  std::atomic<std::int64_t> nextCallNumber{1};
  // The gateway reader thread owns the socket's reads; disconnectGateway()
  // shuts it down, joins the reader and only then closes it.
  platform::Socket gatewaySocket;
  std::atomic<bool> gatewayConnected{false};
  std::thread gatewayThread;
  std::mutex gatewaySendMutex;  // whole messages on gatewaySocket
  std::mutex gatewayLinkMutex;  // serialises connectGateway() and disconnectGateway()
  std::mutex freecadDocumentsMutex;
  std::map<std::string, json> freecadDocuments;          // freecadDocumentsMutex
  std::map<std::string, json> freecadPreviousDocuments;  // freecadDocumentsMutex
  // The stored documents' paths, most recently used first, and the bytes of
  // each one's compact JSON text (both versions); bounded by
  // options.max_freecad_documents and options.max_freecad_document_bytes.
  std::list<std::string> freecadDocumentUse;                 // freecadDocumentsMutex
  std::map<std::string, std::size_t> freecadDocumentBytes;  // freecadDocumentsMutex
  std::size_t freecadStoredBytes = 0;                       // freecadDocumentsMutex
  mutable std::mutex statsMutex;
  CallStatistics stats;  // statsMutex

  // Cancels the running calls of clients that hang up, and every running
  // call when the server stops.
  HangUpWatch hangUpWatch;
  // The turns of heavy calls (options.max_heavy_calls at once).
  HeavyCallGate heavyCalls;
  // The turns of large calls (inspections whose working memory estimate is
  // large), a quarter of the heavy calls' at most: each also takes a heavy
  // call's turn.
  HeavyCallGate largeCalls;
  // Cancelled when the server is destroyed: ends the version probes of the
  // tools that still run (their process groups are killed).
  CallControl probeControl;
  // Relay connections open now; they share the main port's connection cap.
  std::atomic<std::size_t> relayConnections{0};

  // The status report, serialised, and the state it was built from (see
  // appendStatusReport). Whoever changes a flag or a plugin session's
  // record outside the statistics calls noteStatusChange(), so that a change
  // which is undone while a report is being built cannot leave a stale text
  // behind under a matching state.
  void noteStatusChange() { statusGeneration.fetch_add(1); }
  std::atomic<std::uint64_t> statusGeneration{0};
  // Distinct for every server of the process, so that a kept copy of one
  // server's report (KeptStatusReport) is never taken for another's.
  const std::uint64_t instanceNumber;
  mutable std::mutex statusCacheMutex;
  mutable std::string statusCacheState;                         // statusCacheMutex
  mutable std::shared_ptr<const std::string> statusCacheText;  // statusCacheMutex

 private:
  // A connection of the main port: its socket (stop() shuts it down, only
  // its thread closes it) and the thread that serves it.
  struct Connection {
    platform::Socket socket;
    std::thread thread;
  };
  // False when the process must keep its descriptor reserve or the
  // connection cap is reached; the caller then closes the client.
  bool hasRoomForConnection(const platform::Socket& client);
  void startConnection(platform::Socket client);
  // The thread's last step: closes the socket, leaves the list and hands its
  // std::thread over to be joined.
  void finishConnection(std::list<Connection>::iterator connection);
  void shutDownConnectionsAndWait();
  // Joins the threads of connections that have ended (never the caller's own).
  void reapFinishedConnections();
  // Ends every relayed call still waiting with "EdaRpcServer stopped".
  void failPendingCalls();
  // Joins the threads of sessions that have ended (never the caller's own).
  void reapFinishedSessions();
  // Ends the relayed calls still waiting for a reply from a session that has
  // just ended, so callers do not sit out their whole time-out.
  void failPendingCallsOfSession(std::int32_t sessionId, const std::string& error);

 public:
  // Fails the relayed call `callId` when it waits for a reply from session
  // `sessionId` (a chunked reply that was dropped).
  void failPendingCall(const std::string& callId, std::int32_t sessionId, const std::string& error);

 private:
  // Ends the gateway link if there is one; the caller holds gatewayLinkMutex.
  void closeGatewayLink();
  // Active documents of the connected plugin sessions (sessionsMutex).
  std::vector<std::string> liveDocumentPaths() const;

  std::mutex lifecycleMutex;  // serialises start() and stop()
  std::mutex connectionsMutex;
  std::condition_variable connectionsIdle;
  std::list<Connection> connections;  // connectionsMutex; one per live connection thread
  std::size_t activeConnections = 0;  // connectionsMutex; connections.size()
  // Threads that have left `connections` and are at most returning; joined by
  // the accept thread at its next client and by stop(). A thread runs on
  // after its last touch of the server (the return, the thread's own end),
  // so the server may only go once it is joined.
  std::vector<std::thread> finishedConnectionThreads;  // connectionsMutex

  mutable std::mutex relayTokenMutex;
  std::string relayTokenValue;  // relayTokenMutex

  ToolRegistry toolTable;
  ToolHandler kicadHandler;
  ToolHandler freecadHandler;
  ToolHandler easyedaHandler;
};

// Compute-device label of an accelerator status: "<device> (<n> CUs)" with a
// GPU, otherwise "CPU Native (<n> threads)".
std::string computeDeviceLabel(const AcceleratorStatus& status);

// Records one finished call in the server's statistics.
void recordToolCall(EdaRpcServer& server, const std::string& toolName, const json& arguments, const json& result,
                    std::int32_t durationMs);

// Installs a new accelerator status and relabels the "accelerators" row.
void refreshAcceleratorMetrics(EdaRpcServer& server, const AcceleratorStatus& status);

}  // namespace tesvo
