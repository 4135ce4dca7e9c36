#include "bridge/kicad/kicad_tool_handler.h"

#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "bridge/kicad/kicad_checks.h"
#include "bridge/kicad/kicad_edit_io.h"
#include "kicad/kicad_file.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/library_search.h"
#include "bridge/kicad/project_inspection.h"
#include "bridge/server/tool_context.h"
#include "common/call_control.h"
#include "platform/safe_write.h"

namespace tesvo {

namespace {

constexpr const char* kPluginFamily = "kicad";
constexpr std::int32_t kFallbackTimeoutMs = 60000;

bool isTrue(const json& result) {
  const json* ok = findMember(result, "ok");
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

bool hasMember(const json& value, const char* key) { return findMember(value, key) != nullptr; }

// The library places searched after the call's own: the environment's
// (KiCad 9's, then 8's), the project's library tables, then the libraries
// installed with the configured or discovered kicad-cli.
LibraryPlaces furtherLibraryPlaces(const ToolContext& server, const std::string& projectPath) {
  LibraryPlaces more;
  auto add = [&more](const LibraryPlaces& places) {
    more.symbols.insert(more.symbols.end(), places.symbols.begin(), places.symbols.end());
    more.footprints.insert(more.footprints.end(), places.footprints.begin(), places.footprints.end());
  };
  for (const char* version : {"KICAD9", "KICAD8"}) {
    LibraryPlaces fromEnvironment;
    if (const char* v = std::getenv((std::string(version) + "_SYMBOL_DIR").c_str()); v != nullptr && *v != '\0')
      fromEnvironment.symbols.emplace_back(v);
    if (const char* v = std::getenv((std::string(version) + "_FOOTPRINT_DIR").c_str()); v != nullptr && *v != '\0')
      fromEnvironment.footprints.emplace_back(v);
    add(fromEnvironment);
  }
  add(projectLibraryPlaces(projectPath));
  const std::string kicadCli =
      kicadCliConfigured(server.options) ? server.options.kicad_binary_path : server.probes().kicadToolNow().path;
  add(installedKiCadLibraries(kicadCli));
  return more;
}

json searchLibraryTool(const ToolContext& server, const json& arguments) {
  json copy = arguments;
  if (!copy.contains("symbol_lib_dir") && !server.options.kicad_symbol_dir.empty()) {
    copy["symbol_lib_dir"] = server.options.kicad_symbol_dir;
  }
  if (!copy.contains("footprint_lib_dir") && !server.options.kicad_footprint_dir.empty()) {
    copy["footprint_lib_dir"] = server.options.kicad_footprint_dir;
  }
  return searchLibrary(copy, furtherLibraryPlaces(server, stringOr(arguments, "project_path", "")));
}

// The libraries the parts an edit or a sync adds are taken from, in the
// search's order: the configured folders, then the further places, the
// project being the schematic's folder (for a sync, else the board's).
LibraryPlaces editLibraryPlaces(const ToolContext& server, const json& arguments, bool sync) {
  LibraryPlaces places;
  if (!server.options.kicad_symbol_dir.empty()) places.symbols.push_back(server.options.kicad_symbol_dir);
  if (!server.options.kicad_footprint_dir.empty()) places.footprints.push_back(server.options.kicad_footprint_dir);
  std::string project;
  // Only the path keys the tool itself reads.
  static constexpr const char* kEditKeys[] = {"schematic_path", "file_path", "path"};
  static constexpr const char* kSyncKeys[] = {"schematic_path", "input_path", "file_path",
                                              "path",           "pcb_path",   "output_path"};
  auto firstPath = [&](const auto& keys) {
    for (const char* key : keys)
      if (project.empty()) project = stringOr(arguments, key, "");
  };
  if (sync) {
    firstPath(kSyncKeys);
  } else {
    firstPath(kEditKeys);
  }
  const LibraryPlaces more = furtherLibraryPlaces(server, project);
  places.symbols.insert(places.symbols.end(), more.symbols.begin(), more.symbols.end());
  places.footprints.insert(places.footprints.end(), more.footprints.begin(), more.footprints.end());
  return places;
}

// True when the first present key of the inspection's path chain is absent
// or an empty string. A value of another type counts as given: the local
// inspection answers it.
bool inspectionPathEmpty(const json& arguments) {
  for (const char* key : {"project_path", "file_path", "schematic_path", "pcb_path", "path", "sexp"}) {
    const json* member = findMember(arguments, key);
    if (member == nullptr) continue;
    return member->is_string() && member->get_ref<const std::string&>().empty();
  }
  return true;
}

json inspectProjectTool(const ToolContext& server, const json& arguments, std::int32_t timeoutMs) {
  if (server.isPluginConnected(kPluginFamily) &&
      (boolOr(arguments, "prefer_live_gui", false) || inspectionPathEmpty(arguments))) {
    json result;
    std::string relayError;
    if (server.callPluginTool(kPluginFamily, "kicad_inspect_project", arguments, result, relayError, timeoutMs)) {
      if (result.is_object() && !result.contains("connectivity_audit") &&
          (result.contains("footprints") || result.contains("pads") || result.contains("tracks"))) {
        result["connectivity_audit"] = pcbConnectivityAudit(result);
      }
      return result;
    }
  }
  json result = inspectProject(arguments);
  if (!result.is_object()) return json{{"ok", false}, {"error", "kicad_inspect_project gave no result object"}};
  result["plugin_connected"] = server.isPluginConnected(kPluginFamily);
  if (isTrue(result)) {
    json audit = pcbConnectivityAudit(result);
    takeUnroutedNetsFromAudit(result, audit);
    result["connectivity_audit"] = std::move(audit);
  }
  return result;
}

json editSchematicTool(const ToolContext& server, const json& arguments) {
  json result;
  {
    const ScopedEditWriteGuard guard(server.writeGuard());
    result = KiCadSchematicEditor::applySchematicEdits(arguments, editLibraryPlaces(server, arguments, false));
  }
  if (!isTrue(result)) return result;
  if (const auto autoErc = getBool(arguments, "auto_erc"); autoErc && !*autoErc) return result;
  // A wrongly typed "auto_erc" counts as absent.
  const std::string schematicPath = stringOr(result, "schematic_path", "");
  if (!schematicPath.empty()) {
    result["erc"] = handleKiCadTool(server, "kicad_run_erc", json{{"schematic_path", schematicPath}});
  }
  return result;
}

// The caller's arguments with the edited board's lists; the caller's own
// outline wins over the result's.
json liveArguments(const json& arguments, const json& result) {
  json live = arguments;
  for (const char* key : {"footprints", "tracks", "vias", "zones"}) {
    if (const json* member = findMember(result, key)) live[key] = *member;
  }
  if (!hasMember(arguments, "board_outline")) {
    if (const json* outline = findMember(result, "board_outline")) live["board_outline"] = *outline;
  }
  return live;
}

// Whether the board file just written is the one pcbnew has open, as the
// plugin reports it now (the same file, links followed). A plugin that
// cannot say, or has no board open, has not got it open.
bool isOpenLiveBoard(const ToolContext& server, const std::string& boardPath, std::int32_t timeoutMs) {
  if (boardPath.empty()) return false;  // an edit of text only: no file of pcbnew's
  json answer;
  std::string relayError;
  if (!server.callPluginTool(kPluginFamily, "kicad_active_board", json::object(), answer, relayError, timeoutMs))
    return false;
  if (!isTrue(answer)) return false;
  const std::string open = stringOr(answer, "active_document", "");
  return !open.empty() && platform::sameLocation(open, boardPath);
}

json liveRefreshTool(const ToolContext& server, const std::string& toolName, const json& arguments,
                     std::int32_t timeoutMs) {
  const bool sync = toolName == "kicad_sync_sch_to_pcb";
  json result;
  {
    const ScopedEditWriteGuard guard(server.writeGuard());
    result = sync ? KiCadSchematicEditor::syncSchematicToPcb(arguments, editLibraryPlaces(server, arguments, true))
                  : KiCadSchematicEditor::applyPcbEdits(arguments);
  }
  if (!isTrue(result)) return result;
  if (sync && boolOr(arguments, "dry_run", false)) return result;
  // The nets left open are those the connectivity audit finds broken, as the
  // inspection reports them: a footprint moved off its tracks leaves its net
  // open although the net still has tracks.
  takeUnroutedNetsFromAudit(result, pcbConnectivityAudit(result));
  if (!server.isPluginConnected(kPluginFamily)) return result;
  // The edit goes to the live board only when it is the board just edited:
  // pcbnew's open board is never changed by another file's edit.
  const std::string boardPath = stringOr(result, "pcb_path", "");
  if (!isOpenLiveBoard(server, boardPath, timeoutMs)) return result;
  json live = liveArguments(arguments, result);
  live["pcb_path"] = boardPath;  // the plugin checks it against its open board too
  json pluginResult;
  std::string relayError;
  if (server.callPluginTool(kPluginFamily, toolName, live, pluginResult, relayError, timeoutMs)) {
    // Refreshed only when the plugin says it did it.
    if (isTrue(pluginResult)) result[sync ? "live_gui_synced" : "live_gui_refreshed"] = true;
    result["plugin_response"] = std::move(pluginResult);
  }
  return result;
}

json dispatch(const ToolContext& server, const std::string& toolName, const json& arguments) {
  static const char* const kTools[] = {"kicad_search_library",  "kicad_inspect_project", "kicad_edit_schematic",
                                       "kicad_sync_sch_to_pcb", "kicad_edit_pcb",        "kicad_run_erc",
                                       "kicad_run_drc",         "kicad_export_fab_pack", "kicad_export_step"};
  bool known = false;
  for (const char* name : kTools) known = known || toolName == name;
  if (!known) return json{{"ok", false}, {"error", "Unsupported KiCad tool: " + toolName}};
  if (!arguments.is_object()) {
    return json{{"ok", false}, {"error", toolName + " requires JSON object arguments"}};
  }

  const std::int32_t timeoutMs = kicadCallTimeoutMs(server, arguments);
  if (toolName == "kicad_search_library") return searchLibraryTool(server, arguments);
  if (toolName == "kicad_inspect_project") return inspectProjectTool(server, arguments, timeoutMs);
  if (toolName == "kicad_edit_schematic") return editSchematicTool(server, arguments);
  if (toolName == "kicad_sync_sch_to_pcb" || toolName == "kicad_edit_pcb") {
    return liveRefreshTool(server, toolName, arguments, timeoutMs);
  }
  if (toolName == "kicad_run_erc") return runKiCadErc(server, arguments, timeoutMs);
  if (toolName == "kicad_run_drc") return runKiCadDrc(server, arguments, timeoutMs);
  if (toolName == "kicad_export_fab_pack") return exportKiCadFabPack(server, arguments, timeoutMs);
  return exportKiCadStep(server, arguments, timeoutMs);
}

}  // namespace

std::int32_t kicadCallTimeoutMs(const ToolContext& server, const json& arguments) {
  if (const auto given = getInt64(arguments, "timeout_ms"); given && *given >= 1) {
    return *given > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                             : static_cast<std::int32_t>(*given);
  }
  const std::int32_t configured = server.options.plugin_call_timeout_ms;
  return configured >= 1 ? configured : kFallbackTimeoutMs;
}

json handleKiCadTool(const ToolContext& server, const std::string& toolName, const json& arguments) {
  // Calls on large files take their turn (at most two at once).
  const KicadLargeReadScope largeFiles;
  // Every file read, named in an argument or inside another file, obeys the
  // sandbox where it really is.
  const ScopedKicadReadGuard reads(server.writeGuard());
  try {
    return dispatch(server, toolName, arguments);
  } catch (const CallCancelled&) {
    throw;  // the dispatcher answers it
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", toolName + " failed: " + e.what()}};
  } catch (...) {
    return json{{"ok", false}, {"error", toolName + " failed with an unknown error"}};
  }
}

}  // namespace tesvo
