#pragma once

// Tool dispatch: the timed, recorded call of one tool and the decision which
// part of the system answers it (local solver, export lock, bridge family,
// unknown tool), read from the server's tool table. Tool failures are results with "ok": false, never protocol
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

// True once after a large call (see HeavyTurns) ended on this thread: its
// memory is free, and may be given back once its answer has been sent.
bool largeCallEndedOnThisThread() noexcept;

}  // namespace tesvo
