/*
 * Carries an EasyEDA tool call from its arguments to a JSON answer. handleEasyEdaToolWith sends
 * conversions straight to the converter and turns exceptions into failure objects; runLocked
 * answers what needs no extension, then takes the process-wide turn and starts the autoroute or a
 * relay. relayAndProcess forwards the call to the plugin and gives an object result to
 * finishRelayedResult, which picks audits, trimming, window triggers or file writing by tool name.
 * Audits run before trimming, since they are handed the arrays that trimming removes.
 */
#include "bridge/easyeda/easyeda_tool_handler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <new>

#include "bridge/easyeda/easyeda_api_catalog.h"
#include "bridge/easyeda/easyeda_api_guard.h"
#include "bridge/easyeda/converter/easyeda_conversion.h"
#include "bridge/easyeda/jlcpcb_export.h"
#include "bridge/easyeda/uia/menu_flows.h"
#include "bridge/easyeda/uia/native_autoroute.h"
#include "bridge/server/tool_context.h"
#include "common/call_control.h"
#include "solvers/audits/erc_audit.h"
#include "solvers/audits/pcb_audit.h"

namespace tesvo {

namespace {

// Serialises every EasyEDA call that reaches the extension or the window:
// the extension serves one call at a time and the window triggers drive one
// desktop. Never destroyed, so a connection thread still inside a call at
// exit finds it intact.
// A flag under a mutex and a condition variable rather than std::timed_mutex,
// whose timed wait the thread sanitizer cannot follow.
struct EasyEdaLock {
  std::mutex mutex;
  std::condition_variable freed;
  bool busy = false;
};

EasyEdaLock& easyEdaLock() {
  static EasyEdaLock* const lock = new EasyEdaLock;
  return *lock;
}

// Holds the EasyEDA lock for one call. The wait for it is part of the call's
// own time-out and ends early when the call is cancelled (its client left,
// or the server stops).
class EasyEdaTurn {
 public:
  EasyEdaTurn() = default;
  EasyEdaTurn(const EasyEdaTurn&) = delete;
  EasyEdaTurn& operator=(const EasyEdaTurn&) = delete;
  ~EasyEdaTurn() {
    // A take that timed out or threw left held_ false; clearing busy then would release the turn
    // of the call still running.
    if (!held_) return;
    EasyEdaLock& lock = easyEdaLock();
    {
      std::lock_guard<std::mutex> guard(lock.mutex);
      lock.busy = false;
    }
    lock.freed.notify_one();
  }

  // Waits at most timeoutMs, looking at the call's cancellation every 50 ms;
  // the milliseconds waited are in waitedMs.
  bool take(std::int32_t timeoutMs, std::int32_t& waitedMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
    EasyEdaLock& lock = easyEdaLock();
    std::unique_lock<std::mutex> guard(lock.mutex);
    while (!held_) {
      // Looked at before busy, so a cancelled call does not take a free turn; a throw here leaves
      // nothing to release.
      throwIfCallCancelled();
      if (!lock.busy) {
        lock.busy = true;
        held_ = true;
        break;
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      // With 20 ms left it sleeps at most 20, with 5000 left at most 50; a spurious wake-up only
      // repeats the tests.
      lock.freed.wait_for(guard, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    guard.unlock();
    waitedMs =
        static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return held_;
  }

 private:
  bool held_ = false;
};

json busyFailure(std::int32_t timeoutMs) {
  return json{{"ok", false},
              {"error", "EasyEDA Pro extension busy: another EasyEDA call held it for the whole time-out (" +
                            std::to_string(timeoutMs) + " ms)"}};
}

json failure(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

// value("ok", true) of a result, read as a boolean.
bool resultOk(const json& result) { return boolOr(result, "ok", true); }

bool has(const json& object, const char* key) { return findMember(object, key) != nullptr; }

json uiTriggerReport(bool triggered, json diagnostics) {
  return json{{"triggered", triggered}, {"diagnostics", std::move(diagnostics)}};
}

// A filter argument counts when present and not empty; texts, numbers and
// booleans are never empty, null always is.
bool filterGiven(const json& args, const char* key) {
  // So "nets": [] and "net": null do not count as filters, while "net": "" does.
  const json* value = findMember(args, key);
  if (value == nullptr || value->is_null()) return false;
  if (value->is_object() || value->is_array()) return !value->empty();
  return true;
}

bool filtered(const json& args) {
  for (const char* key : {"references", "reference", "ref_filter", "nets", "net", "net_filter", "layers", "layer"}) {
    if (filterGiven(args, key)) return true;
  }
  // bbox counts only as a non-empty object; an array of coordinates here is no filter.
  const json* bbox = findMember(args, "bbox");
  return bbox != nullptr && bbox->is_object() && !bbox->empty();
}

void eraseMembers(json& object, std::initializer_list<const char*> keys) {
  // An absent key is ignored, so callers may list keys a result lacks; object itself must be a
  // JSON object, as erase throws on other types.
  for (const char* key : keys) object.erase(key);
}

// The element count of an array member, when present as an array.
void countInto(json& result, const char* arrayKey, const char* countKey) {
  if (has(result, countKey)) return;
  const json* array = findMember(result, arrayKey);
  if (array != nullptr && array->is_array()) result[countKey] = array->size();
}

// Replaces the arrays with counts, which must be taken before the erase. Three components give
// components_count 3 and component_count 3; without the array and any count, only component_count
// 0 is added for them.
void summariseSchematic(json& result) {
  countInto(result, "components", "components_count");
  if (!has(result, "component_count")) result["component_count"] = int64Or(result, "components_count", 0);
  countInto(result, "wires", "wires_count");
  if (!has(result, "wire_count")) result["wire_count"] = int64Or(result, "wires_count", 0);
  countInto(result, "subcircuit_components", "subcircuit_components_count");
  eraseMembers(result, {"components", "wires", "netlist", "subcircuit_components"});
  if (json* audit = result.contains("erc_audit") ? &result["erc_audit"] : nullptr; audit && audit->is_object()) {
    audit->erase("inferred_nets");
  }
}

void inspectSchematic(const ToolContext& server, const json& args, json& result) {
  if (!resultOk(result)) return;
  if (!has(result, "erc_audit")) {
    bool ok = false;
    std::string error;
    // The right side of an assignment is evaluated first, so the audit sees result without a null
    // erc_audit member.
    result["erc_audit"] = auditSchematicErc(server.probes().accelerator(), result, ok, error);
  }
  if (boolOr(args, "summary_only", false)) summariseSchematic(result);
}

// One rule for turning an audit array into violations: auditMember names the array, category
// labels each violation, and storedUnder is the key that receives the array's element unchanged.
struct ViolationSource {
  const char* auditMember;
  const char* category;
  const char* storedUnder;
};

// Row order sets the order of violations. An element "R5" of duplicate_references becomes
// {"category": "duplicate_reference", "reference": "R5"}.
constexpr ViolationSource kViolationSources[] = {
    {"dangling_pins", "dangling_pin", "detail"},
    {"single_pin_nets", "single_pin_net", "detail"},
    {"duplicate_references", "duplicate_reference", "reference"},
    {"missing_footprints", "missing_footprint", "reference"},
    {"missing_lcsc", "missing_lcsc", "reference"},
    {"power_flag_warnings", "power_flag_warning", "detail"},
};

// Makes sure a schematic check has an ERC audit, then lists its findings as violations if the
// extension sent none. passed is only ever lowered to false here.
void schematicDrc(const ToolContext& server, std::int32_t timeoutMs, json& result) {
  result.erase("connectivity_audit");
  if (!has(result, "erc_audit")) {
    // The audit's input is a copy, so a freshly fetched schematic can stand in for it when
    // components are lacking while result keeps the DRC data.
    json snapshot = result;
    const json* components = findMember(snapshot, "components");
    if (components == nullptr || !components->is_array()) {
      json schematic;
      std::string error;
      // Calls the plugin directly because this call already holds the turn; handleEasyEdaTool
      // would wait for it in vain. On failure the audit works on the DRC result as it is.
      if (server.callPluginTool("easyeda", "easyeda_inspect_schematic", json::object(), schematic, error, timeoutMs) &&
          schematic.is_object()) {
        snapshot = std::move(schematic);
      }
    }
    bool ok = false;
    std::string error;
    result["erc_audit"] = auditSchematicErc(server.probes().accelerator(), snapshot, ok, error);
  }
  const json& audit = result["erc_audit"];
  if (!audit.is_object()) return;
  if (const json* existing = findMember(result, "violations"); existing && existing->is_array() && !existing->empty()) {
    return;
  }
  json violations = json::array();
  for (const ViolationSource& source : kViolationSources) {
    const json* entries = findMember(audit, source.auditMember);
    if (entries == nullptr || !entries->is_array()) continue;
    for (const json& entry : *entries) {
      violations.push_back(json{{"category", source.category}, {source.storedUnder, entry}});
    }
  }
  if (violations.empty()) return;
  result["violation_count"] = violations.size();
  result["violations"] = std::move(violations);
  result["passed"] = false;
}

// Serves easyeda_inspect_pcb and the board side of easyeda_run_drc, adding a connectivity audit if
// the extension sent none and then dropping bulky arrays.
void boardAuditAndTrim(const ToolContext& server, const std::string& toolName, const json& args, json& result) {
  if (!has(result, "connectivity_audit")) {
    bool ok = false;
    std::string error;
    result["connectivity_audit"] = auditPcbConnectivity(server.probes().accelerator(), result, ok, error);
  }
  // A given include_raw_primitives decides even when false; include_primitives matters only
  // without it.
  const std::optional<bool> rawGiven = getBool(args, "include_raw_primitives");
  const bool raw = rawGiven ? *rawGiven : boolOr(args, "include_primitives", false);
  const bool summary = boolOr(args, "summary_only", false);
  // For an inspection, summary_only beats the raw flags, and a filter keeps the primitives as raw
  // does. A DRC looks at raw alone.
  if (toolName == "easyeda_inspect_pcb") {
    if (summary) {
      eraseMembers(result, {"components", "tracks", "pads", "vias", "pours", "schematic_components"});
    } else if (!raw && !filtered(args)) {
      eraseMembers(result, {"tracks", "pads", "vias", "schematic_components"});
    }
  } else if (!raw) {
    eraseMembers(result, {"tracks", "pads", "vias", "schematic_components"});
  }

  if (boolOr(args, "include_audit_details", false)) return;
  json& audit = result["connectivity_audit"];
  if (!audit.is_object()) return;
  countInto(audit, "decoupling_distance_warnings", "decoupling_distance_warnings_count");
  countInto(audit, "unassigned_pads", "unassigned_pads_count");
  eraseMembers(audit, {"unassigned_pads", "decoupling_distance_warnings"});
  audit["audit_details_omitted"] = true;
}

// Runs with the turn held; timeoutMs is what the wait for it left over. A result that is not an
// object goes back untouched, since no member can be added to it.
json relayAndProcess(const ToolContext& server, const std::string& toolName, const json& args, std::int32_t timeoutMs,
                     platform::UiAutomationBackend& ui) {
  // Pours are rebuilt before a DRC so that the extension checks the new ones.
  std::optional<json> pourRebuild;
  if (toolName == "easyeda_run_drc" && boolOr(args, "rebuild_pours", false)) {
    json diagnostics = json::object();
    const bool triggered = easyeda_uia::triggerPourRebuild(ui, diagnostics);
    pourRebuild = uiTriggerReport(triggered, std::move(diagnostics));
  }

  json result;
  std::string error;
  if (!server.callPluginTool("easyeda", toolName, args, result, error, timeoutMs)) return failure(error);
  if (!result.is_object()) return result;
  if (pourRebuild) result["pour_rebuild"] = std::move(*pourRebuild);
  easyeda_detail::finishRelayedResult(server, toolName, args, timeoutMs, ui, result);
  return result;
}

json runLocked(const ToolContext& server, const std::string& toolName, const json& arguments,
               platform::UiAutomationBackend& ui) {
  // The status, the catalog and the guard's refusals need no extension
  // call: they never wait behind one.
  if (toolName == "easyeda_live_status") return easyEdaLiveStatus(server);
  // A copy, because the guard may rewrite its "args" member, and the rewritten form is what gets
  // relayed. Arguments that are not an object count as empty.
  json args = arguments.is_object() ? arguments : json::object();
  if (toolName == "easyeda_invoke_api") {
    const std::string describe = stringOr(args, "describe_api", "");
    const std::string search = stringOr(args, "search_api", "");
    if (!describe.empty() || !search.empty()) return introspectEasyEdaApi(args);
    std::string refusal;
    if (!guardEasyEdaApiCall(args, refusal)) return failure(refusal);
  }

  std::int32_t timeoutMs = easyEdaRelayTimeoutMs(args, server.options.plugin_call_timeout_ms);
  // Reached only through a timeout_ms below 1, which yields the bare option; the default is at
  // least 25000.
  if (timeoutMs < 1) timeoutMs = 60000;  // a server set up without a relay time-out
  EasyEdaTurn turn;
  std::int32_t waitedMs = 0;
  // A turn won with no time left is given back on return, so the relay gets at least 1 ms. Of 5000
  // ms with 1200 waited, 3800 remain.
  if (!turn.take(timeoutMs, waitedMs) || waitedMs >= timeoutMs) return busyFailure(timeoutMs);
  if (toolName == "easyeda_native_autoroute") return easyeda_uia::runNativeAutoroute(server, arguments, ui);
  return relayAndProcess(server, toolName, args, timeoutMs - waitedMs, ui);
}

}  // namespace

namespace easyeda_detail {

// Edits result in place; a tool without a branch only gets its ok. Results whose ok is false skip
// the audits and trimming, inspectSchematic testing that itself.
void finishRelayedResult(const ToolContext& server, const std::string& toolName, const json& args,
                         std::int32_t timeoutMs, platform::UiAutomationBackend& ui, json& result) {
  if (toolName == "easyeda_export_jlcpcb") {
    writeJlcpcbExportFiles(server.writeGuard(), args, result);
  } else if (toolName == "easyeda_edit_pcb") {
    if (boolOr(args, "rebuild_pours", false) || boolOr(result, "rebuild_pours_requested", false) ||
        numberOr(result, "added_zones", 0) >= 1) {
      json diagnostics = json::object();
      const bool triggered = easyeda_uia::triggerPourRebuild(ui, diagnostics);
      result["pour_rebuild"] = uiTriggerReport(triggered, std::move(diagnostics));
    }
  } else if (toolName == "easyeda_sync_sch_to_pcb") {
    if (!boolOr(args, "dry_run", false) && boolOr(args, "trigger_native_import", false)) {
      json diagnostics = json::object();
      const bool triggered = easyeda_uia::triggerImportChanges(ui, intOr(args, "dialog_timeout_ms", 3000), diagnostics);
      result["native_import_changes"] = uiTriggerReport(triggered, std::move(diagnostics));
      // Only raised to true; a failed trigger leaves the extension's own value.
      if (triggered) result["synced"] = true;
    }
  } else if (toolName == "easyeda_inspect_schematic") {
    inspectSchematic(server, args, result);
  } else if (toolName == "easyeda_inspect_pcb" && resultOk(result)) {
    boardAuditAndTrim(server, toolName, args, result);
  } else if (toolName == "easyeda_run_drc" && resultOk(result)) {
    if (stringOr(args, "target", "pcb") == "schematic") {
      schematicDrc(server, timeoutMs, result);
    } else {
      boardAuditAndTrim(server, toolName, args, result);
    }
  }
  // Comes last so that an ok set by the extension or the export writer is kept.
  if (!has(result, "ok")) result["ok"] = true;
}

}  // namespace easyeda_detail

std::int32_t easyEdaRelayTimeoutMs(const json& args, std::int32_t pluginCallTimeoutMs) {
  const json* given = findMember(args, "timeout_ms");
  if (given == nullptr || !given->is_number()) return std::max<std::int32_t>(pluginCallTimeoutMs, 25000);
  double value = 0;
  // Tested first because is_number_integer is true for unsigned values too, and one above the
  // int64 range would read as negative. Limiting before the conversion keeps 2^64-1 at 620000.
  if (given->is_number_unsigned()) {
    value = static_cast<double>(std::min<std::uint64_t>(given->get<std::uint64_t>(), kMaxEasyEdaRelayTimeoutMs));
  } else if (given->is_number_integer()) {
    value = static_cast<double>(std::clamp<std::int64_t>(given->get<std::int64_t>(), -1, kMaxEasyEdaRelayTimeoutMs));
  } else {
    value = given->get<double>();
    if (std::isnan(value)) return std::max<std::int32_t>(pluginCallTimeoutMs, 25000);
    value = std::trunc(value);
  }
  // No 25000 floor here: with an option of 10000, timeout_ms 0 gives 10000 but a missing one gives
  // 25000.
  if (value < 1) return pluginCallTimeoutMs;
  if (value > kMaxEasyEdaRelayTimeoutMs) return kMaxEasyEdaRelayTimeoutMs;
  return static_cast<std::int32_t>(value);
}

json easyEdaLiveStatus(const ToolContext& server) {
  std::string version = server.probes().easyedaTool().version;
  std::string active;
  bool connected = false;
  // The last session wins, so the order matters: each one overwrites active, even with an empty
  // text, but version only when it has one. Versions "1.2" and then "" report "1.2".
  for (const PluginSessionRecord& session : server.relay().connectedSessions("easyeda")) {
    connected = true;
    active = session.activeDocument;
    if (!session.version.empty()) version = session.version;
  }
  return json{{"ok", true},
              {"plugin_connected", connected},
              {"plugin_port", server.pluginPort()},
              {"version", version},
              {"active_document", active}};
}

json handleEasyEdaTool(const ToolContext& server, const std::string& toolName, const json& arguments) {
  return handleEasyEdaToolWith(server, toolName, arguments, platform::nativeUiAutomationBackend());
}

json handleEasyEdaToolWith(const ToolContext& server, const std::string& toolName, const json& arguments,
                           platform::UiAutomationBackend& ui) {
  // bad_alloc is caught first because it derives from std::exception and would otherwise become a
  // failure text. Any other throw, also one from the wait for the turn, ends as a failure object.
  try {
    if (toolName == "easyeda_convert") return handleEasyEdaConvert(arguments, server.writeGuard());
    return runLocked(server, toolName, arguments, ui);
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    return failure(toolName + " failed: " + e.what());
  } catch (...) {
    return failure(toolName + " failed: unknown error");
  }
}

}  // namespace tesvo
