#include "bridge/freecad/freecad_tool_handler.h"

#include <array>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>

#include "bridge/freecad/freecad_computed_tools.h"
#include "bridge/freecad/freecad_result_checks.h"
#include "bridge/server/relay_client.h"
#include "bridge/server/tool_context.h"
#include "bridge/server/sandbox.h"

namespace tesvo {

namespace {

constexpr const char* kFamily = "freecad";

enum class Tool {
  LiveStatus,
  GenerateCad,
  InspectDocument,
  EditParameters,
  AssembleJoint,
  AnalyzePrintability,
  RenderView,
  ExportPrintFiles,
  InvokeApi,
  Unknown
};

Tool toolOf(const std::string& name) {
  static const std::array<std::pair<std::string_view, Tool>, 9> kTools{{
      {"freecad_live_status", Tool::LiveStatus},
      {"freecad_generate_cad", Tool::GenerateCad},
      {"freecad_inspect_document", Tool::InspectDocument},
      {"freecad_edit_parameters", Tool::EditParameters},
      {"freecad_assemble_joint", Tool::AssembleJoint},
      {"freecad_analyze_printability", Tool::AnalyzePrintability},
      {"freecad_render_view", Tool::RenderView},
      {"freecad_export_print_files", Tool::ExportPrintFiles},
      {"freecad_invoke_api", Tool::InvokeApi},
  }};
  for (const auto& [toolName, tool] : kTools) {
    if (name == toolName) return tool;
  }
  return Tool::Unknown;
}

// The relay time-out: "timeout_ms" as a whole number of milliseconds; below 1
// (or absent, or wrongly typed) the relay takes the server's default.
std::int32_t relayTimeoutMs(const json& args) {
  const std::int64_t value = int64Or(args, "timeout_ms", 0);
  if (value < 1) return 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

constexpr const char* kPluginLostText = "FreeCAD plugin disconnected during the call";

// The outcome of one relay attempt: the plugin's answer, or the failure it
// amounts to.
struct LiveAttempt {
  bool fromPlugin = false;  // the answer is the plugin's own result object
  json answer;
};

LiveAttempt tryLive(const ToolContext& server, const std::string& toolName, const json& args, std::int32_t timeoutMs) {
  LiveAttempt attempt;
  json result;
  std::string error;
  if (server.callPluginTool(kFamily, toolName, args, result, error, timeoutMs)) {
    attempt.fromPlugin = result.is_object();
    attempt.answer =
        result.is_object() ? std::move(result) : freecadFailure("FreeCAD plugin returned no result object");
    return attempt;
  }
  // A plugin was connected when the call began (the only time a call is
  // tried live): losing it on the way is a failure, never the computed
  // answer, since FreeCAD may have done part of the work. A plugin's error,
  // or a time-out while FreeCAD may still be working on the request, is
  // reported as it is.
  if (error == pluginNotConnectedText(kFamily, server.pluginPort()) ||
      error == std::string("Failed to send request to ") + kFamily + " plugin session") {
    attempt.answer = freecadFailure(kPluginLostText);
  } else {
    attempt.answer = freecadFailure(error);
  }
  return attempt;
}

json liveStatus(const ToolContext& server, bool connected) {
  const ToolInfo& tool = server.probes().freecadTool();
  std::string version = tool.version;
  std::string activeDocument;
  for (const PluginSessionRecord& session : server.relay().connectedSessions(kFamily)) {
    activeDocument = session.activeDocument;
    if (!session.version.empty()) version = session.version;
  }
  return json{{"ok", true},
              {"plugin_connected", connected},
              {"headless_available", tool.available},
              {"binary_path", tool.path},
              {"version", version},
              {"active_document", activeDocument},
              {"workbenches", json::array({"Part", "PartDesign", "Sketcher", "Mesh", "Spreadsheet", "TechDraw"})}};
}

// Whether an argument text may name a file: it holds a path separator, is
// "." or "..", or ends in a file extension (a dot and up to ten letters or
// digits, one of them a letter), as a bare name such as "x.step" does.
bool mayNameFile(const std::string& text) {
  if (text.find_first_of("/\\") != std::string::npos || text == "." || text == "..") return true;
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot + 1 >= text.size() || text.size() - dot - 1 > 10) return false;
  bool letter = false;
  for (std::size_t k = dot + 1; k < text.size(); ++k) {
    const char c = text[k];
    const bool isLetter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!isLetter && !(c >= '0' && c <= '9')) return false;
    letter = letter || isLetter;
  }
  return letter;
}

// Every string in value that may name a file must pass the sandbox. A bare
// name is relative to FreeCAD's working folder, which the bridge cannot see:
// under an allowed root it is refused, as any relative path is.
bool argumentPathsAllowed(const ToolContext& server, const json& value, std::string& error, int depth) {
  if (depth > kMaxJsonDepth) {
    error = "freecad_invoke_api arguments nest too deeply";
    return false;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return !mayNameFile(text) || server.validateSandboxPath(text, error);
  }
  if (value.is_array() || value.is_object()) {
    for (const json& element : value) {
      if (!argumentPathsAllowed(server, element, error, depth + 1)) return false;
    }
  }
  return true;
}

json invokeApi(const ToolContext& server, const json& args, bool connected, std::int32_t timeoutMs) {
  const std::string module = stringOr(args, "module", "");
  const std::string method = stringOr(args, "method", "");
  std::string error;
  if (!validateFreeCadInvocation(module, method, error)) return freecadFailure(error);
  for (const char* key : {"args", "kwargs"}) {
    if (const json* member = findMember(args, key);
        member != nullptr && !argumentPathsAllowed(server, *member, error, 1)) {
      return freecadFailure(error);
    }
  }
  if (connected) {
    LiveAttempt live = tryLive(server, "freecad_invoke_api", args, timeoutMs);
    return std::move(live.answer);
  }
  // Nothing runs without FreeCAD: say so instead of pretending.
  return json{{"ok", false},
              {"module", module},
              {"method", method},
              {"executed", false},
              {"error", pluginNotConnectedText(kFamily, server.pluginPort())}};
}

void markViewMatrix(json& answer) {
  if (!answer.is_object() || answer.contains("view_matrix_complete")) return;
  std::vector<std::string> names;
  if (const json* views = findMember(answer, "views"); views != nullptr && views->is_array()) {
    for (const json& view : *views) {
      if (const json* name = findMember(view, "view"); name != nullptr && name->is_string()) {
        names.push_back(name->get<std::string>());
      }
    }
  }
  answer["view_matrix_complete"] = viewSetIsComplete(names);
}

// Marks an answer the bridge made itself, so that an agent can tell it from
// FreeCAD's own: "computed" (closed forms, stored models) or "placeholder"
// (files that stand in for FreeCAD's), and whether a FreeCAD module was
// connected. A failure is left as it is.
json labelled(json answer, const char* kind, bool connected) {
  if (!answer.is_object()) return answer;
  const json* ok = findMember(answer, "ok");
  if (ok == nullptr || *ok != json(true)) return answer;
  answer[kind] = true;
  answer["freecad_connected"] = connected;
  return answer;
}

json dispatch(const ToolContext& server, FreecadDocumentStore& documents, const std::string& toolName,
              const json& args) {
  const Tool tool = toolOf(toolName);
  if (tool == Tool::Unknown) return freecadFailure("Unsupported FreeCAD tool: " + toolName);
  if (!args.is_object()) return freecadFailure(toolName + " requires JSON object arguments");

  const std::int32_t timeoutMs = relayTimeoutMs(args);
  const bool connected = server.isPluginConnected(kFamily);
  const bool preferLive = connected && boolOr(args, "prefer_live_gui", true);

  switch (tool) {
    case Tool::LiveStatus:
      return liveStatus(server, connected);
    case Tool::GenerateCad: {
      if (const json* script = findMember(args, "script"); script != nullptr && script->is_string()) {
        if (std::string rejection = checkFreeCadScript(script->get_ref<const std::string&>()); !rejection.empty()) {
          return freecadFailure(rejection);
        }
      }
      if (connected) {
        return tryLive(server, toolName, args, timeoutMs).answer;
      }
      return labelled(computeGenerateCad(server, documents, args), "computed", connected);
    }
    case Tool::InspectDocument: {
      // The baseline is needed only for a comparison without a snapshot.
      const json* snapshot = findMember(args, "previous_snapshot");
      const bool wantsBaseline =
          boolOr(args, "compare_previous", false) && (snapshot == nullptr || !snapshot->is_object());
      const std::optional<json> previous =
          wantsBaseline ? documents.previousBaseline(inspectionDocumentPath(args)) : std::nullopt;
      const json* previousModel = previous ? &*previous : nullptr;
      if (connected) {
        LiveAttempt live = tryLive(server, toolName, args, timeoutMs);
        if (live.fromPlugin) annotateFreeCadResult(live.answer, args, previousModel);
        return std::move(live.answer);
      }
      return labelled(computeInspectDocument(documents, args, previousModel), "computed", connected);
    }
    case Tool::EditParameters:
      // Nothing is sent on or merged that the model could not hold.
      if (std::string error = parameterEditError(args); !error.empty()) return freecadFailure(error);
      if (connected) {
        return tryLive(server, toolName, args, timeoutMs).answer;
      }
      return labelled(computeEditParameters(server, documents, args), "computed", connected);
    case Tool::AssembleJoint:
      if (preferLive) {
        return tryLive(server, toolName, args, timeoutMs).answer;
      }
      return labelled(computeAssembleJoint(args), "computed", connected);
    case Tool::AnalyzePrintability:
      if (preferLive) {
        LiveAttempt live = tryLive(server, toolName, args, timeoutMs);
        if (live.fromPlugin) annotateFreeCadResult(live.answer, args, nullptr);
        return std::move(live.answer);
      }
      return labelled(computeAnalyzePrintability(documents, args), "computed", connected);
    case Tool::RenderView:
      if (preferLive) {
        LiveAttempt live = tryLive(server, toolName, args, timeoutMs);
        if (live.fromPlugin) markViewMatrix(live.answer);
        return std::move(live.answer);
      }
      return labelled(computeRenderView(server, args), "placeholder", connected);
    case Tool::ExportPrintFiles:
      return labelled(computeExportPrintFiles(server, documents, args), "placeholder", connected);
    case Tool::InvokeApi:
      return invokeApi(server, args, connected, timeoutMs);
    case Tool::Unknown:
      break;
  }
  return freecadFailure("Unsupported FreeCAD tool: " + toolName);
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string checkFreeCadScript(const std::string& script) {
  if (script.empty()) return "Empty FreeCAD script";
  if (script.find('\0') != std::string::npos) return "FreeCAD script contains null byte";

  // Numbered sub-element names (Face12) break as soon as the model changes.
  for (const std::string_view name : {"Face", "Edge", "Vertex"}) {
    for (std::size_t at = script.find(name); at != std::string::npos; at = script.find(name, at + name.size())) {
      if (at > 0 && isWordByte(script[at - 1])) continue;
      const std::size_t digits = at + name.size();
      if (digits >= script.size() || script[digits] < '1' || script[digits] > '9') continue;
      std::size_t end = digits;
      while (end < script.size() && isDigit(script[end])) ++end;
      if (end - digits > 4) continue;
      if (end < script.size() && isWordByte(script[end])) continue;
      return "Rejected by FreeCAD TNP guard: brittle topological reference '" + script.substr(at, end - at) + "'";
    }
  }

  for (const char* token : {"subprocess", "os.system", "os.popen", "socket", "urllib", "http.client", "shutil.rmtree",
                            "ctypes", "__import__", "eval(", "exec("}) {
    if (script.find(token) != std::string::npos) {
      return std::string("Rejected by FreeCAD sandbox guard: forbidden module or call '") + token + "'";
    }
  }
  return {};
}

json handleFreeCadTool(const ToolContext& context, FreecadDocumentStore& documents, const std::string& toolName,
                       const json& args) {
  try {
    return dispatch(context, documents, toolName, args);
  } catch (const std::bad_alloc&) {
    throw;  // answered by the protocol layer as an internal error
  } catch (const std::exception& e) {
    return freecadFailure(toolName + " failed: " + e.what());
  } catch (...) {
    return freecadFailure(toolName + " failed");
  }
}

ToolHandler freecadToolHandler(std::shared_ptr<FreecadDocumentStore> documents) {
  if (!documents) documents = std::make_shared<FreecadDocumentStore>();
  return [documents](const ToolContext& context, const std::string& toolName, const json& args) {
    return handleFreeCadTool(context, *documents, toolName, args);
  };
}

}  // namespace tesvo
