#include "bridge/easyeda/easyeda_pending_tools.h"

namespace tesvo {

namespace {

json notAvailable(const std::string& toolName) {
  return json{{"ok", false}, {"error", toolName + " is not available in this build yet"}};
}

}  // namespace

json handleEasyEdaConvert(const json& /*arguments*/) { return notAvailable("easyeda_convert"); }

json runNativeAutoroute(EdaRpcServer& /*server*/, const json& /*arguments*/) {
  return notAvailable("easyeda_native_autoroute");
}

// This platform has no EasyEDA Pro desktop window to find.
bool triggerPourRebuild(json& diagnostics) {
  diagnostics["error"] = "EasyEDA Pro window not found";
  return false;
}

bool triggerImportChanges(int /*dialogTimeoutMs*/, json& diagnostics) {
  diagnostics["error"] = "EasyEDA Pro window not found (no visible easyeda-pro.exe / EasyEDA top-level window)";
  return false;
}

}  // namespace tesvo
