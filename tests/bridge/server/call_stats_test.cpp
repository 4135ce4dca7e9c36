/*
 * Checks how one tool call is turned into a CallRecord, how CallStatistics folds such records into
 * totals, function entries, component rows and a recent-call list, and what snapshot() derives
 * from them. Calls are built by describe(), which looks the tool up in one shared table and hands
 * everything to describeToolCall; tests that count pass the result on to record() and then read
 * the live fields or a snapshot. Each of those tests owns its CallStatistics, so the tool table is
 * the only state they share. reset() comes before the checked calls because it seeds the component
 * rows; the reset test alone records first, to show that old data goes.
 */
#include "bridge/stats/call_stats.h"

#include <gtest/gtest.h>

#include "app/entry/tool_families.h"
#include "bridge/server/status_report.h"

namespace tesvo {
namespace {

// The program's tool table, as a server holds it.
const ToolRegistry& programTools() {
  // A function-local static is built on the first call and then lives until the program ends, so
  // the returned reference stays valid in every test and the specs are gathered only once.
  static const ToolRegistry tools = [] {
    ToolRegistry table;
    std::string error;
    for (ToolSpec& spec : programToolSpecs()) table.add(std::move(spec), error);
    // The status tool's spec comes from its own function rather than from programToolSpecs(), so
    // it is added separately.
    table.add(bridgeStatusToolSpec(), error);
    return table;
  }();
  return tools;
}

// Builds a record the way the tests need it, with defaults for the values a test does not care
// about. The live-document callback ignores its argument and gives the same text for whatever it
// is asked, so a test that passes "/live" and still expects an empty target shows that the live
// document was not used for that tool.
CallRecord describe(const std::string& tool, const json& args, const json& result, std::int32_t ms = 5,
                    std::int64_t epoch = 1000, const std::string& live = "") {
  // A name missing from the table is passed on as not catalogued. Its summary still shows the real
  // name, as in "Executed other_tool", but the statistics count it as "unknown".
  const bool catalogued = programTools().find(tool) != nullptr;
  return describeToolCall(tool, componentForTool(programTools(), tool), catalogued, args, result, ms, epoch,
                          [&](const std::string&) { return live; });
}

TEST(CallStats, ComponentOfToolNames) {
  struct Case {
    const char* tool;
    const char* component;
  };
  // Two kinds of rule meet here. A solver must be in the table to count as "accelerators":
  // eda_calc_pcb_autoroute does, while eda_calc_nothing has the same prefix and falls to "other".
  // Prefixes are matched with case, so "KiCad_run_erc" is "other" too. The status tool gets an
  // empty component, which is distinct from "other".
  for (auto c : {Case{"eda_bridge_status", ""}, Case{"easyeda_convert", "easyeda"}, Case{"kicad_run_erc", "kicad"},
                 Case{"freecad_render_view", "freecad"}, Case{"eda_calc_pcb_autoroute", "accelerators"},
                 Case{"cad_calc_mechanism_synth", "accelerators"}, Case{"eda_calc_nothing", "other"},
                 Case{"KiCad_run_erc", "other"}, Case{"", "other"}}) {
    EXPECT_EQ(componentForTool(programTools(), c.tool), c.component) << c.tool;
  }
}

TEST(CallStats, CountFieldTable) {
  struct Case {
    json value;
    std::int32_t expected;
  };
  // countField takes a numeric count first, cut toward zero (3.9 gives 3, -2.5 gives -2), then the
  // length of the array, and -1 when neither is usable. The -1 keeps "no count known" apart from a
  // real 0, and a value that is not an object also gives -1.
  const std::vector<Case> cases = {
      {json::array(), -1},
      {json{{"violation_count", 3.9}}, 3},
      {json{{"violation_count", -2.5}}, -2},
      {json{{"violation_count", 0}}, 0},
      {json{{"violation_count", 7u}}, 7},
      {json{{"violations", json::array({1, 2})}}, 2},
      {json{{"violation_count", "4"}, {"violations", json::array({1})}}, 1},  // a text is not a number
      {json{{"violations", "x"}}, -1},
      {json::object(), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(countField(c.value, "violation_count", "violations"), c.expected) << c.value;
}

TEST(CallStats, SubFunctionsAndFunctionNames) {
  struct Case {
    const char* tool;
    json args;
    const char* sub;
  };
  // For EasyEDA a usable api_path comes before api, and api before method; an empty text or a
  // number is passed over, so {"api_path": 3, "method": "y"} gives "y". Paths starting with sch_
  // or pcb_ gain the "eda." prefix unless they have it, while sys_ paths stay as they are.
  // list_apis counts only as the boolean true. FreeCAD joins module and method, or module and
  // callable, with a dot. A KiCad tool has no sub-function even when api_path is given.
  const std::vector<Case> cases = {
      {"easyeda_invoke_api", json{{"api_path", "sch_PrimitiveWire.create"}}, "eda.sch_PrimitiveWire.create"},
      {"easyeda_invoke_api", json{{"api_path", "pcb_Net.get"}}, "eda.pcb_Net.get"},
      {"easyeda_invoke_api", json{{"api_path", "eda.sch_PrimitiveWire.create"}}, "eda.sch_PrimitiveWire.create"},
      {"easyeda_invoke_api", json{{"api_path", "sys_Message.showToastMessage"}}, "sys_Message.showToastMessage"},
      {"easyeda_invoke_api", json{{"api_path", ""}, {"api", "x"}, {"method", "y"}}, "x"},
      {"easyeda_invoke_api", json{{"api_path", 3}, {"method", "y"}}, "y"},
      {"easyeda_invoke_api", json{{"describe_api", "sch"}}, "describe:sch"},
      {"easyeda_invoke_api", json{{"search_api", "wire"}}, "search:wire"},
      {"easyeda_invoke_api", json{{"list_apis", true}}, "list_apis"},
      {"easyeda_invoke_api", json{{"list_apis", "true"}}, ""},
      {"easyeda_invoke_api", json::array({"api_path"}), ""},
      {"freecad_invoke_api", json{{"module", "Part"}, {"method", "makeBox"}}, "Part.makeBox"},
      {"freecad_invoke_api", json{{"module", "Part"}, {"callable", "makeBox"}}, "Part.makeBox"},
      {"freecad_invoke_api", json{{"api_path", "App.newDocument"}}, "App.newDocument"},
      {"freecad_invoke_api", json{{"module", "Mesh"}}, "Mesh"},
      {"freecad_invoke_api", json::object(), ""},
      {"kicad_run_erc", json{{"api_path", "sch_x"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subFunctionForCall(c.tool, c.args), c.sub) << c.tool << " " << c.args;
    // The same arguments go through the whole description, so the function name is shown to use
    // the sub-function found above.
    CallRecord record = describe(c.tool, c.args, json{{"ok", true}});
    // Without a sub-function the name is the bare tool; otherwise it is added in parentheses, as
    // in "freecad_invoke_api (Mesh)". Different API calls through one tool therefore get separate
    // statistics entries.
    const std::string expectedName =
        std::string(c.sub).empty() ? std::string(c.tool) : std::string(c.tool) + " (" + c.sub + ")";
    EXPECT_EQ(record.functionName, expectedName);
  }
}

TEST(CallStats, SuccessSummaryAndTargetDocument) {
  struct Case {
    const char* name;
    std::string tool;
    json args;
    json result;
    // What the live-document callback answers; empty means that no document is open.
    std::string live;
    // A result succeeds when it is an object whose "ok" is not false. A missing "ok" or the text
    // "no" therefore passes, while an array or a plain text fails.
    bool success;
    // On failure this is the error text, or "Execution failed" without one. On success the
    // result's own summary wins, even over a violations array beside it; then comes wording that
    // depends on the tool and the counts found, and "Executed <tool>" is the fallback.
    std::string summary;
    // Taken from the result first, then from the arguments, then from the live document. Within
    // each source a specific document key beats a general one: schematic_path is chosen over
    // output_dir, and pcb_path over path.
    std::string target;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"array result fails, no target from it", "kicad_run_erc", json::object(), json::array({1}), "", false,
       "Execution failed", ""},
      {"text result fails", "kicad_run_erc", json::object(), "done", "", false, "Execution failed", ""},
      {"ok as a string is success", "other_tool", json::object(), json{{"ok", "no"}}, "", true,
       "Executed other_tool", ""},
      {"ok missing is success", "other_tool", json::object(), json::object(), "", true, "Executed other_tool", ""},
      {"error text is the summary", "kicad_run_drc", json::object(), json{{"ok", false}, {"error", "boom"}}, "",
       false, "boom", ""},
      {"failure without error", "kicad_run_drc", json::object(), json{{"ok", false}}, "", false, "Execution failed",
       ""},
      {"result summary wins", "kicad_run_drc", json::object(),
       json{{"ok", true}, {"summary", "All good"}, {"violations", json::array()}}, "", true, "All good", ""},
      {"one violation", "kicad_run_drc", json::object(), json{{"ok", true}, {"violations", json::array({1})}}, "",
       true, "1 violation", ""},
      {"zero violations", "easyeda_run_drc", json::object(), json{{"ok", true}, {"violation_count", 0}}, "", true,
       "0 violations", ""},
      {"fractional count", "kicad_run_erc", json::object(), json{{"violation_count", 3.9}}, "", true,
       "3 violations", ""},
      {"inspect with both counts", "kicad_inspect_project", json::object(),
       json{{"ok", true}, {"component_count", 4}, {"tracks", json::array({1, 2})}}, "", true,
       "4 components, 2 wires/tracks", ""},
      {"inspect with components only", "easyeda_inspect_schematic", json::object(),
       json{{"ok", true}, {"components", json::array({1})}}, "", true, "1 components", ""},
      {"pcb parts", "easyeda_inspect_pcb", json::object(),
       json{{"ok", true}, {"footprints", json::array({1, 2, 3})}, {"tracks_count", 9}}, "", true,
       "3 footprints, 9 tracks", ""},
      {"search with matches", "kicad_search_library", json{{"query", "LM358"}},
       json{{"ok", true}, {"results", json::array({1, 2})}}, "", true, "'LM358' -> 2 matches", ""},
      {"search without count", "easyeda_search_library", json{{"query", "LM358"}}, json{{"ok", true}}, "", true,
       "Query 'LM358'", ""},
      {"search without query", "kicad_search_library", json::object(), json{{"ok", true}, {"count", 3}}, "", true,
       "Executed kicad_search_library", ""},
      {"generated body", "freecad_generate_cad", json::object(), json{{"ok", true}, {"body_name", "Arm"}}, "", true,
       "Generated Arm", ""},
      {"printability pass", "freecad_analyze_printability", json::object(),
       json{{"ok", true}, {"printability_pass", true}}, "", true, "DFM printability pass", ""},
      {"printability warnings", "freecad_analyze_printability", json::object(), json{{"ok", true}}, "", true,
       "DFM warnings detected", ""},
      {"invoked sub-function", "easyeda_invoke_api", json{{"api_path", "sch_PrimitiveWire.create"}},
       json{{"ok", true}}, "", true, "Invoked eda.sch_PrimitiveWire.create", ""},
      {"result document first", "kicad_edit_pcb", json{{"pcb_path", "/a.kicad_pcb"}},
       json{{"ok", true}, {"output_dir", "/out"}, {"schematic_path", "/s.kicad_sch"}}, "", true,
       "Executed kicad_edit_pcb", "/s.kicad_sch"},
      {"argument document next", "kicad_edit_pcb", json{{"path", "/p"}, {"pcb_path", "/a.kicad_pcb"}},
       json{{"ok", true}}, "/live", true, "Executed kicad_edit_pcb", "/a.kicad_pcb"},
      {"live plugin document last", "kicad_edit_pcb", json::object(), json{{"ok", true}}, "/live", true,
       "Executed kicad_edit_pcb", "/live"},
      {"no live document for solvers", "eda_calc_pcb_autoroute", json::object(), json{{"ok", true}}, "/live", true,
       "Executed eda_calc_pcb_autoroute", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The duration and epoch repeat the defaults; they are spelled out only to reach the last
    // parameter.
    CallRecord record = describe(c.tool, c.args, c.result, 5, 1000, c.live);
    EXPECT_EQ(record.success, c.success) << c.name;
    EXPECT_EQ(record.summary, c.summary) << c.name;
    EXPECT_EQ(record.targetDocument, c.target) << c.name;
  }
}

TEST(CallStats, ResetSeedsTheFourRows) {
  CallStatistics stats;
  // One call is recorded first, so the checks below fail if reset() leaves old counts or entries
  // behind.
  stats.record(describe("kicad_run_erc", json::object(), json{{"ok", true}}));
  stats.reset("CPU Native (8 threads)");
  EXPECT_EQ(stats.totalCalls, 0u);
  // -1 means that no call has been timed yet, since 0 ms is a possible duration. The maximum can
  // start at 0 because recorded durations are never below that.
  EXPECT_EQ(stats.lastDurationMs, -1);
  EXPECT_EQ(stats.maxDurationMs, 0);
  EXPECT_TRUE(stats.functionStats.empty());
  EXPECT_TRUE(stats.recentCalls.empty());
  // Collected while iterating, so the comparison below checks both the set of rows and their name
  // order.
  std::vector<std::string> names;
  for (const auto& [name, row] : stats.componentStats) {
    names.push_back(name);
    EXPECT_EQ(row.name, name);
    EXPECT_EQ(row.total_calls, 0u);
    EXPECT_EQ(row.last_call_duration_ms, -1);
    EXPECT_EQ(row.avg_call_duration_ms, 0.0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"accelerators", "easyeda", "freecad", "kicad"}));
  // The label given to reset() is shown as the active document of the accelerators row, while the
  // kicad row starts without one. Indexing with [] could create a row, which is harmless here
  // because the names were compared before.
  EXPECT_EQ(stats.componentStats["accelerators"].active_document, "CPU Native (8 threads)");
  EXPECT_EQ(stats.componentStats["kicad"].active_document, "");
}

TEST(CallStats, RecordingUpdatesEveryLevel) {
  CallStatistics stats;
  stats.reset("label");
  // The three calls differ on purpose: a success with a document, a failure of the same tool
  // without one, and a failure of a tool outside the table with a negative duration.
  stats.record(describe("kicad_edit_pcb", json{{"pcb_path", "/a.kicad_pcb"}}, json{{"ok", true}}, 10, 100));
  stats.record(describe("kicad_edit_pcb", json::object(), json{{"ok", false}}, 20, 101));
  stats.record(describe("unknown_tool", json::object(), json{{"ok", false}, {"error", "no such tool"}}, -5, 102));

  EXPECT_EQ(stats.totalCalls, 3u);
  EXPECT_EQ(stats.successCalls, 1u);
  EXPECT_EQ(stats.failedCalls, 2u);
  // 10 + 20 + 0 = 30: the negative duration is raised to 0 before it is added, so it cannot lower
  // the total.
  EXPECT_EQ(stats.totalDurationMs, 30.0);
  EXPECT_EQ(stats.maxDurationMs, 20);
  EXPECT_EQ(stats.lastDurationMs, 0);  // -5 is recorded as 0
  EXPECT_EQ(stats.lastCallEpoch, 102);
  EXPECT_EQ(stats.lastToolCalled, "unknown");  // a name the dispatcher does not know

  // at() throws when the entry is missing, so a lost entry fails the test instead of being created
  // empty.
  const FunctionStat& fn = stats.functionStats.at("kicad_edit_pcb");
  EXPECT_EQ(fn.component, "kicad");
  EXPECT_EQ(fn.total_calls, 2u);
  EXPECT_EQ(fn.success_calls, 1u);
  EXPECT_EQ(fn.failed_calls, 1u);
  // (10 + 20) / 2; the average covers this function's calls only, not the third call.
  EXPECT_EQ(fn.avg_duration_ms, 15.0);
  EXPECT_EQ(fn.max_duration_ms, 20);
  EXPECT_EQ(fn.last_duration_ms, 20);
  EXPECT_EQ(fn.last_target_document, "/a.kicad_pcb");  // kept by the call without one
  // Unlike the document, the summary is replaced by each call, so the failure overwrites the text
  // of the earlier success.
  EXPECT_EQ(fn.last_summary, "Execution failed");

  const ComponentStats& kicad = stats.componentStats.at("kicad");
  EXPECT_EQ(kicad.total_calls, 2u);
  EXPECT_EQ(kicad.avg_call_duration_ms, 15.0);
  EXPECT_EQ(kicad.active_document, "/a.kicad_pcb");
  EXPECT_EQ(kicad.last_call_duration_ms, 20);

  // reset() does not seed an "other" row; recording the first call of that component creates it,
  // with its name filled in.
  const ComponentStats& other = stats.componentStats.at("other");
  EXPECT_EQ(other.name, "other");
  EXPECT_EQ(other.total_calls, 1u);
  EXPECT_EQ(other.failed_calls, 1u);
  EXPECT_EQ(other.last_validation_summary, "no such tool");
  EXPECT_EQ(stats.functionStats.at("unknown").component, "other");

  // ASSERT rather than EXPECT, because the lines below index into the list. The newest call comes
  // first, so index 2 is the first call recorded.
  ASSERT_EQ(stats.recentCalls.size(), 3u);
  EXPECT_EQ(stats.recentCalls.front().tool_name, "unknown");
  EXPECT_EQ(stats.recentCalls[1].target_document, "");  // the recent entry keeps the empty text
  EXPECT_EQ(stats.recentCalls[2].target_document, "/a.kicad_pcb");

  // The status tool is never recorded.
  stats.record(describe("eda_bridge_status", json::object(), json{{"ok", true}}));
  // Still 3, so asking for the status does not change the numbers being reported.
  EXPECT_EQ(stats.totalCalls, 3u);
}

TEST(CallStats, RecentCallsKeepTheLatestFifty) {
  CallStatistics stats;
  stats.reset("label");
  // 60 calls go into a list of 50, so m0 to m9 drop off the end: the front is m59 and the back is
  // m10.
  for (int i = 0; i < 60; ++i) {
    stats.record(
        describe("freecad_invoke_api", json{{"method", "m" + std::to_string(i)}}, json{{"ok", true}}, i, 1000 + i));
  }
  ASSERT_EQ(stats.recentCalls.size(), 50u);
  EXPECT_EQ(stats.recentCalls.front().function_name, "freecad_invoke_api (m59)");
  EXPECT_EQ(stats.recentCalls.back().function_name, "freecad_invoke_api (m10)");
  BridgeStatsSnapshot snap = stats.snapshot({});
  ASSERT_EQ(snap.recentCalls.size(), 50u);
  EXPECT_EQ(snap.recentCalls.front().function_name, "freecad_invoke_api (m59)");
  // Dropping old recent calls must not touch the counts: the function entries still add up to all
  // 60 calls.
  std::uint64_t functionTotal = 0;
  for (const auto& fn : snap.functionStats) functionTotal += fn.total_calls;
  EXPECT_EQ(functionTotal, snap.totalCalls);
}

TEST(CallStats, SnapshotAfterResetIsEmpty) {
  CallStatistics stats;
  stats.reset("label");
  BridgeStatsSnapshot snap = stats.snapshot({});
  EXPECT_EQ(snap.totalCalls, 0u);
  // With no calls the average is defined as 0, so nothing is divided by a zero count.
  EXPECT_EQ(snap.avgDurationMs, 0.0);
  EXPECT_EQ(snap.maxDurationMs, 0);
  EXPECT_EQ(snap.lastDurationMs, -1);
  EXPECT_EQ(snap.lastCallEpoch, 0);
  EXPECT_EQ(snap.lastToolCalled, "");
  EXPECT_EQ(snap.topFunction, "");
  // Four rows exist, but none has a call, so no component is named; a plain "first row wins" would
  // wrongly give "accelerators".
  EXPECT_EQ(snap.busiestComponent, "");
  EXPECT_EQ(snap.components.size(), 4u);
  EXPECT_TRUE(snap.functionStats.empty());
  EXPECT_TRUE(snap.recentCalls.empty());

  // On a snapshot componentStats is a lookup method, not the map that CallStatistics has under the
  // same name. For an unknown component it returns an empty row carrying the requested name, so
  // callers need no check for a missing one.
  ComponentStats missing = snap.componentStats("nothing");
  EXPECT_EQ(missing.name, "nothing");
  EXPECT_EQ(missing.total_calls, 0u);
  EXPECT_EQ(missing.last_call_duration_ms, -1);

  // A default-constructed snapshot uses the same "no call yet" mark as one taken after reset().
  BridgeStatsSnapshot defaults;
  EXPECT_EQ(defaults.lastDurationMs, -1);
}

TEST(CallStats, SnapshotOrdersFunctionsAndFindsBusiestComponent) {
  CallStatistics stats;
  stats.reset("label");
  // Each call succeeds and takes 1 ms, so only the tool name and the epoch can influence the
  // order.
  auto call = [&](const std::string& tool, std::int64_t epoch) {
    stats.record(describe(tool, json::object(), json{{"ok", true}}, 1, epoch));
  };
  // kicad_run_drc and easyeda_inspect_pcb: 3 calls each, easyeda_inspect_pcb more recent; kicad_run_erc and
  // kicad_edit_pcb: 2 calls each in the same second, so the name decides.
  for (int i = 0; i < 3; ++i) call("kicad_run_drc", 100 + i);
  for (int i = 0; i < 3; ++i) call("easyeda_inspect_pcb", 200 + i);
  call("kicad_run_erc", 300);
  call("kicad_run_erc", 300);
  call("kicad_edit_pcb", 300);
  call("kicad_edit_pcb", 300);
  call("easyeda_convert", 50);
  call("easyeda_convert", 50);

  BridgeStatsSnapshot snap = stats.snapshot({});
  std::vector<std::string> order;
  for (const auto& fn : snap.functionStats) order.push_back(fn.function_name);
  // Sorted by call count, highest first, then by latest epoch, then by name. easyeda_convert also
  // has 2 calls and is recorded last, but its epoch of 50 is older than 300, which places it at
  // the end.
  EXPECT_EQ(order, (std::vector<std::string>{"easyeda_inspect_pcb", "kicad_run_drc", "kicad_edit_pcb", "kicad_run_erc",
                                             "easyeda_convert"}));
  EXPECT_EQ(snap.topFunction, "easyeda_inspect_pcb");
  EXPECT_EQ(snap.topFunctionCalls, 3u);
  // easyeda and kicad have 5 and 7 calls.
  EXPECT_EQ(snap.busiestComponent, "kicad");
  // 12 calls of 1 ms each.
  EXPECT_DOUBLE_EQ(snap.avgDurationMs, 1.0);

  // A tie goes to the name first in byte order.
  call("easyeda_edit_pcb", 400);
  call("easyeda_edit_pcb", 400);
  // Two more calls bring easyeda from 5 to 7, level with kicad, and "easyeda" sorts before
  // "kicad".
  EXPECT_EQ(stats.snapshot({}).busiestComponent, "easyeda");
}

TEST(CallStats, RecordedNamesAndTableSizeAreBounded) {
  CallStatistics stats;
  stats.reset("label");
  // Unknown names, however long, all count under one entry.
  for (int i = 0; i < 300; ++i) {
    // Every name here is different and over 100,000 bytes long, so storing them as given would add
    // 300 huge entries.
    stats.record(describe("kicad_" + std::string(100000, 'x') + std::to_string(i), json::object(),
                          json{{"ok", false}, {"error", "Unknown remote EDA/CAD tool: " + std::string(100000, 'y')}}));
  }
  ASSERT_EQ(stats.functionStats.size(), 1u);
  const FunctionStat& unknown = stats.functionStats.at("unknown");
  EXPECT_EQ(unknown.total_calls, 300u);
  EXPECT_EQ(unknown.tool_name, "unknown");
  // The component is still found from the "kicad_" prefix, although the name itself is replaced.
  EXPECT_EQ(unknown.component, "kicad");
  // The error text is plain ASCII, so the cut lands exactly on the limit with no character to step
  // back from.
  EXPECT_EQ(unknown.last_summary.size(), kMaxRecordedTextBytes);
  EXPECT_EQ(stats.recentCalls.front().tool_name, "unknown");
  EXPECT_EQ(stats.componentStats.at("kicad").last_tool_called, "unknown");

  // Names are cut at 128 bytes, never inside a UTF-8 character; documents
  // and summaries at 1,024.
  const std::string umlaut = "\xc3\xa4";
  // 127 letters plus a two-byte character make 129 bytes. A cut at 128 would split that character,
  // so it is dropped whole and 127 bytes remain.
  CallRecord cut =
      describe("easyeda_invoke_api", json{{"api", std::string(127, 'a') + umlaut}, {"path", std::string(5000, 'p')}},
               json{{"ok", true}});
  EXPECT_EQ(cut.subFunction, std::string(127, 'a'));
  // "easyeda_invoke_api (" takes 20 bytes, which leaves 108 of the 128 for the sub-function; the
  // closing parenthesis is cut off as well.
  EXPECT_EQ(cut.functionName, "easyeda_invoke_api (" + std::string(108, 'a'));
  EXPECT_EQ(cut.targetDocument.size(), kMaxRecordedTextBytes);
  // 126 + 2 = 128 bytes fit exactly, so the character is kept.
  EXPECT_EQ(
      describe("easyeda_invoke_api", json{{"api", std::string(126, 'a') + umlaut}}, json{{"ok", true}}).subFunction,
      std::string(126, 'a') + umlaut);

  // Once the table is full, new names count as unknown; known ones go on counting.
  for (int i = 0; stats.functionStats.size() < kMaxFunctionEntries; ++i) {
    // "unknown" already fills one place. Each pass adds a new name, so the loop ends once the
    // table reaches its limit.
    stats.record(describe("freecad_invoke_api", json{{"method", "m" + std::to_string(i)}}, json{{"ok", true}}));
  }
  stats.record(describe("freecad_invoke_api", json{{"method", "one_more"}}, json{{"ok", true}}));
  stats.record(describe("freecad_invoke_api", json{{"method", "m0"}}, json{{"ok", true}}));
  EXPECT_EQ(stats.functionStats.size(), kMaxFunctionEntries);
  // The 300 unknown tools plus "one_more", which found the table full.
  EXPECT_EQ(stats.functionStats.at("unknown").total_calls, 301u);
  EXPECT_EQ(stats.functionStats.at("freecad_invoke_api (m0)").total_calls, 2u);
  // Index 0 is the repeated m0 call and index 1 is "one_more": the recent list shows the
  // replacement name too, not the one that was refused an entry.
  EXPECT_EQ(stats.recentCalls[1].function_name, "unknown");
}

TEST(CallStats, SnapshotFoldsLiveDocumentsIntoExistingRows) {
  CallStatistics stats;
  stats.reset("label");
  stats.record(describe("freecad_generate_cad", json{{"document_path", "/B.FCStd"}}, json{{"ok", true}}));
  // Removing a seeded row sets up the case of a live document that has no row to go to.
  stats.componentStats.erase("kicad");

  BridgeStatsSnapshot live = stats.snapshot({{"freecad", "/A.FCStd"}, {"kicad", "/k.kicad_pcb"}});
  EXPECT_EQ(live.components.at("freecad").active_document, "/A.FCStd");
  EXPECT_EQ(live.components.count("kicad"), 0u);  // a missing row is not created
  // The recorded document is back, so the live one replaced it only in the earlier snapshot and
  // never in the statistics themselves.
  EXPECT_EQ(stats.snapshot({}).components.at("freecad").active_document, "/B.FCStd");
}

TEST(CallStats, RecordsAsJsonUseTheFieldNames) {
  FunctionStat fn;
  fn.function_name = "f";
  RecentCall recent;
  recent.success = true;
  ComponentStats row;
  // The sizes fix the number of JSON members, so adding or removing a member in one of these
  // records means changing the count here as well.
  EXPECT_EQ(toJson(fn).size(), 13u);
  EXPECT_EQ(toJson(fn)["function_name"], "f");
  EXPECT_EQ(toJson(recent).size(), 8u);
  EXPECT_EQ(toJson(recent)["success"], true);
  EXPECT_EQ(toJson(row).size(), 10u);
  // The -1 comes from the default member value; this row has never been through reset().
  EXPECT_EQ(toJson(row)["last_call_duration_ms"], -1);
}

}  // namespace
}  // namespace tesvo
