#pragma once

// Call statistics of the bridge: the per-component, per-function and
// recent-call records, the snapshot that readers take, and the bookkeeping
// that records one finished tool call. The records double as the shape in
// which the tesvo server reports its own EDA activity, so the quota status
// parser and the activity merge use them as well.
//
// Nothing here locks: EdaRpcServer owns one CallStatistics and guards it with
// its statsMutex. Everything that does not touch the counters (function name,
// target document, summary) is worked out by describeToolCall before the lock
// is taken; the component and whether the tool is catalogued come from the
// server's tool table (componentForTool in bridge/server/tool_registry.h).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

// Call statistics of one component: "easyeda", "kicad", "freecad",
// "accelerators" or "other". Field names are also the JSON keys.
struct ComponentStats {
  std::string name;
  std::uint64_t total_calls = 0;
  std::uint64_t success_calls = 0;
  std::uint64_t failed_calls = 0;
  std::int32_t last_call_duration_ms = -1;
  double avg_call_duration_ms = 0.0;
  std::int64_t last_call_epoch = 0;
  std::string last_tool_called;
  std::string active_document;  // "accelerators": the compute-device label
  std::string last_validation_summary;
};

// Call statistics of one bridge function: the tool name, or for API-invoking
// tools "tool (sub-function)". Field names are also the JSON keys.
struct FunctionStat {
  std::string function_name;
  std::string tool_name;
  std::string sub_function;
  std::string component;
  std::uint64_t total_calls = 0;
  std::uint64_t success_calls = 0;
  std::uint64_t failed_calls = 0;
  std::int32_t last_duration_ms = 0;
  std::int32_t max_duration_ms = 0;
  double avg_duration_ms = 0.0;
  std::int64_t last_call_epoch = 0;
  std::string last_target_document;
  std::string last_summary;
};

// One entry of the recent-calls list (newest first, at most 50).
struct RecentCall {
  std::int64_t timestamp_epoch = 0;
  std::string component;
  std::string tool_name;
  std::string function_name;
  std::string target_document;
  std::int32_t duration_ms = 0;
  bool success = false;
  std::string summary;
};

inline constexpr std::size_t kMaxRecentCalls = 50;

// Bounds of what is recorded, so that callers cannot grow the statistics (and
// every status report) at will: names of tools the dispatcher does not know
// are recorded as kUnknownFunctionName, names are cut at 128 bytes and the
// other texts (documents, summaries) at 1,024, and once the function table
// holds kMaxFunctionEntries names further new ones count under
// kUnknownFunctionName.
inline constexpr const char* kUnknownFunctionName = "unknown";
inline constexpr std::size_t kMaxRecordedNameBytes = 128;
inline constexpr std::size_t kMaxRecordedTextBytes = 1024;
inline constexpr std::size_t kMaxFunctionEntries = 128;

// A self-contained copy of the call statistics.
struct BridgeStatsSnapshot {
  std::uint64_t totalCalls = 0;
  std::uint64_t successCalls = 0;
  std::uint64_t failedCalls = 0;
  double avgDurationMs = 0.0;
  std::int32_t maxDurationMs = 0;
  std::int32_t lastDurationMs = -1;
  std::int64_t lastCallEpoch = 0;
  std::string lastToolCalled;
  std::string topFunction;
  std::uint64_t topFunctionCalls = 0;
  std::string busiestComponent;
  std::map<std::string, ComponentStats> components;  // by name, byte-wise
  std::vector<FunctionStat> functionStats;           // display order
  std::vector<RecentCall> recentCalls;               // newest first

  // Copy of the named row, or a default row carrying that name.
  ComponentStats componentStats(const std::string& component) const;
};

// JSON objects whose keys are the field names (13 and 8 members, and the 10
// members of a component row).
json toJson(const FunctionStat& stat);
json toJson(const RecentCall& call);
json toJson(const ComponentStats& row);

// Display order of function entries: calls descending, then last call epoch
// descending, then function name ascending (byte-wise).
bool functionDisplayOrder(const FunctionStat& a, const FunctionStat& b);

// The string member `key` of an object, otherwise empty.
std::string jsonStringField(const json& value, std::string_view key);

// A count from a tool result: the number under countKey (cut toward zero),
// else the length of the array under arrayKey, else -1.
std::int32_t countField(const json& value, std::string_view countKey, std::string_view arrayKey);

// The sub-function an easyeda_invoke_api / freecad_invoke_api call names.
std::string subFunctionForCall(const std::string& toolName, const json& arguments);

// A call counts as failed when the result is not an object or its "ok" is false.
bool isSuccessfulResult(const json& result);

// Everything about one finished call that is recorded, worked out without locks.
struct CallRecord {
  std::string component;  // empty: not recorded
  std::string toolName;
  std::string subFunction;
  std::string functionName;
  std::string targetDocument;
  std::string summary;
  bool success = false;
  std::int32_t durationMs = 0;  // never negative
  std::int64_t epoch = 0;
};

// The record of a call of toolName in `component` (empty: not recorded); a
// tool that is not catalogued is recorded under kUnknownFunctionName.
// liveDocument(component) is asked only for "easyeda", "kicad" and "freecad"
// when neither the result nor the arguments name a document.
CallRecord describeToolCall(const std::string& toolName, const std::string& component, bool catalogued,
                            const json& arguments, const json& result, std::int32_t durationMs, std::int64_t epoch,
                            const std::function<std::string(const std::string&)>& liveDocument);

// Wall clock in whole Unix seconds.
std::int64_t currentEpochSeconds();

// The statistics members of the bridge server. Not thread-safe by itself.
struct CallStatistics {
  std::uint64_t totalCalls = 0;
  std::uint64_t successCalls = 0;
  std::uint64_t failedCalls = 0;
  double totalDurationMs = 0.0;
  std::int32_t maxDurationMs = 0;
  std::int32_t lastDurationMs = -1;
  std::int64_t lastCallEpoch = 0;
  std::string lastToolCalled;
  std::map<std::string, ComponentStats> componentStats;
  std::map<std::string, FunctionStat> functionStats;
  std::deque<RecentCall> recentCalls;  // newest at the front
  // Bumped by every change of the members above (reset, record, and anyone
  // who edits a row directly), so that readers can tell whether what they
  // built from the statistics is still current.
  std::uint64_t generation = 0;

  // Clears everything and seeds the rows easyeda, kicad, freecad and
  // accelerators; the last one carries the compute-device label.
  void reset(const std::string& acceleratorLabel);

  // Adds one call; a record with an empty component is ignored.
  void record(const CallRecord& call);

  // Copies, with liveDocuments (family -> document) folded into existing rows.
  BridgeStatsSnapshot snapshot(const std::map<std::string, std::string>& liveDocuments) const;
};

}  // namespace tesvo
