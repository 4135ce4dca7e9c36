#pragma once

// EasyEDA tools whose engines are not part of this build yet, and the EasyEDA
// Pro window triggers as this platform answers them. Each answers honestly
// that it did nothing; none pretends success.

#include <string>

#include "common/json_util.h"

namespace tesvo {

class EdaRpcServer;

// "easyeda_convert": {"ok": false, "error": "easyeda_convert is not available in this build yet"}.
json handleEasyEdaConvert(const json& arguments);

// "easyeda_native_autoroute": the same answer for that tool.
json runNativeAutoroute(EdaRpcServer& server, const json& arguments);

// Rebuilds every copper pour in the EasyEDA Pro window (Shift+B). Without a
// window to drive: false, diagnostics {"error": "EasyEDA Pro window not found"}.
bool triggerPourRebuild(json& diagnostics);

// Design > Import Changes in the EasyEDA Pro window. Without a window to
// drive: false, diagnostics {"error": "EasyEDA Pro window not found (no
// visible easyeda-pro.exe / EasyEDA top-level window)"}.
bool triggerImportChanges(int dialogTimeoutMs, json& diagnostics);

}  // namespace tesvo
