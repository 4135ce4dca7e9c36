#include "bridge/server/status_report.h"

#include <array>
#include <map>
#include <string>

#include "bridge/server/rpc_server.h"
#include "common/version.h"

namespace tesvo {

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

struct LiveFamily {
  bool pluginConnected = false;
  std::string document;
  std::string version;  // empty: keep the discovered tool's version
};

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
  {
    std::lock_guard<std::mutex> lock(server.sessionsMutex);
    for (const auto& [id, session] : server.sessions) {
      if (!session || !session->connected.load()) continue;
      const std::string& app = session->app;
      if ((app == "easyeda" || app == "kicad" || app == "freecad") && server.isBridgeEnabled(app)) {
        LiveFamily& family = live[app];
        family.document = session->activeDocument;
        family.pluginConnected = true;
        if (!session->version.empty()) family.version = session->version;
      }
    }
  }

  const BridgeStatsSnapshot snapshot = server.snapshotStats();
  const AcceleratorStatus& status = server.accelerator.status;

  json tools = json::array();
  tools.push_back(familyBlock("easyeda", server.easyedaEnabled.load(), server.easyedaTool, live["easyeda"],
                              snapshot.componentStats("easyeda")));
  tools.push_back(familyBlock("kicad", server.kicadEnabled.load(), server.kicadTool(), live["kicad"],
                              snapshot.componentStats("kicad")));
  tools.push_back(familyBlock("freecad", server.freecadEnabled.load(), server.freecadTool(), live["freecad"],
                              snapshot.componentStats("freecad")));
  tools.push_back(acceleratorsBlock(status, snapshot.componentStats("accelerators")));

  json functions = json::array();
  for (const FunctionStat& stat : snapshot.functionStats) functions.push_back(toJson(stat));
  json recent = json::array();
  for (const RecentCall& call : snapshot.recentCalls) recent.push_back(toJson(call));

  return json{{"ok", true},
              {"bridge_version", kAppVersion},
              {"platform", bridgePlatformName()},
              {"rpc_port", server.boundRpcPort.load()},
              {"plugin_port", server.boundPluginPort.load()},
              {"disallow_exports", server.disallowExports.load()},
              {"tools", std::move(tools)},
              {"accelerator_capabilities", acceleratorCapabilitiesJson(status)},
              {"function_stats", std::move(functions)},
              {"recent_calls", std::move(recent)}};
}

}  // namespace tesvo
