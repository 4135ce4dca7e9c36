#include "solvers/audits/erc_audit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tesvo {
namespace {

using PairSearch = AuditPairSearch;

json audit(const json& args, PairSearch search = PairSearch::Indexed) {
  std::string summary;
  json report = erc_detail::auditSchematicErcWith(args, search, summary);
  EXPECT_EQ(report.at("summary"), summary);
  return report;
}

json audit(const char* text) { return audit(json::parse(text)); }

TEST(ErcAuditEntry, NonObjectFailsWithoutDecoration) {
  const AcceleratorState state;
  for (const json& args : {json::array(), json("x"), json(nullptr), json(3)}) {
    bool ok = true;
    std::string message;
    const json r = auditSchematicErc(state, args, ok, message);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "eda_calc_schematic_erc_audit requires a JSON object payload");
    EXPECT_EQ(r, (json{{"ok", false}, {"error", message}}));
  }
}

TEST(ErcAuditEntry, EmptyObjectPassesAndIsDecorated) {
  const AcceleratorState state;
  bool ok = false;
  std::string message;
  const json r = auditSchematicErc(state, json::object(), ok, message);
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.at("ok"), true);
  EXPECT_EQ(r.at("passed"), true);
  EXPECT_EQ(message,
            "Schematic ERC PASSED • 0 unconnected pins • 0 dangling wires • 0 component issues • "
            "0 net issues • 0 single-pin nets • 0 overlaps • 0 pull-up issues • 0 decoupling "
            "issues • 0 voltage domain issues");
  EXPECT_EQ(r.at("gpu_accelerated"), false);
  EXPECT_TRUE(r.contains("compute_backend"));
  EXPECT_EQ(r.at("inferred_nets_count"), 0);
}

TEST(ErcAuditSummary, FailingSummaryIsExact) {
  // Two lone part pins (unconnected) and one part without a footprint.
  const json r = audit(R"({"components": [
      {"id": "a", "reference": "R1", "unique_id": "u1", "footprint": "f", "x": 0, "y": 0,
       "pins": [{"number": "1", "x": 0, "y": 0}]},
      {"id": "b", "reference": "R2", "unique_id": "u2", "x": 100, "y": 100,
       "pins": [{"number": "1", "x": 100, "y": 100}]}]})");
  EXPECT_EQ(r.at("summary"),
            "Schematic ERC FAILED • 2 unconnected pins • 0 dangling wires • 1 component issues • "
            "0 net issues • 0 single-pin nets • 0 overlaps • 0 pull-up issues • 0 decoupling "
            "issues • 0 voltage domain issues");
  EXPECT_EQ(r.at("passed"), false);
}

// Runs as (id, vertex list) in run order, read back through the dangling-wire
// check: with nothing else on the sheet every run is an isolated wire whose
// last vertex is reported.
struct WireCase {
  const char* wires;
  std::vector<std::pair<std::string, std::pair<double, double>>> runs;  // id, last vertex
};

TEST(ErcAuditWires, ReadingTable) {
  // clang-format off
  const WireCase cases[] = {
      {R"([{"line": [0, 0, 10, 0, 10, 10]}])", {{"w_1", {10, 10}}}},
      {R"([{"points": [[0, 0], [10, 10]]}])", {{"w_1", {10, 10}}}},
      {R"([{"line": [], "points": [[0, 0], [0, 5]]}])", {{"w_1", {0, 5}}}},
      {R"([{"line": [0, 0, 0, 7], "points": [[0, 0], [0, 5]]}])", {{"w_1", {0, 7}}}},
      {R"([{"line": [{"x": 0, "y": 0}, {"x": 3, "y": 0}]}])", {{"w_1", {3, 0}}}},
      {R"([{"line": [0, 0, 10, 0, 20, 5, 30, 5]}])", {{"w_1", {10, 0}}, {"w_1", {30, 5}}}},
      {R"([{"line": [0, 0, 10, 0, 20, 10, 30, 10, 40, 10]}])",
       {{"w_1", {10, 0}}, {"w_1", {40, 10}}}},
      {R"([{"x1": 0, "y1": 0, "x2": 4}])", {}},
      {R"([{"x1": 0, "y1": 0, "x2": 4, "y2": 0}])", {{"w_1", {4, 0}}}},
      {R"([{"line": [0, 0, 1]}])", {}},
      {R"([{"line": [0, 0, "a", 3, 5, 0]}])", {{"w_1", {5, 0}}}},
      // Three runs of the first wire share w_1; the next wire gets w_4.
      {R"([{"line": [0, 0, 10, 0, 30, 30, 40, 30, 60, 60, 70, 60, 99]},
           {"line": [0, 100, 5, 100]}, 7])",
       {{"w_1", {10, 0}}, {"w_1", {40, 30}}, {"w_1", {70, 60}}, {"w_4", {5, 100}}}},
  };
  // clang-format on
  for (const WireCase& c : cases) {
    json args = {{"wires", json::parse(c.wires)}};
    const json r = audit(args);
    const json& d = r.at("dangling_wires");
    // Runs sharing an id are joined into one group, so they still dangle
    // one by one (no pins).
    ASSERT_EQ(d.size(), c.runs.size()) << c.wires << "\n" << d.dump();
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      EXPECT_EQ(d[i].at("wire_id"), c.runs[i].first) << c.wires;
      EXPECT_EQ(d[i].at("x"), c.runs[i].second.first) << c.wires;
      EXPECT_EQ(d[i].at("y"), c.runs[i].second.second) << c.wires;
      EXPECT_EQ(d[i].at("reason"), "isolated_wire");
    }
  }
}

TEST(ErcAuditWires, PairReadingNeedsACloseVertexOrADiagonalJoin) {
  // Four vertices, straight pairs and straight joins, no two close: one
  // polyline of four vertices (one run). With two vertices close: two runs.
  EXPECT_EQ(audit(R"({"wires": [{"line": [0, 0, 10, 0, 20, 0, 30, 0]}]})").at("dangling_wires_count"), 1);
  EXPECT_EQ(audit(R"({"wires": [{"line": [0, 0, 10, 0, 10, 1, 30, 1]}]})").at("dangling_wires_count"), 2);
}

TEST(ErcAuditInput, ToleranceFloorAndFolding) {
  // Tolerance 0 becomes 0.001: pins 0.0005 apart join, pins 0.01 apart do not.
  const char* two = R"({"tolerance": %s, "components": [
      {"id": "a", "reference": "R1", "unique_id": "u", "footprint": "f",
       "pins": [{"number": "1", "x": 0, "y": 0}, {"number": "2", "x": %s, "y": 50}]},
      {"id": "b", "reference": "R2", "unique_id": "v", "footprint": "f",
       "pins": [{"number": "1", "x": 0.0005, "y": 0}, {"number": "2", "x": 90, "y": 50}]}]})";
  char buf[600];
  std::snprintf(buf, sizeof buf, two, "0", "40");
  EXPECT_EQ(audit(buf).at("unconnected_pins_count"), 2);  // pins 2 of each
  std::snprintf(buf, sizeof buf, two, "-3", "40");
  EXPECT_EQ(audit(buf).at("inferred_nets")[0].at("pins"), (json{"R1.1", "R2.1"}));

  // All wire vertices at y >= 0: a part at y = -100 is folded to 100 and so
  // is its pin without its own y; component issues report yRaw.
  const json folded = audit(R"({"wires": [{"line": [0, 100, 0, 200]}], "components": [
      {"id": "a", "reference": "U1", "x": 0, "y": -100, "pins": [{"number": "1"}]}]})");
  // The pin lies on the wire at (0, 100): a single-pin net, not unconnected.
  EXPECT_EQ(folded.at("unconnected_pins")[0].at("reason"), "single_pin_net");
  EXPECT_EQ(folded.at("unconnected_pins")[0].at("y"), 100.0);
  EXPECT_EQ(folded.at("component_issues")[0].at("y"), -100.0);
  // Without wire vertices nothing folds, except a pin below a part above.
  const json unfolded = audit(R"({"components": [
      {"id": "a", "reference": "U1", "x": 0, "y": 40, "pins": [{"number": "1", "y": -5}]},
      {"id": "b", "reference": "U2", "x": 0, "y": -100, "pins": [{"number": "1"}]}]})");
  EXPECT_EQ(unfolded.at("unconnected_pins")[0].at("y"), 5.0);
  EXPECT_EQ(unfolded.at("unconnected_pins")[1].at("y"), -100.0);
}

TEST(ErcAuditInput, UnfoldedPinJoinsAWireThroughItsRawPosition) {
  // The wire's negative vertex switches general folding off, but the pin at
  // y = -10 of a part above the axis still folds to 10; its raw position
  // joins the wire.
  const json r = audit(R"({"wires": [{"line": [-5, -10, 5, -10]}], "components": [
      {"id": "a", "reference": "U1", "x": 0, "y": 40, "unique_id": "u", "footprint": "f",
       "pins": [{"number": "1", "x": 0, "y": -10}]}]})");
  EXPECT_EQ(r.at("unconnected_pins")[0].at("reason"), "single_pin_net");
}

TEST(ErcAuditInput, ComponentClasses) {
  const json r = audit(R"({"components": [
      {"id": "s", "type": "sheet", "reference": "S1"},
      {"id": "f", "reference": "FRAME1"},
      {"id": "p", "type": "power", "value": "GND", "x": 0, "y": 0},
      {"id": "h", "reference": "#PWR01", "value": "", "net": "3V3", "x": 50, "y": 0},
      {"id": "g", "reference": "GND", "x": 100, "y": 0},
      {"id": "n", "type": "netport", "reference": "P9", "x": 150, "y": 0},
      {"id": "o", "type": "other", "reference": "X1", "pins": [{"number": "1", "net": "SIG"}]},
      {"id": "r", "type": "part", "reference": "R1", "footprint": "f", "unique_id": "u",
       "on_active_sheet": false, "pins": [{"number": "1"}]},
      {"id": "c", "reference": "C1", "pins": [{"pin_number": "3", "x": 0, "y": 0}]}]})");
  EXPECT_EQ(r.at("total_part_components"), 2);
  EXPECT_EQ(r.at("total_pins"), 1);
  // C1 joins the GND power symbol at (0, 0): its net is GND.
  EXPECT_EQ(r.at("inferred_nets"), (json{{{"name", "GND"}, {"pins", {"C1.3"}}}}));
  // C1 lacks footprint and unique id; the off-sheet R1 has both.
  EXPECT_EQ(r.at("component_issues").size(), 2u);
  EXPECT_EQ(r.at("component_issues")[0].at("id"), "c");
}

TEST(ErcAuditInput, PartBoxes) {
  struct Case {
    const char* part;
    double minX, minY, maxX, maxY;
  };
  // clang-format off
  const Case cases[] = {
      {R"("x": 50, "y": 60, "bbox": {"x1": 0, "y1": 0})", 0, 0, 70, 80},
      {R"("width": 40, "height": 10, "rotation": 270)", -5, -20, 5, 20},
      {R"("width": 40, "height": 10, "rotation": -90)", -5, -20, 5, 20},
      {R"("width": 40, "height": 10, "rotation": 135)", -20, -5, 20, 5},
      {R"("width": 40, "height": 10, "rotation": 180)", -20, -5, 20, 5},
      {R"("width": 40, "height": -10)", -20, 0, 20, 0},
      {R"("pins": [{"number": "1", "x": 0, "y": 0}, {"number": "2", "x": 0, "y": 30}])", -5, 0,
       5, 30},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A second large part covering everything reports the first one's box.
    const std::string text = std::string(R"({"tolerance": 0.001, "components": [{"id": "a", )") + c.part +
                             R"(}, {"id": "b", "bbox": {"min_x": -1000, "min_y": -1000,
                             "max_x": 1000, "max_y": 1000}}]})";
    const json r = audit(json::parse(text));
    const bool flat = c.maxY - c.minY <= 0.001;
    if (flat) {
      EXPECT_EQ(r.at("overlapping_components_count"), 0) << c.part;
      continue;
    }
    ASSERT_EQ(r.at("overlapping_components_count"), 1) << c.part;
    EXPECT_EQ(r.at("overlapping_components")[0].at("bbox_a"),
              (json{{"min_x", c.minX}, {"min_y", c.minY}, {"max_x", c.maxX}, {"max_y", c.maxY}}))
        << c.part;
  }
  // A single pin and no box: no record, no overlap.
  EXPECT_EQ(audit(R"({"components": [{"pins": [{"x": 0, "y": 0}]},
      {"bbox": {"min_x": -10, "min_y": -10, "max_x": 10, "max_y": 10}}]})")
                .at("overlapping_components_count"),
            0);
}

TEST(ErcAuditNets, JoinsAndNumbering) {
  // Two unnamed two-pin groups, numbered in the order of their union-find
  // roots: the pin-pin group of R1.2 (root node 3) before the wire group
  // whose root ended at R2.1 (node 4). Runs sharing an id join even when
  // apart; each still has one free end.
  const json r = audit(R"({"wires": [{"id": "w", "line": [0, 0, 10, 0]},
                                      {"id": "w", "line": [500, 500, 510, 500]}],
      "components": [
      {"id": "a", "reference": "R1", "pins": [{"number": "1", "x": 0, "y": 0},
                                              {"number": "2", "x": 100, "y": 0}]},
      {"id": "b", "reference": "R2", "pins": [{"number": "1", "x": 510, "y": 500},
                                              {"number": "2", "x": 100, "y": 1}]}]})");
  EXPECT_EQ(r.at("inferred_nets"),
            (json{{{"name", "$NET_1"}, {"pins", {"R1.2", "R2.2"}}}, {{"name", "$NET_2"}, {"pins", {"R1.1", "R2.1"}}}}));
  EXPECT_EQ(r.at("dangling_wires_count"), 2);
  EXPECT_EQ(r.at("unconnected_pins_count"), 0);
}

TEST(ErcAuditNets, ShortsRailsAndSharedNames) {
  const json r = audit(R"({"components": [
      {"reference": "R1", "pins": [{"number": "1", "x": 0, "y": 0, "net": "B"},
                                   {"number": "2", "x": 50, "y": 0}]},
      {"reference": "R2", "pins": [{"number": "1", "x": 200, "y": 0, "net": "SDA"}]},
      {"reference": "R3", "pins": [{"number": "1", "x": 300, "y": 0, "net": "SDA"}]}],
    "labels": [{"text": "A", "x": 0, "y": 0}, {"name": "GND", "x": 50, "y": 0},
               {"name": "VCC", "x": 50, "y": 0}, {"name": "", "x": 9, "y": 9}]})");
  ASSERT_EQ(r.at("net_issues").size(), 2u);
  EXPECT_EQ(r.at("net_issues")[0].at("net"), "A/B");
  EXPECT_EQ(r.at("net_issues")[1].at("net"), "GND/VCC");
  ASSERT_EQ(r.at("voltage_domain_issues").size(), 1u);
  EXPECT_EQ(r.at("voltage_domain_issues")[0].at("rails"), (json{"GND", "VCC"}));
  // The two lone SDA pins carry each other's name: no unconnected pin, one
  // inferred net SDA with both, a missing pull-up.
  EXPECT_EQ(r.at("unconnected_pins_count"), 0);
  EXPECT_EQ(r.at("inferred_nets")[2], (json{{"name", "SDA"}, {"pins", {"R2.1", "R3.1"}}}));
  EXPECT_EQ(r.at("pullup_issues"),
            (json{{{"net", "SDA"}, {"issue", "missing_pullup_resistor"}, {"pins", {"R2.1", "R3.1"}}}}));
}

TEST(ErcAuditChecks, DesignatorIssues) {
  const json r = audit(R"({"components": [
      {"id": "1", "reference": "R1", "unique_id": "a", "footprint": "f"},
      {"id": "2", "reference": "R1", "unique_id": "b", "footprint": "f"},
      {"id": "3", "reference": "r1", "unique_id": "c", "footprint": "f"},
      {"id": "4", "reference": "R?", "unique_id": "d", "footprint": "f"},
      {"id": "5", "unique_id": "e", "footprint": "f"},
      {"id": "6", "reference": "U9", "on_active_sheet": false}]})");
  std::vector<std::pair<std::string, std::string>> got;
  for (const json& i : r.at("component_issues")) got.emplace_back(i.at("id"), i.at("issue"));
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> want = {
      {"2", "duplicate_designator"},   {"4", "unannotated_designator"},
      {"5", "unannotated_designator"}, {"6", "missing_unique_id"},
      {"6", "missing_footprint"}};
  EXPECT_EQ(got, want);
}

TEST(ErcAuditChecks, UnconnectedAndSinglePinNets) {
  struct Case {
    const char* extra;  // members of R1's only pin at (0, 0), plus extra items
    const char* wires;
    const char* reason;  // "" = no unconnected pin
    int singlePin;
  };
  // clang-format on
  const Case cases[] = {
      {R"()", "[]", "unconnected_pin", 0},
      {R"(, "net": "GND")", "[]", "", 0},
      {R"(, "net": "3V3")", "[]", "", 0},
      {R"(, "net": "SDA")", "[]", "unconnected_pin", 1},
      {R"(, "no_connected": true)", "[]", "", 0},
      {R"(, "noConnected": true, "net": "SDA")", "[]", "", 0},
      {R"()", R"([{"line": [0, 0, 0, 20]}])", "single_pin_net", 0},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"wires": )") + c.wires +
                             R"(, "components": [{"reference": "R1", "pins": [{"number": "1",
                             "x": 0, "y": 0)" +
                             c.extra + "}]}]}";
    const json r = audit(json::parse(text));
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(r.at("unconnected_pins_count"), 0) << text;
    } else {
      ASSERT_EQ(r.at("unconnected_pins_count"), 1) << text;
      EXPECT_EQ(r.at("unconnected_pins")[0].at("reason"), c.reason) << text;
    }
    EXPECT_EQ(r.at("single_pin_nets_count"), c.singlePin) << text;
  }
}

TEST(ErcAuditChecks, DanglingWires) {
  const char* pins = R"("components": [{"reference": "R1", "pins": [
      {"number": "1", "x": 0, "y": 0}, {"number": "2", "x": 50, "y": 0}]}])";
  auto run = [&](const char* wires) {
    return audit(json::parse(std::string("{\"wires\": ") + wires + ", " + pins + "}"));
  };
  // Named wire touching a pin at one end only: fine.
  EXPECT_EQ(run(R"([{"net": "N", "line": [0, 0, 0, 30]}])").at("dangling_wires_count"), 0);
  // Unnamed wire across both pins of a two-pin group: fine.
  EXPECT_EQ(run(R"([{"line": [0, 0, 50, 0]}])").at("dangling_wires_count"), 0);
  // Unnamed wire from pin 1 to nowhere: unanchored at its free end.
  const json d = run(R"([{"line": [0, 30, 0, 0]}])").at("dangling_wires");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].at("reason"), "unanchored_wire_endpoint");
  EXPECT_EQ(d[0].at("x"), 0.0);
  EXPECT_EQ(d[0].at("y"), 30.0);
  // Partial subset: no dangling wires, no single-pin net, but still overlaps.
  json partial = json::parse(std::string(R"({"_partial_component_subset": true,
      "wires": [{"line": [0, 0, 0, 30]}], )") +
                             pins + "}");
  const json p = audit(partial);
  EXPECT_EQ(p.at("dangling_wires_count"), 0);
  // Pin 1 lies on the wire (no issue in a subset); pin 2 is alone.
  ASSERT_EQ(p.at("unconnected_pins_count"), 1);
  EXPECT_EQ(p.at("unconnected_pins")[0].at("pin_number"), "2");
}

TEST(ErcAuditChecks, OverlapKinds) {
  const json r = audit(R"({"components": [
      {"id": "a", "bbox": {"min_x": 0, "min_y": 0, "max_x": 10, "max_y": 10},
       "pins": [{"x": 5, "y": 5}]},
      {"id": "b", "bbox": {"min_x": 10, "min_y": 0, "max_x": 20, "max_y": 10}},
      {"id": "c", "bbox": {"min_x": 8, "min_y": 0, "max_x": 30, "max_y": 10},
       "pins": [{"x": 9.5, "y": 5}]},
      {"id": "d", "bbox": {"min_x": 2.5, "min_y": 2.5, "max_x": 7.5, "max_y": 7.5}}]})");
  std::vector<std::string> got;
  for (const json& o : r.at("overlapping_components")) {
    got.push_back(o.at("id_a").get<std::string>() + o.at("id_b").get<std::string>() + ":" +
                  o.at("overlap_type").get<std::string>());
  }
  // a-b touch along an edge; a-c overlap by 2 > 1.5 with c's pin at 9.5 not
  // inside a shrunk to (1.5, 8.5); a-d: a's pin (5, 5) lies inside d shrunk
  // to (4, 6).
  EXPECT_EQ(got, (std::vector<std::string>{"ac:bbox_intersection", "ad:pin_in_foreign_bbox", "bc:bbox_intersection"}));
}

// 150 parts on one spot give 11,175 overlapping pairs: the reply keeps the
// first 10,000, counts them all and says it was cut.
TEST(ErcAuditChecks, OverlapListIsCapped) {
  json comps = json::array();
  for (int i = 0; i < 150; ++i) {
    comps.push_back(
        {{"id", "p" + std::to_string(i)}, {"bbox", {{"min_x", 0}, {"min_y", 0}, {"max_x", 10}, {"max_y", 10}}}});
  }
  const json r = audit(json{{"components", comps}});
  EXPECT_EQ(r.at("overlapping_components_count"), 11175);
  ASSERT_EQ(r.at("overlapping_components").size(), 10000U);
  EXPECT_EQ(r.at("overlapping_components")[9999].at("id_b"), "p102");
  EXPECT_EQ(r.at("truncated"), true);
  EXPECT_FALSE(audit(json{{"components", json::array({comps[0], comps[1]})}}).contains("truncated"));
}

TEST(ErcAuditEntry, CountsPastTheLimitsFail) {
  const AcceleratorState state;
  for (const char* key : {"components", "wires"}) {
    const std::size_t n = std::string(key) == "components" ? 100001 : 1000001;
    json args = {{key, json::array()}};
    for (std::size_t i = 0; i < n; ++i) args[key].push_back(json::object());
    bool ok = true;
    std::string message;
    const json r = auditSchematicErc(state, args, ok, message);
    EXPECT_FALSE(ok) << key;
    EXPECT_EQ(message,
              "eda_calc_schematic_erc_audit: at most 100000 components and 1000000 wires, labels and pins "
              "per call");
    EXPECT_EQ(r, (json{{"ok", false}, {"error", message}}));
  }
}

TEST(ErcAuditChecks, PullupAndDecoupling) {
  const char* base = R"({"components": [
      {"id": "u", "reference": "U1", "x": 1, "y": 2, "pins": [
        {"number": "1", "name": "VDD", "x": 0, "y": 0, "net": "3V3"},
        {"number": "2", "name": "GND", "x": 0, "y": 10, "net": "GND"},
        {"number": "3", "name": "SDA", "x": 0, "y": 20, "net": "I2C_SDA"},
        {"number": "4", "name": "IO", "x": 0, "y": 30, "net": "5V"}]}%s]})";
  char buf[2000];
  std::snprintf(buf, sizeof buf, base, "");
  json r = audit(buf);
  ASSERT_EQ(r.at("decoupling_issues_count"), 1);  // 3V3 (supply pin), not 5V
  EXPECT_EQ(r.at("decoupling_issues")[0], (json{{"id", "u"},
                                                {"reference", "U1"},
                                                {"supply_net", "3V3"},
                                                {"ground_net", "GND"},
                                                {"issue", "missing_decoupling_capacitor"},
                                                {"x", 1.0},
                                                {"y", 2.0}}));
  EXPECT_EQ(r.at("pullup_issues")[0].at("net"), "I2C_SDA");

  std::snprintf(buf, sizeof buf, base, R"(,
      {"reference": "C1", "pins": [{"number": "1", "x": 100, "y": 0, "net": "3V3"},
                                   {"number": "2", "x": 100, "y": 10, "net": "GND"}]},
      {"reference": "R1", "pins": [{"number": "1", "x": 200, "y": 0, "net": "I2C_SDA"},
                                   {"number": "2", "x": 200, "y": 10, "net": "3V3"}]})");
  r = audit(buf);
  EXPECT_EQ(r.at("decoupling_issues_count"), 0);
  EXPECT_EQ(r.at("pullup_issues_count"), 0);

  std::snprintf(buf, sizeof buf, base, R"(,
      {"reference": "R1", "pins": [{"number": "1", "x": 200, "y": 0, "net": "I2C_SDA"},
                                   {"number": "2", "x": 200, "y": 10, "net": "GND"}]})");
  EXPECT_EQ(audit(buf).at("pullup_issues_count"), 1);
}

TEST(ErcAuditClassifiers, HasDesignatorPrefix) {
  struct Case {
    const char* designator;
    const char* prefix;
    bool want;
  };
  const Case cases[] = {{"R12", "R", true},  {"r?", "R", true},   {"R_3", "R", true},   {"R", "R", true},
                        {"RN1", "RN", true}, {"RN1", "R", false}, {"CON1", "C", false}, {"", "R", false},
                        {"ic3", "IC", true}, {"U", "UX", false},  {"C-1", "C", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(hasDesignatorPrefix(c.designator, c.prefix), c.want) << c.designator << " " << c.prefix;
  }
}

TEST(ErcAuditClassifiers, ClassifyNetName) {
  struct Case {
    const char* name;
    bool ground, power;
  };
  const Case cases[] = {
      {"GND", true, false},     {"agnd", true, false}, {"0V", true, false},      {"GND_ISO", true, false},
      {"A_GND", true, false},   {"_GND", true, false}, {"GNDA", false, false},   {"VCC", false, true},
      {"v+", false, true},      {"3V3", false, true},  {"+5V", false, true},     {"VCC_3V3", false, true},
      {"1V8", false, true},     {"12V", false, true},  {"3.3V", false, true},    {"PWR_5V", false, true},
      {"VCC3V3", false, false}, {"V3", false, false},  {"5V_USB", false, false}, {"0V0", false, false},
      {"$NET_2", false, false}, {"", false, false},    {"+V", false, false},     {"V_0V", false, false}};
  for (const Case& c : cases) {
    const NetNameClass got = classifyNetName(c.name);
    EXPECT_EQ(got.isGround, c.ground) << c.name;
    EXPECT_EQ(got.isPower, c.power) << c.name;
  }
}

// Random sheets: the indexed search must give the reference's report.
json randomSheet(std::mt19937& rng, int parts, int wires, double span) {
  std::uniform_real_distribution<double> pos(-span, span);
  std::uniform_int_distribution<int> pick(0, 9);
  const char* nets[] = {"", "", "", "SDA", "GND", "3V3", "A", "B", "", ""};
  const char* refs[] = {"R", "C", "U", "IC", "RN", "Q", "#PWR", "D", "R", "C"};
  json comps = json::array();
  for (int i = 0; i < parts; ++i) {
    const double x = std::round(pos(rng)), y = std::round(pos(rng));
    json pins = json::array();
    const int n = 1 + pick(rng) % 4;
    for (int k = 0; k < n; ++k) {
      pins.push_back({{"number", std::to_string(k + 1)},
                      {"x", x + (k % 2) * 5},
                      {"y", y + (k / 2) * 5},
                      {"net", nets[pick(rng)]}});
    }
    json c = {{"id", "c" + std::to_string(i)},
              {"reference", std::string(refs[pick(rng)]) + std::to_string(pick(rng))},
              {"x", x},
              {"y", y},
              {"pins", pins}};
    if (pick(rng) < 3) c["width"] = 6, c["height"] = 6;
    comps.push_back(c);
  }
  json ws = json::array();
  for (int i = 0; i < wires; ++i) {
    const double x = std::round(pos(rng)), y = std::round(pos(rng));
    json line = {x, y, x + 10 * (pick(rng) - 4), y};
    if (pick(rng) < 5) line.push_back(x + 10 * (pick(rng) - 4)), line.push_back(y + 20);
    ws.push_back({{"line", line}, {"net", nets[pick(rng)]}});
    if (pick(rng) == 0) ws.back()["id"] = "shared";
  }
  json labels = json::array();
  for (int i = 0; i < parts / 10; ++i) {
    labels.push_back({{"name", nets[pick(rng)]}, {"x", std::round(pos(rng))}, {"y", std::round(pos(rng))}});
  }
  return {{"components", comps}, {"wires", ws}, {"labels", labels}, {"tolerance", 1.5}};
}

TEST(ErcAuditIndex, IndexedEqualsReferenceOnRandomSheets) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    const json sheet = randomSheet(rng, 20 + 30 * round, 10 + 20 * round, 60 + 20.0 * round);
    const json indexed = audit(sheet, PairSearch::Indexed);
    const json reference = audit(sheet, PairSearch::Reference);
    ASSERT_EQ(indexed, reference) << "round " << round;
  }
}

}  // namespace
}  // namespace tesvo
