#pragma once

// The bridge status report: the answer of the eda_bridge_status tool and of
// the main port's "eda/ping", "eda/status" and "ping" methods.

#include <string>

#include "bridge/server/tool_registry.h"
#include "common/json_util.h"

namespace tesvo {

class EdaRpcServer;

// What this build runs on, e.g. "linux-x64".
const char* bridgePlatformName();

// Builds the report; records nothing in the call statistics. Never fails.
json buildStatusReport(const EdaRpcServer& server);

// The server's own entry in its tool table: "eda_bridge_status", family
// "bridge", answered by buildStatusReport through the tool context (neither
// timed nor recorded).
ToolSpec bridgeStatusToolSpec();

// Appends the compact serialisation of buildStatusReport(server) to `out`,
// byte for byte. The text is built once and reused for as long as nothing it
// shows has changed (flags, ports, plugin sessions, call statistics,
// accelerator status), so a ping costs a comparison and a copy.
void appendStatusReport(const EdaRpcServer& server, std::string& out);

// A copy of the last report text served, kept by one connection, so that the
// connection threads of a busy server share no lock or counter while nothing
// changes. Without one, reports come from the server's shared copy.
struct KeptStatusReport {
  std::string keptState;  // the state `text` was built from; empty: nothing kept
  std::string text;
  std::string state;       // scratch of each report
  std::string stateAfter;  // scratch of each report
};

// While it lasts, appendStatusReport on the calling thread keeps its last
// text in `kept`. The copy lives with its owner (a connection's loop), not
// in a thread_local object with a destructor: MinGW's runtime runs those
// after it has freed the thread's storage.
class KeptStatusReportScope {
 public:
  explicit KeptStatusReportScope(KeptStatusReport& kept);
  ~KeptStatusReportScope();
  KeptStatusReportScope(const KeptStatusReportScope&) = delete;
  KeptStatusReportScope& operator=(const KeptStatusReportScope&) = delete;

 private:
  KeptStatusReport* previous_;
};

}  // namespace tesvo
