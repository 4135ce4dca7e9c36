#pragma once

// Tool dispatch: the timed, recorded call of one tool and the decision which
// part of the system answers it (local solver, export lock, bridge family,
// unknown tool). Tool failures are results with "ok": false, never protocol
// errors.

#include <string>

#include "common/json_util.h"

namespace tesvo {

class EdaRpcServer;

// Answers "eda_bridge_status" itself (neither timed nor recorded); every other
// tool is dispatched, timed on the monotonic clock and recorded.
json callToolTimed(EdaRpcServer& server, const std::string& toolName, const json& arguments);

// The dispatcher proper; called by callToolTimed only.
json dispatchToolCall(EdaRpcServer& server, const std::string& toolName, const json& arguments);

// The four tools refused while exports are locked.
bool isExportTool(const std::string& toolName);

}  // namespace tesvo
