/*
 * Turns one finished tool call into a flat record and folds it into running totals, per-component
 * rows, per-function rows and a bounded recent list. describeToolCall reads the JSON of arguments
 * and result and touches no counters; record then does the arithmetic on the shared state.
 * snapshot copies that state, places live document names on the copy and derives the average, the
 * top function and the busiest component there. reset empties the counters and seeds four
 * component rows; rows for other components appear with their first recorded call.
 */
#include "bridge/stats/call_stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace tesvo {

// Returned by value, so the row outlives the snapshot. An unknown component gives zero counts and
// a last duration of -1, just like a seeded row that has had no call yet.
ComponentStats BridgeStatsSnapshot::componentStats(const std::string& component) const {
  auto it = components.find(component);
  if (it != components.end()) return it->second;
  ComponentStats row;
  row.name = component;
  return row;
}

json toJson(const FunctionStat& stat) {
  return json{{"function_name", stat.function_name},     {"tool_name", stat.tool_name},
              {"sub_function", stat.sub_function},       {"component", stat.component},
              {"total_calls", stat.total_calls},         {"success_calls", stat.success_calls},
              {"failed_calls", stat.failed_calls},       {"last_duration_ms", stat.last_duration_ms},
              {"max_duration_ms", stat.max_duration_ms}, {"avg_duration_ms", stat.avg_duration_ms},
              {"last_call_epoch", stat.last_call_epoch}, {"last_target_document", stat.last_target_document},
              {"last_summary", stat.last_summary}};
}

json toJson(const RecentCall& call) {
  return json{{"timestamp_epoch", call.timestamp_epoch},
              {"component", call.component},
              {"tool_name", call.tool_name},
              {"function_name", call.function_name},
              {"target_document", call.target_document},
              {"duration_ms", call.duration_ms},
              {"success", call.success},
              {"summary", call.summary}};
}

json toJson(const ComponentStats& row) {
  return json{{"name", row.name},
              {"total_calls", row.total_calls},
              {"success_calls", row.success_calls},
              {"failed_calls", row.failed_calls},
              {"last_call_duration_ms", row.last_call_duration_ms},
              {"avg_call_duration_ms", row.avg_call_duration_ms},
              {"last_call_epoch", row.last_call_epoch},
              {"last_tool_called", row.last_tool_called},
              {"active_document", row.active_document},
              {"last_validation_summary", row.last_validation_summary}};
}

// The name decides last and is also the key of the function table, so no two entries of a snapshot
// tie and the unstable std::sort still gives one fixed order. Five calls last made at epoch 200
// come before five at epoch 100, and both come before four calls at any epoch.
bool functionDisplayOrder(const FunctionStat& a, const FunctionStat& b) {
  if (a.total_calls != b.total_calls) return a.total_calls > b.total_calls;
  if (a.last_call_epoch != b.last_call_epoch) return a.last_call_epoch > b.last_call_epoch;
  return a.function_name < b.function_name;  // std::string compares bytes as unsigned char
}

std::string jsonStringField(const json& value, std::string_view key) { return stringOr(value, key, ""); }

// -1 stands for no count at all, so a reported 0 stays distinct from it. A number under countKey
// wins even when the array has another length. A negative number is passed on, and the summaries
// below treat it like a missing count.
std::int32_t countField(const json& value, std::string_view countKey, std::string_view arrayKey) {
  if (!value.is_object()) return -1;
  const json* count = findMember(value, countKey);
  if (count != nullptr && count->is_number()) {
    double d = count->get<double>();
    // NaN compares false with both limits below and would reach the cast, whose behaviour is
    // undefined for it.
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    // Clamped before the cast, because converting a double outside the int32 range is undefined.
    // 3e9 becomes 2147483647, -3e9 becomes -2147483648, and 12.9 was already cut to 12.
    if (d >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
      return std::numeric_limits<std::int32_t>::max();
    }
    if (d <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
      return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(d);
  }
  const json* arr = findMember(value, arrayKey);
  if (arr != nullptr && arr->is_array()) {
    std::size_t n = arr->size();
    return n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(n);
  }
  return -1;
}

namespace {

// The order of the keys is the order of preference. A member that is missing, empty or not a
// string is passed over, and an obj that is not an object gives an empty text.
std::string firstNonEmpty(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string text = jsonStringField(obj, key);
    if (!text.empty()) return text;
  }
  return {};
}

// Count with a fallback pair tried only when the first gives a negative count.
std::int32_t countWithFallback(const json& result, const char* countKey, const char* arrayKey,
                               const char* countKey2 = nullptr, const char* arrayKey2 = nullptr) {
  std::int32_t n = countField(result, countKey, arrayKey);
  if (n < 0 && countKey2 != nullptr) n = countField(result, countKey2, arrayKey2);
  return n;
}

// An empty return means that no wording fits, and describeToolCall then uses a general phrase. It
// is asked only for successful calls whose result brings no summary of its own.
std::string toolSpecificSummary(const std::string& toolName, const json& arguments, const json& result) {
  if (toolName == "easyeda_inspect_schematic" || toolName == "kicad_inspect_project") {
    std::int32_t components =
        countWithFallback(result, "components_count", "components", "component_count", "footprints");
    std::int32_t wires = countWithFallback(result, "wires_count", "wires", "tracks_count", "tracks");
    // 12 components and 30 wires read "12 components, 30 wires/tracks". A wire count without a
    // component count gives no text.
    if (components >= 0 && wires >= 0) {
      return std::to_string(components) + " components, " + std::to_string(wires) + " wires/tracks";
    }
    if (components >= 0) return std::to_string(components) + " components";
    return {};
  }
  if (toolName == "easyeda_inspect_pcb") {
    std::int32_t footprints =
        countWithFallback(result, "components_count", "components", "footprints_count", "footprints");
    std::int32_t pads = countField(result, "pads_count", "pads");
    std::int32_t tracks = countField(result, "tracks_count", "tracks");
    std::string text;
    // Joins just the counts that were found: 40 footprints and 200 tracks without a pad count read
    // "40 footprints, 200 tracks".
    auto add = [&text](std::int32_t n, const char* what) {
      if (n < 0) return;
      if (!text.empty()) text += ", ";
      text += std::to_string(n) + what;
    };
    add(footprints, " footprints");
    add(pads, " pads");
    add(tracks, " tracks");
    return text;
  }
  if (toolName == "easyeda_run_drc" || toolName == "kicad_run_drc" || toolName == "kicad_run_erc") {
    std::int32_t n = countField(result, "violation_count", "violations");
    if (n < 0) return {};
    return std::to_string(n) + (n == 1 ? " violation" : " violations");
  }
  if (toolName == "easyeda_search_library" || toolName == "kicad_search_library") {
    std::string query = jsonStringField(arguments, "query");
    if (query.empty()) return {};
    std::int32_t matches = countWithFallback(result, "symbols_count", "results", "count", "items");
    // The query is named even when the result has no usable count: "resistor" gives 'resistor' ->
    // 3 matches, or else Query 'resistor'.
    if (matches >= 0) return "'" + query + "' -> " + std::to_string(matches) + " matches";
    return "Query '" + query + "'";
  }
  if (toolName == "freecad_generate_cad") {
    std::string body = jsonStringField(result, "body_name");
    if (!body.empty()) return "Generated " + body;
    return {};
  }
  if (toolName == "freecad_analyze_printability") {
    auto it = result.is_object() ? result.find("printability_pass") : result.end();
    // Only a boolean true is a pass. A missing member or a string such as "true" takes the other
    // wording.
    bool pass = result.is_object() && it != result.end() && it->is_boolean() && it->get<bool>();
    return pass ? "DFM printability pass" : "DFM warnings detected";
  }
  return {};
}

}  // namespace

// Looks at the arguments alone, so a failed call gets the same name as a successful one and shares
// its row. The text has no length bound here; describeToolCall cuts it.
std::string subFunctionForCall(const std::string& toolName, const json& arguments) {
  if (!arguments.is_object()) return {};
  if (toolName == "easyeda_invoke_api") {
    std::string found = firstNonEmpty(arguments, {"api_path", "api", "method"});
    if (!found.empty()) {
      // Adding the prefix makes sch_x and eda.sch_x count as one function instead of two.
      if (startsWith(found, "sch_") || startsWith(found, "pcb_")) return "eda." + found;
      return found;
    }
    // Look-ups are tried after the invoking keys, so arguments with both api_path and search_api
    // count as the API call.
    std::string describe = jsonStringField(arguments, "describe_api");
    if (!describe.empty()) return "describe:" + describe;
    std::string search = jsonStringField(arguments, "search_api");
    if (!search.empty()) return "search:" + search;
    auto it = arguments.find("list_apis");
    if (it != arguments.end() && it->is_boolean() && it->get<bool>()) return "list_apis";
    return {};
  }
  if (toolName == "freecad_invoke_api") {
    std::string module = jsonStringField(arguments, "module");
    std::string method = firstNonEmpty(arguments, {"method", "callable", "api_path"});
    // Module "Part" with method "makeBox" gives "Part.makeBox". Either one alone stands for
    // itself, and with neither the result is empty.
    if (!module.empty() && !method.empty()) return module + "." + method;
    if (!method.empty()) return method;
    return module;
  }
  return {};
}

// Failure has to be stated with a boolean: an object without "ok", or with an "ok" of 0 or
// "false", counts as a success.
bool isSuccessfulResult(const json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("ok");
  return !(it != result.end() && it->is_boolean() && !it->get<bool>());
}

// The steps build on each other: the function name needs the sub-function, and the summary needs
// the success flag and the sub-function. liveDocument is called from here, so its cost and any
// lock it takes stay outside the statistics lock.
CallRecord describeToolCall(const std::string& toolName, const std::string& component, bool catalogued,
                            const json& arguments, const json& result, std::int32_t durationMs, std::int64_t epoch,
                            const std::function<std::string(const std::string&)>& liveDocument) {
  CallRecord call;
  call.component = component;
  // record skips a call without a component, so the other fields can stay at their defaults.
  if (call.component.empty()) return call;
  const bool known = catalogued;
  // A caller can invent names for uncatalogued tools, and each would take a slot in the function
  // table. They share one name instead and lose their sub-function for the same reason.
  call.toolName = known ? toolName : kUnknownFunctionName;
  call.subFunction = known ? cutUtf8(subFunctionForCall(toolName, arguments), kMaxRecordedNameBytes) : std::string();
  // The sub-function is already within the bound, but the combined name can pass it again:
  // easyeda_invoke_api (18 bytes) with a 128-byte sub-function makes 149 bytes, so the tail with
  // the closing parenthesis is lost. Names that differ only beyond the cut share one row.
  call.functionName = cutUtf8(call.subFunction.empty() ? call.toolName : call.toolName + " (" + call.subFunction + ")",
                              kMaxRecordedNameBytes);
  call.success = isSuccessfulResult(result);

  // A document named by the result wins over one from the arguments, and earlier keys win over
  // later ones. A failed call's result may not be an object; it then yields nothing and the
  // arguments are tried.
  call.targetDocument = firstNonEmpty(result, {"active_document", "schematic_path", "pcb_path", "document_path",
                                               "project_path", "file_path", "output_path", "output_dir"});
  if (call.targetDocument.empty()) {
    call.targetDocument =
        firstNonEmpty(arguments, {"schematic_path", "pcb_path", "document_path", "project_path", "file_path", "path",
                                  "output_path", "output_dir", "part_name", "body_name"});
  }
  // An empty std::function tests false, so a caller without a live source can pass none.
  if (call.targetDocument.empty() && liveDocument &&
      (call.component == "easyeda" || call.component == "kicad" || call.component == "freecad")) {
    call.targetDocument = liveDocument(call.component);
  }

  if (call.success) {
    call.summary = jsonStringField(result, "summary");
    // The tool's own summary comes first, then one built from its counts, then a general phrase.
    if (call.summary.empty()) call.summary = toolSpecificSummary(toolName, arguments, result);
    if (call.summary.empty()) {
      call.summary = call.subFunction.empty() ? "Executed " + toolName : "Invoked " + call.subFunction;
    }
  } else {
    call.summary = jsonStringField(result, "error");
    if (call.summary.empty()) call.summary = "Execution failed";
  }
  // Cut once all sources have been tried, so the bound holds whichever branch supplied the text.
  call.targetDocument = cutUtf8(call.targetDocument, kMaxRecordedTextBytes);
  call.summary = cutUtf8(call.summary, kMaxRecordedTextBytes);
  call.durationMs = durationMs < 0 ? 0 : durationMs;
  call.epoch = epoch;
  return call;
}

std::int64_t currentEpochSeconds() {
  // system_clock follows corrections of the wall clock, so a later call can carry a smaller epoch.
  // Durations are therefore passed in separately and not derived from these values.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::int64_t>(ns.count() / 1000000000);
}

// The generation is the one member that is not cleared. Counting from 0 again would let a reader
// that remembers 7 take the seventh change after a reset for the state it already knows.
void CallStatistics::reset(const std::string& acceleratorLabel) {
  ++generation;  // never back to an earlier value
  totalCalls = 0;
  successCalls = 0;
  failedCalls = 0;
  totalDurationMs = 0.0;
  maxDurationMs = 0;
  lastDurationMs = -1;
  lastCallEpoch = 0;
  lastToolCalled.clear();
  functionStats.clear();
  recentCalls.clear();
  componentStats.clear();
  // Seeded rows let these components appear in a snapshot before their first call and give
  // snapshot a row to put a live document in.
  for (const char* name : {"easyeda", "kicad", "freecad", "accelerators"}) {
    ComponentStats row;
    row.name = name;
    componentStats.emplace(name, row);
  }
  // snapshot places live documents only on the other three seeded rows, so this label passes
  // through it unchanged.
  componentStats["accelerators"].active_document = acceleratorLabel;
}

// Needs the caller's lock for its whole length. Totals, component rows and function rows all take
// the same call, so their call counts add up to the same number as long as no row is edited
// directly.
void CallStatistics::record(const CallRecord& call) {
  if (call.component.empty()) return;
  // Raised after the check above, so an ignored record does not make readers rebuild what they
  // have.
  ++generation;
  const std::int32_t d = call.durationMs < 0 ? 0 : call.durationMs;

  ++totalCalls;
  if (call.success) {
    ++successCalls;
  } else {
    ++failedCalls;
  }
  totalDurationMs += d;
  if (d > maxDurationMs) maxDurationMs = d;
  lastDurationMs = d;
  lastCallEpoch = call.epoch;
  // A full table takes no new names: further ones count as unknown.
  const bool tableFull = functionStats.size() >= kMaxFunctionEntries && functionStats.count(call.functionName) == 0;
  // Names already in the table keep counting when it is full. With 128 names held, a new one goes
  // to the unknown row, which may itself have to be added, so the map can reach 129 entries.
  const std::string functionName = tableFull ? std::string(kUnknownFunctionName) : call.functionName;
  lastToolCalled = functionName;

  // Creates the row when reset did not seed the component, as for "other"; the empty name then
  // shows that it is new.
  ComponentStats& row = componentStats[call.component];
  if (row.name.empty()) row.name = call.component;
  {
    // Running mean without a stored sum. n must be the count before this call, so this comes
    // before total_calls is raised. Two calls averaging 30 ms and a third of 60 ms give (2 * 30 +
    // 60) / 3 = 40.
    const double n = static_cast<double>(row.total_calls);
    row.avg_call_duration_ms = (n * row.avg_call_duration_ms + d) / (n + 1.0);
  }
  ++row.total_calls;
  if (call.success) {
    ++row.success_calls;
  } else {
    ++row.failed_calls;
  }
  row.last_call_duration_ms = d;
  row.last_call_epoch = call.epoch;
  row.last_tool_called = functionName;
  // A call that names no document leaves the last known one in place, while the summary below is
  // replaced each time.
  if (!call.targetDocument.empty()) row.active_document = call.targetDocument;
  row.last_validation_summary = call.summary;

  FunctionStat& fn = functionStats[functionName];
  // An empty name marks a row just created. Tool, sub-function and component stay as the first
  // call set them, so the shared unknown row keeps the component of the call that created it.
  if (fn.function_name.empty()) {
    fn.function_name = functionName;
    fn.tool_name = tableFull ? std::string(kUnknownFunctionName) : call.toolName;
    fn.sub_function = tableFull ? std::string() : call.subFunction;
    fn.component = call.component;
  }
  {
    // The same running mean as above, again taken before the count goes up.
    const double n = static_cast<double>(fn.total_calls);
    fn.avg_duration_ms = (n * fn.avg_duration_ms + d) / (n + 1.0);
  }
  ++fn.total_calls;
  if (call.success) {
    ++fn.success_calls;
  } else {
    ++fn.failed_calls;
  }
  fn.last_duration_ms = d;
  if (d > fn.max_duration_ms) fn.max_duration_ms = d;
  fn.last_call_epoch = call.epoch;
  if (!call.targetDocument.empty()) fn.last_target_document = call.targetDocument;
  fn.last_summary = call.summary;

  RecentCall recent;
  recent.timestamp_epoch = call.epoch;
  recent.component = call.component;
  // Keeps the call's own tool name even when the full table turned the function name into unknown,
  // so the recent list still tells which tool ran.
  recent.tool_name = call.toolName;
  recent.function_name = functionName;
  recent.target_document = call.targetDocument;
  recent.duration_ms = d;
  recent.success = call.success;
  recent.summary = call.summary;
  // Newest in front, trimmed at the back: the 51st call pushes out the oldest. recent is moved
  // from and must not be read afterwards.
  recentCalls.push_front(std::move(recent));
  while (recentCalls.size() > kMaxRecentCalls) recentCalls.pop_back();
}

// Live documents change the copied rows only, so the stored rows keep what the calls named and the
// generation stays as it is.
BridgeStatsSnapshot CallStatistics::snapshot(const std::map<std::string, std::string>& liveDocuments) const {
  BridgeStatsSnapshot snap;
  snap.totalCalls = totalCalls;
  snap.successCalls = successCalls;
  snap.failedCalls = failedCalls;
  snap.maxDurationMs = maxDurationMs;
  snap.lastDurationMs = lastDurationMs;
  snap.lastCallEpoch = lastCallEpoch;
  snap.lastToolCalled = lastToolCalled;
  snap.avgDurationMs = totalCalls == 0 ? 0.0 : totalDurationMs / static_cast<double>(totalCalls);

  snap.components = componentStats;
  for (const char* family : {"easyeda", "kicad", "freecad"}) {
    auto live = liveDocuments.find(family);
    // An empty live document does not wipe out the one that the last call recorded.
    if (live == liveDocuments.end() || live->second.empty()) continue;
    auto row = snap.components.find(family);
    if (row != snap.components.end()) row->second.active_document = live->second;
  }

  // Strictly greater, so on a tie the first name in byte order wins: accelerators with 4 calls
  // stays ahead of kicad with 4. Without any calls the name stays empty.
  std::uint64_t best = 0;
  for (const auto& [name, row] : snap.components) {
    if (row.total_calls > best) {
      best = row.total_calls;
      snap.busiestComponent = name;
    }
  }

  snap.functionStats.reserve(functionStats.size());
  for (const auto& entry : functionStats) snap.functionStats.push_back(entry.second);
  // Has to come before the top function is read, which is simply the front entry.
  std::sort(snap.functionStats.begin(), snap.functionStats.end(), functionDisplayOrder);
  if (!snap.functionStats.empty()) {
    snap.topFunction = snap.functionStats.front().function_name;
    snap.topFunctionCalls = snap.functionStats.front().total_calls;
  }

  snap.recentCalls.assign(recentCalls.begin(), recentCalls.end());
  return snap;
}

}  // namespace tesvo
