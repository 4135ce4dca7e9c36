// Post-processing of relayed EasyEDA results, against FakeEasyEdaExtension
// over the real relay: window triggers around DRC, board edits and schematic
// sync, the schematic summary, schematic DRC violations from the ERC audit,
// board trimming and audit details, and wrongly typed arguments and results.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/easyeda/easyeda_test_support.h"

namespace tesvo {
namespace {

using testing_support::EasyEdaRelayTest;
using testing_support::FakeReply;

using EasyEdaResultsTest = EasyEdaRelayTest;

// The outcome of a window trigger when no EasyEDA Pro window is found. The tests expect exactly
// this, so they need a machine where that program is not open.
const json kNoWindow = {{"triggered", false}, {"diagnostics", {{"error", "EasyEDA Pro window not found"}}}};

TEST_F(EasyEdaResultsTest, WindowTriggers) {
  auto& extension = connectExtension();
  // The audit already carries the "audit_details_omitted" mark, so board post-processing has
  // nothing to add and the expected result is the reply plus the window trigger alone.
  const json audited = {{"ok", true}, {"connectivity_audit", {{"audit_details_omitted", true}}}};
  // The two optional members stand for keys added to the reply; std::nullopt means that the key
  // must be absent, which the comparison of whole objects checks. Only a boolean true in the
  // arguments starts a trigger, so "yes" and 1 do not. After a board edit, a positive number in
  // "added_zones" or a "rebuild_pours_requested" of true does so as well, the latter even in a
  // failed reply.
  struct Case {
    std::string tool;
    json args;
    json reply;
    std::optional<json> pourRebuild;   // "pour_rebuild" expected
    std::optional<json> nativeImport;  // "native_import_changes" expected
  };
  // The import trigger reports the missing window with a longer text than the pour rebuild, so it
  // needs its own expected value.
  const json importFailed = {
      {"triggered", false},
      {"diagnostics",
       {{"error", "EasyEDA Pro window not found (no visible easyeda-pro.exe / EasyEDA top-level window)"}}}};
  // clang-format off
  const Case cases[] = {
      {"easyeda_run_drc", {{"rebuild_pours", true}}, audited, kNoWindow, std::nullopt},
      {"easyeda_run_drc", {{"rebuild_pours", true}}, {{"ok", false}, {"error", "DRC failed"}}, kNoWindow,
       std::nullopt},
      {"easyeda_run_drc", {{"rebuild_pours", "yes"}}, audited, std::nullopt, std::nullopt},
      {"easyeda_edit_pcb", json::object(), {{"ok", true}, {"added_zones", 2}}, kNoWindow, std::nullopt},
      {"easyeda_edit_pcb", json::object(), {{"ok", true}, {"added_zones", 0}}, std::nullopt, std::nullopt},
      {"easyeda_edit_pcb", json::object(), {{"ok", true}, {"added_zones", "2"}}, std::nullopt, std::nullopt},
      {"easyeda_edit_pcb", json::object(), {{"ok", false}, {"rebuild_pours_requested", true}}, kNoWindow,
       std::nullopt},
      {"easyeda_edit_pcb", {{"rebuild_pours", true}}, {{"ok", true}}, kNoWindow, std::nullopt},
      {"easyeda_sync_sch_to_pcb", {{"trigger_native_import", true}}, {{"ok", true}, {"synced", false}}, std::nullopt,
       importFailed},
      {"easyeda_sync_sch_to_pcb", {{"trigger_native_import", true}, {"dry_run", true}}, {{"ok", true}}, std::nullopt,
       std::nullopt},
      {"easyeda_sync_sch_to_pcb", {{"trigger_native_import", 1}}, {{"ok", true}}, std::nullopt, std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump() + " -> " + c.reply.dump());
    extension.answerOnce(c.tool, FakeReply::result(c.reply));
    json expected = c.reply;
    if (c.pourRebuild) expected["pour_rebuild"] = *c.pourRebuild;
    if (c.nativeImport) expected["native_import_changes"] = *c.nativeImport;
    EXPECT_EQ(call(c.tool, c.args), expected);
  }

  // A pour rebuild before a DRC whose relay then fails is not reported.
  extension.answerOnce("easyeda_run_drc", FakeReply::error("Board is locked"));
  // Here the relay gives no result that "pour_rebuild" could be added to, unlike the row above,
  // where the extension itself answered "ok" false and the key is present.
  EXPECT_EQ(call("easyeda_run_drc", {{"rebuild_pours", true}}), json({{"ok", false}, {"error", "Board is locked"}}));
}

TEST_F(EasyEdaResultsTest, SchematicInspection) {
  auto& extension = connectExtension();
  const json parts = json::array({{{"reference", "R1"}, {"x", 0}, {"y", 0}}, {{"reference", "R2"}, {"x", 400}}});

  // Summary: counts from the arrays, arrays dropped, audit of the full result
  // without its inferred nets.
  extension.answerOnce("easyeda_inspect_schematic", FakeReply::result({{"components", parts},
                                                                       {"wires", json::array({json::object()})},
                                                                       {"netlist", {{"n", 1}}},
                                                                       {"subcircuit_components", {1, 2, 3}}}));
  json summary = call("easyeda_inspect_schematic", {{"summary_only", true}});
  ASSERT_TRUE(summary["erc_audit"].is_object());
  // Both parts are counted although the summary no longer holds "components": the audit has to run
  // before the arrays are dropped.
  EXPECT_EQ(summary["erc_audit"]["total_part_components"], 2);
  EXPECT_FALSE(summary["erc_audit"].contains("inferred_nets"));
  // Taken out after its own checks, so that the rest can be compared exactly without repeating
  // every member of the audit.
  summary.erase("erc_audit");
  // Components and wires get a plural and a singular count, subcircuit components only one.
  // "netlist" is dropped without a count, and "ok" is completed because the reply had none.
  EXPECT_EQ(summary, json({{"ok", true},
                           {"components_count", 2},
                           {"component_count", 2},
                           {"wires_count", 1},
                           {"wire_count", 1},
                           {"subcircuit_components_count", 3}}));

  // Counts never overwrite; without "components" only "component_count" 0.
  extension.answerOnce("easyeda_inspect_schematic",
                       FakeReply::result({{"ok", true}, {"wires_count", 7}, {"erc_audit", {{"mine", 1}}}}));
  // The given "wires_count" of 7 is copied to "wire_count", though there is no "wires" array to
  // count. The extension's own "erc_audit" stands and is not computed anew.
  EXPECT_EQ(
      call("easyeda_inspect_schematic", {{"summary_only", true}}),
      json(
          {{"ok", true}, {"wires_count", 7}, {"wire_count", 7}, {"component_count", 0}, {"erc_audit", {{"mine", 1}}}}));

  // Without a summary everything stays and the audit keeps its nets.
  extension.answerOnce("easyeda_inspect_schematic", FakeReply::result({{"components", parts}}));
  // The text "yes" is not the boolean true, so this counts as a call without a summary.
  const json full = call("easyeda_inspect_schematic", {{"summary_only", "yes"}});
  EXPECT_EQ(full["components"], parts);
  EXPECT_TRUE(full["erc_audit"].contains("inferred_nets"));
  EXPECT_FALSE(full.contains("component_count"));

  // A failed inspection passes unchanged.
  extension.answerOnce("easyeda_inspect_schematic", FakeReply::result({{"ok", false}, {"components", parts}}));
  // Neither counts nor an audit are added, and "components" stays, even though a summary was asked
  // for.
  EXPECT_EQ(call("easyeda_inspect_schematic", {{"summary_only", true}}), json({{"ok", false}, {"components", parts}}));
}

TEST_F(EasyEdaResultsTest, SchematicDrc) {
  auto& extension = connectExtension();
  const json schematic = {{"components", json::array({{{"reference", "R1"}}, {{"reference", "R2"}, {"x", 400}}})}};

  // No components in the DRC result: the schematic is fetched for the audit.
  extension.answerOnce("easyeda_run_drc",
                       FakeReply::result({{"ok", true}, {"passed", true}, {"connectivity_audit", {{"x", 1}}}}));
  // One tool call leads to two relays here, so the answers for both tools have to be queued before
  // it starts.
  extension.answerOnce("easyeda_inspect_schematic", FakeReply::result(schematic));
  std::size_t before = extension.receivedCount();
  json drc = call("easyeda_run_drc", {{"target", "schematic"}, {"timeout_ms", 9000}});
  std::vector<json> received = extension.received();
  ASSERT_EQ(received.size(), before + 2);
  // The second relay gets an empty argument object: "target" and "timeout_ms" of the DRC call are
  // not passed on to the inspection.
  EXPECT_EQ(received.back(), json({{"name", "easyeda_inspect_schematic"}, {"arguments", json::object()}}));
  EXPECT_FALSE(drc.contains("connectivity_audit"));
  // The DRC reply had no components, so the 2 can only come from the schematic fetched for the
  // audit.
  EXPECT_EQ(drc["erc_audit"]["total_part_components"], 2);

  // The failed second relay leaves the DRC result itself to the audit.
  extension.answerOnce("easyeda_run_drc", FakeReply::result({{"ok", true}}));
  extension.answerOnce("easyeda_inspect_schematic", FakeReply::error("no schematic"));
  drc = call("easyeda_run_drc", {{"target", "schematic"}});
  // The DRC result has no components either, so the audit runs and counts 0. The error of the
  // second relay does not turn the DRC itself into a failure.
  EXPECT_EQ(drc["erc_audit"]["total_part_components"], 0);
  EXPECT_EQ(drc["ok"], true);

  // Components in the result: no second relay.
  extension.answerOnce("easyeda_run_drc", FakeReply::result({{"ok", true}, {"components", schematic["components"]}}));
  before = extension.receivedCount();
  drc = call("easyeda_run_drc", {{"target", "schematic"}});
  // Exactly one more message: the result already holds what the audit needs, so no inspection is
  // sent.
  EXPECT_EQ(extension.receivedCount(), before + 1);
  EXPECT_EQ(drc["erc_audit"]["total_part_components"], 2);

  // Findings of the extension's own audit become violations.
  const json audit = {{"single_pin_nets", json::array({"N1", {{"net", "N2"}}})}, {"missing_lcsc", {"R1"}}};
  extension.answerOnce("easyeda_run_drc",
                       FakeReply::result({{"passed", true}, {"violation_count", 0}, {"erc_audit", audit}}));
  drc = call("easyeda_run_drc", {{"target", "schematic"}});
  // Two single-pin nets and one part without an LCSC number make 3 violations, which replace the
  // reported count of 0 and turn "passed" to false. A finding is copied as it is, text or object,
  // under "detail"; a missing number is given under "reference".
  EXPECT_EQ(drc, json({{"ok", true},
                       {"passed", false},
                       {"violation_count", 3},
                       {"erc_audit", audit},
                       {"violations",
                        {{{"category", "single_pin_net"}, {"detail", "N1"}},
                         {{"category", "single_pin_net"}, {"detail", {{"net", "N2"}}}},
                         {{"category", "missing_lcsc"}, {"reference", "R1"}}}}}));
  // Checked separately because JSON equality compares numbers by value, so the comparison above
  // would also accept a signed 3.
  EXPECT_TRUE(drc["violation_count"].is_number_unsigned());

  // The extension's own violations stand; an audit without findings changes nothing.
  const json own = {{"ok", true}, {"violations", {{{"rule", "x"}}}}, {"erc_audit", audit}};
  // The audit in this reply has findings, but the result already has a "violations" list. It is
  // not extended, and no count is added.
  extension.answerOnce("easyeda_run_drc", FakeReply::result(own));
  EXPECT_EQ(call("easyeda_run_drc", {{"target", "schematic"}}), own);
  const json clean = {{"ok", true}, {"passed", true}, {"erc_audit", {{"single_pin_nets", json::array()}}}};
  extension.answerOnce("easyeda_run_drc", FakeReply::result(clean));
  EXPECT_EQ(call("easyeda_run_drc", {{"target", "schematic"}}), clean);
  // An "erc_audit" of the wrong type is left in place: it is neither replaced by a computed audit
  // nor searched for findings.
  const json odd = {{"ok", true}, {"erc_audit", "not an object"}};
  extension.answerOnce("easyeda_run_drc", FakeReply::result(odd));
  EXPECT_EQ(call("easyeda_run_drc", {{"target", "schematic"}}), odd);

  // "Schematic" is not "schematic": the board road.
  extension.answerOnce("easyeda_run_drc", FakeReply::result({{"ok", true}, {"tracks", {1}}}));
  // The comparison of "target" is case-sensitive. The result is therefore treated as a board:
  // "tracks" is trimmed and a connectivity audit is added instead of the schematic one.
  drc = call("easyeda_run_drc", {{"target", "Schematic"}});
  EXPECT_FALSE(drc.contains("erc_audit"));
  EXPECT_FALSE(drc.contains("tracks"));
  EXPECT_EQ(drc["connectivity_audit"]["audit_details_omitted"], true);
}

TEST_F(EasyEdaResultsTest, BoardTrimming) {
  auto& extension = connectExtension();
  const std::vector<std::string> arrays = {"components", "tracks", "pads", "vias", "pours", "schematic_components"};
  json board = {{"ok", true}, {"connectivity_audit", {{"islands", 1}}}};
  for (const std::string& key : arrays) board[key] = json::array({1});

  const std::vector<std::string> none;
  // What is removed by default. "components" and "pours" are missing from this list because they
  // stay unless a summary is asked for.
  const std::vector<std::string> primitives = {"tracks", "pads", "vias", "schematic_components"};
  // The rows fix what keeps the raw arrays. A boolean "include_raw_primitives" decides before
  // "include_primitives", while one of another type is passed over. Filters such as "net" or
  // "layer" keep everything, but null, an empty list or an empty object does not count as a
  // filter, and "bbox" only counts as an object with members. For a DRC neither "net" nor
  // "summary_only" makes a difference.
  struct Case {
    std::string tool;
    json args;
    std::vector<std::string> erased;
  };
  const Case cases[] = {
      {"easyeda_inspect_pcb", json::object(), primitives},
      {"easyeda_inspect_pcb", {{"summary_only", true}, {"include_raw_primitives", true}}, arrays},
      {"easyeda_inspect_pcb", {{"include_raw_primitives", true}}, none},
      {"easyeda_inspect_pcb", {{"include_primitives", true}}, none},
      {"easyeda_inspect_pcb", {{"include_raw_primitives", false}, {"include_primitives", true}}, primitives},
      {"easyeda_inspect_pcb", {{"include_raw_primitives", "yes"}, {"include_primitives", true}}, none},
      {"easyeda_inspect_pcb", {{"net", "GND"}}, none},
      {"easyeda_inspect_pcb", {{"reference", ""}}, none},
      {"easyeda_inspect_pcb", {{"layer", 1}}, none},
      {"easyeda_inspect_pcb", {{"references", {"R1"}}}, none},
      {"easyeda_inspect_pcb", {{"nets", json::array()}, {"net", nullptr}, {"layers", json::object()}}, primitives},
      {"easyeda_inspect_pcb", {{"bbox", {0, 0, 10, 10}}}, primitives},
      {"easyeda_inspect_pcb", {{"bbox", json::object()}}, primitives},
      {"easyeda_inspect_pcb", {{"bbox", {{"x", 0}}}}, none},
      {"easyeda_run_drc", {{"net", "GND"}}, primitives},
      {"easyeda_run_drc", {{"summary_only", true}}, primitives},
      {"easyeda_run_drc", {{"include_raw_primitives", true}}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    extension.answerOnce(c.tool, FakeReply::result(board));
    json expected = board;
    for (const std::string& key : c.erased) expected.erase(key);
    // The audit of this board holds only a number, so the mark is all that is added to it.
    expected["connectivity_audit"]["audit_details_omitted"] = true;
    EXPECT_EQ(call(c.tool, c.args), expected);
  }

  // Audit details: counts filled in (existing ones kept), arrays dropped
  // unless asked for.
  const json audit = {{"unassigned_pads", {1, 2}}, {"unassigned_pads_count", 5}, {"decoupling_distance_warnings", {1}}};
  json withAudit = {{"ok", true}, {"connectivity_audit", audit}};
  extension.answerOnce("easyeda_inspect_pcb", FakeReply::result(withAudit));
  // The given count of 5 is kept although its array has two entries; the missing count for the
  // other array is filled in with its length, 1. Then both arrays go.
  EXPECT_EQ(
      call("easyeda_inspect_pcb")["connectivity_audit"],
      json({{"unassigned_pads_count", 5}, {"decoupling_distance_warnings_count", 1}, {"audit_details_omitted", true}}));
  extension.answerOnce("easyeda_inspect_pcb", FakeReply::result(withAudit));
  // With the details requested the audit passes through as sent: no count is filled in and no mark
  // is set.
  EXPECT_EQ(call("easyeda_inspect_pcb", {{"include_audit_details", true}}), withAudit);

  // No audit in the result: the connectivity audit runs on the full board.
  const json pads = json::array({{{"x", 0}, {"y", 0}, {"net", ""}, {"layer", "TopLayer"}, {"number", "1"}}});
  extension.answerOnce("easyeda_inspect_pcb", FakeReply::result({{"pads", pads}, {"tracks", json::array()}}));
  const json audited = call("easyeda_inspect_pcb");
  // The pads are gone from the result but were counted by the audit below, so the audit has to run
  // before the trimming.
  EXPECT_FALSE(audited.contains("pads"));
  ASSERT_TRUE(audited["connectivity_audit"].is_object());
  EXPECT_EQ(audited["connectivity_audit"]["audit_details_omitted"], true);
  EXPECT_TRUE(audited["connectivity_audit"].contains("unassigned_pads_count"));
  EXPECT_FALSE(audited["connectivity_audit"].contains("unassigned_pads"));

  // A failed inspection is neither audited nor trimmed.
  const json failed = {{"ok", false}, {"tracks", {1}}};
  extension.answerOnce("easyeda_inspect_pcb", FakeReply::result(failed));
  EXPECT_EQ(call("easyeda_inspect_pcb"), failed);
}

TEST_F(EasyEdaResultsTest, WrongTypesGiveClearResults) {
  auto& extension = connectExtension();
  // Gives the options of many tools a value of another type all at once, so the same object can be
  // sent to every tool in the loop.
  const json odd = {{"summary_only", "yes"},
                    {"include_raw_primitives", 3},
                    {"target", 7},
                    {"rebuild_pours", "true"},
                    {"trigger_native_import", json::object()},
                    {"dialog_timeout_ms", "soon"},
                    {"timeout_ms", "long"},
                    {"output_dir", 12},
                    {"export_dsn", "no"},
                    {"include_audit_details", nullptr},
                    {"describe_api", 4},
                    {"search_api", json::array()},
                    {"api_path", 4.5},
                    {"bbox", "all"}};
  // The same idea for the extension's side: members that post-processing reads arrive as texts or
  // numbers where it looks for lists, objects or booleans.
  const json oddResult = {{"ok", "maybe"},
                          {"components", "many"},
                          {"erc_audit", 3},
                          {"connectivity_audit", "x"},
                          {"violations", "none"},
                          {"added_zones", "2"},
                          {"rebuild_pours_requested", 1},
                          {"components_count", "two"},
                          {"gerber_data", 5}};
  for (const char* tool :
       {"easyeda_live_status", "easyeda_search_library", "easyeda_inspect_schematic", "easyeda_edit_schematic",
        "easyeda_sync_sch_to_pcb", "easyeda_inspect_pcb", "easyeda_edit_pcb", "easyeda_native_autoroute",
        "easyeda_run_drc", "easyeda_export_jlcpcb", "easyeda_invoke_api", "easyeda_convert", "easyeda_other"}) {
    SCOPED_TRACE(tool);
    // A standing answer, because each tool is called four times: with the odd object and with
    // three arguments that are not objects at all.
    extension.answer(tool, FakeReply::result(oddResult));
    for (const json& args : {odd, json(nullptr), json(5), json("x")}) {
      const json result = call(tool, args);
      ASSERT_TRUE(result.is_object()) << args.dump();
      ASSERT_TRUE(result.contains("ok")) << args.dump();
      // "ok" may be the text "maybe" here. Comparing it as JSON with false is then simply unequal,
      // whereas converting it to a bool would throw.
      if (result["ok"] == false) {
        EXPECT_TRUE(result["error"].is_string()) << result.dump();
      }
    }
  }
  // An "ok" that is not a boolean counts as true for post-processing.
  extension.answerOnce("easyeda_run_drc", FakeReply::result({{"ok", "maybe"}, {"tracks", {1}}}));
  const json drc = call("easyeda_run_drc", {{"target", "schematic"}, {"summary_only", 1}});
  EXPECT_EQ(drc["ok"], "maybe");
  // The added audit shows that post-processing ran, which a result with "ok" false would have
  // skipped. The value "maybe" itself is handed on unchanged.
  EXPECT_TRUE(drc["erc_audit"].is_object());
  // A schematic DRC does not trim board arrays, so "tracks" stays.
  EXPECT_EQ(drc["tracks"], json::array({1}));
}

}  // namespace
}  // namespace tesvo
