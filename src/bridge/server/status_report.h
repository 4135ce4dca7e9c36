#pragma once

// The bridge status report: the answer of the eda_bridge_status tool and of
// the main port's "eda/ping", "eda/status" and "ping" methods.

#include <string>

#include "common/json_util.h"

namespace tesvo {

class EdaRpcServer;

// What this build runs on, e.g. "linux-x64".
const char* bridgePlatformName();

// Builds the report; records nothing in the call statistics. Never fails.
json buildStatusReport(const EdaRpcServer& server);

// Appends the compact serialisation of buildStatusReport(server) to `out`,
// byte for byte. The text is built once and reused for as long as nothing it
// shows has changed (flags, ports, plugin sessions, call statistics,
// accelerator status), so a ping costs a comparison and a copy.
void appendStatusReport(const EdaRpcServer& server, std::string& out);

}  // namespace tesvo
