// The route report: segments and vias of hand-made paths, mil rounding, the
// summary, and whole answers of small requests, each asked twice.

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <string>
#include <vector>

#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/route_report.h"
#include "solvers/solver_dispatch.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

// Checks route reporting at three levels: single paths and tracks turned into JSON, whole requests
// sent through the tool dispatcher, and full golden answers compared member by member. Small
// helpers build a fixed grid and paths by hand, so the expected segments can be worked out on
// paper. The request tests share a CPU-state wrapper, and the golden tests add a helper that asks
// twice and strips the compute members listed here. Those members are expected on a successful
// route and absent on a failed one.
const char* const kComputeMembers[] = {"compute_backend", "compute_device", "compute_units", "capability_score",
                                       "gpu_accelerated"};

// A 2-layer grid of 10 x 10 points at pitch 0.5 from (1, 2).
RoutingGrid reportGrid() {
  // Point (x, y) of this grid lies at (1 + 0.5x, 2 + 0.5y) mm on both layers, so cell (4, 2) is at
  // (3, 3). The expected segments below all rest on this mapping.
  RoutingGrid grid;
  grid.nx = 10;
  grid.ny = 10;
  grid.layers = 2;
  grid.pitch = 0.5;
  grid.originX = 1;
  grid.originY = 2;
  return grid;
}

// Cells are numbered by layer, then row, then column: cellAt(1, 0, 1) is (1 * 10 + 0) * 10 + 1 =
// 101. The tens stand for nx and ny of reportGrid(), so a change of the grid size must be made
// here too.
std::uint32_t cellAt(int x, int y, int layer = 0) { return static_cast<std::uint32_t>((layer * 10 + y) * 10 + x); }

// A path through the given cells, from (fromX, fromY) to (toX, toY).
RoutePath pathOf(std::vector<std::uint32_t> cells, double fromX, double fromY, double toX, double toY) {
  RoutePath path;
  path.cells = std::move(cells);
  // The end points are kept apart from the cells because they need not lie on grid points. The gap
  // between an end point and the first or last cell becomes a lead-in or lead-out segment.
  path.fromX = fromX;
  path.fromY = fromY;
  path.toX = toX;
  path.toY = toY;
  return path;
}

struct Segment {
  std::string layer;
  double x1, y1, x2, y2;
  // Compares the doubles exactly and in order, so a segment drawn from its other end counts as
  // different. The expected paths therefore fix the direction of each track as well as its place.
  bool operator==(const Segment&) const = default;
};

// Reads only the layer and the millimetre members and keeps the order of the answer. The JSON is
// const here, so operator[] needs each of these keys to be present.
std::vector<Segment> segmentsOf(const json& tracks) {
  std::vector<Segment> segments;
  for (const json& t : tracks) {
    segments.push_back({t["layer"].get<std::string>(), t["x1_mm"].get<double>(), t["y1_mm"].get<double>(),
                        t["x2_mm"].get<double>(), t["y2_mm"].get<double>()});
  }
  return segments;
}

// Lets GoogleTest print segments readably when two lists differ. It has to stay in the namespace
// of Segment, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Segment& s) {
  return out << s.layer << " (" << s.x1 << ", " << s.y1 << ")-(" << s.x2 << ", " << s.y2 << ")";
}

TEST(AutorouteReport, PathsBecomeStraightRunsAndVias) {
  const RoutingGrid grid = reportGrid();
  const RouteRules rules;
  // The "kicad" style names layer 0 "F.Cu" and layer 1 "B.Cu" in the expected segments.
  const ReportContext context{grid, rules, "kicad"};
  RouteNet net;
  net.name = "N";
  net.trackWidth = 0.3;
  struct PathCase {
    const char* name;
    RoutePath path;
    std::vector<Segment> segments;
    std::size_t vias;
  };
  // In the first case both ends share one cell, so they are joined directly, without a detour over
  // the grid point at (1, 2). In the second, five cells in line merge into one segment from (1, 2)
  // to (3, 2), with short leads to the off-grid ends. The staircase starts a new segment at each
  // change of direction. A step between layers at the same x and y gives a via and no track.
  const std::vector<PathCase> cases = {
      {"one cell", pathOf({cellAt(0, 0)}, 1.1, 2.1, 1.3, 2.2), {{"F.Cu", 1.1, 2.1, 1.3, 2.2}}, 0},
      {"straight run with lead-in and lead-out",
       pathOf({cellAt(0, 0), cellAt(1, 0), cellAt(2, 0), cellAt(3, 0), cellAt(4, 0)}, 0.9, 2, 3, 2.1),
       {{"F.Cu", 0.9, 2, 1, 2}, {"F.Cu", 1, 2, 3, 2}, {"F.Cu", 3, 2, 3, 2.1}},
       0},
      {"staircase",
       pathOf({cellAt(0, 0), cellAt(1, 0), cellAt(2, 1), cellAt(3, 1), cellAt(4, 2)}, 1, 2, 3, 3),
       {{"F.Cu", 1, 2, 1.5, 2}, {"F.Cu", 1.5, 2, 2, 2.5}, {"F.Cu", 2, 2.5, 2.5, 2.5}, {"F.Cu", 2.5, 2.5, 3, 3}},
       0},
      {"layer change",
       pathOf({cellAt(0, 0), cellAt(1, 0), cellAt(1, 0, 1), cellAt(2, 0, 1)}, 1, 2, 2, 2),
       {{"F.Cu", 1, 2, 1.5, 2}, {"B.Cu", 1.5, 2, 2, 2}},
       1},
      {"via at the first cell",
       pathOf({cellAt(0, 0), cellAt(0, 0, 1), cellAt(0, 1, 1)}, 1, 2, 1, 2.5),
       {{"B.Cu", 1, 2, 1, 2.5}},
       1},
  };
  for (const auto& c : cases) {
    // Each case starts with empty arrays and an empty site set. A shared set would let a via site
    // of one case suppress a via in a later one.
    json tracks = json::array(), vias = json::array();
    std::set<std::uint32_t> sites;
    pathToTracks(context, net, c.path, sites, tracks, vias);
    EXPECT_EQ(segmentsOf(tracks), c.segments) << c.name;
    EXPECT_EQ(vias.size(), c.vias) << c.name;
    // The twelve members are the net, the layer, and five numbers (both ends and the width) given
    // once in millimetres and once in mil.
    for (const json& t : tracks) EXPECT_EQ(t.size(), 12u) << c.name;
  }
  // A second path of the net through the same via site adds no via.
  json tracks = json::array(), vias = json::array();
  // This set is what carries the knowledge of placed vias from one call to the next, so both calls
  // below must receive the same one.
  std::set<std::uint32_t> sites;
  pathToTracks(context, net, {{cellAt(0, 0), cellAt(1, 0), cellAt(1, 0, 1)}, 1, 2, 1.5, 2}, sites, tracks, vias);
  // Goes through the site at (1.5, 2) from layer 1 to layer 0, the opposite way to the first path.
  // The site still counts as used, whichever layer the path comes from.
  pathToTracks(context, net, {{cellAt(1, 0, 1), cellAt(1, 0), cellAt(1, 1)}, 1.5, 2, 1.5, 2.5}, sites, tracks, vias);
  ASSERT_EQ(vias.size(), 1u);
  // The bare members are the millimetre values divided by 0.0254 and rounded: 1.5 mm gives 59.0551
  // mil and 0.6 mm gives 23.622. The test sets no via size, so 0.6 and 0.3 are defaults. "size"
  // and "diameter" carry the same value.
  EXPECT_EQ(vias[0], (json{{"net", "N"},
                           {"x_mm", 1.5},
                           {"y_mm", 2.0},
                           {"size_mm", 0.6},
                           {"drill_mm", 0.3},
                           {"x", 59.0551},
                           {"y", 78.7402},
                           {"size", 23.622},
                           {"diameter", 23.622},
                           {"drill", 11.811}}));
}

TEST(AutorouteReport, NumbersRoundToFourDecimals) {
  // The negative case shows that rounding is symmetric around zero: -1.23456 goes to -1.2346, just
  // as the positive value goes to 1.2346. The last input is 1 mm in mil, the conversion used for
  // the bare members.
  const struct {
    double in, out;
  } cases[] = {{0.25, 0.25}, {1.23456, 1.2346}, {-1.23456, -1.2346}, {0.00004, 0.0}, {39.37007874, 39.3701}};
  for (const auto& c : cases) EXPECT_EQ(roundTo4(c.in), c.out) << c.in;
  RouteNet net;
  net.name = "W";
  net.trackWidth = 0.25;
  json tracks = json::array();
  // The 2 is the number of layers and the 1 after the net is the layer index, so in "easyeda"
  // style this track lies on "BottomLayer".
  emitTrackJson(tracks, "easyeda", 2, net, 1, 0, 0, 1, 0);
  emitTrackJson(tracks, "kicad", 2, net, 0, 1, 1, 1 + 5e-7, 1);  // shorter than 1e-6 mm: dropped
  // Once rounded to four decimals, the tiny track would have started and ended at the same point.
  // Only the first one may remain, although both calls append to the same array.
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0], (json{{"net", "W"},
                             {"layer", "BottomLayer"},
                             {"x1_mm", 0.0},
                             {"y1_mm", 0.0},
                             {"x2_mm", 1.0},
                             {"y2_mm", 0.0},
                             {"width_mm", 0.25},
                             {"x1", 0.0},
                             {"y1", 0.0},
                             {"x2", 39.3701},
                             {"y2", 0.0},
                             {"width", 9.8425}}));
}

// Calls the tool by name through the dispatcher, as the compute members are part of what is
// checked. The DRC test below calls autoroutePcb directly instead.
json routeOnCpu(const json& args, bool& ok, std::string& error) {
  const AcceleratorState state = test_support::cpuState();
  return runAcceleratorTool(state, "eda_calc_pcb_autoroute", args, ok, error);
}

TEST(AutorouteReport, SummaryAndOutcomeFlags) {
  // A pitch of 0.1 on a small board.
  json args = json::parse(R"({"grid_step_mm": 0.1, "board": {"width_mm": 10, "height_mm": 8},
      "nets": [{"name": "A", "pads": [{"x": 1, "y": 1}, {"x": 9, "y": 1}]},
               {"name": "B", "pads": [{"x": 1, "y": 7}]}]})");
  // Starts as false so that the check after the call proves the call set it.
  bool ok = false;
  std::string error;
  json result = routeOnCpu(args, ok, error);
  EXPECT_TRUE(ok);
  // Net B has a single pad and so nothing to join. It is left out of both numbers, which gives 1/1
  // and not 1/2.
  EXPECT_EQ(result["summary"],
            "Routed 1/1 nets \u2022 0 DRC \u2022 0 rip-up passes \u2022 1 island bridges \u2022 grid 0.1 mm");
  // The error text is filled on success too, so a caller must judge the outcome by the flag and
  // not by whether the text is empty.
  EXPECT_EQ(error, result["summary"].get<std::string>());
  for (const char* member : kComputeMembers) EXPECT_TRUE(result.contains(member)) << member;
  // Unrouted: "ok" false, no compute members, no "error", the summary as error text.
  args["keepouts"] = {{{"x_min", 4.5}, {"x_max", 5.5}, {"y_min", -1}, {"y_max", 9}}};
  // The first routing pass is not counted as a rip-up: a limit of 1 reports 0 rip-up passes, and
  // the walled-off golden case with a limit of 2 reports 1.
  args["max_ripup_passes"] = 1;
  result = routeOnCpu(args, ok, error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(result["ok"], false);
  // Only a refused request has an "error" member. An unrouted net still gives a full report, so a
  // client can tell the two failures apart.
  EXPECT_FALSE(result.contains("error"));
  EXPECT_EQ(error, result["summary"].get<std::string>());
  EXPECT_EQ(error, "Routed 0/1 nets \u2022 0 DRC \u2022 0 rip-up passes \u2022 0 island bridges \u2022 grid 0.1 mm");
  for (const char* member : kComputeMembers) EXPECT_FALSE(result.contains(member)) << member;
}

TEST(AutorouteReport, AlreadyJoinedNetsAreRoutedWithoutCopper) {
  const json args = json::parse(R"({"nets": [{"name": "A", "pads": [{"x": 5, "y": 5}, {"x": 15, "y": 5}]}],
      "existing_tracks": [{"x1": 5, "y1": 5, "x2": 15, "y2": 5, "width": 0.25, "net": "A", "layer": "F.Cu"}]})");
  bool ok = false;
  std::string error;
  const json result = routeOnCpu(args, ok, error);
  EXPECT_TRUE(ok);
  // The "routed_nets" member includes nets that were joined before the call, so the same net is
  // counted here and in "already_connected_nets". No island is bridged because the existing track
  // already runs from pad to pad.
  EXPECT_EQ(result["routed_nets"], 1);
  EXPECT_EQ(result["already_connected_nets"], 1);
  EXPECT_EQ(result["islands_bridged"], 0);
  EXPECT_TRUE(result["tracks"].empty());
}

// The summary counts the nets this call joined with copper, of those that
// needed it; nets the board's copper already joined are named apart, never
// counted as routed by the call.
TEST(AutorouteReport, SummaryCountsOnlyWhatTheCallRouted) {
  const json joinedA =
      json::parse(R"({"x1": 5, "y1": 5, "x2": 15, "y2": 5, "width": 0.25, "net": "A", "layer": "F.Cu"})");
  const json joinedB =
      json::parse(R"({"x1": 5, "y1": 12, "x2": 15, "y2": 12, "width": 0.25, "net": "B", "layer": "F.Cu"})");
  // The summary takes the joined nets off both sides of its fraction. With 2 routed and 1 already
  // joined out of 2 nets it says 1/1, and with both joined it says 0/0. The "already connected"
  // part is dropped when that count is zero, as in the last case.
  const struct {
    json existing;
    std::int32_t routed, already;
    const char* summary;
  } cases[] = {
      {json::array({joinedA}), 2, 1,
       "Routed 1/1 nets \u2022 1 already connected \u2022 0 DRC \u2022 0 rip-up passes \u2022 1 island bridges "
       "\u2022 grid 0.25 mm"},
      {json::array({joinedA, joinedB}), 2, 2,
       "Routed 0/0 nets \u2022 2 already connected \u2022 0 DRC \u2022 0 rip-up passes \u2022 0 island bridges "
       "\u2022 grid 0.25 mm"},
      {json::array(), 2, 0,
       "Routed 2/2 nets \u2022 0 DRC \u2022 0 rip-up passes \u2022 2 island bridges \u2022 grid 0.25 mm"},
  };
  for (const auto& c : cases) {
    json args = json::parse(R"({"board": {"width_mm": 20, "height_mm": 20},
        "nets": [{"name": "A", "pads": [{"x": 5, "y": 5}, {"x": 15, "y": 5}]},
                 {"name": "B", "pads": [{"x": 5, "y": 12}, {"x": 15, "y": 12}]}]})");
    args["existing_tracks"] = c.existing;
    bool ok = false;
    std::string error;
    const json result = routeOnCpu(args, ok, error);
    SCOPED_TRACE(c.summary);
    // A call with nothing left to route, summed up as 0/0, is still a success.
    EXPECT_TRUE(ok);
    EXPECT_EQ(result["routed_nets"], c.routed);
    EXPECT_EQ(result["already_connected_nets"], c.already);
    EXPECT_EQ(result["summary"], c.summary);
    EXPECT_EQ(error, c.summary);
  }
}

// Routes the request twice: each answer equals the whole expected JSON (the
// compute members, present exactly when the route is ok, aside), and the
// error text is the summary.
void expectGoldenAnswerTwice(const json& args, const json& expected) {
  // The second run would show up any state that the first one left behind, or a result that
  // differs from run to run.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Starts as the opposite of the expected flag, so a call that never writes it fails the check.
    bool ok = !expected["ok"].get<bool>();
    std::string error;
    json result = routeOnCpu(args, ok, error);
    EXPECT_EQ(ok, expected["ok"].get<bool>());
    EXPECT_EQ(error, expected["summary"].get<std::string>());
    for (const char* member : kComputeMembers) {
      // Presence is checked before the member is removed. Erasing a missing key does nothing, so
      // the same loop serves failed routes. The values themselves are not compared.
      EXPECT_EQ(result.contains(member), ok) << member;
      result.erase(member);
    }
    // JSON equality ignores key order but compares the numbers exactly. The dump uses the same
    // one-space indent as the expected texts below, which makes the two easy to compare.
    EXPECT_EQ(result, expected) << result.dump(1);
  }
}

// A route left with conflicts names the pairs its "drc_violations" counts:
// both items of each (kind, net, place; "new" for routed copper), of two
// nets, the new ones among the answer's own tracks and vias.
TEST(AutorouteReport, DrcViolationsComeWithTheirPairs) {
  json args = {{"board", {{"width_mm", 8}, {"height_mm", 8}, {"layers", 2}}},
               {"rules", {{"grid_step_mm", 0.25}}},
               {"max_ripup_passes", 1}};
  // Each row holds the two pad centres of one net. Straight lines between them cross in places: at
  // x = 3 net 0 is above net 1 (about 4.49 against 4.25), and at x = 5.25 it is below (4.15
  // against 4.75). With one pass on a board this small, conflicts must remain or the test has
  // nothing to check.
  const double ends[][4] = {{1.25, 4.75, 6.25, 4.0}, {3.0, 4.25, 5.25, 4.75}, {3.25, 5.75, 7.25, 7.25},
                            {1.25, 1.0, 0.75, 4.25}, {3.5, 0.5, 6.75, 1.0},   {0.75, 3.0, 6.5, 5.5},
                            {2.0, 5.5, 4.0, 7.0},    {3.75, 2.0, 4.5, 0.5},   {1.5, 4.0, 4.25, 3.75},
                            {4.25, 2.5, 5.25, 3.5}};
  for (std::size_t k = 0; k < std::size(ends); ++k) {
    auto pad = [](double x, double y) { return json{{"x_mm", x}, {"y_mm", y}, {"w_mm", 0.6}, {"h_mm", 0.6}}; };
    // The first push_back finds no "nets" member and turns the null value into an array. The nets
    // are named N0 to N9.
    args["nets"].push_back(
        {{"name", "N" + std::to_string(k)}, {"pads", {pad(ends[k][0], ends[k][1]), pad(ends[k][2], ends[k][3])}}});
  }
  bool ok = true;
  std::string error;
  const json report = autoroutePcb(test_support::cpuState(), args, ok, error);
  const int count = report["drc_violations"].get<int>();
  // Stops the test if the route came out without conflicts, since the loops below would then pass
  // without checking a single pair.
  ASSERT_GT(count, 0) << report["summary"];
  ASSERT_TRUE(report["drc_violation_pairs"].is_array()) << report.dump().substr(0, 400);
  EXPECT_EQ(report["drc_violation_pairs"].size(), static_cast<std::size_t>(count));
  // The truncation member must be absent when the list holds as many pairs as the count says.
  EXPECT_FALSE(report.contains("drc_violation_pairs_truncated"));
  // Looks for an item among the answer's own vias or tracks by exact coordinates. This holds only
  // if a pair carries the same rounded numbers as the track or via it refers to, with the ends in
  // the same order.
  auto inAnswer = [&](const json& item) {
    const char* list = item["kind"] == "via" ? "vias" : "tracks";
    for (const json& t : report[list]) {
      if (t["net"] != item["net"]) continue;
      if (item["kind"] == "via"
              ? t["x_mm"] == item["x_mm"] && t["y_mm"] == item["y_mm"]
              : t["x1_mm"] == item["x1_mm"] && t["y1_mm"] == item["y1_mm"] && t["x2_mm"] == item["x2_mm"] &&
                    t["y2_mm"] == item["y2_mm"] && t["layer"] == item["layer"])
        return true;
    }
    return false;
  };
  std::set<std::pair<std::string, std::string>> seen;
  for (const json& pair : report["drc_violation_pairs"]) {
    const json& a = pair["a"];
    const json& b = pair["b"];
    EXPECT_NE(a["net"], b["net"]) << pair.dump();
    // At least one side must be new copper, so a conflict between two items that were both on the
    // board before is not reported.
    EXPECT_TRUE(a["new"].get<bool>() || b["new"].get<bool>()) << pair.dump();
    // Iterates over pointers because a braced list of json values would copy both items.
    for (const json* item : {&a, &b}) {
      const std::string kind = (*item)["kind"];
      EXPECT_TRUE(kind == "track" || kind == "via" || kind == "pad" || kind == "obstacle") << pair.dump();
      // Pads, obstacles and earlier copper do not appear in the answer's lists, so only new items
      // can be looked up there.
      if ((*item)["new"].get<bool>()) {
        EXPECT_TRUE(inAnswer(*item)) << item->dump();
      }
    }
    // dump() writes object keys in sorted order, so equal items give equal text and a repeated
    // pair makes insert() report false.
    EXPECT_TRUE(seen.insert({a.dump(), b.dump()}).second) << "counted twice: " << pair.dump();
  }
  // The same request routed cleanly (more passes) lists no pairs.
  args["max_ripup_passes"] = 40;
  // Pad positions are tripled while the pads stay 0.6 mm wide, which leaves far more room between
  // the nets. The largest coordinate becomes 7.25 * 3 = 21.75, still inside the 30 mm board.
  args["board"]["width_mm"] = 30;
  args["board"]["height_mm"] = 30;
  for (json& net : args["nets"])
    for (json& p : net["pads"]) {
      p["x_mm"] = p["x_mm"].get<double>() * 3;
      p["y_mm"] = p["y_mm"].get<double>() * 3;
    }
  const json clean = autoroutePcb(test_support::cpuState(), args, ok, error);
  EXPECT_EQ(clean["drc_violations"], 0) << clean["summary"];
  // Without conflicts the member is absent, not an empty array.
  EXPECT_FALSE(clean.contains("drc_violation_pairs"));
}

TEST(AutorouteGolden, OneStraightTrack) {
  // The pads sit on grid points 20 and 80 of one row, and the 61 points between and including them
  // come out as a single track.
  const json args = json::parse(R"({"nets":[{"name":"A","pads":[{"x":5,"y":5},{"x":20,"y":5}]}]})");
  // The request gives no board, and the canvas is 40 x 30 mm, as in the other golden cases. At
  // 0.25 mm that makes 40 / 0.25 + 1 = 161 by 121 points, or 19481 per layer. The units are
  // millimetres for the request, while bare track members are in mil: 5 mm is 196.8504.
  const json expected = json::parse(R"json({
 "already_connected_nets": 0,
 "bare_coordinate_units": "mil",
 "canvas": {
  "height_mm": 30.0,
  "mode": "board",
  "origin_x_mm": 0.0,
  "origin_y_mm": 0.0,
  "width_mm": 40.0
 },
 "drc_violations": 0,
 "grid_cells": {
  "per_layer": 19481,
  "x": 161,
  "y": 121
 },
 "grid_coarsened": false,
 "grid_mm": 0.25,
 "incomplete_nets": [],
 "islands_bridged": 1,
 "layer_style": "kicad",
 "layers": 2,
 "ok": true,
 "padless_islands_ignored": 0,
 "requested_grid_mm": 0.25,
 "rerouted_nets_count": 0,
 "ripup_passes_used": 0,
 "routed_nets": 1,
 "summary": "Routed 1/1 nets • 0 DRC • 0 rip-up passes • 1 island bridges • grid 0.25 mm",
 "total_nets": 1,
 "tracks": [
  {
   "layer": "F.Cu",
   "net": "A",
   "width": 9.8425,
   "width_mm": 0.25,
   "x1": 196.8504,
   "x1_mm": 5.0,
   "x2": 787.4016,
   "x2_mm": 20.0,
   "y1": 196.8504,
   "y1_mm": 5.0,
   "y2": 196.8504,
   "y2_mm": 5.0
  }
 ],
 "units": "mm",
 "unrouted_net_names": [],
 "unrouted_nets": 0,
 "vias": [],
 "warnings": []
})json");
  expectGoldenAnswerTwice(args, expected);
}

TEST(AutorouteGolden, One45DegreeTrack) {
  // Both distances are 10 mm, so the route is 40 diagonal grid steps in one direction and must
  // merge into one segment.
  const json args = json::parse(R"({"nets":[{"name":"A","pads":[{"x":5,"y":5},{"x":15,"y":15}]}]})");
  const json expected = json::parse(R"json({
 "already_connected_nets": 0,
 "bare_coordinate_units": "mil",
 "canvas": {
  "height_mm": 30.0,
  "mode": "board",
  "origin_x_mm": 0.0,
  "origin_y_mm": 0.0,
  "width_mm": 40.0
 },
 "drc_violations": 0,
 "grid_cells": {
  "per_layer": 19481,
  "x": 161,
  "y": 121
 },
 "grid_coarsened": false,
 "grid_mm": 0.25,
 "incomplete_nets": [],
 "islands_bridged": 1,
 "layer_style": "kicad",
 "layers": 2,
 "ok": true,
 "padless_islands_ignored": 0,
 "requested_grid_mm": 0.25,
 "rerouted_nets_count": 0,
 "ripup_passes_used": 0,
 "routed_nets": 1,
 "summary": "Routed 1/1 nets • 0 DRC • 0 rip-up passes • 1 island bridges • grid 0.25 mm",
 "total_nets": 1,
 "tracks": [
  {
   "layer": "F.Cu",
   "net": "A",
   "width": 9.8425,
   "width_mm": 0.25,
   "x1": 196.8504,
   "x1_mm": 5.0,
   "x2": 590.5512,
   "x2_mm": 15.0,
   "y1": 196.8504,
   "y1_mm": 5.0,
   "y2": 590.5512,
   "y2_mm": 15.0
  }
 ],
 "units": "mm",
 "unrouted_net_names": [],
 "unrouted_nets": 0,
 "vias": [],
 "warnings": []
})json");
  expectGoldenAnswerTwice(args, expected);
}

TEST(AutorouteGolden, WalledOffNetStaysUnrouted) {
  // The wall reaches from y = -5 to 35, past both edges of the 30 mm high canvas, so the net
  // cannot go round it.
  const json args = json::parse(
      R"({"max_ripup_passes":2,"keepouts":[{"x_min":19.5,"x_max":20.5,"y_min":-5,"y_max":35}],"nets":[{"name":"A","pads":[{"x":10,"y":15},{"x":30,"y":15}]}]})");
  // No pads were joined, so the net is listed as unrouted but not as incomplete. The one rip-up
  // pass that the limit of 2 allows is used up and counted.
  const json expected = json::parse(R"json({
 "already_connected_nets": 0,
 "bare_coordinate_units": "mil",
 "canvas": {
  "height_mm": 30.0,
  "mode": "board",
  "origin_x_mm": 0.0,
  "origin_y_mm": 0.0,
  "width_mm": 40.0
 },
 "drc_violations": 0,
 "grid_cells": {
  "per_layer": 19481,
  "x": 161,
  "y": 121
 },
 "grid_coarsened": false,
 "grid_mm": 0.25,
 "incomplete_nets": [],
 "islands_bridged": 0,
 "layer_style": "kicad",
 "layers": 2,
 "ok": false,
 "padless_islands_ignored": 0,
 "requested_grid_mm": 0.25,
 "rerouted_nets_count": 1,
 "ripup_passes_used": 1,
 "routed_nets": 0,
 "summary": "Routed 0/1 nets • 0 DRC • 1 rip-up passes • 0 island bridges • grid 0.25 mm",
 "total_nets": 1,
 "tracks": [],
 "units": "mm",
 "unrouted_net_names": [
  "A"
 ],
 "unrouted_nets": 1,
 "vias": [],
 "warnings": []
})json");
  expectGoldenAnswerTwice(args, expected);
}

TEST(AutorouteGolden, WalledOffThirdPadLeavesTheNetIncomplete) {
  // The first two pads lie on the same side of the wall and can be joined. Only the pad at x = 35
  // is cut off.
  const json args = json::parse(
      R"({"max_ripup_passes":2,"keepouts":[{"x_min":29.5,"x_max":30.5,"y_min":-5,"y_max":35}],"nets":[{"name":"A","pads":[{"x":5,"y":5},{"x":15,"y":5},{"x":35,"y":15}]}]})");
  // The net appears both as incomplete and as unrouted, and adds nothing to "routed_nets". The
  // track between its reachable pads is still returned and counted as one bridged island, so a
  // failed route can carry copper.
  const json expected = json::parse(R"json({
 "already_connected_nets": 0,
 "bare_coordinate_units": "mil",
 "canvas": {
  "height_mm": 30.0,
  "mode": "board",
  "origin_x_mm": 0.0,
  "origin_y_mm": 0.0,
  "width_mm": 40.0
 },
 "drc_violations": 0,
 "grid_cells": {
  "per_layer": 19481,
  "x": 161,
  "y": 121
 },
 "grid_coarsened": false,
 "grid_mm": 0.25,
 "incomplete_nets": [
  "A"
 ],
 "islands_bridged": 1,
 "layer_style": "kicad",
 "layers": 2,
 "ok": false,
 "padless_islands_ignored": 0,
 "requested_grid_mm": 0.25,
 "rerouted_nets_count": 1,
 "ripup_passes_used": 1,
 "routed_nets": 0,
 "summary": "Routed 0/1 nets • 0 DRC • 1 rip-up passes • 1 island bridges • grid 0.25 mm",
 "total_nets": 1,
 "tracks": [
  {
   "layer": "F.Cu",
   "net": "A",
   "width": 9.8425,
   "width_mm": 0.25,
   "x1": 196.8504,
   "x1_mm": 5.0,
   "x2": 590.5512,
   "x2_mm": 15.0,
   "y1": 196.8504,
   "y1_mm": 5.0,
   "y2": 196.8504,
   "y2_mm": 5.0
  }
 ],
 "units": "mm",
 "unrouted_net_names": [
  "A"
 ],
 "unrouted_nets": 1,
 "vias": [],
 "warnings": []
})json");
  expectGoldenAnswerTwice(args, expected);
}

}  // namespace
}  // namespace tesvo
