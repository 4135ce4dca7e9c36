#pragma once

// The single entry of the nine kicad_ tools. For each tool it chooses between
// the file tools of the KiCad bridge (inspection, library search, editing),
// the live pcbnew plugin on the relay and kicad-cli (checks and exports), and
// joins their answers. Runs on the caller's thread; keeps no state.

#include <cstdint>
#include <string>

#include "common/json_util.h"

namespace tesvo {

class ToolContext;

// The call's time-out: the integer argument "timeout_ms" when it is 1 or
// more, otherwise (absent, wrongly typed, below 1) the server's
// plugin_call_timeout_ms, and 60000 when that is below 1 as well.
std::int32_t kicadCallTimeoutMs(const ToolContext& server, const json& arguments);

// Answers the tool result of `toolName` ("ok" plus tool members, or "ok":
// false with "error"). Never throws: any failure becomes an "ok": false
// answer.
json handleKiCadTool(const ToolContext& server, const std::string& toolName, const json& arguments);

}  // namespace tesvo
