/*
 * Checks the placement on the host, without a device. Most tests send JSON through place(), which
 * runs the solver on one shared host-only state and confirms that the ok flag and message agree
 * with the returned object. Parts marked fixed are used to read back defaults, aliases and wire
 * length without annealing changing them. Two tests skip the JSON and call the cost functions
 * directly, once against hand-worked numbers and once comparing the grid version with the plain
 * loop. The last test anneals a whole chain and compares it with its own starting slots.
 */
#include "solvers/pcb_placement.h"

#include <gtest/gtest.h>

#include "common/call_control.h"

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "solvers/kernels/opencl_test_env.h"

namespace tesvo {
namespace {

// Runs during static initialisation, ahead of the first hostState() call, which constructs an
// AcceleratorState.
const bool kCachesRedirected = [] {
  test_support::prepareOpenClRuntimeForTests();
  return true;
}();

// A host-only state with the shortest annealing.
const AcceleratorState& hostState() {
  // The constructor fills in a status of its own, so the lambda copies it, clears both device
  // flags and installs it again. Changing only the options would leave those flags as the
  // constructor set them.
  static const AcceleratorState state = [] {
    AcceleratorOptions options;
    options.placementIterations = 500;
    AcceleratorState s(options);
    AcceleratorStatus status = s.status;
    status.gpu_available = false;
    status.opencl_ready = false;
    s.installStatus(status);
    return s;
  }();
  return state;
}

// Runs one call and checks the rule that ties its outputs together: ok equals the result's "ok"
// member, and message equals "error" if there is one, otherwise "summary". A fixed overlap
// therefore has ok false with the summary as its message.
json place(const json& args, const AcceleratorState& state = hostState()) {
  bool ok = true;
  std::string message;
  json result = runPcbPlacement(state, args, ok, message);
  EXPECT_EQ(ok, result.value("ok", false));
  EXPECT_EQ(message, result.contains("error") ? result.at("error") : result.at("summary"));
  return result;
}

// Returns a reference into result, so result must outlive it. An unknown reference records a test
// failure and yields a static null value, which avoids a dangling reference; calling at() on that
// null then throws.
const json& placementOf(const json& result, const std::string& ref) {
  for (const json& p : result.at("placements")) {
    if (p.at("reference") == ref) return p;
  }
  static const json none;
  ADD_FAILURE() << "no placement " << ref;
  return none;
}

// Parts that all overlap make every evaluation test every pair: the call
// ends at its work budget with a failure, never with a partial placement,
// and a cancelled call stops.
TEST(PcbPlacement, WorkBudgetAndCancellationEndTheCall) {
  // Three hundred parts of 50 x 50 mm cannot be spread out on the default 60 x 40 mm board. One
  // evaluation covers 300 x 299 / 2 = 44850 pairs, so four fit into the 200000 limit (179400) and
  // a fifth would pass it.
  json comps = json::array();
  for (int i = 0; i < 300; ++i) {
    comps.push_back({{"reference", "U" + std::to_string(i)}, {"width_mm", 50}, {"height_mm", 50}});
  }
  const json args = {{"components", comps}};
  ComputeBackend backend;
  bool ok = true;
  std::string message;
  const json r = runPcbPlacementOn(backend, hostState(), args, ok, message, 200000);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message,
            "eda_calc_pcb_placement: work limit reached (200000 pair tests and pin visits) before the parts "
            "were placed");
  EXPECT_EQ(r, (json{{"ok", false}, {"error", message}}));

  // The control is cancelled before the call starts, so the outcome does not depend on timing.
  // Cancellation leaves as an exception, unlike the exhausted budget above, which returns an error
  // object.
  CallControl control;
  control.cancel();
  CallScope scope(&control);
  EXPECT_THROW(runPcbPlacementOn(backend, hostState(), args, ok, message), CallCancelled);
}

TEST(PcbPlacement, FailuresAnswerTheirTexts) {
  ASSERT_TRUE(kCachesRedirected);
  const std::string missing = "eda_calc_pcb_placement requires non-empty components[] array";
  const std::string tooLarge = "eda_calc_pcb_placement: at most 2000 components and 100000 net pins per call";
  // Both lists exceed their limit by exactly one entry: 2001 components against 2000, and below
  // 100001 pins against 100000.
  json many = json::array();
  for (int i = 0; i < 2001; ++i) many.push_back(json::object());
  json members = json::array();
  for (int i = 0; i < 100001; ++i) members.push_back("U1.1");
  // A "components" value that is absent, empty or not an array gives the missing text. An array
  // that has entries but no object among them gives a different one.
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {json::array(), missing},
      {json::object(), missing},
      {json{{"components", json::array()}}, missing},
      {json{{"components", json::object()}}, missing},
      {json{{"components", "U1"}}, missing},
      {json{{"components", json::array({1, "U1", nullptr})}}, "No valid component objects in components[]"},
      {json{{"components", many}}, tooLarge},
      {json{{"components", json::array({json::object(), json::object()})},
            {"nets", json::array({json{{"pins", members}}})}},
       tooLarge},
  };
  // Comparing the whole object also proves that a failure carries no members besides "ok" and
  // "error". The dump is cut to 80 characters because the oversized inputs would flood the log.
  for (const auto& c : cases) {
    EXPECT_EQ(place(c.args), (json{{"ok", false}, {"error", c.error}})) << c.args.dump().substr(0, 80);
  }
}

TEST(PcbPlacement, FixedPartsStayWhereTheyAreAndReportTheirReading) {
  // Default slots of four parts on the default board; the aliases, rotation
  // reading and layer separation, all without moving anything.
  const json result = place(json::parse(R"({"components": [
      {"fixed": true}, {"fixed": true, "ref": "R1", "reference": "R2"},
      {"fixed": true, "x": 5, "x_mm": 7, "rotation": 90, "rotation_deg": 0},
      {"fixed": true, "rotation_deg": 1e30, "rotation": -90},
      {"fixed": true, "x": 50, "y": 30, "rotation_deg": 4e9, "layer": "B.Cu"},
      {"fixed": true, "x": 50, "y": 30, "rotation_deg": "90", "rotation": 12.9}]})"));
  // How the inputs are read: "reference" wins over "ref" (R2), "x_mm" over "x" (7, not 5), and
  // "rotation_deg" over "rotation" (0, not 90). A rotation_deg of 1e30 or the text "90" is passed
  // over for "rotation", where -90 stays and 12.9 is cut to 12. The value 4e9 is kept but limited
  // to INT_MAX.
  const struct {
    const char* ref;
    double x, y;
    long long rotation;
    const char* layer;
  } expected[] = {{"U1", 20, 13.33, 0, "F.Cu"},   {"R2", 40, 13.33, 0, "F.Cu"},    {"U3", 7, 26.67, 0, "F.Cu"},
                  {"U4", 40, 26.67, -90, "F.Cu"}, {"U5", 50, 30, INT_MAX, "B.Cu"}, {"U6", 50, 30, 12, "F.Cu"}};
  // cols = ceil(sqrt(6)) = 3: slots at W/4 steps and H/4 steps.
  const double slots[6][2] = {{15, 10}, {30, 10}, {45, 10}, {15, 20}, {30, 20}, {45, 20}};
  ASSERT_EQ(result.at("placements").size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const json& p = result.at("placements")[static_cast<std::size_t>(i)];
    EXPECT_EQ(p.at("reference"), expected[i].ref);
    // The third part gives only an x, so its y still comes from its slot; the last two give both
    // coordinates.
    const double x = (i == 2) ? 7 : (i >= 4 ? 50 : slots[i][0]);
    const double y = i >= 4 ? 30 : slots[i][1];
    EXPECT_DOUBLE_EQ(p.at("x_mm").get<double>(), x) << i;
    EXPECT_DOUBLE_EQ(p.at("y_mm").get<double>(), y) << i;
    EXPECT_EQ(p.at("rotation_deg").get<long long>(), expected[i].rotation) << i;
    EXPECT_EQ(p.at("layer"), expected[i].layer) << i;
  }
  // U5 (B.Cu) and U6 (F.Cu) share a spot without overlapping.
  EXPECT_EQ(result.at("courtyard_overlaps"), 0);
  EXPECT_EQ(result.at("ok"), true);

  // The four-part case of the default board: slots at (20, 40/3) and so on.
  const json four =
      place(json::parse(R"({"components": [{"fixed": true}, {"fixed": true}, {"fixed": true}, {"fixed": true}]})"));
  // Four parts make two columns, so x steps by 60 / 3 = 20 and y by 40 / 3 = 13.333. The answer
  // reports coordinates rounded to two decimals, hence 13.33 and 26.67.
  const double fourSlots[4][2] = {{20, 13.33}, {40, 13.33}, {20, 26.67}, {40, 26.67}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(four.at("placements")[static_cast<std::size_t>(i)].at("x_mm").get<double>(), fourSlots[i][0]);
    EXPECT_DOUBLE_EQ(four.at("placements")[static_cast<std::size_t>(i)].at("y_mm").get<double>(), fourSlots[i][1]);
  }
}

// Without sizes both parts count as 3 x 3 mm, so centres 1 mm apart overlap. The solver may not
// move fixed parts, so it returns the placements with ok false and no "error" member.
TEST(PcbPlacement, FixedOverlapIsAReportNotAnError) {
  const json result = place(json::parse(R"({"components": [
      {"ref": "A", "fixed": true, "x": 10, "y": 10}, {"ref": "B", "fixed": true, "x": 11, "y": 10}]})"));
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("courtyard_overlaps"), 1);
  EXPECT_FALSE(result.contains("error"));
  EXPECT_FALSE(result.contains("compute_backend"));
  EXPECT_FALSE(result.contains("gpu_accelerated"));
  EXPECT_DOUBLE_EQ(placementOf(result, "B").at("x_mm").get<double>(), 11);
  EXPECT_EQ(result.at("summary"), "Placed 2 footprints \u2022 HPWL 0 mm \u2022 1 overlaps");
}

TEST(PcbPlacement, SummaryRoundsHpwlHalfAwayFromZero) {
  const json result = place(json::parse(R"({"components": [
      {"ref": "A", "fixed": true, "x": 5, "y": 5}, {"ref": "B", "fixed": true, "x": 46.5, "y": 5},
      {"ref": "C", "fixed": true, "x": 30, "y": 30}],
    "nets": [{"pins": ["A.1", "B.2"]}, {"pins": ["C.1", "C.2"]}, {"connections": ["A", "X.1"]}]})"));
  // Only the first net has length: 46.5 - 5 = 41.5. The second has both pins on C, and the third
  // is left with A alone because X is not a given part. The result keeps 41.5 while the summary
  // shows 42.
  EXPECT_DOUBLE_EQ(result.at("hpwl_mm").get<double>(), 41.5);
  EXPECT_EQ(result.at("summary"), "Placed 3 footprints \u2022 HPWL 42 mm \u2022 0 overlaps");
  EXPECT_EQ(result.at("compute_backend"), hostState().status.backend);
  EXPECT_EQ(result.at("gpu_accelerated"), false);
}

TEST(PcbPlacement, AnswerSaysWhatItAssumedAndLeftOut) {
  // Nets as a project inspection gives them ("nodes" naming references)
  // are read like "R1.2" texts: the fixed parts' wire length is counted.
  const json inspected = place(json::parse(R"({"components": [
      {"reference": "R1", "fixed": true, "x": 5, "y": 5}, {"reference": "R2", "fixed": true, "x": 15, "y": 5}],
    "nets": [{"name": "/A", "nodes": [{"reference": "R1", "pad": "1"}, {"reference": "R2", "pad": "2"}]}]})"));
  EXPECT_DOUBLE_EQ(inspected.at("hpwl_mm").get<double>(), 10);

  // A complete input that yields no warnings. Each case below copies it and changes one aspect, so
  // the expected warnings come from that change alone.
  const json whole = json::parse(R"({"board": {"width": 50, "height": 40},
    "components": [{"ref": "A", "width": 2, "height": 2}, {"ref": "B", "width": 2, "height": 2}],
    "nets": [{"pins": ["A.1", "B.1"]}]})");
  const struct {
    const char* name;
    json args;
    json warnings;  // null: no "warnings" member
  } cases[] = {
      {"everything given", whole, nullptr},
      {"no board",
       [&] {
         json a = whole;
         a.erase("board");
         return a;
       }(),
       json::array({"no board given: placed on a 60 x 40 mm board from (0, 0)"})},
      {"sizes missing",
       [&] {
         json a = whole;
         // B keeps its width, but a component missing either dimension is counted, and the text
         // then gives 3 x 3 mm for it.
         a["components"][1].erase("height");
         return a;
       }(),
       json::array({"1 of 2 components give no width and height: each taken as 3 x 3 mm"})},
      {"unread and unmatched nets",
       [&] {
         json a = whole;
         // "members" is not one of the accepted list names, so this net is dropped whole. The next
         // net is read, but only its A entry matches: Q9 is unknown and 7 is no object, which
         // makes two members left out.
         a["nets"].push_back(json{{"name", "/B"}, {"members", json::array({"A.2", "B.2"})}});
         a["nets"].push_back(json{{"nodes", json::array({json{{"reference", "A"}}, json{{"reference", "Q9"}}, 7})}});
         return a;
       }(),
       json::array({"1 nets left out: they give no \"pins\", \"connections\" or \"nodes\" list",
                    "2 net members left out: they name no given component"})},
  };
  for (const auto& c : cases) {
    const json result = place(c.args);
    ASSERT_TRUE(result.contains("placements")) << c.name;
    if (c.warnings.is_null()) {
      EXPECT_FALSE(result.contains("warnings")) << c.name;
    } else {
      // The null default makes a missing "warnings" member show up as a mismatch in the named case
      // instead of an exception from at().
      EXPECT_EQ(result.value("warnings", json()), c.warnings) << c.name;
    }
  }
}

TEST(PcbPlacement, BoardFrameIsRaisedToItsFloors) {
  // A 5 mm board counts as 10 mm, so the lone default slot is at x 5; a zero
  // clearance counts as 0.1, so 1 mm parts 1.15 mm apart overlap.
  json result = place(json::parse(R"({"board": {"width": 5, "height_mm": 5, "height": 100},
      "components": [{"fixed": true}]})"));
  // The single slot is in the middle of the raised 10 x 10 mm board. The y of 5 also shows that
  // "height_mm" wins over "height", since a height of 100 would put the slot at 50.
  EXPECT_DOUBLE_EQ(result.at("placements")[0].at("x_mm").get<double>(), 5);
  EXPECT_DOUBLE_EQ(result.at("placements")[0].at("y_mm").get<double>(), 5);
  result = place(json::parse(R"({"board": {"clearance_mm": 0, "clearance": 3},
      "components": [{"fixed": true, "width": 1, "height": 1, "x": 10, "y": 10},
                     {"fixed": true, "width": 1, "height": 1, "x": 11.15, "y": 10}]})"));
  // Parts need half their summed widths plus the clearance on both sides: 1 + 2 x 0.1 = 1.2 mm,
  // more than the 1.15 mm between these centres. With a clearance of 0 they would be apart.
  EXPECT_EQ(result.at("courtyard_overlaps"), 1);
}

TEST(PcbPlacement, CostTermsFollowTheirRules) {
  // Layer and decoupling index keep their defaults, so a case that needs a decoupling link sets it
  // on the item afterwards.
  auto item = [](double x, double y, double w, double h, int rotation) {
    PlacementItem it;
    it.x = x;
    it.y = y;
    it.width = w;
    it.height = h;
    it.rotation = rotation;
    return it;
  };
  // Extents: a 10 x 2 part turned by anything but a multiple of 180 is 2 wide
  // and 10 tall, so it reaches a part 4 mm below it.
  for (int rotation : {0, 45, -90, 90, 180, -180, 270, 360}) {
    const std::vector<PlacementItem> items = {item(0, 0, 10, 2, rotation), item(0, 4, 1, 1, 0)};
    const PlacementCost cost = placementCost({}, 0.1, items);
    const bool turned = rotation % 180 != 0;
    EXPECT_EQ(cost.overlaps, turned ? 1 : 0) << rotation;
    // When turned, the parts intrude by 1.7 mm on both axes: 1 + 0.5 + 2 x 0.1 - 0 across and 5 +
    // 0.5 + 2 x 0.1 - 4 down, costing 500 x 1.7 x 1.7 = 1445. Unturned, the vertical reach is 1.7
    // mm, short of the 4 mm distance.
    EXPECT_NEAR(cost.total, turned ? 500 * (1.7 * 1.7) : 0.0, 1e-9) << rotation;
  }
  // Decoupling: ideal = 1.5 + 1.5 + 2 x 0.5 + 0.5 = 4.5; a penalty only beyond 7.
  for (double d : {20.0, 7.0, 7.5}) {
    std::vector<PlacementItem> items = {item(0, 0, 3, 3, 0), item(0, d, 3, 3, 0)};
    items[1].decouplesIndex = 0;
    const PlacementCost cost = placementCost({}, 0.5, items);
    EXPECT_DOUBLE_EQ(cost.total, d > 7.0 ? (d - 4.5) * 25 : 0.0) << d;
  }
  // HPWL: bounding boxes of centres; a net on one part adds nothing.
  const std::vector<PlacementItem> items = {item(0, 0, 1, 1, 0), item(10, 5, 1, 1, 0), item(4, 20, 1, 1, 0)};
  // The first net's box runs from (0, 0) to (10, 20). Nothing overlaps or decouples, so the total
  // equals the wire length.
  const PlacementCost cost = placementCost({{0, 1, 2}, {1, 1}}, 0.5, items);
  EXPECT_DOUBLE_EQ(cost.hpwl, 10 + 20);
  EXPECT_DOUBLE_EQ(cost.total, 30);
}

// Compares placementCost with placementCostReference on random layouts. The seed is fixed, but the
// standard leaves the algorithm of uniform_real_distribution open, so layouts can differ between
// standard libraries.
TEST(PcbPlacement, GridCostEqualsThePlainLoopBitForBit) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int rotations[] = {0, 45, 90, -90, 180, 270, 135};
  for (int n : {2, 7, 60, 400, 1500}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<PlacementItem> items(static_cast<std::size_t>(n));
      // Round 0 packs the parts tightly and later rounds spread them: for 400 parts the side is 25
      // in round 0 and 85 afterwards.
      const double side = 5 + std::sqrt(static_cast<double>(n)) * (round == 0 ? 1.0 : 4.0);
      for (PlacementItem& it : items) {
        it.x = unit(random) * side;
        it.y = unit(random) * side;
        // About one part in fifty may be up to 40.5 wide, so some parts reach far beyond their
        // near neighbours and a search limited to a small neighbourhood would miss pairs.
        it.width = 0.5 + unit(random) * (unit(random) < 0.02 ? 40 : 4);
        it.height = 0.5 + unit(random) * 4;
        it.rotation = rotations[random() % 7];
        it.layerId = static_cast<int>(random() % 3);
      }
      if (round == 3) items[0].x = 1e12;  // far outside any board
      std::vector<std::vector<int>> nets;
      // The two random members may repeat each other or k, so nets with duplicates and nets on a
      // single part are covered too.
      for (int k = 0; k < n; ++k) nets.push_back({k, static_cast<int>(random() % n), static_cast<int>(random() % n)});
      items[0].decouplesIndex = n - 1;
      const PlacementCost grid = placementCost(nets, 0.25, items);
      const PlacementCost plain = placementCostReference(nets, 0.25, items);
      EXPECT_EQ(grid.overlaps, plain.overlaps) << n << "/" << round;
      // Floating-point sums depend on the order of addition, so comparing bytes also exposes a
      // grid walk that finds the same pairs but adds their terms in another order.
      EXPECT_EQ(std::memcmp(&grid.total, &plain.total, sizeof(double)), 0) << grid.total << " vs " << plain.total;
      EXPECT_EQ(std::memcmp(&grid.hpwl, &plain.hpwl, sizeof(double)), 0);
      // Guards against an empty comparison: in this round the larger layouts must really contain
      // overlaps.
      if (round == 1 && n >= 60) {
        EXPECT_GT(plain.overlaps, 0) << n;
      }
    }
  }
}

TEST(PcbPlacement, AnnealingIsDeterministicAndImprovesTheStart) {
  json components = json::array();
  json nets = json::array();
  for (int i = 0; i < 12; ++i) {
    components.push_back(
        {{"ref", "U" + std::to_string(i + 1)}, {"width", 4}, {"height", 4}, {"rotation", i % 2 == 0 ? 0 : 90}});
    if (i > 0)
      nets.push_back({{"pins", json::array({"U" + std::to_string(i) + ".1", "U" + std::to_string(i + 1) + ".2"})}});
  }
  // C1 adds a decoupling link to U12 and starts at the largest int, where adding a quarter turn
  // without reducing the angle first would overflow.
  components.push_back({{"ref", "C1"}, {"width", 1}, {"height", 0.5}, {"decouples", "U12"}, {"rotation_deg", INT_MAX}});
  const json args = {{"components", components}, {"nets", nets}};
  const json first = place(args);
  // The whole objects are compared, so placements, costs and summary must all repeat for the same
  // input.
  EXPECT_EQ(place(args), first);
  EXPECT_EQ(first.at("ok"), true) << first.at("summary");
  EXPECT_EQ(first.at("courtyard_overlaps"), 0);
  EXPECT_FALSE(first.contains("gpu_kernel_executed"));
  // Below the start: the same parts held in their default slots.
  json held = args;
  for (json& c : held["components"]) c["fixed"] = true;
  EXPECT_LT(first.at("hpwl_mm").get<double>(), place(held).at("hpwl_mm").get<double>());
  const long long rotation = placementOf(first, "C1").at("rotation_deg").get<long long>();
  // Either C1 was never turned and still reports its input angle, or a turn has brought the angle
  // strictly within one full circle of either sign.
  EXPECT_TRUE(rotation == INT_MAX || (rotation > -360 && rotation < 360)) << rotation;
}

}  // namespace
}  // namespace tesvo
