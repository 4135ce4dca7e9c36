#pragma once

// "easyeda_native_autoroute": EasyEDA Pro's own autorouter, started by the
// extension or, when the extension did not start it and did not refuse,
// from outside through the Route menu, then watched through the board's
// track count until it settles or the time-out passes.

#include <string>

#include "common/json_util.h"
#include "platform/ui_automation.h"

namespace tesvo {

class ToolContext;

namespace easyeda_uia {

// The board's track count through "easyeda_inspect_pcb" {"summary_only": true}
// (30 s). False with the relay's error, or "easyeda_inspect_pcb returned no
// tracks_count" when the answer has no finite numeric count within int32.
bool readPcbTrackCount(const ToolContext& server, int& count, std::string& error);

// The tool's result; never throws. Waits on the backend's clock.
json runNativeAutoroute(const ToolContext& server, const json& arguments, platform::UiAutomationBackend& ui);

// Clamps of the tool's arguments: "timeout_ms" (default 120000, 5000 to
// 600000) and "dialog_timeout_ms" (default 5000, 1000 to 30000). A number is
// truncated toward zero; beyond either bound it takes that bound; a value
// that is not a finite number gives the default.
int clampedArgument(const json& args, const char* key, int fallback, int low, int high);

}  // namespace easyeda_uia
}  // namespace tesvo
