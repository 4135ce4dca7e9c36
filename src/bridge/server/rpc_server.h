#pragma once

// The bridge server: the main JSON-RPC port for AI agents and its
// connections, tool dispatch by family, the path sandbox and the call
// statistics. It holds the pieces that have their own state: the plugin
// relay (plugin_relay.h), the gateway link (gateway_link.h) and the tool
// probes (tool_probes.h). The families' handlers see none of it but a
// ToolContext (tool_context.h).
//
// Threads: the owner (constructs, starts, stops), the GUI thread (accessors),
// the main accept thread, one thread per main-port connection, and the
// relay's and the gateway link's own. Connection threads are listed; stop()
// wakes them (socket shutdown, only the owning thread closes), waits until
// every one has left and joins them, so none outlives the server; it stops
// the relay and the gateway link too.
//
// The state is private; each member's comment names the lock that guards it.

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
#include "bridge/server/gateway_link.h"
#include "bridge/server/plugin_relay.h"
#include "bridge/server/tool_context.h"
#include "bridge/server/tool_probes.h"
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
  // Whether the main listener is open (tests).
  bool listening() const { return rpcListenSocket.valid(); }
  int rpcPort() const { return boundRpcPort.load(); }
  int pluginPort() const { return relay_.pluginPort(); }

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
  bool isPluginConnected(const std::string& name) const { return relay_.isPluginConnected(name); }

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

  // What the tool handlers are given (tool_context.h). The conversion lets
  // code that holds a server call a family's handler directly.
  const ToolContext& toolContext() const { return toolContext_; }
  operator const ToolContext&() const { return toolContext_; }  // NOLINT(google-explicit-constructor)

  // Gateway link (outgoing connection to the tesvo server's gateway).
  bool connectGateway(const std::string& host, std::int32_t port) { return gateway_.connect(host, port); }
  void disconnectGateway() { gateway_.disconnect(); }
  bool gatewayConnected() const { return gateway_.connected(); }

  // Relays a tool call to the connected plugin of family `app` and waits for
  // its reply (timeoutMs < 1: options.plugin_call_timeout_ms).
  bool callPluginTool(const std::string& app, const std::string& toolName, const json& arguments, json& result,
                      std::string& error, std::int32_t timeoutMs) {
    return relay_.callPluginTool(app, toolName, arguments, result, error, timeoutMs);
  }

  // The plugin relay (plugin_relay.h).
  PluginRelay& relay() { return relay_; }
  const PluginRelay& relay() const { return relay_; }

  // The install's relay token, which companion plugins must present when they
  // register on the relay port. Until one is set every registration is refused.
  void setRelayToken(const std::string& token) { relay_.setToken(token); }
  std::string relayToken() const { return relay_.token(); }

  // The options as given; the allowed root and the secret are read through
  // allowedRoot() and authSecret(), which the tray window may change.
  const EdaServerOptions& options() const { return options_; }
  // The probed tools and the compute device (tool_probes.h).
  const ToolProbes& probes() const { return probes_; }

  // The turns of heavy calls (options.max_heavy_calls at once) and of large
  // calls (inspections whose working memory estimate is large), a quarter of
  // the heavy calls' at most: each large call also takes a heavy call's turn.
  HeavyCallGate& heavyCalls() { return heavyCalls_; }
  HeavyCallGate& largeCalls() { return largeCalls_; }

  // Records one call in the statistics.
  void recordCall(const CallRecord& call);
  // Grows with every change of the statistics (the status report's state).
  std::uint64_t statisticsGeneration() const;

  // The status report's state: whoever changes a flag or a plugin session's
  // record outside the statistics calls noteStatusChange(), so that a change
  // which is undone while a report is being built cannot leave a stale text
  // behind under a matching state (see appendStatusReport).
  void noteStatusChange() { statusGeneration_.fetch_add(1); }
  std::uint64_t statusGeneration() const { return statusGeneration_.load(); }
  // Distinct for every server of the process, so that a kept copy of one
  // server's report (KeptStatusReport) is never taken for another's.
  std::uint64_t instanceNumber() const { return instanceNumber_; }
  // The serialised status report and the state it was built from.
  struct StatusCache {
    std::mutex mutex;
    std::string state;                        // mutex
    std::shared_ptr<const std::string> text;  // mutex
  };
  StatusCache& statusCache() const { return statusCache_; }

 private:
  friend void refreshAcceleratorMetrics(EdaRpcServer& server, const AcceleratorStatus& status);

  void acceptLoop();
  void clientLoop(platform::Socket& client);  // the caller owns and closes the socket

  EdaServerOptions options_;  // constant except allowed_root (allowedRootMutex) and auth_secret (authSecretMutex)
  mutable std::mutex allowedRootMutex;
  mutable std::mutex authSecretMutex;
  std::atomic<bool> easyedaEnabled{true};
  std::atomic<bool> kicadEnabled{true};
  std::atomic<bool> freecadEnabled{true};
  std::atomic<bool> disallowExports{false};
  std::atomic<bool> running{false};
  platform::Socket rpcListenSocket;  // written by start/stop only
  std::atomic<int> boundRpcPort{0};
  std::thread acceptThread;
  mutable std::mutex statsMutex;
  CallStatistics stats;  // statsMutex

  // Cancels the running calls of clients that hang up, and every running
  // call when the server stops.
  HangUpWatch hangUpWatch;
  HeavyCallGate heavyCalls_;
  HeavyCallGate largeCalls_;

  std::atomic<std::uint64_t> statusGeneration_{0};
  const std::uint64_t instanceNumber_;
  mutable StatusCache statusCache_;
  // Declared after the statistics, which its accelerator probe labels: it is
  // destroyed first, and its destructor waits for the probes.
  ToolProbes probes_;
  // Its threads are joined by stop(), before any member they use goes.
  PluginRelay relay_;
  ToolContext toolContext_;  // over options_, relay_, probes_ and the sandbox
  // After the hang-up watch it uses; its reader is joined by stop().
  GatewayLink gateway_;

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
