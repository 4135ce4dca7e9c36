#include "bridge/server/tool_dispatch.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>

#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/status_report.h"
#include "common/call_control.h"
#include "common/text.h"

namespace tesvo {

namespace {

json toolFailure(const std::string& error) { return json{{"error", error}, {"ok", false}}; }

json unknownTool(const std::string& toolName) { return toolFailure("Unknown remote EDA/CAD tool: " + toolName); }

// A bridge family's tool: its entry's handler, else (a name of the family's
// prefix that is not in the table) the family's handler. One that is not
// part of this program answers as unknown, never with an invented success.
json runFamilyHandler(EdaRpcServer& server, const ToolSpec* spec, const std::string& family,
                      const std::string& toolName, const json& arguments) {
  const ToolHandler& handler = spec != nullptr ? spec->handler : server.toolHandler(family);
  if (!handler) return unknownTool(toolName);
  return handler(server.toolContext(), toolName, arguments);
}

}  // namespace

json dispatchToolCall(EdaRpcServer& server, const std::string& toolName, const json& arguments) {
  const ToolSpec* spec = server.tools().find(toolName);
  const std::string_view family = spec != nullptr ? std::string_view(spec->family) : familyOfToolName(toolName);
  // The local solvers ignore the bridge switches and the export lock.
  if (family == "solvers") {
    if (spec == nullptr || !spec->handler) return unknownTool(toolName);
    return spec->handler(server.toolContext(), toolName, arguments);
  }
  if (server.exportsDisallowed() && spec != nullptr && spec->exportsFiles) {
    return toolFailure("Manufacturing and file exports are locked in tesvo settings");
  }
  if (family == "kicad") {
    if (!server.isBridgeEnabled("kicad")) return toolFailure("KiCad bridge is disabled in tesvo settings");
    return runFamilyHandler(server, spec, "kicad", toolName, arguments);
  }
  if (family == "freecad") {
    if (!server.isBridgeEnabled("freecad")) return toolFailure("FreeCAD bridge is disabled in tesvo settings");
    return runFamilyHandler(server, spec, "freecad", toolName, arguments);
  }
  if (family == "easyeda") {
    if (!server.isBridgeEnabled("easyeda")) return toolFailure("EasyEDA Pro bridge is disabled in tesvo settings");
    return runFamilyHandler(server, spec, "easyeda", toolName, arguments);
  }
  return unknownTool(toolName);
}

namespace {

thread_local bool largeCallEnded = false;

}  // namespace

bool largeCallEndedOnThisThread() noexcept {
  const bool ended = largeCallEnded;
  largeCallEnded = false;
  return ended;
}

namespace {

// How long a heavy call waits for its turn: its own "timeout_ms" when it
// gives one, otherwise the server's call time-out.
std::int32_t heavyCallWaitMs(const EdaRpcServer& server, const json& arguments) {
  if (auto given = getInt64(arguments, "timeout_ms"); given && *given >= 1) {
    return *given > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                             : static_cast<std::int32_t>(*given);
  }
  return server.options().plugin_call_timeout_ms >= 1 ? server.options().plugin_call_timeout_ms : 60000;
}

// The turn of a call that is no solver but finds out while it runs that it is
// large (an inspection of a big hierarchy): one of the few turns for large
// calls, then a heavy-call turn, both kept until the call ends.
class LargeCallTurns final : public HeavyTurns {
 public:
  LargeCallTurns(EdaRpcServer& server, std::int32_t waitMs) : server_(server), waitMs_(waitMs) {}
  ~LargeCallTurns() override {
    if (heavy_) server_.heavyCalls().leave();
    if (large_) {
      server_.largeCalls().leave();
      largeCallEnded = true;
    }
  }
  LargeCallTurns(const LargeCallTurns&) = delete;
  LargeCallTurns& operator=(const LargeCallTurns&) = delete;

  bool take(std::string_view what, std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heavy_) return true;
    if (!large_ && !enter(server_.largeCalls(), "large calls", what, error)) return false;
    large_ = true;
    if (!enter(server_.heavyCalls(), "heavy calls (solvers, audits and large calls)", what, error)) return false;
    heavy_ = true;
    return true;
  }

 private:
  bool enter(HeavyCallGate& gate, const char* kind, std::string_view what, std::string& error) {
    switch (gate.enter(waitMs_)) {
      case HeavyCallGate::Outcome::Entered:
        return true;
      case HeavyCallGate::Outcome::Cancelled:
        throw CallCancelled();
      case HeavyCallGate::Outcome::TimedOut:
        break;
    }
    error = "Server busy: " + std::to_string(gate.limit()) + " " + kind + " are already running; " + std::string(what) +
            " waited " + std::to_string(waitMs_) + " ms for its turn. Try again later.";
    return false;
  }

  EdaRpcServer& server_;
  const std::int32_t waitMs_;
  std::mutex mutex_;
  bool large_ = false;  // mutex_
  bool heavy_ = false;  // mutex_
};

json dispatchWithLargeCallTurns(EdaRpcServer& server, const std::string& toolName, const json& arguments) {
  CallControl* const control = currentCall();
  if (control == nullptr || control->heavyTurns() != nullptr) return dispatchToolCall(server, toolName, arguments);
  LargeCallTurns turns(server, heavyCallWaitMs(server, arguments));
  struct Installed {
    CallControl& control;
    ~Installed() { control.setHeavyTurns(nullptr); }
  } installed{*control};
  control->setHeavyTurns(&turns);
  return dispatchToolCall(server, toolName, arguments);
}

json dispatchInTurn(EdaRpcServer& server, const std::string& toolName, const json& arguments) {
  const ToolSpec* spec = server.tools().find(toolName);
  if (spec == nullptr || !spec->heavy) return dispatchWithLargeCallTurns(server, toolName, arguments);
  const std::int32_t waitMs = heavyCallWaitMs(server, arguments);
  switch (server.heavyCalls().enter(waitMs)) {
    case HeavyCallGate::Outcome::Entered:
      break;
    case HeavyCallGate::Outcome::Cancelled:
      throw CallCancelled();
    case HeavyCallGate::Outcome::TimedOut:
      return toolFailure("Server busy: " + std::to_string(server.heavyCalls().limit()) +
                         " heavy calls (solvers and audits) are already running; " + toolName + " waited " +
                         std::to_string(waitMs) + " ms for its turn. Try again later.");
  }
  struct Leave {
    HeavyCallGate& gate;
    ~Leave() { gate.leave(); }
  } leave{server.heavyCalls()};
  return dispatchToolCall(server, toolName, arguments);
}

}  // namespace

namespace {

std::int32_t millisecondsSince(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  return ms > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                       : static_cast<std::int32_t>(ms);
}

// A call that ended by an exception (cancelled, or out of memory) is counted
// as a failed call with the text its caller answers; the exception goes on.
void recordEndedCall(EdaRpcServer& server, const std::string& toolName, const json& arguments,
                     std::chrono::steady_clock::time_point started, const std::string& error) noexcept {
  try {
    recordToolCall(server, toolName, arguments, toolFailure(error), millisecondsSince(started));
  } catch (...) {
    // Out of memory even for the record: the call goes unrecorded.
  }
}

}  // namespace

json callToolTimed(EdaRpcServer& server, const std::string& toolName, const json& arguments) {
  // The bridge's own tools (the status report) are answered at once.
  if (const ToolSpec* spec = server.tools().find(toolName); spec != nullptr && spec->family == "bridge") {
    return spec->handler(server.toolContext(), toolName, arguments);
  }
  const auto started = std::chrono::steady_clock::now();
  json result;
  try {
    result = dispatchInTurn(server, toolName, arguments);
  } catch (const CallCancelled&) {
    recordEndedCall(
        server, toolName, arguments, started,
        server.isRunning() ? "Call cancelled: the client disconnected" : "Call cancelled: the bridge is stopping");
    throw;
  } catch (const std::bad_alloc&) {
    recordEndedCall(server, toolName, arguments, started, outOfMemoryMessage(toolName));
    throw;
  }
  recordToolCall(server, toolName, arguments, result, millisecondsSince(started));
  return result;
}

}  // namespace tesvo
