/*
 * Checks the schematic layout solver from the outside: a JSON request goes in through layout(),
 * and the symbols, pins, wires, labels and merged nets that come back are compared with positions
 * worked out on the 1.27 mm grid. layout() also checks on each call that the status flag, the
 * message and the JSON agree, while symbol(), pinAt() and cellOf() turn an answer into coordinates
 * or whole cells. Most tests pin small drawings or refusals; others compare the search heap with
 * the standard library's and check net meetings over generated requests. All layout() calls share
 * one accelerator state, built on the first call.
 */
#include "solvers/schematic_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/call_control.h"
#include "solvers/kernels/opencl_test_env.h"
#include "solvers/layout_request_generator.h"

namespace tesvo {
namespace {

// Initialised before the test bodies run, so the OpenCL environment is prepared before layout()
// builds its state.
const bool kCachesRedirected = [] {
  test_support::prepareOpenClRuntimeForTests();
  return true;
}();

// Runs the solver and checks the three ways it answers against each other: ok must equal the
// JSON's "ok" (a missing key counts as false), and message must repeat "summary" on success or
// "error" on failure. A refused request does not fail the test here as long as these agree, so a
// test that cares about the outcome passes okOut.
json layout(const json& args, bool* okOut = nullptr, const LayoutLimits& limits = {}) {
  static const AcceleratorState state;
  bool ok = false;
  std::string message;
  json result = runSchematicLayout(state, args, ok, message, limits);
  EXPECT_EQ(ok, result.value("ok", false));
  if (ok) {
    EXPECT_EQ(message, result.at("summary"));
  } else {
    EXPECT_EQ(message, result.at("error"));
  }
  if (okOut != nullptr) *okOut = ok;
  return result;
}

// The reference points into result, so result must outlive it. An unknown ref records a failure
// and yields a static null value; a following at() on that throws and ends the test.
const json& symbol(const json& result, const std::string& ref) {
  for (const json& s : result.at("symbols")) {
    if (s.at("reference") == ref) return s;
  }
  static const json none;
  ADD_FAILURE() << "no symbol " << ref;
  return none;
}

// Matches a pin by number or by name, and the first match in output order wins. After a miss the
// failure is already recorded, and {0, 0} only lets the caller carry on.
std::pair<double, double> pinAt(const json& result, const std::string& ref, const std::string& pin) {
  for (const json& p : symbol(result, ref).at("pins")) {
    if (p.at("number") == pin || p.at("name") == pin) {
      return {p.at("x_mm").get<double>(), p.at("y_mm").get<double>()};
    }
  }
  ADD_FAILURE() << "no pin " << ref << "." << pin;
  return {0, 0};
}

// Rounds to the nearest grid index, so positions compare as whole cells and floating-point noise
// drops out: 30.48 mm gives cell 24.
long cellOf(double mm) { return std::lround(mm / 1.27); }

TEST(SchematicLayout, FailuresAnswerTheirTexts) {
  ASSERT_TRUE(kCachesRedirected);
  const std::string missing = "eda_calc_schematic_layout requires non-empty components[] array";
  const std::string sizes = "eda_calc_schematic_layout: sizes and pin offsets must be at most 254 mm";
  // A missing, empty or wrongly typed list shares one text, while a list without a single object
  // gets its own. Several size cases pair a "_mm" key with its plain twin: height_mm 300 fails
  // although height 10 alone would pass. Offsets are limited in both directions, hence the -254.5.
  const struct {
    const char* args;
    std::string error;
  } cases[] = {
      {R"([])", missing},
      {R"({})", missing},
      {R"({"components": []})", missing},
      {R"({"components": {}})", missing},
      {R"({"components": [1, "U1", null]})", "No valid component objects in components[]"},
      {R"({"components": [{"width": 254.01}]})", sizes},
      {R"({"components": [{"width": 10, "height_mm": 300, "height": 10}]})", sizes},
      {R"({"components": [{"width": 1e7}]})", sizes},
      {R"({"components": [{"pins": [{"dx": -254.5}]}]})", sizes},
      {R"({"components": [{"pins": [{"dy_mm": 255, "dy": 0}]}]})", sizes},
  };
  for (const auto& c : cases) {
    bool ok = true;
    const json result = layout(json::parse(c.args), &ok);
    EXPECT_FALSE(ok) << c.args;
    // Comparing the whole object also rules out extra keys on a failed call.
    EXPECT_EQ(result, (json{{"ok", false}, {"error", c.error}})) << c.args;
  }
  // The preferred key decides; 254 mm itself is fine.
  bool ok = false;
  layout(json::parse(R"({"components": [{"width": 1e7, "width_mm": 254, "pins": [{"dx": 254}]}]})"), &ok);
  EXPECT_TRUE(ok);
}

// A million empty components once took a minute and gigabytes: the counts
// are limited as the placement's are.
TEST(SchematicLayout, CountsPastTheLimitsFail) {
  // Each limit is passed on its own: the 2001 components carry no pins, and 11 components with
  // 10000 pins each make 110000 pins while staying far below 2000 components.
  const std::string error = "eda_calc_schematic_layout: at most 2000 components and 100000 pins per call";
  json many = {{"components", json::array()}};
  for (int i = 0; i < 2001; ++i) many["components"].push_back(json::object());
  json pins = {{"components", json::array()}};
  for (int i = 0; i < 11; ++i) {
    json comp = {{"pins", json::array()}};
    for (int k = 0; k < 10000; ++k) comp["pins"].push_back(json::object());
    pins["components"].push_back(std::move(comp));
  }
  for (const json& args : {many, pins}) {
    bool ok = true;
    EXPECT_EQ(layout(args, &ok), (json{{"ok", false}, {"error", error}}));
    EXPECT_FALSE(ok);
  }
}

TEST(SchematicLayout, SingleSymbolWithoutPinsGetsInAndOut) {
  const json result = layout(json{{"components", json::array({json::object()})}});
  EXPECT_EQ(result.at("grid_mm"), 1.27);
  ASSERT_EQ(result.at("symbols").size(), 1u);
  const json& s = result.at("symbols")[0];
  EXPECT_EQ(s.at("reference"), "U1");
  EXPECT_EQ(s.at("category"), "mcu");
  // The rank belongs to the category and is not a column number: with the other ranks empty, this
  // symbol still stands in the first column at x = 25.4.
  EXPECT_EQ(s.at("layer_rank"), 2);
  EXPECT_EQ(s.at("rotation_deg"), 0);
  EXPECT_NEAR(s.at("x_mm").get<double>(), 25.4, 1e-9);
  EXPECT_NEAR(s.at("y_mm").get<double>(), 25.4, 1e-9);
  ASSERT_EQ(s.at("pins").size(), 2u);
  EXPECT_EQ(s.at("pins")[0].at("name"), "IN");
  // The default pins lie 5.08 mm to either side of the centre: 25.4 - 5.08 = 20.32 and 25.4 + 5.08
  // = 30.48.
  EXPECT_NEAR(s.at("pins")[0].at("x_mm").get<double>(), 20.32, 1e-9);
  EXPECT_EQ(s.at("pins")[1].at("number"), "2");
  EXPECT_NEAR(s.at("pins")[1].at("x_mm").get<double>(), 30.48, 1e-9);
  EXPECT_TRUE(result.at("wires").empty());
  EXPECT_TRUE(result.at("labels").empty());
  EXPECT_EQ(result.at("merged_nets"), json::array());
  EXPECT_EQ(result.at("routed_nets"), 0);
  EXPECT_EQ(result.at("summary"), "Placed 1 symbols \u2022 Routed 0 nets on 50-mil grid");
  // The backend's name depends on the machine, so only its type is checked.
  EXPECT_EQ(result.at("compute_backend").is_string(), true);
  EXPECT_EQ(result.at("gpu_accelerated"), false);
}

TEST(SchematicLayout, SizesSnapToTheGridWithAFloor) {
  // The second symbol of a column sits at snap(25.4 + first height + 15.24);
  // a symbol's default pins sit at +-snap(width / 2).
  const struct {
    // 3 and -40 end at the 5.08 floor. 11 mm is 8.66 cells and rounds up to 9, or 11.43 mm; 10.5
    // mm is 8.27 cells and rounds down to 8, or 10.16 mm.
    double given;
    double snapped;
  } cases[] = {{3, 5.08}, {11, 11.43}, {10.5, 10.16}, {5.09, 5.08}, {-40, 5.08}};
  for (const auto& c : cases) {
    const json result = layout(
        json{{"components",
              json::array({json{{"ref", "A"}, {"height", c.given}, {"width_mm", c.given}}, json{{"ref", "B"}}})}});
    // For 11 mm this is 25.4 + 11.43 + 15.24 = 52.07, or cell 41. All three terms are whole cells,
    // so the rounding only clears floating-point noise.
    const double expectedY = static_cast<double>(std::lround((25.4 + c.snapped + 15.24) / 1.27)) * 1.27;
    EXPECT_NEAR(symbol(result, "B").at("y_mm").get<double>(), expectedY, 1e-9) << c.given;
    // Here the rounding matters: 11.43 mm is 9 cells, and half of that, 4.5, is not a cell.
    const double half = static_cast<double>(std::lround(c.snapped / 2 / 1.27)) * 1.27;
    EXPECT_NEAR(pinAt(result, "A", "OUT").first - 25.4, half, 1e-9) << c.given;
  }
  // The step from index 1 to 2 lies at 1.905 mm, one and a half cells. -3.0 is -2.36 cells and
  // goes to the nearest index, -2, not down to -3.
  EXPECT_EQ(schematicGridIndex(3.0), 2);
  EXPECT_EQ(schematicGridIndex(-3.0), -2);
  EXPECT_EQ(schematicGridIndex(1.9), 1);
  EXPECT_EQ(schematicGridIndex(1.91), 2);
}

TEST(SchematicLayout, ColumnsByCategorySkipEmptyOnesAndKeepInputOrder) {
  const json result = layout(json::parse(R"({"components": [
      {"ref": "Q1", "category": "output"}, {"ref": "J1", "category": "input"},
      {"ref": "U1", "category": "mcu"}, {"ref": "D1", "category": "driver"},
      {"ref": "X1", "category": "Power"}]})"));
  // Ranks 0, 2 and 3 occur and rank 1 does not, so the three columns follow each other in steps of
  // 38.1 mm without a gap. The second symbol of a column sits at 25.4 + 10.16 + 15.24 = 50.8, with
  // 10.16 as the default height. "Power" shares rank 2 with "mcu".
  const struct {
    const char* ref;
    int rank;
    double x;
    double y;
  } expected[] = {{"Q1", 3, 101.6, 25.4},
                  {"J1", 0, 25.4, 25.4},
                  {"U1", 2, 63.5, 25.4},
                  {"D1", 3, 101.6, 50.8},
                  {"X1", 2, 63.5, 50.8}};
  ASSERT_EQ(result.at("symbols").size(), 5u);
  // "symbols" stays in request order: Q1 comes first although it stands in the last column.
  for (std::size_t i = 0; i < 5; ++i) {
    const json& s = result.at("symbols")[i];
    EXPECT_EQ(s.at("reference"), expected[i].ref);
    EXPECT_EQ(s.at("layer_rank"), expected[i].rank) << expected[i].ref;
    EXPECT_NEAR(s.at("x_mm").get<double>(), expected[i].x, 1e-9) << expected[i].ref;
    EXPECT_NEAR(s.at("y_mm").get<double>(), expected[i].y, 1e-9) << expected[i].ref;
  }
}

TEST(SchematicLayout, BarycentreSweepsReorderAColumn) {
  // J1 talks to U2 and J2 to U1: the sweeps put J2 above J1. A net's
  // "connections" win over its "pins", and a member without "." still joins
  // the ordering while drawing nothing.
  const json result = layout(json::parse(R"({"components": [
      {"ref": "J1", "category": "input"}, {"ref": "J2", "category": "input"},
      {"ref": "U1"}, {"ref": "U2"}],
    "nets": [{"name": "A", "connections": ["J1", "U2"], "pins": ["J1", "U1"]},
             {"name": "B", "connections": ["J2", "U1"]}]})"));
  // J2 moves up to its partner U1, which stays on top of its own column. If net A were read from
  // "pins", both inputs would hang on U1 and nothing would favour the swap.
  EXPECT_NEAR(symbol(result, "J2").at("y_mm").get<double>(), 25.4, 1e-9);
  EXPECT_NEAR(symbol(result, "J1").at("y_mm").get<double>(), 50.8, 1e-9);
  EXPECT_NEAR(symbol(result, "U1").at("y_mm").get<double>(), 25.4, 1e-9);
  EXPECT_NEAR(symbol(result, "U2").at("y_mm").get<double>(), 50.8, 1e-9);
  EXPECT_EQ(result.at("routed_nets"), 0);
  EXPECT_TRUE(result.at("wires").empty());
}

TEST(SchematicLayout, HeapPopsInTheOrderOfTheStandardBinaryHeap) {
  // The standard library's binary heap follows exactly the documented rules
  // (sift up past greater parents; on pop the hole goes to the smaller child,
  // the right one on ties). Many equal f values make every tie visible.
  struct ByF {
    // priority_queue keeps the greatest element on top, so the reversed comparison makes it a
    // min-heap on f. g takes no part, which leaves entries with equal f as real ties.
    bool operator()(const LayoutSearchEntry& a, const LayoutSearchEntry& b) const { return a.f > b.f; }
  };
  // The seed is fixed and the standard defines the sequence of mt19937, so a failing round and
  // step can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    LayoutSearchHeap heap;
    std::priority_queue<LayoutSearchEntry, std::vector<LayoutSearchEntry>, ByF> reference;
    int serial = 0;
    for (int step = 0; step < 400; ++step) {
      // Two draws out of three push, so the heap grows by about 133 entries over a round and pops
      // happen at many depths.
      if (random() % 3 != 0 || heap.empty()) {
        LayoutSearchEntry e;
        e.f = static_cast<std::int64_t>(random() % 6);
        // The serial number identifies the entry, so comparing g shows which of several entries
        // with the same f came out.
        e.g = serial++;
        heap.push(e);
        reference.push(e);
      } else {
        const LayoutSearchEntry a = heap.pop();
        ASSERT_EQ(a.g, reference.top().g) << "round " << round << " step " << step;
        reference.pop();
      }
    }
    // Draining the rest checks the order down to the last entry, including the small heaps the
    // mixed phase seldom returns to.
    while (!heap.empty()) {
      ASSERT_EQ(heap.pop().g, reference.top().g);
      reference.pop();
    }
  }
}

TEST(SchematicLayout, EqualCostPathsResolveTheSameWayEveryTime) {
  // Pins offset in both axes with free space between them: an L of two runs.
  // Which of the two equal Ls the search finds follows from the heap rules.
  const json args = json::parse(R"({"components": [
      {"ref": "J1", "category": "input", "pins": [{"number": "1", "dx": 5.08}]},
      {"ref": "U1", "pins": [{"number": "1", "dx": -5.08, "dy": 7.62}]}],
    "nets": [{"name": "SIG", "pins": ["J1.1", "U1.1"]}]})");
  const json result = layout(args);
  // The pins are on cells (24, 20) and (46, 26), 22 across and 6 down. An L with its bend at (24,
  // 26) would be just as long, so only the tie rules decide. The count is asserted first because
  // both wires are indexed below.
  ASSERT_EQ(result.at("wires").size(), 2u) << result.at("wires").dump();
  const json& first = result.at("wires")[0];
  const json& second = result.at("wires")[1];
  EXPECT_NEAR(first.at("x1_mm").get<double>(), 30.48, 1e-9);
  EXPECT_NEAR(first.at("y1_mm").get<double>(), 25.4, 1e-9);
  // The search leaves the start along +x first and keeps going: the bend
  // lies below the end pin.
  EXPECT_NEAR(first.at("x2_mm").get<double>(), 58.42, 1e-9);
  EXPECT_NEAR(first.at("y2_mm").get<double>(), 25.4, 1e-9);
  EXPECT_NEAR(second.at("x2_mm").get<double>(), 58.42, 1e-9);
  EXPECT_NEAR(second.at("y2_mm").get<double>(), 33.02, 1e-9);
  // A repeated call must give the same answer, so nothing left over from the first may affect the
  // ties.
  EXPECT_EQ(layout(args), result);
}

// Search arrays that would pass the call's memory limit give way to the hash
// maps, which draw the same wires.
TEST(SchematicLayout, SearchArraysBeyondTheCallMemoryLimitGiveTheSameAnswer) {
  const json args = json::parse(R"({"components": [
      {"ref": "J1", "category": "input", "pins": [{"number": "1", "dx": 5.08}, {"number": "2", "dx": 5.08, "dy": 2.54}]},
      {"ref": "U1", "pins": [{"number": "1", "dx": -5.08, "dy": 7.62}, {"number": "2", "dx": -5.08}]},
      {"ref": "Q1", "category": "output", "pins": [{"number": "1", "dx": -5.08}]}],
    "nets": [{"name": "A", "pins": ["J1.1", "U1.1", "Q1.1"]}, {"name": "B", "pins": ["J1.2", "U1.2"]}]})");
  const json plain = layout(args);
  // Guards against comparing two empty drawings. This answer is computed before the tight limit is
  // put in place below.
  ASSERT_GE(plain.at("wires").size(), 3u) << plain.dump();
  CallControl tight(1);  // no array fits
  // Declared after the control it points to, so it is destroyed first and never refers to a dead
  // object.
  const CallScope scope(&tight);
  EXPECT_EQ(layout(args), plain);
}

TEST(SchematicLayout, StraightRunBetweenPinsOnOneRow) {
  // One pin is given by name and the other by number. J1 is centred on cell 20 and U1 on cell 50,
  // each with pins 4 cells to either side, so the run goes from cell 24 to cell 46 on row 20.
  const json result = layout(json::parse(R"({"components": [
      {"ref": "J1", "category": "input"}, {"ref": "U1"}],
    "nets": [{"name": "SIG", "connections": ["J1.OUT", "U1.1"]}]})"));
  ASSERT_EQ(result.at("wires").size(), 1u);
  // JSON numbers compare exactly here. The expected values are therefore written as cell times
  // 1.27, since a decimal literal such as 30.48 could differ in the last bit.
  EXPECT_EQ(
      result.at("wires")[0],
      (json{{"net", "SIG"}, {"x1_mm", 24 * 1.27}, {"y1_mm", 20 * 1.27}, {"x2_mm", 46 * 1.27}, {"y2_mm", 20 * 1.27}}));
  EXPECT_EQ(result.at("labels"), json::array({json{{"name", "SIG"}, {"x_mm", 24 * 1.27}, {"y_mm", 20 * 1.27}}}));
  EXPECT_EQ(result.at("routed_nets"), 1);
  EXPECT_EQ(result.at("summary"), "Placed 2 symbols \u2022 Routed 1 nets on 50-mil grid");
}

TEST(SchematicLayout, WalledInPinsTakeTheLShapedFallback) {
  // A pin at its symbol's centre is surrounded by its own body.
  const json result = layout(json::parse(R"({"components": [
      {"ref": "J1", "category": "input", "pins": [{"number": "1"}]},
      {"ref": "U1"}, {"ref": "U2", "pins": [{"number": "1"}]}],
    "nets": [{"name": "N", "pins": ["J1.1", "U2.1"]}]})"));
  // J1 is on cell (20, 20) and U2, second in its column, on (50, 40). The fallback goes across
  // first and then down without regard to bodies: its bend at (50, 20) is the centre of U1.
  const json expected = json::array(
      {json{{"net", "N"}, {"x1_mm", 20 * 1.27}, {"y1_mm", 20 * 1.27}, {"x2_mm", 50 * 1.27}, {"y2_mm", 20 * 1.27}},
       json{{"net", "N"}, {"x1_mm", 50 * 1.27}, {"y1_mm", 20 * 1.27}, {"x2_mm", 50 * 1.27}, {"y2_mm", 40 * 1.27}}});
  EXPECT_EQ(result.at("wires"), expected);
  // The first leg also passes over U1's left pin on cell 46, but U1's pins belong to no net, so
  // there is nothing to merge.
  EXPECT_EQ(result.at("merged_nets"), json::array());
}

TEST(SchematicLayout, NetsAreChainsThroughTheirPins) {
  // Three pins on one row with a body between the second and third: the
  // drawing is one continuous line J1.OUT -> Q1.IN -> U1.IN (a chain), never
  // a star from the first pin, and one label at the first pin.
  const json result = layout(json::parse(R"({"components": [
      {"ref": "J1", "category": "input"}, {"ref": "U1"}, {"ref": "Q1", "category": "output"}],
    "nets": [{"name": "BUS", "connections": ["J1.OUT", "Q1.IN", "U1.IN", "X9.1"]}]})"));
  // Q1 stands to the right of U1 but is listed before it, so the chain has to follow the listed
  // order and not the distance. X9.1 names no symbol in the request and adds nothing to the
  // drawing.
  const json& wires = result.at("wires");
  ASSERT_GE(wires.size(), 2u);
  const auto [x0, y0] = pinAt(result, "J1", "OUT");
  const auto [x1, y1] = pinAt(result, "Q1", "IN");
  const auto [x2, y2] = pinAt(result, "U1", "IN");
  EXPECT_EQ(cellOf(wires.front().at("x1_mm").get<double>()), cellOf(x0));
  EXPECT_EQ(cellOf(wires.front().at("y1_mm").get<double>()), cellOf(y0));
  bool passesSecond = false;
  // Each run must start where the previous one ended. A star would return to J1.OUT for its second
  // branch and break this.
  for (std::size_t i = 0; i < wires.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(cellOf(wires[i].at("x1_mm").get<double>()), cellOf(wires[i - 1].at("x2_mm").get<double>()));
      EXPECT_EQ(cellOf(wires[i].at("y1_mm").get<double>()), cellOf(wires[i - 1].at("y2_mm").get<double>()));
    }
    // A run has to end on Q1.IN; one that merely crosses the cell would not count.
    passesSecond = passesSecond || (cellOf(wires[i].at("x2_mm").get<double>()) == cellOf(x1) &&
                                    cellOf(wires[i].at("y2_mm").get<double>()) == cellOf(y1));
  }
  EXPECT_TRUE(passesSecond);
  EXPECT_EQ(cellOf(wires.back().at("x2_mm").get<double>()), cellOf(x2));
  EXPECT_EQ(cellOf(wires.back().at("y2_mm").get<double>()), cellOf(y2));
  ASSERT_EQ(result.at("labels").size(), 1u);
  EXPECT_EQ(cellOf(result.at("labels")[0].at("x_mm").get<double>()), cellOf(x0));
}

TEST(SchematicLayout, PinsOnOneCellDrawNoWireButCount) {
  const json result = layout(json::parse(R"({"components": [
      {"ref": "U1", "pins": [{"number": "1", "dx": 6.35}, {"number": "2", "dx": 6.0}]}],
    "nets": [{"name": "SAME", "pins": ["U1.1", "U1.2"]},
             {"name": "TWICE", "pins": ["U1.1", "U1.1"]},
             {"name": "ONE", "pins": ["U1.1", "U9.1"]}]})"));
  // 6.35 mm is 5 cells and 6.0 mm is 4.72, which rounds to 5, so both pins land on the same cell.
  // "TWICE" counts as two members although they are one pin. "ONE" has a single member left
  // because U9 does not exist, so it gets neither a count nor a label.
  EXPECT_TRUE(result.at("wires").empty());
  EXPECT_EQ(result.at("routed_nets"), 2);
  ASSERT_EQ(result.at("labels").size(), 2u);
  EXPECT_EQ(result.at("labels")[1].at("name"), "TWICE");
}

TEST(SchematicLayout, RunEndsMeetOtherNetsOnlyWhereListed) {
  // Where KiCad would join two nets (a run end of one on a pin of the other
  // or on the other's run end), the pair must be listed in "merged_nets".
  int clean = 0;
  const int requests = 8;
  for (int r = 0; r < requests; ++r) {
    const json args = testing_support::generatedLayoutRequest(10 + 4 * r, 100u + static_cast<unsigned>(r));
    const json result = layout(args);
    ASSERT_EQ(result.at("ok"), true);
    // Both maps are keyed by cell: pinNets holds the nets with a pin there, endNets the nets with
    // a run ending there. pinCell turns the "ref.number" members of the request into cells.
    std::map<std::pair<long, long>, std::set<std::string>> pinNets, endNets;
    std::map<std::string, std::pair<long, long>> pinCell;
    for (const json& s : result.at("symbols")) {
      for (const json& p : s.at("pins")) {
        pinCell[s.at("reference").get<std::string>() + "." + p.at("number").get<std::string>()] = {
            cellOf(p.at("x_mm").get<double>()), cellOf(p.at("y_mm").get<double>())};
      }
    }
    for (const json& net : args.at("nets")) {
      // at() throws for a member that names no placed pin, so the generated nets must give their
      // pins by number.
      for (const json& m : net.at("connections")) pinNets[pinCell.at(m.get<std::string>())].insert(net.at("name"));
    }
    for (const json& w : result.at("wires")) {
      endNets[{cellOf(w.at("x1_mm").get<double>()), cellOf(w.at("y1_mm").get<double>())}].insert(w.at("net"));
      endNets[{cellOf(w.at("x2_mm").get<double>()), cellOf(w.at("y2_mm").get<double>())}].insert(w.at("net"));
    }
    std::set<std::pair<std::string, std::string>> listed;
    for (const json& pair : result.at("merged_nets")) {
      // Stored in both orders, because the wire and label check below looks pairs up without
      // sorting the names.
      listed.insert({pair[0].get<std::string>(), pair[1].get<std::string>()});
      listed.insert({pair[1].get<std::string>(), pair[0].get<std::string>()});
    }
    for (const auto& [cell, nets] : endNets) {
      std::set<std::string> meeting = nets;
      if (auto p = pinNets.find(cell); p != pinNets.end()) meeting.insert(p->second.begin(), p->second.end());
      for (const std::string& a : meeting) {
        for (const std::string& b : meeting) {
          // Takes each pair once and leaves out a net meeting itself.
          if (a < b) {
            EXPECT_TRUE(listed.count({a, b})) << a << " meets " << b << " unlisted";
          }
        }
      }
    }
    // A label joins every wire that passes under it.
    for (const json& label : result.at("labels")) {
      const std::pair<long, long> at{cellOf(label.at("x_mm").get<double>()), cellOf(label.at("y_mm").get<double>())};
      for (const json& w : result.at("wires")) {
        const long x1 = cellOf(w.at("x1_mm").get<double>()), x2 = cellOf(w.at("x2_mm").get<double>());
        const long y1 = cellOf(w.at("y1_mm").get<double>()), y2 = cellOf(w.at("y2_mm").get<double>());
        // For a horizontal or vertical run the box between its ends is the run itself; min and max
        // make the direction irrelevant.
        const bool under = std::min(x1, x2) <= at.first && at.first <= std::max(x1, x2) &&
                           std::min(y1, y2) <= at.second && at.second <= std::max(y1, y2);
        if (under && w.at("net") != label.at("name")) {
          EXPECT_TRUE(listed.count({w.at("net").get<std::string>(), label.at("name").get<std::string>()}))
              << w.at("net") << " passes the label of " << label.at("name");
        }
      }
    }
    if (result.at("merged_nets").empty()) ++clean;
    if (r == 0) {
      EXPECT_EQ(layout(args), result) << "same request, same drawing";
    }
  }
  // With 8 requests the bound is 760, and seven clean ones give only 700, so all eight must come
  // out without merged nets. One exception would fit only from 20 requests on.
  EXPECT_GE(clean * 100, 95 * requests);
}

TEST(SchematicLayout, WorkBeyondTheBoundsIsRefused) {
  const std::string tooLarge = "eda_calc_schematic_layout: request too large to lay out in one call";
  // 4473 members of one symbol make 10,001,628 pairs.
  json members = json::array();
  // One member fewer would give 9,996,956 pairs, just under ten million. An empty component is
  // called U1 by default, so the members do refer to a symbol.
  for (int i = 0; i < 4473; ++i) members.push_back("U1.1");
  bool ok = true;
  json result = layout(
      json{{"components", json::array({json::object()})}, {"nets", json::array({json{{"connections", members}}})}},
      &ok);
  EXPECT_EQ(result, (json{{"ok", false}, {"error", tooLarge}}));

  // Search pops: a walled-in end exhausts its whole window.
  const json walled = json::parse(R"({"components": [
      {"ref": "J1", "category": "input", "pins": [{"number": "1", "dx": 5.08}]},
      {"ref": "U1", "pins": [{"number": "1"}]}],
    "nets": [{"name": "N", "pins": ["J1.1", "U1.1"]}]})");
  // Only the pop limit differs from the defaults at first. 100 pops do not exhaust the window
  // around the enclosed pin, while 100000 let the search finish without a path and the call still
  // succeeds.
  LayoutLimits small;
  small.maxSearchPops = 100;
  result = layout(walled, &ok, small);
  EXPECT_EQ(result, (json{{"ok", false}, {"error", tooLarge}}));
  small.maxSearchPops = 100000;
  layout(walled, &ok, small);
  EXPECT_TRUE(ok);
  // The net joins two symbols, and that one pair already exceeds zero. The pop limit stays at
  // 100000, which was just shown to suffice, so this refusal comes from the pair count.
  small.maxAdjacencyPairs = 0;
  result = layout(walled, &ok, small);
  EXPECT_EQ(result, (json{{"ok", false}, {"error", tooLarge}}));
}

}  // namespace
}  // namespace tesvo
