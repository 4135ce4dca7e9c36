/*
 * Checks how mergeBridgeActivity folds a remote status into a local snapshot of tool calls. Small
 * builders make the calls, rows and function entries, and localSnapshot gives several tests the
 * same starting point. A remote call has to fall after the window start and must not repeat a
 * local call; it then joins the recent list, and it adds to counters when its function has no
 * local entry. Remote component rows are a second source, taken over when they show more calls
 * than the local row. The expectations then read the totals, top entries and ordering derived from
 * the merged data.
 */
#include "status_client/activity_merge.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesvo {
namespace {

// Builds a call whose function name equals its tool name unless one is passed, so that tests of
// plain tools can leave it out.
RecentCall call(std::int64_t epoch, std::string component, std::string tool, std::int32_t durationMs = 10,
                bool success = true, std::string function = {}) {
  RecentCall c;
  c.timestamp_epoch = epoch;
  c.component = std::move(component);
  c.tool_name = std::move(tool);
  // Reads c.tool_name because tool has already been moved from; testing or copying tool here would
  // see an unspecified value.
  c.function_name = function.empty() ? c.tool_name : std::move(function);
  c.duration_ms = durationMs;
  c.success = success;
  return c;
}

// Derives the failures from the two counts, so success must not exceed total: the subtraction is
// unsigned and would wrap to a huge number.
ComponentStats row(std::string name, std::uint64_t total, std::uint64_t success, double avg, std::int64_t epoch,
                   std::string lastTool = {}) {
  ComponentStats r;
  r.name = std::move(name);
  r.total_calls = total;
  r.success_calls = success;
  r.failed_calls = total - success;
  r.avg_call_duration_ms = avg;
  r.last_call_epoch = epoch;
  // A row without calls gets -1, the value that seeded rows also carry for "no duration yet", as
  // opposed to a call of 0 ms.
  r.last_call_duration_ms = total > 0 ? 40 : -1;
  r.last_tool_called = std::move(lastTool);
  return r;
}

// Builds an entry in which each call succeeded. The name is copied into function_name first and
// moved into tool_name second; the other order would leave function_name with a moved-from string.
FunctionStat function(std::string name, std::string component, std::uint64_t total, std::int64_t epoch) {
  FunctionStat f;
  f.function_name = name;
  f.tool_name = std::move(name);
  f.component = std::move(component);
  f.total_calls = total;
  f.success_calls = total;
  f.max_duration_ms = 50;
  f.last_call_epoch = epoch;
  return f;
}

// A local snapshot with 5 KiCad calls of one function and one recent call.
BridgeStatsSnapshot localSnapshot() {
  BridgeStatsSnapshot s;
  s.components["kicad"] = row("kicad", 5, 4, 20.0, 1000, "kicad_run_drc");
  s.components["other"] = row("other", 1, 0, 8.0, 900, "mystery_tool");
  s.functionStats = {function("kicad_run_drc", "kicad", 5, 1000), function("mystery_tool", "other", 1, 900)};
  s.recentCalls = {call(1000, "kicad", "kicad_run_drc", 40)};
  // The counts agree with the two rows (5 + 1 calls, 4 + 0 successes, 1 + 1 failures), so
  // recomputing them changes nothing. The average alone tells whether that happened: the weighted
  // mean would be (5 x 20 + 1 x 8) / 6 = 18.
  s.totalCalls = 6;
  s.successCalls = 4;
  s.failedCalls = 2;
  s.maxDurationMs = 50;
  s.lastDurationMs = 40;
  s.lastCallEpoch = 1000;
  s.lastToolCalled = "kicad_run_drc";
  s.topFunction = "kicad_run_drc";
  s.topFunctionCalls = 5;
  s.busiestComponent = "kicad";
  s.avgDurationMs = 999.0;  // deliberately not the weighted mean: shows whether totals were recomputed
  return s;
}

// Sets ok, without which the merge ignores the calls and rows put in here.
QuotaStatus remoteStatus(std::vector<RecentCall> calls, std::vector<ComponentStats> tools = {}) {
  QuotaStatus s;
  s.ok = true;
  s.eda.recent_calls = std::move(calls);
  s.eda.tools = std::move(tools);
  return s;
}

// Lists the component keys in iteration order. Comparing the result with a fixed list relies on
// components iterating sorted by key.
std::vector<std::string> keys(const BridgeStatsSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& [key, r] : s.components) out.push_back(key);
  return out;
}

TEST(ActivityMerge, NothingToMergeSeedsTheRowsOnly) {
  const BridgeStatsSnapshot local = localSnapshot();
  // Both parts would change the result if they were read: the call is new and lies after window
  // start 0, and the row has 50 calls against 5 local ones. Just ok = false keeps them out.
  QuotaStatus offline = remoteStatus({call(2000, "kicad", "kicad_new_tool")}, {row("kicad", 50, 50, 1, 2000)});
  offline.ok = false;
  // A failed status with data and a good status without data must give the same result.
  for (const QuotaStatus& status : {offline, remoteStatus({})}) {
    BridgeStatsSnapshot merged = mergeBridgeActivity(local, status, 0);
    // Three rows are seeded; kicad and other come from the local snapshot and keep their counts.
    EXPECT_EQ(keys(merged), (std::vector<std::string>{"accelerators", "easyeda", "freecad", "kicad", "other"}));
    const ComponentStats& seeded = merged.components.at("easyeda");
    EXPECT_EQ(seeded.name, "easyeda");
    EXPECT_EQ(seeded.total_calls, 0u);
    EXPECT_EQ(seeded.last_call_duration_ms, -1);
    EXPECT_EQ(merged.components.at("kicad").total_calls, 5u);
    EXPECT_EQ(merged.totalCalls, 6u);
    EXPECT_EQ(merged.avgDurationMs, 999.0);  // not recomputed
    EXPECT_EQ(merged.busiestComponent, "kicad");
    ASSERT_EQ(merged.functionStats.size(), 2u);
    EXPECT_EQ(merged.recentCalls.size(), 1u);
  }
  EXPECT_EQ(local.components.size(), 2u);  // the input is untouched
}

// Each case offers one remote call and checks whether it joins the recent list. It has to be later
// than the window start, and it counts as a repeat when component and tool match a local call at
// most 3 seconds away in either direction.
TEST(ActivityMerge, WhichRemoteCallsAreTaken) {
  struct Case {
    const char* name;
    RecentCall remote;
    // Window start, exclusive: with 500, a call at 500 is refused and one at 501 is taken.
    std::int64_t since;
    bool taken;
  };
  // The local list holds kicad_run_drc (component kicad) at second 1000.
  const Case cases[] = {
      {"at the window start", call(500, "kicad", "kicad_new"), 500, false},
      {"one second after the window start", call(501, "kicad", "kicad_new"), 500, true},
      {"before the window start", call(400, "kicad", "kicad_new"), 500, false},
      {"same call 3 s later", call(1003, "kicad", "kicad_run_drc"), 0, false},
      {"same call 3 s earlier", call(997, "kicad", "kicad_run_drc"), 0, false},
      {"same second", call(1000, "kicad", "kicad_run_drc"), 0, false},
      {"4 s later", call(1004, "kicad", "kicad_run_drc"), 0, true},
      {"4 s earlier", call(996, "kicad", "kicad_run_drc"), 0, true},
      {"same tool, other component", call(1000, "easyeda", "kicad_run_drc"), 0, true},
      {"other tool, same second", call(1000, "kicad", "kicad_run_erc"), 0, true},
      {"far from an extreme epoch", call(INT64_MIN, "kicad", "kicad_run_drc"), INT64_MIN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeStatsSnapshot merged = mergeBridgeActivity(localSnapshot(), remoteStatus({c.remote}), c.since);
    // The local list contributes one call, so a size of 2 means that the remote call was added and
    // 1 that it was refused.
    EXPECT_EQ(merged.recentCalls.size(), c.taken ? 2u : 1u);
  }
  // A call at the most negative epoch is never after any window start, and a
  // distance across the whole range does not overflow.
  BridgeStatsSnapshot local = localSnapshot();
  local.recentCalls = {call(INT64_MAX, "kicad", "kicad_run_drc")};
  // The epochs lie 2^64 - 2 seconds apart, which no signed 64-bit value holds. A difference that
  // wrapped around would come out as 2 seconds, within the 3 second tolerance, and the call would
  // wrongly be dropped as a repeat. INT64_MIN + 1 is the earliest epoch that still passes this
  // window start.
  BridgeStatsSnapshot merged =
      mergeBridgeActivity(local, remoteStatus({call(INT64_MIN + 1, "kicad", "kicad_run_drc")}), INT64_MIN);
  EXPECT_EQ(merged.recentCalls.size(), 2u);
}

// The local snapshot has no entry for this function, so both remote calls are counted: in a new
// function entry, in the freecad row and in the totals.
TEST(ActivityMerge, RemoteCallsOfAnUnknownFunctionBecomeAnEntry) {
  RecentCall first = call(10, "freecad", "freecad_generate_cad", 100, true);
  first.target_document = "bracket.FCStd";
  first.summary = "Generated Body";
  RecentCall second = call(20, "freecad", "freecad_generate_cad", 300, false);
  second.summary = "Execution failed";
  BridgeStatsSnapshot merged = mergeBridgeActivity(localSnapshot(), remoteStatus({first, second}), 0);

  ASSERT_EQ(merged.functionStats.size(), 3u);
  const FunctionStat* entry = nullptr;
  // Searches by name so that the check does not depend on the sort order. The pointer stays valid
  // because merged is not changed afterwards.
  for (const FunctionStat& f : merged.functionStats)
    if (f.function_name == "freecad_generate_cad") entry = &f;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->tool_name, "freecad_generate_cad");
  EXPECT_EQ(entry->component, "freecad");
  EXPECT_EQ(entry->sub_function, "");
  EXPECT_EQ(entry->total_calls, 2u);
  EXPECT_EQ(entry->success_calls, 1u);
  EXPECT_EQ(entry->failed_calls, 1u);
  // (100 + 300) / 2; the failed call counts toward the average too.
  EXPECT_DOUBLE_EQ(entry->avg_duration_ms, 200.0);
  EXPECT_EQ(entry->max_duration_ms, 300);
  EXPECT_EQ(entry->last_duration_ms, 300);
  EXPECT_EQ(entry->last_call_epoch, 20);
  EXPECT_EQ(entry->last_target_document, "bracket.FCStd");  // the later call had none
  // The summary follows the later call, which had one of its own, while the document above falls
  // back to the earlier call.
  EXPECT_EQ(entry->last_summary, "Execution failed");

  // This row was seeded empty, so its figures come from the two remote calls alone.
  const ComponentStats& freecad = merged.components.at("freecad");
  EXPECT_EQ(freecad.total_calls, 2u);
  EXPECT_EQ(freecad.success_calls, 1u);
  EXPECT_EQ(freecad.failed_calls, 1u);
  EXPECT_DOUBLE_EQ(freecad.avg_call_duration_ms, 200.0);
  EXPECT_EQ(freecad.last_call_epoch, 20);
  EXPECT_EQ(freecad.last_call_duration_ms, 300);
  EXPECT_EQ(freecad.last_tool_called, "freecad_generate_cad");
  EXPECT_EQ(freecad.active_document, "bracket.FCStd");
  EXPECT_EQ(freecad.last_validation_summary, "Execution failed");

  // Totals recomputed from the rows (kicad 5 x 20, other 1 x 8, freecad 2 x 200).
  EXPECT_EQ(merged.totalCalls, 8u);
  EXPECT_EQ(merged.successCalls, 5u);
  EXPECT_EQ(merged.failedCalls, 3u);
  // Comes to 508 / 8 = 63.5 and replaces the 999 of the local snapshot.
  EXPECT_DOUBLE_EQ(merged.avgDurationMs, (100.0 + 8.0 + 400.0) / 8.0);
  // The slower remote call exceeds the local maximum of 50.
  EXPECT_EQ(merged.maxDurationMs, 300);
  EXPECT_EQ(merged.lastCallEpoch, 1000);  // the local last call is still the latest
  EXPECT_EQ(merged.busiestComponent, "kicad");
  EXPECT_EQ(merged.topFunction, "kicad_run_drc");
  EXPECT_EQ(merged.topFunctionCalls, 5u);
  ASSERT_EQ(merged.recentCalls.size(), 3u);
  // The list runs newest first, although the remote status gave the call at 10 before the one at
  // 20.
  EXPECT_EQ(merged.recentCalls[0].timestamp_epoch, 1000);
  EXPECT_EQ(merged.recentCalls[1].timestamp_epoch, 20);
  EXPECT_EQ(merged.recentCalls[2].timestamp_epoch, 10);
}

TEST(ActivityMerge, NewFunctionsAddToExistingRowsAndSortIntoDisplayOrder) {
  // Three remote calls of a sub-function keyed by function name, newer than every local call.
  std::vector<RecentCall> calls;
  // The epochs are out of order on purpose: the newest comes first, so taking the final list
  // element as the last call would give 2500 instead of 3000.
  for (std::int64_t t : {3000, 2000, 2500}) {
    RecentCall c = call(t, "kicad", "kicad_tool", 80, true, "kicad_tool (sub)");
    c.target_document = "other.kicad_pcb";
    calls.push_back(c);
  }
  calls.push_back(call(2100, "", "orphan_tool", 5));  // a call without a component
  BridgeStatsSnapshot local = localSnapshot();
  local.components["kicad"].active_document = "main.kicad_pcb";
  BridgeStatsSnapshot merged = mergeBridgeActivity(local, remoteStatus(calls), 0);

  const ComponentStats& kicad = merged.components.at("kicad");
  EXPECT_EQ(kicad.total_calls, 8u);
  // Weighted by calls: five local ones at 20 ms and three remote ones at 80 ms give 340 / 8 =
  // 42.5.
  EXPECT_DOUBLE_EQ(kicad.avg_call_duration_ms, (5 * 20.0 + 240.0) / 8.0);
  EXPECT_EQ(kicad.last_call_epoch, 3000);  // the latest of the calls, not the last in the list
  // Holds the function name with its sub-function, not the bare tool name kicad_tool.
  EXPECT_EQ(kicad.last_tool_called, "kicad_tool (sub)");
  EXPECT_EQ(kicad.active_document, "main.kicad_pcb");  // an existing document is kept
  // The empty component name gets a row of its own under the empty key; the call is neither
  // dropped nor added to "other".
  ASSERT_EQ(merged.components.count(""), 1u);
  EXPECT_EQ(merged.components.at("").total_calls, 1u);

  std::vector<std::string> order;
  for (const FunctionStat& f : merged.functionStats) order.push_back(f.function_name);
  // Entries with more calls come first: 5, 3, 1, 1. In the tie, orphan_tool, last called at 2100,
  // stands before mystery_tool, last called at 900.
  EXPECT_EQ(order, (std::vector<std::string>{"kicad_run_drc", "kicad_tool (sub)", "orphan_tool", "mystery_tool"}));
  EXPECT_EQ(merged.lastCallEpoch, 3000);
  EXPECT_EQ(merged.lastToolCalled, "kicad_tool (sub)");
  EXPECT_EQ(merged.lastDurationMs, 80);
}

// A remote call of a function that already has a local entry is shown in the recent list but not
// counted, so neither the rows nor the function entries move.
TEST(ActivityMerge, RemoteCallsOfKnownFunctionsChangeNoCounter) {
  BridgeStatsSnapshot merged = mergeBridgeActivity(
      localSnapshot(),
      remoteStatus({call(2000, "kicad", "kicad_run_drc", 900, false), call(2001, "other", "mystery_tool")}), 0);
  ASSERT_EQ(merged.recentCalls.size(), 3u);
  EXPECT_EQ(merged.recentCalls[0].tool_name, "mystery_tool");
  EXPECT_EQ(merged.components.at("kicad").total_calls, 5u);
  EXPECT_EQ(merged.components.at("other").total_calls, 1u);
  ASSERT_EQ(merged.functionStats.size(), 2u);
  EXPECT_EQ(merged.functionStats[0].total_calls, 5u);
  // The remote call took 900 ms, yet the maximum keeps its local value because that call is not
  // counted.
  EXPECT_EQ(merged.maxDurationMs, 50);
  EXPECT_EQ(merged.totalCalls, 6u);
  // Gives 18 instead of 999: the totals are recomputed even though no counter changed.
  EXPECT_DOUBLE_EQ(merged.avgDurationMs, (5 * 20.0 + 8.0) / 6.0);
}

TEST(ActivityMerge, RemoteComponentRowsTable) {
  struct Case {
    const char* name;
    ComponentStats remote;
    std::int64_t since;
    // Expected total of the kicad row, which starts at 5 locally.
    std::uint64_t kicadTotal;
    // Expected number of function entries, of which two are local.
    std::size_t functions;
  };
  ComponentStats twelve = row("kicad", 12, 9, 55.0, 1500, "kicad_export_step");
  twelve.failed_calls = 3;
  // No duration known. The checks further down use it to tell the row, which keeps -1, from the
  // function entry, which does not.
  twelve.last_call_duration_ms = -1;
  twelve.active_document = "remote.kicad_pcb";
  twelve.last_validation_summary = "exported";
  // Copied after the fields above are set, so the missing call time is its sole difference from
  // twelve.
  ComponentStats undated = twelve;
  undated.last_call_epoch = 0;
  // A remote row is used when the window start is 0, the row has a call time and its total exceeds
  // the local one: 12 beats 5, but 4 does not. A refused row adds no function entry either,
  // although kicad_export_step is unknown locally.
  const Case cases[] = {
      {"more remote calls are taken over", twelve, 0, 12, 3},
      {"fewer remote calls leave the row", row("kicad", 4, 4, 1.0, 1500, "kicad_export_step"), 0, 5, 2},
      {"ignored after a reset", twelve, 1, 5, 2},
      {"ignored without a call time", undated, 0, 5, 2},
  };
  // The extra recent call repeats the local one at second 1000 and adds nothing, so a difference
  // between the cases comes from the remote row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A remote recent call makes sure the merge runs in every case.
    BridgeStatsSnapshot merged =
        mergeBridgeActivity(localSnapshot(), remoteStatus({call(1000, "kicad", "kicad_run_drc")}, {c.remote}), c.since);
    const ComponentStats& kicad = merged.components.at("kicad");
    EXPECT_EQ(kicad.total_calls, c.kicadTotal);
    EXPECT_EQ(merged.functionStats.size(), c.functions);
  }

  // Without a remote recent call, the rows alone are enough to start the merge.
  BridgeStatsSnapshot merged =
      mergeBridgeActivity(localSnapshot(), remoteStatus({}, {twelve, row("easyeda", 3, 3, 7.0, 1200, "")}), 0);
  const ComponentStats& kicad = merged.components.at("kicad");
  EXPECT_EQ(kicad.success_calls, 9u);
  EXPECT_EQ(kicad.failed_calls, 3u);
  EXPECT_DOUBLE_EQ(kicad.avg_call_duration_ms, 55.0);
  EXPECT_EQ(kicad.last_call_epoch, 1500);
  EXPECT_EQ(kicad.last_call_duration_ms, -1);
  EXPECT_EQ(kicad.last_tool_called, "kicad_export_step");
  EXPECT_EQ(kicad.active_document, "remote.kicad_pcb");
  EXPECT_EQ(kicad.last_validation_summary, "exported");
  // The local side has just the seeded row with 0 calls, so 3 is more and is taken.
  EXPECT_EQ(merged.components.at("easyeda").total_calls, 3u);
  EXPECT_EQ(merged.components.at("easyeda").last_tool_called, "");
  // An entry for the remote row's last function, its durations raised to 0.
  ASSERT_EQ(merged.functionStats.size(), 3u);
  // Stands first because its 12 calls exceed the 5 of kicad_run_drc. The easyeda row names no last
  // tool and therefore yields no entry, which keeps the size at 3.
  const FunctionStat& step = merged.functionStats[0];
  EXPECT_EQ(step.function_name, "kicad_export_step");
  EXPECT_EQ(step.tool_name, "kicad_export_step");
  EXPECT_EQ(step.component, "kicad");
  // The entry receives the total of the whole row, not a count for this one function.
  EXPECT_EQ(step.total_calls, 12u);
  EXPECT_EQ(step.failed_calls, 3u);
  EXPECT_DOUBLE_EQ(step.avg_duration_ms, 55.0);
  EXPECT_EQ(step.last_call_epoch, 1500);
  EXPECT_EQ(step.last_duration_ms, 0);
  EXPECT_EQ(step.max_duration_ms, 0);
  EXPECT_EQ(step.last_target_document, "remote.kicad_pcb");
  EXPECT_EQ(step.last_summary, "exported");
  EXPECT_EQ(merged.topFunction, "kicad_export_step");
  EXPECT_EQ(merged.topFunctionCalls, 12u);
  // 12 from the kicad row, 1 from other and 3 from easyeda; the 5 local kicad calls are replaced,
  // not added.
  EXPECT_EQ(merged.totalCalls, 16u);
  EXPECT_EQ(merged.lastCallEpoch, 1500);
  EXPECT_EQ(merged.lastToolCalled, "kicad_export_step");
  EXPECT_EQ(merged.busiestComponent, "kicad");
}

// Interleaves two lists so that the cut to 50 has to happen after sorting: remote calls have odd
// seconds and local ones even seconds.
TEST(ActivityMerge, RecentCallsKeepTheFiftyNewest) {
  BridgeStatsSnapshot local;
  for (int i = 0; i < 40; ++i) local.recentCalls.push_back(call(1000 - 2 * i, "kicad", "kicad_local"));  // 1000..922
  std::vector<RecentCall> remote;
  // Many of these lie one second from a local call, but component and tool differ, so none counts
  // as a repeat.
  for (int i = 0; i < 30; ++i) remote.push_back(call(921 + 2 * i, "easyeda", "easyeda_remote"));  // 921..979
  BridgeStatsSnapshot merged = mergeBridgeActivity(local, remoteStatus(remote), 0);
  ASSERT_EQ(merged.recentCalls.size(), 50u);
  for (std::size_t i = 1; i < merged.recentCalls.size(); ++i)
    EXPECT_GE(merged.recentCalls[i - 1].timestamp_epoch, merged.recentCalls[i].timestamp_epoch);
  EXPECT_EQ(merged.recentCalls.front().timestamp_epoch, 1000);
  // From 921 to 980 a call falls on every second, so dropping 20 removes 921 to 940.
  EXPECT_EQ(merged.recentCalls.back().timestamp_epoch, 941);  // 70 calls, the 20 oldest dropped
}

// Starts with top values that no row or function entry backs up. The recomputation has to clear
// them instead of keeping the old ones when it finds no calls.
TEST(ActivityMerge, BusiestComponentClearedWhenNoRowHasCalls) {
  BridgeStatsSnapshot local;
  local.busiestComponent = "kicad";
  local.topFunction = "stale";
  local.topFunctionCalls = 3;
  local.recentCalls = {call(100, "kicad", "kicad_run_drc")};
  // The only remote call is the local one seen again: nothing is counted.
  BridgeStatsSnapshot merged = mergeBridgeActivity(local, remoteStatus({call(101, "kicad", "kicad_run_drc")}), 0);
  EXPECT_EQ(merged.busiestComponent, "");
  EXPECT_EQ(merged.topFunction, "");
  EXPECT_EQ(merged.topFunctionCalls, 0u);
  EXPECT_EQ(merged.totalCalls, 0u);
  // With zero calls the mean is 0, not the result of a division by zero.
  EXPECT_EQ(merged.avgDurationMs, 0.0);
  EXPECT_EQ(merged.recentCalls.size(), 1u);
}

}  // namespace
}  // namespace tesvo
