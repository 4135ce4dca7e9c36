/*
 * Builds the bridge's status report as JSON and serves its serialised text through two levels of
 * reuse. buildStatusReport merges plugin sessions, probed tools and call statistics.
 * appendStatusReport writes the current state as a string, compares it with the copy kept for the
 * calling thread, then with the server's shared copy, and builds only when neither matches. The
 * first level exists only while a KeptStatusReportScope is alive on that thread. A new report
 * value that can change at run time must also be reflected in describeReportState, or old text
 * would be served.
 */
#include "bridge/server/status_report.h"

#include <array>
#include <map>
#include <string>

#include "bridge/server/rpc_server.h"
#include "bridge/server/tool_context.h"
#include "common/version.h"

namespace tesvo {

// The order of the tests matters: _WIN32 is defined on ARM Windows too, so the ARM test must come
// before the plain one, and likewise for Apple.
const char* bridgePlatformName() {
#if defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
  return "windows-arm64";
#elif defined(_WIN32)
  return "windows-x64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-x64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "macos-arm64";
#elif defined(__APPLE__)
  return "macos-x64";
#else
  return "unknown";
#endif
}

namespace {

// What the connected sessions say about one family. The default values stand for a family with no
// connected plugin.
struct LiveFamily {
  bool pluginConnected = false;
  std::string document;
  std::string version;  // empty: keep the discovered tool's version
};

// A connected plugin's values win: its version replaces the discovered tool's, its document the
// one in the statistics row. Empty strings fall back, so a plugin that reports no document shows
// the row's.
json familyBlock(const std::string& name, bool enabled, const ToolInfo& tool, const LiveFamily& live,
                 const ComponentStats& row) {
  return json{{"name", name},
              {"enabled", enabled},
              {"available", tool.available},
              {"plugin_connected", live.pluginConnected},
              {"binary_path", tool.path},
              {"version", live.version.empty() ? tool.version : live.version},
              {"bridge_version", kAppVersion},
              {"active_document", live.document.empty() ? row.active_document : live.document},
              {"total_calls", row.total_calls},
              {"success_calls", row.success_calls},
              {"failed_calls", row.failed_calls},
              {"last_call_duration_ms", row.last_call_duration_ms},
              {"avg_call_duration_ms", row.avg_call_duration_ms},
              {"last_tool_called", row.last_tool_called},
              {"last_call_epoch", row.last_call_epoch}};
}

// Fits the accelerator into the keys of the tool families, so that a reader can treat the entries
// of "tools" alike: plugin_connected carries the GPU flag, binary_path the backend and device
// name, and active_document the device label.
json acceleratorsBlock(const AcceleratorStatus& status, const ComponentStats& row) {
  return json{{"name", "accelerators"},
              {"enabled", status.enabled},
              {"available", status.enabled},
              {"plugin_connected", status.gpu_available},
              {"binary_path", status.backend + ": " + status.device_name},
              {"version", kAppVersion},
              {"bridge_version", kAppVersion},
              {"active_document", computeDeviceLabel(status)},
              {"gpu_available", status.gpu_available},
              {"compute_backend", status.backend},
              {"compute_device", status.device_name},
              {"compute_units", status.compute_units},
              {"clock_mhz", status.clock_mhz},
              {"global_mem_bytes", status.global_mem_bytes},
              {"capability_score", status.capability_score},
              {"total_calls", row.total_calls},
              {"success_calls", row.success_calls},
              {"failed_calls", row.failed_calls},
              {"last_call_duration_ms", row.last_call_duration_ms},
              {"avg_call_duration_ms", row.avg_call_duration_ms},
              {"last_tool_called", row.last_tool_called},
              {"last_call_epoch", row.last_call_epoch}};
}

}  // namespace

json buildStatusReport(const EdaRpcServer& server) {
  std::map<std::string, LiveFamily> live;
  for (const PluginSessionState& session : server.relay().sessionStates()) {
    if (!session.connected) continue;
    const std::string& app = session.record.app;
    // A switched-off family is skipped, so its entry shows plugin_connected as false even while
    // its plugin has a session.
    if ((app == "easyeda" || app == "kicad" || app == "freecad") && server.isBridgeEnabled(app)) {
      // Sessions of one app share an entry. The last connected one in the list sets the document,
      // even to an empty one, but the version changes only for a non-empty one: versions "9" and
      // then "" leave "9".
      LiveFamily& family = live[app];
      family.document = session.record.activeDocument;
      family.pluginConnected = true;
      if (!session.record.version.empty()) family.version = session.record.version;
    }
  }

  // One snapshot feeds the component rows, the function statistics and the recent calls, so these
  // are read from the same copy.
  const BridgeStatsSnapshot snapshot = server.snapshotStats();
  const AcceleratorStatus& status = server.probes().accelerator().status;

  json tools = json::array();
  // Indexing the map creates a default entry for a family without a session, which makes
  // familyBlock fall back to the probed version and the row's document.
  tools.push_back(familyBlock("easyeda", server.isBridgeEnabled("easyeda"), server.probes().easyedaTool(),
                              live["easyeda"], snapshot.componentStats("easyeda")));
  tools.push_back(familyBlock("kicad", server.isBridgeEnabled("kicad"), server.probes().kicadToolNow(), live["kicad"],
                              snapshot.componentStats("kicad")));
  tools.push_back(familyBlock("freecad", server.isBridgeEnabled("freecad"), server.probes().freecadToolNow(),
                              live["freecad"], snapshot.componentStats("freecad")));
  tools.push_back(acceleratorsBlock(status, snapshot.componentStats("accelerators")));

  json functions = json::array();
  for (const FunctionStat& stat : snapshot.functionStats) functions.push_back(toJson(stat));
  json recent = json::array();
  for (const RecentCall& call : snapshot.recentCalls) recent.push_back(toJson(call));

  return json{{"ok", true},
              {"bridge_version", kAppVersion},
              {"platform", bridgePlatformName()},
              {"rpc_port", server.rpcPort()},
              {"plugin_port", server.pluginPort()},
              {"disallow_exports", server.exportsDisallowed()},
              {"tools", std::move(tools)},
              {"accelerator_capabilities", acceleratorCapabilitiesJson(status)},
              {"function_stats", std::move(functions)},
              {"recent_calls", std::move(recent)}};
}

namespace {

// The length in front keeps neighbouring texts apart: "ab" and "c" give "2:ab1:c", while "a" and
// "bc" give "1:a2:bc".
void appendSized(std::string& out, const std::string& text) {
  out += std::to_string(text.size());
  out.push_back(':');
  out += text;
}

// Everything the report shows that can change while the server runs, as one
// string: equal strings mean equal reports. The tools' descriptions are
// fixed once their probes have ended; until then the report shows what
// discovery found without them.
void describeReportState(const EdaRpcServer& server, std::string& state) {
  state.clear();
  // A kept copy is not tied to one server, so the number keeps it from matching another server in
  // an otherwise equal state.
  state += std::to_string(server.instanceNumber());
  // Each probe's end on its own: one ending while the other runs changes
  // what the report shows of its tool.
  state.push_back(server.probes().kicadProbeEnded() ? 'k' : ':');
  state.push_back(server.probes().freecadProbeEnded() ? 'f' : ':');
  state += std::to_string(server.statusGeneration());
  state.push_back(server.isBridgeEnabled("easyeda") ? '1' : '0');
  state.push_back(server.isBridgeEnabled("kicad") ? '1' : '0');
  state.push_back(server.isBridgeEnabled("freecad") ? '1' : '0');
  state.push_back(server.exportsDisallowed() ? '1' : '0');
  state += std::to_string(server.rpcPort());
  // Without a divider, ports 123 and 456 would read the same as 1234 and 56.
  state.push_back(':');
  state += std::to_string(server.pluginPort());
  state.push_back(':');
  state += std::to_string(server.statisticsGeneration());
  for (const PluginSessionState& session : server.relay().sessionStates()) {
    state.push_back('|');
    state += std::to_string(session.record.id);
    state.push_back(session.connected ? '1' : '0');
    appendSized(state, session.record.app);
    appendSized(state, session.record.version);
    appendSized(state, session.record.activeDocument);
  }
}

}  // namespace

namespace {

// Null while no scope is alive on this thread; otherwise it points to storage the scope's creator
// owns.
thread_local KeptStatusReport* tKeptStatusReport = nullptr;

}  // namespace

// Remembering the previous pointer lets scopes nest. They must end in reverse order on the thread
// that made them, and kept must outlive the scope.
KeptStatusReportScope::KeptStatusReportScope(KeptStatusReport& kept) : previous_(tKeptStatusReport) {
  tKeptStatusReport = &kept;
}

KeptStatusReportScope::~KeptStatusReportScope() { tKeptStatusReport = previous_; }

void appendStatusReport(const EdaRpcServer& server, std::string& out) {
  // The connection's copy of the last text it served; the server's copy
  // serves its first report (and every report of a thread without a copy).
  KeptStatusReport* const kept = tKeptStatusReport;
  // Stands in for a missing copy. Its keptState is empty, so the first comparison fails and the
  // shared cache is asked.
  KeptStatusReport scratch;
  KeptStatusReport& own = kept != nullptr ? *kept : scratch;
  describeReportState(server, own.state);
  if (!own.keptState.empty() && own.keptState == own.state) {
    out += own.text;
    return;
  }
  // Sharing ownership lets the lock go before the text is copied out: another thread may replace
  // the cached text meanwhile without freeing this one.
  std::shared_ptr<const std::string> text;
  {
    EdaRpcServer::StatusCache& cache = server.statusCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.text && cache.state == own.state) text = cache.text;
  }
  bool current = text != nullptr;
  if (!text) {
    // Built without holding the cache lock, so a slow build does not block other threads; two of
    // them may build the same report, and the later one to store it wins.
    auto built = std::make_shared<std::string>();
    appendCompact(buildStatusReport(server), *built);
    text = built;
    // Kept only when nothing changed while it was built; otherwise the text
    // may mix two states and the next report builds again.
    describeReportState(server, own.stateAfter);
    current = own.stateAfter == own.state;
    if (current) {
      EdaRpcServer::StatusCache& cache = server.statusCache();
      std::lock_guard<std::mutex> lock(cache.mutex);
      cache.state = own.state;
      cache.text = text;
    }
  }
  if (kept != nullptr) {
    if (current) {
      own.keptState = own.state;
      own.text = *text;
    } else {
      // The text just built is still answered once, but not kept. The empty keptState makes the
      // next report skip the old own.text.
      own.keptState.clear();
    }
  }
  out += *text;
}

ToolSpec bridgeStatusToolSpec() {
  ToolSpec spec;
  spec.name = "eda_bridge_status";
  spec.family = "bridge";
  spec.description = "Internal status probe for tesvo-eda-bridge";
  // The tool name and arguments are ignored. The report comes through the context because a
  // handler is not given the server.
  spec.handler = [](const ToolContext& context, const std::string&, const json&) { return context.statusReport(); };
  return spec;
}

}  // namespace tesvo
