#pragma once

// The bridge status report: the answer of the eda_bridge_status tool and of
// the main port's "eda/ping", "eda/status" and "ping" methods.

#include "common/json_util.h"

namespace tesvo {

class EdaRpcServer;

// What this build runs on, e.g. "linux-x64".
const char* bridgePlatformName();

// Builds the report; records nothing in the call statistics. Never fails.
json buildStatusReport(const EdaRpcServer& server);

}  // namespace tesvo
