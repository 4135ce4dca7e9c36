// The routing passes: clearance discs, stamping and rip-up, the pass loop's
// stop rules and counts, on small hand-made grids.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/call_control.h"
#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/route_grid.h"
#include "solvers/autoroute/route_passes.h"
#include "solvers/autoroute/route_random_request.h"
#include "solvers/autoroute/route_report.h"
#include "solvers/autoroute/route_search.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

RoutingGrid freeGrid(std::int32_t nx, std::int32_t ny, std::int32_t layers, double pitch = 0.25) {
  RoutingGrid grid;
  grid.nx = nx;
  grid.ny = ny;
  grid.layers = layers;
  grid.pitch = pitch;
  grid.requestedPitch = pitch;
  grid.halfDiagonal = pitch * 0.7071067811865476;
  grid.cells.assign(static_cast<std::size_t>(nx) * ny * layers, 0);
  grid.viaCells.assign(static_cast<std::size_t>(nx) * ny, 0);
  return grid;
}

// A two-pad net from (x1, y1) to (x2, y2) on layer 0, as islands 0 and 1.
RouteNet twoPointNet(const RoutingGrid& grid, std::int32_t id, int x1, int y1, int x2, int y2) {
  RouteNet net;
  net.name = "N" + std::to_string(id);
  net.id = id;
  net.islandCount = 2;
  net.terminalIslands = 2;
  net.anchors.push_back({static_cast<std::uint64_t>(y1 * grid.nx + x1), 0, x1 * grid.pitch, y1 * grid.pitch, false});
  net.anchors.push_back({static_cast<std::uint64_t>(y2 * grid.nx + x2), 1, x2 * grid.pitch, y2 * grid.pitch, false});
  return net;
}

TEST(AutoroutePasses, DiscOffsetsRowByRow) {
  const DiscOffsets half = discOffsets(0.5, 0.25);
  const DiscOffsets expected = {{0, -2}, {-1, -1}, {0, -1}, {1, -1}, {-2, 0}, {-1, 0}, {0, 0},
                                {1, 0},  {2, 0},   {-1, 1}, {0, 1},  {1, 1},  {0, 2}};
  EXPECT_EQ(half, expected);
  const DiscOffsets block = discOffsets(0.25 * std::sqrt(2.0), 0.25);
  const DiscOffsets square = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  EXPECT_EQ(block, square);
  EXPECT_EQ(discOffsets(0.0, 0.25), (DiscOffsets{{0, 0}}));
}

TEST(AutoroutePasses, DefaultDiscSizes) {
  const RoutingGrid grid = freeGrid(4, 4, 2);
  const RouteRules rules;
  const ClearanceDiscs discs = makeClearanceDiscs(rules, rules.trackWidth, grid);
  EXPECT_EQ(discs.viaVia.size(), 37u);
  EXPECT_EQ(discs.viaTrack.size(), 21u);
  // Exact reach, not grown by the grid: grid points closer than 0.45 mm (two
  // tracks that far apart keep their 0.2 mm), and closer than 0.625 mm to a via.
  EXPECT_EQ(discOffsets(trackDiscRadius(discs, 0.25), grid.pitch).size(), 9u);
  EXPECT_EQ(discOffsets(trackViaDiscRadius(discs, 0.25), grid.pitch).size(), 21u);
  EXPECT_DOUBLE_EQ(trackDiscRadius(discs, 0.25), 0.45);
  EXPECT_DOUBLE_EQ(trackViaDiscRadius(discs, 0.25), 0.625);
  // A wider rule width (the widest net) widens the via and track discs.
  const ClearanceDiscs wide = makeClearanceDiscs(rules, 1.0, grid);
  EXPECT_GT(wide.viaTrack.size(), discs.viaTrack.size());
  EXPECT_GT(trackDiscRadius(wide, 1.0), trackDiscRadius(discs, 1.0));
  EXPECT_DOUBLE_EQ(trackDiscRadius(wide, 1.0), 1.2);
}

TEST(AutoroutePasses, WeightRisesFromPassToPass) {
  const struct {
    std::int32_t pass;
    float weight;
  } cases[] = {{0, 1.0f}, {1, 3.5f}, {2, 6.0f}, {49, 123.5f}};
  for (const auto& c : cases) EXPECT_EQ(passWeight(c.pass), c.weight) << c.pass;
}

// Nets of few islands move for others' conflicts and try a failed pair in
// its other order; supplies do not.
TEST(AutoroutePasses, OnlyNetsOfFewIslandsMoveForOthers) {
  const struct {
    std::size_t paths;
    bool moves;
  } cases[] = {{0, true}, {1, true}, {4, true}, {5, false}, {139, false}};
  for (const auto& c : cases) {
    RouteNet net;
    net.paths.resize(c.paths);
    EXPECT_EQ(movesForOthers(net), c.moves) << c.paths;
  }
}

TEST(AutoroutePasses, StampsCountOncePerNetAndRipUpTakesThemBack) {
  const RoutingGrid grid = freeGrid(12, 5, 2);
  RoutingContext context(grid, RouteRules{}, 0.25);
  RouteNet net = twoPointNet(grid, 1, 1, 2, 10, 2);
  // A path that changes layer twice at one site.
  const std::uint32_t plane = 60;
  const std::uint32_t a = 2 * 12 + 5;
  net.paths.push_back({{a - 1, a, a + plane, a, a + 1}, 0, 0, 0, 0});
  stampClearance(context.stamps, context.maps, grid, context.discs, net);
  EXPECT_TRUE(net.routed);
  EXPECT_EQ(net.usedCells, (std::vector<std::uint32_t>{a - 1, a, a + 1, a + plane}));
  EXPECT_EQ(net.usedViaSites, (std::vector<std::uint32_t>{a}));
  for (const CongestionCell& cell : context.maps.cells) EXPECT_LE(cell.usage, 1);
  for (const CongestionSite& site : context.maps.sites) EXPECT_LE(site.usage, 1);
  EXPECT_EQ(context.maps.sites[a].block, 1);
  ripUpNet(context.maps, net);
  for (const CongestionCell& cell : context.maps.cells) EXPECT_EQ(cell.usage, 0);
  for (const CongestionSite& site : context.maps.sites) EXPECT_EQ(site.block, 0);
  EXPECT_FALSE(net.routed);
  EXPECT_TRUE(net.paths.empty() && net.usedCells.empty() && net.stampedCells.empty());
  // A count is never lowered below 0.
  net.stampedCells = {0, 0};
  net.stampedViaBlocks = {3};
  context.maps.cells[0].usage = 1;
  ripUpNet(context.maps, net);
  EXPECT_EQ(context.maps.cells[0].usage, 0);
  EXPECT_EQ(context.maps.sites[3].block, 0);
}

// A diagonal step's segment passes between grid points: at 0.2 mm tracks,
// 0.15 mm clearance and 0.6 mm vias, a via 2 columns and 1 row off the step's
// start is 0.559 mm from either end but 0.530 mm from the segment, where
// 0.55 mm is needed. Every cell and via site closer to the path's segments
// than the exact distance is stamped, and only those.
TEST(AutoroutePasses, DiagonalStepsStampWhatTheirSegmentsComeTooCloseTo) {
  const RoutingGrid grid = freeGrid(14, 14, 1);
  RouteRules rules;
  rules.trackWidth = 0.2;
  rules.clearance = 0.15;
  rules.viaDiameter = 0.6;
  RoutingContext context(grid, rules, 0.2);
  RouteNet net = twoPointNet(grid, 1, 5, 5, 7, 7);
  net.trackWidth = 0.2;
  net.paths.push_back({{5 * 14 + 5, 6 * 14 + 6, 7 * 14 + 7}, 0, 0, 0, 0});
  stampClearance(context.stamps, context.maps, grid, context.discs, net);
  auto distance = [&](int x, int y) {
    // To the segment (5, 5)-(7, 7), in mm.
    const double t = std::clamp(((x - 5) + (y - 5)) / 4.0, 0.0, 1.0);
    return std::hypot(x - 5 - 2 * t, y - 5 - 2 * t) * grid.pitch;
  };
  EXPECT_EQ(context.maps.sites[4 * 14 + 7].usage, 1);
  EXPECT_EQ(context.maps.sites[7 * 14 + 4].usage, 1);
  for (int y = 0; y < 14; ++y) {
    for (int x = 0; x < 14; ++x) {
      const auto at = static_cast<std::size_t>(y * 14 + x);
      EXPECT_EQ(context.maps.sites[at].usage, distance(x, y) <= 0.55 + 1e-9 ? 1 : 0) << x << "," << y;
      EXPECT_EQ(context.maps.at(static_cast<std::uint32_t>(at)).usage, distance(x, y) <= 0.35 + 1e-9 ? 1 : 0)
          << x << "," << y;
    }
  }
  ripUpNet(context.maps, net);
  for (const CongestionSite& site : context.maps.sites) EXPECT_EQ(site.usage, 0);
  for (const CongestionCell& cell : context.maps.cells) EXPECT_EQ(cell.usage, 0);
}

TEST(AutoroutePasses, CleanFirstPassStopsAtTheNextOne) {
  const RoutingGrid grid = freeGrid(20, 20, 2);
  RoutingContext context(grid, RouteRules{}, 0.25);
  std::vector<RouteNet> nets = {twoPointNet(grid, 1, 1, 1, 18, 1), twoPointNet(grid, 2, 1, 18, 18, 18)};
  const RouteOutcome outcome = runRoutingPasses(context, nets, 25);
  EXPECT_EQ(outcome.ripupPassesUsed, 0);
  EXPECT_EQ(outcome.reroutedNets, 0);
  EXPECT_EQ(outcome.drcViolations, 0);
  EXPECT_TRUE(nets[0].routed && nets[1].routed);
}

TEST(AutoroutePasses, NoNetsNoSearch) {
  const RoutingGrid grid = freeGrid(4, 4, 2);
  RoutingContext context(grid, RouteRules{}, 0.25);
  std::vector<RouteNet> nets;
  const RouteOutcome outcome = runRoutingPasses(context, nets, 25);
  EXPECT_EQ(outcome.ripupPassesUsed, 0);
  EXPECT_EQ(outcome.reroutedNets, 0);
  EXPECT_EQ(outcome.drcViolations, 0);
}

// Two nets along a 5-row, one-layer strip: on rows 1 and 3 (0.5 mm apart,
// their tracks 0.25 mm apart: legal), or on rows 1 and 2 (too close at both
// ends whatever they do).
struct CloseNets {
  explicit CloseNets(int secondRow = 3)
      : nets{twoPointNet(grid, 1, 0, 1, 19, 1), twoPointNet(grid, 2, 0, secondRow, 19, secondRow)} {}
  RoutingGrid grid = freeGrid(20, 5, 1);
  RoutingContext context{grid, RouteRules{}, 0.25};
  std::vector<RouteNet> nets;
};

bool runsOnRow(const RouteNet& net, std::uint32_t row, std::int32_t nx) {
  for (const std::uint32_t cell : net.paths.at(0).cells) {
    if (cell / static_cast<std::uint32_t>(nx) == row) return true;
  }
  return false;
}

TEST(AutoroutePasses, LegalNeighboursAreNotConflicts) {
  CloseNets close;
  const RouteOutcome outcome = runRoutingPasses(close.context, close.nets, 1);
  EXPECT_EQ(outcome.drcViolations, 0);
  EXPECT_TRUE(close.nets[0].routed && close.nets[1].routed);
  // Nothing priced the second net away from its straight row.
  EXPECT_TRUE(runsOnRow(close.nets[0], 1, 20) && runsOnRow(close.nets[1], 3, 20));
  EXPECT_FALSE(runsOnRow(close.nets[1], 4, 20));
  // More passes have nothing to do.
  CloseNets again;
  const RouteOutcome more = runRoutingPasses(again.context, again.nets, 25);
  EXPECT_EQ(more.ripupPassesUsed, 0);
  EXPECT_EQ(more.drcViolations, 0);
}

// Two straight nets 0.25 mm apart with nowhere else to go: one pair of
// segments too close, however many passes try. As no pass does better than
// the first, the rip-up passes end after six of them.
TEST(AutoroutePasses, OneCloseApproachIsOnePair) {
  for (const std::int32_t passes : {1, 5, 7, 8, 25}) {
    const RoutingGrid grid = freeGrid(20, 2, 1);
    RoutingContext context(grid, RouteRules{}, 0.25);
    std::vector<RouteNet> nets = {twoPointNet(grid, 1, 0, 0, 19, 0), twoPointNet(grid, 2, 0, 1, 19, 1)};
    const RouteOutcome outcome = runRoutingPasses(context, nets, passes);
    EXPECT_EQ(outcome.drcViolations, 1) << passes;
    EXPECT_EQ(outcome.ripupPassesUsed, std::min(passes - 1, 6)) << passes;
    EXPECT_TRUE(nets[0].routed && nets[1].routed) << passes;
  }
}

TEST(AutoroutePasses, OnePassReportsItsConflicts) {
  CloseNets close(2);
  const RouteOutcome outcome = runRoutingPasses(close.context, close.nets, 1);
  EXPECT_EQ(outcome.ripupPassesUsed, 0);
  EXPECT_EQ(outcome.reroutedNets, 0);
  // The second net leaves each end diagonally: one segment too close to the
  // first net's single segment at each end.
  EXPECT_EQ(outcome.drcViolations, 2);
  const ConflictSet conflicts = findRoutingConflicts(close.context, close.nets);
  EXPECT_EQ(conflicts.pairs.size(), 2u);
  EXPECT_EQ(conflicts.perNet, (std::vector<std::int32_t>{2, 2}));
  EXPECT_TRUE(runsOnRow(close.nets[0], 1, 20) && !runsOnRow(close.nets[0], 0, 20));
  EXPECT_TRUE(runsOnRow(close.nets[1], 3, 20) || runsOnRow(close.nets[1], 4, 20));
}

TEST(AutoroutePasses, OneNetOfAPairIsRippedAndHistoryRisesOnlyNearTheConflict) {
  CloseNets close(2);
  const RouteOutcome outcome = runRoutingPasses(close.context, close.nets, 2);
  EXPECT_EQ(outcome.ripupPassesUsed, 1);
  // The refinement then tries the first net alone, then with the other,
  // each first in turn, and the second alone: nothing gets better, and the
  // pair, tried already with nothing changed since, is not searched again.
  EXPECT_EQ(outcome.reroutedNets, 1 + (1 + 2 + 2) + 1);
  EXPECT_EQ(outcome.drcViolations, 2);
  // A tie: the net later in the order (rows 2 and below) went, and history
  // rose along its copper only, at the two ends only, never mid-strip.
  bool raisedAtEnds = false;
  for (std::uint32_t cell = 0; cell < close.context.maps.cells.size(); ++cell) {
    const std::uint32_t column = cell % 20, row = cell / 20;
    if (close.context.maps.at(cell).history() <= 1.0f) continue;
    EXPECT_TRUE(column <= 4 || column >= 15) << column;
    EXPECT_GE(row, 2u) << column;
    raisedAtEnds = true;
  }
  EXPECT_TRUE(raisedAtEnds);
}

// Crowded generated requests: the answer after 25 passes is never worse
// (unrouted nets, then conflicts) than after 5, nor 5 than 1.
TEST(AutoroutePasses, ExtraPassesNeverWorsen) {
  std::mt19937 rng(4501);
  const AcceleratorState state = test_support::cpuState();
  for (int round = 0; round < 4; ++round) {
    json args = test_support::randomRouteRequest(rng, round % 3 == 0 ? 4 : 2, 0.6);
    std::pair<int, int> previous{1 << 30, 1 << 30};
    for (const int passes : {1, 5, 25}) {
      args["rules"]["max_ripup_passes"] = passes;
      bool ok = false;
      std::string error;
      const json report = autoroutePcb(state, args, ok, error);
      ASSERT_TRUE(report.contains("drc_violations")) << report.dump();
      const std::pair<int, int> score{report["unrouted_nets"].get<int>(), report["drc_violations"].get<int>()};
      EXPECT_LE(score, previous) << "round " << round << ", " << passes << " passes";
      previous = score;
    }
  }
}

// Two nets on one layer whose pads sit on a cross: one of them must cross
// the other. The answer leaves the one it cannot route apart out (unrouted,
// named, warned about) rather than adding a crossing, whatever the passes.
TEST(AutoroutePasses, AnswerNeverAddsACrossing) {
  auto pad = [](double x, double y) {
    return json{{"x_mm", x}, {"y_mm", y}, {"w_mm", 0.5}, {"h_mm", 0.5}, {"layer", "F.Cu"}};
  };
  json args = {{"board", {{"width_mm", 6}, {"height_mm", 6}, {"layers", 1}}},
               {"rules", {{"grid_step_mm", 0.25}}},
               {"nets",
                {{{"name", "ACROSS"}, {"pads", {pad(0.5, 3), pad(5.5, 3)}}},
                 {{"name", "DOWN"}, {"pads", {pad(3, 0.5), pad(3, 5.5)}}}}}};
  const AcceleratorState state = test_support::cpuState();
  for (const int passes : {1, 5}) {
    args["rules"]["max_ripup_passes"] = passes;
    bool ok = true;
    std::string error;
    const json report = autoroutePcb(state, args, ok, error);
    EXPECT_FALSE(ok) << passes;
    EXPECT_EQ(report["drc_violations"], 0) << passes;
    EXPECT_EQ(report["unrouted_nets"], 1) << passes;
    ASSERT_EQ(report["unrouted_net_names"].size(), 1u) << passes;
    const std::string left = report["unrouted_net_names"][0].get<std::string>();
    std::set<std::string> drawn;
    for (const json& t : report["tracks"]) drawn.insert(t["net"].get<std::string>());
    EXPECT_EQ(drawn.size(), 1u) << passes;
    EXPECT_EQ(drawn.count(left), 0u) << passes;
    EXPECT_NE(report["warnings"].dump().find("1 nets left unrouted"), std::string::npos) << report["warnings"].dump();
  }
}

// As above, with a third pad on DOWN that it reaches without crossing: the
// answer leaves out only DOWN's crossing connection and keeps the other,
// names DOWN incomplete and says how many connections it left out.
TEST(AutoroutePasses, AnswerKeepsTheConnectionsThatTouchNothing) {
  auto pad = [](double x, double y) {
    return json{{"x_mm", x}, {"y_mm", y}, {"w_mm", 0.5}, {"h_mm", 0.5}, {"layer", "F.Cu"}};
  };
  json args = {{"board", {{"width_mm", 6}, {"height_mm", 6}, {"layers", 1}}},
               {"rules", {{"grid_step_mm", 0.25}}},
               {"nets",
                {{{"name", "ACROSS"}, {"pads", {pad(0.5, 3), pad(5.5, 3)}}},
                 {{"name", "DOWN"}, {"pads", {pad(3, 0.5), pad(3, 5.5), pad(4.5, 1)}}}}}};
  const AcceleratorState state = test_support::cpuState();
  for (const int passes : {1, 5}) {
    args["rules"]["max_ripup_passes"] = passes;
    bool ok = true;
    std::string error;
    const json report = autoroutePcb(state, args, ok, error);
    EXPECT_FALSE(ok) << passes;
    EXPECT_EQ(report["drc_violations"], 0) << passes;
    EXPECT_EQ(report["unrouted_nets"], 1) << passes;
    EXPECT_EQ(report["incomplete_nets"], json::array({"DOWN"})) << report.dump();
    std::set<std::string> drawn;
    for (const json& t : report["tracks"]) drawn.insert(t["net"].get<std::string>());
    EXPECT_EQ(drawn, (std::set<std::string>{"ACROSS", "DOWN"})) << passes;
    EXPECT_NE(report["warnings"].dump().find("1 nets left unrouted: 1 of their connections"), std::string::npos)
        << report["warnings"].dump();
  }
}

// A routed net of hand-made straight paths on layer 0, each from grid point
// (x1, y1) to (x2, y2) (one of the two the same).
RouteNet straightPathsNet(const RoutingGrid& grid, std::int32_t id,
                          const std::vector<std::array<std::int32_t, 4>>& paths) {
  RouteNet net;
  net.name = "N" + std::to_string(id);
  net.id = id;
  net.routed = true;
  for (const auto& [x1, y1, x2, y2] : paths) {
    RoutePath path;
    const std::int32_t steps = std::max(std::abs(x2 - x1), std::abs(y2 - y1));
    for (std::int32_t k = 0; k <= steps; ++k) {
      const std::int32_t x = x1 + (x2 - x1) * k / steps, y = y1 + (y2 - y1) * k / steps;
      path.cells.push_back(static_cast<std::uint32_t>(y * grid.nx + x));
    }
    path.fromX = gridPointX(grid, x1);
    path.fromY = gridPointY(grid, y1);
    path.toX = gridPointX(grid, x2);
    path.toY = gridPointY(grid, y2);
    net.paths.push_back(path);
  }
  return net;
}

// What the answer leaves out of new copper that touches another net's: only
// the connections in contact (the one in most contacts first), however many
// connections their net has; copper that just meets (two 0.25 mm tracks one
// 0.25 mm step apart) is a contact, as KiCad's DRC reports it a short.
TEST(AutoroutePasses, OnlyTouchingConnectionsAreLeftOut) {
  const RoutingGrid grid = freeGrid(24, 24, 1);
  struct Case {
    const char* name;
    std::vector<std::vector<std::array<std::int32_t, 4>>> nets;
    std::vector<std::size_t> pathsLeft;  // per net
    std::int32_t dropped;                // nets that lost a connection
  };
  // clang-format off
  const std::vector<Case> cases = {
      // N0's first connection crosses N1 and N2; its second is far from both.
      {"crossing",
       {{{2, 5, 14, 5}, {2, 18, 14, 18}}, {{7, 2, 7, 9}}, {{11, 2, 11, 9}}},
       {1, 1, 1},
       1},
      // N1's one connection runs a grid step beside N0's: they meet.
      {"meeting", {{{2, 5, 14, 5}, {2, 18, 14, 18}}, {{2, 6, 14, 6}}}, {2, 0}, 1},
      // Apart by the clearance: nothing left out.
      {"apart", {{{2, 5, 14, 5}}, {{2, 8, 14, 8}}}, {1, 1}, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    RoutingContext context(grid, RouteRules{}, 0.25);
    std::vector<RouteNet> nets;
    for (std::size_t n = 0; n < c.nets.size(); ++n) {
      nets.push_back(straightPathsNet(grid, static_cast<std::int32_t>(n + 1), c.nets[n]));
    }
    RouteOutcome outcome;
    dropTouchingNets(context, nets, outcome);
    EXPECT_EQ(outcome.droppedNets, c.dropped) << c.name;
    EXPECT_EQ(outcome.drcViolations, 0) << c.name;
    for (std::size_t n = 0; n < nets.size(); ++n) {
      EXPECT_EQ(nets[n].paths.size(), c.pathsLeft[n]) << c.name << " net " << n;
      // A net keeps the connections not in contact; one that lost some is
      // incomplete, one that lost all is unrouted.
      const bool lost = c.pathsLeft[n] < c.nets[n].size();
      EXPECT_EQ(nets[n].routed, c.pathsLeft[n] > 0) << c.name << " net " << n;
      EXPECT_EQ(nets[n].incomplete, lost && c.pathsLeft[n] > 0) << c.name << " net " << n;
    }
    // What is left adds no contact.
    const std::vector<PathCopper> copper = routedCopper(context.grid, context.rules, nets);
    EXPECT_TRUE(findCopperConflicts(copper, nets, 1e-4, nullptr, grid.pitch).pairs.empty()) << c.name;
  }
}

// Two-pad nets crowded on an 8 x 8 mm board, two layers, grid 0.25 mm.
struct CrowdedPair {
  double x1, y1;
  bool through1;
  double x2, y2;
  bool through2;
};

json crowdedNets(const std::vector<CrowdedPair>& pairs) {
  json args = {{"board", {{"width_mm", 8}, {"height_mm", 8}, {"layers", 2}}}, {"rules", {{"grid_step_mm", 0.25}}}};
  int k = 0;
  for (const auto& p : pairs) {
    auto pad = [](double x, double y, bool through) {
      return json{{"x_mm", x}, {"y_mm", y}, {"w_mm", 0.6}, {"h_mm", 0.6}, {"layer", through ? "*.Cu" : "F.Cu"}};
    };
    args["nets"].push_back(
        {{"name", "N" + std::to_string(k++)}, {"pads", {pad(p.x1, p.y1, p.through1), pad(p.x2, p.y2, p.through2)}}});
  }
  return args;
}

json crowdedTenNets() {
  return crowdedNets({{1.25, 4.75, true, 6.25, 4.0, false},
                      {3.0, 4.25, false, 5.25, 4.75, false},
                      {3.25, 5.75, false, 7.25, 7.25, true},
                      {1.25, 1.0, false, 0.75, 4.25, false},
                      {3.5, 0.5, false, 6.75, 1.0, false},
                      {0.75, 3.0, false, 6.5, 5.5, true},
                      {2.0, 5.5, false, 4.0, 7.0, false},
                      {3.75, 2.0, false, 4.5, 0.5, false},
                      {1.5, 4.0, false, 4.25, 3.75, false},
                      {4.25, 2.5, false, 5.25, 3.5, false}});
}

// The report's "drc_violations" is the copper's own: the passes run again
// give the same count, and a fresh search of their copper finds as many pairs.
void expectCountIsTheCopperOwn(const json& args, const AcceleratorState& state, int passes, const json& report) {
  RouteModel model = test_support::modelOf(args, state);
  RoutingContext context(model.grid, model.rules, model.inputs.effectiveTrackWidth);
  const FixedCopper fixed(model.inputs, model.rules, model.grid.layers, model.grid.pitch);
  context.fixed = &fixed;
  const RouteOutcome outcome = runRoutingPasses(context, model.inputs.nets, passes);
  EXPECT_EQ(outcome.drcViolations, report["drc_violations"].get<int>());
  EXPECT_EQ(static_cast<std::size_t>(outcome.drcViolations),
            findRoutingConflicts(context, model.inputs.nets).pairs.size());
}

// Routes `args` (with `passes` rip-up passes) and expects every net routed,
// at most `most` conflicting pairs left, and that count the copper's own.
void expectRefinedRoute(const json& args, int passes, int most) {
  const AcceleratorState state = test_support::cpuState();
  bool ok = false;
  std::string error;
  const json report = autoroutePcb(state, args, ok, error);
  EXPECT_EQ(report["unrouted_nets"], 0) << report["unrouted_net_names"].dump();
  EXPECT_LE(report["drc_violations"].get<int>(), most);
  expectCountIsTheCopperOwn(args, state, passes, report);
}

// The crowded ten nets: negotiation alone leaves 6 conflicting pairs after 25 passes; moving one conflicting net at a
// time and never keeping a move that makes the board worse ends with at most 3, every net routed.
TEST(AutoroutePasses, RefinementMovesOneNetAtATimeAndNeverKeepsAWorseWay) {
  expectRefinedRoute(crowdedTenNets(), 25, 3);
}

// Another ten crowded nets, 12 passes: moving one net at a time leaves 7
// conflicting pairs, where nets that each block the other's way only clear
// when both move, each first in turn; the refinement then ends with at most
// 2, every net routed, the count again the copper's own.
TEST(AutoroutePasses, RefinementMovesBlockingNetsTogether) {
  json args = crowdedNets({{5.5, 7.25, false, 0.5, 7.0, true},
                           {2.75, 1.0, false, 6.75, 2.25, true},
                           {6.0, 3.25, false, 3.25, 3.0, false},
                           {4.5, 1.5, false, 4.75, 6.25, false},
                           {4.75, 2.0, false, 4.5, 4.5, false},
                           {3.25, 6.75, false, 5.25, 1.25, false},
                           {3.25, 5.75, false, 6.0, 4.25, false},
                           {7.5, 5.75, false, 2.5, 4.0, true},
                           {4.5, 5.5, false, 1.5, 6.0, false},
                           {5.75, 2.5, false, 4.25, 7.25, false}});
  args["rules"]["max_ripup_passes"] = 12;
  expectRefinedRoute(args, 12, 2);
}

// Eight crowded nets, 25 passes: moving nets alone and in pairs leaves 6
// conflicting pairs, held in place by the nets around them, whose copper
// takes the gaps and via sites the two would need. Moved together with those
// nets (the two searched first), they end with at most 4, every net routed,
// the count the copper's own.
TEST(AutoroutePasses, RefinementMovesAConflictingPairWithTheNetsAroundIt) {
  const json args = crowdedNets({{7.0, 6.25, false, 5.5, 4.25, false},
                                 {7.5, 3.75, true, 6.75, 5.25, false},
                                 {1.75, 4.0, false, 7.0, 3.75, true},
                                 {7.25, 4.5, false, 7.0, 0.75, true},
                                 {1.0, 4.0, true, 1.25, 4.75, false},
                                 {5.25, 2.5, true, 0.75, 5.25, false},
                                 {2.5, 6.25, true, 6.0, 3.25, false},
                                 {5.0, 1.25, false, 2.25, 3.0, false}});
  expectRefinedRoute(args, 25, 4);
}

// Crowded boards whose refinement makes many moves, some of them again.
std::vector<json> refinedBoards() {
  const std::vector<std::vector<CrowdedPair>> boards = {
      {{1.25, 5.25, false, 3.75, 5.25, false},
       {4.5, 1.0, true, 2.75, 4.5, false},
       {1.5, 2.75, false, 3.25, 6.75, false},
       {3.75, 1.25, false, 3.25, 2.5, true},
       {2.25, 4.75, false, 1.5, 0.75, false},
       {3.5, 4.25, false, 7.5, 4.75, false},
       {4.75, 4.25, false, 1.75, 3.5, true},
       {5.75, 7.5, false, 1.25, 3.75, false},
       {5.75, 2.75, false, 7.0, 4.75, true},
       {4.25, 2.25, false, 0.5, 7.5, false}},
      {{1.0, 2.0, false, 6.75, 5.75, false},
       {6.5, 3.5, false, 0.75, 0.75, false},
       {4.0, 6.0, false, 4.25, 3.0, false},
       {4.0, 4.75, false, 6.75, 5.25, false},
       {5.25, 4.5, true, 6.5, 4.25, false},
       {0.5, 3.25, true, 2.0, 1.25, false},
       {6.0, 4.75, false, 4.75, 5.5, true},
       {0.5, 4.5, true, 3.75, 2.25, false},
       {2.0, 5.0, false, 3.25, 5.5, false},
       {4.75, 5.0, false, 5.0, 3.5, false},
       {5.5, 4.0, false, 5.25, 4.75, false}},
      {{4.0, 5.0, false, 4.0, 0.5, false},
       {4.75, 3.5, false, 5.0, 6.25, false},
       {1.75, 1.75, false, 5.75, 4.75, true},
       {2.25, 5.5, false, 4.5, 3.0, false},
       {2.25, 2.25, false, 6.0, 4.0, false},
       {5.25, 1.5, false, 2.0, 0.5, false},
       {6.75, 2.75, true, 3.5, 0.75, false},
       {7.25, 7.0, false, 1.0, 1.25, false},
       {5.0, 4.5, false, 1.25, 6.75, false},
       {4.0, 4.5, false, 7.0, 2.0, true}},
  };
  std::vector<json> out;
  for (const auto& pairs : boards) out.push_back(crowdedNets(pairs));
  return out;
}

// The passes run on `args` twice, `setUp(context, second)` before each: both
// runs must end with the same ways, conflicts and passes.
struct TwoRuns {
  RouteOutcome outcome[2];
  std::uint64_t work[2] = {0, 0};
};
TwoRuns expectSameRoutes(const json& args, const std::function<void(RoutingContext&, bool)>& setUp) {
  const AcceleratorState state = test_support::cpuState();
  TwoRuns runs;
  std::vector<RouteNet> routed[2];
  for (const bool second : {false, true}) {
    RouteModel model = test_support::modelOf(args, state);
    RoutingContext context(model.grid, model.rules, model.inputs.effectiveTrackWidth);
    const FixedCopper fixed(model.inputs, model.rules, model.grid.layers, model.grid.pitch);
    context.fixed = &fixed;
    setUp(context, second);
    runs.outcome[second] = runRoutingPasses(context, model.inputs.nets, model.rules.maxRipupPasses);
    runs.work[second] = context.search.work;
    routed[second] = std::move(model.inputs.nets);
  }
  EXPECT_EQ(runs.outcome[0].drcViolations, runs.outcome[1].drcViolations);
  EXPECT_EQ(runs.outcome[0].ripupPassesUsed, runs.outcome[1].ripupPassesUsed);
  EXPECT_EQ(routed[0].size(), routed[1].size());
  for (std::size_t i = 0; i < std::min(routed[0].size(), routed[1].size()); ++i) {
    const std::vector<RoutePath>& first = routed[0][i].paths;
    const std::vector<RoutePath>& then = routed[1][i].paths;
    EXPECT_EQ(routed[0][i].routed, routed[1][i].routed) << routed[0][i].name;
    EXPECT_EQ(first.size(), then.size()) << routed[0][i].name;
    for (std::size_t p = 0; p < std::min(first.size(), then.size()); ++p) {
      EXPECT_EQ(first[p].cells, then[p].cells) << routed[0][i].name << " path " << p;
      EXPECT_EQ(first[p].fromX, then[p].fromX);
      EXPECT_EQ(first[p].fromY, then[p].fromY);
      EXPECT_EQ(first[p].toX, then[p].toX);
      EXPECT_EQ(first[p].toY, then[p].toY);
    }
  }
  return runs;
}

// Crowded boards on which the moves around a conflicting pair come back to
// an order of nets already tried on the same board: not searched again, the
// refinement ends exactly as when it searches every move, short of just the
// searches those moves made.
TEST(AutoroutePasses, RefinementDoesNotSearchAgainAMoveThatFailedOnTheSameBoard) {
  const std::vector<json> boards = refinedBoards();
  for (std::size_t b = 0; b < boards.size(); ++b) {
    SCOPED_TRACE("board " + std::to_string(b));
    const TwoRuns runs =
        expectSameRoutes(boards[b], [](RoutingContext& context, bool second) { context.searchRepeatedMoves = second; });
    EXPECT_GT(runs.outcome[0].searchesSaved, 0);
    EXPECT_EQ(runs.outcome[1].searchesSaved, 0);
    EXPECT_EQ(runs.outcome[0].reroutedNets + runs.outcome[0].searchesSaved, runs.outcome[1].reroutedNets);
  }
}

// A move's search stopped as soon as the paths it found already keep the
// move from leaving the board better: the refinement ends exactly as when
// every search runs to its end, with less work, on the crowded boards and on
// boards with nets of many pads (whose searches stop between islands).
TEST(AutoroutePasses, RefinementStopsASearchOnceItsMoveHasFailed) {
  std::vector<json> boards = refinedBoards();
  for (const json& board : refinedBoards()) {
    json many = board;
    json& pads = many["nets"][0]["pads"];
    for (const double y : {1.0, 3.5, 6.0})
      pads.push_back({{"x_mm", 7.5}, {"y_mm", y}, {"w_mm", 0.6}, {"h_mm", 0.6}, {"layer", "F.Cu"}});
    boards.push_back(many);
  }
  std::int32_t stopped = 0;
  for (std::size_t b = 0; b < boards.size(); ++b) {
    SCOPED_TRACE("board " + std::to_string(b));
    const TwoRuns runs =
        expectSameRoutes(boards[b], [](RoutingContext& context, bool second) { context.stopLosingSearches = !second; });
    EXPECT_EQ(runs.outcome[0].reroutedNets, runs.outcome[1].reroutedNets);
    EXPECT_EQ(runs.outcome[0].searchesSaved, runs.outcome[1].searchesSaved);
    EXPECT_EQ(runs.outcome[1].searchesStopped, 0);
    stopped += runs.outcome[0].searchesStopped;
    if (runs.outcome[0].searchesStopped > 0) {
      EXPECT_LT(runs.work[0], runs.work[1]);
    } else {
      EXPECT_EQ(runs.work[0], runs.work[1]);
    }
  }
  EXPECT_GT(stopped, 0);
}

TEST(AutoroutePasses, UnroutableNetsAreRetriedEveryPass) {
  RoutingGrid grid = freeGrid(10, 3, 1);
  for (int y = 0; y < 3; ++y) grid.cells[static_cast<std::size_t>(y * 10 + 5)] = -1;
  RoutingContext context(grid, RouteRules{}, 0.25);
  std::vector<RouteNet> nets = {twoPointNet(grid, 1, 0, 1, 9, 1)};
  const RouteOutcome outcome = runRoutingPasses(context, nets, 4);
  EXPECT_EQ(outcome.ripupPassesUsed, 3);
  EXPECT_EQ(outcome.reroutedNets, 3);
  EXPECT_EQ(outcome.drcViolations, 0);
  EXPECT_FALSE(nets[0].routed);
}

// A net that cannot be routed is searched over the whole grid in every pass:
// the call's budget ends the rip-up passes (the first one was done), and a
// cancelled call ends them too.
TEST(AutoroutePasses, WorkBudgetAndCancellationEndThePasses) {
  RoutingGrid grid = freeGrid(60, 60, 1);
  for (int y = 0; y < 60; ++y) grid.cells[static_cast<std::size_t>(y * 60 + 30)] = -1;
  {
    RoutingContext context(grid, RouteRules{}, 0.25);
    context.search.workLimit = 10000;
    std::vector<RouteNet> nets = {twoPointNet(grid, 1, 0, 1, 59, 1)};
    const RouteOutcome outcome = runRoutingPasses(context, nets, 25);
    EXPECT_TRUE(outcome.workLimitReached);
    EXPECT_LT(outcome.ripupPassesUsed, 24);
    EXPECT_FALSE(nets[0].routed);
  }
  RoutingContext context(grid, RouteRules{}, 0.25);
  std::vector<RouteNet> nets = {twoPointNet(grid, 1, 0, 1, 59, 1)};
  CallControl control;
  control.cancel();
  CallScope scope(&control);
  EXPECT_THROW(runRoutingPasses(context, nets, 25), CallCancelled);
}

// The steps that fill arrays sized to the grid (its planes, the congestion
// maps, the search's arrays and the stamps' marks, which make up the routing
// state) look at the call's cancellation as they fill them: on a large board
// they touch hundreds of megabytes, which takes the better part of a second
// on a busy machine, and a stop does not wait for that.
TEST(AutoroutePasses, SetUpStepsEndOnceTheCallIsCancelled) {
  const RoutingGrid grid = freeGrid(300, 200, 4);
  RoutingCanvas canvas;
  canvas.width = 75;
  canvas.height = 50;
  std::vector<std::string> warnings;
  const struct {
    const char* name;
    std::function<void()> step;
  } steps[] = {
      {"grid planes",
       [&] {
         const RoutingGrid planes = setUpRoutingGrid(canvas, 0.25, 4, warnings);
         EXPECT_EQ(planes.cells.size(), static_cast<std::size_t>(planes.nx) * planes.ny * 4);
       }},
      {"congestion maps", [&] { EXPECT_EQ(makeCongestionMaps(grid).cells.size(), grid.cells.size()); }},
      {"search arrays", [&] { EXPECT_EQ(makePathSearchScratch(grid).cost.size(), grid.cells.size()); }},
      {"stamp marks", [&] { EXPECT_EQ(makeStampScratch(grid).cellMark.size(), grid.cells.size()); }},
      {"routing state", [&] { RoutingContext context(grid, RouteRules{}, 0.25); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    CallControl control;
    const CallScope scope(&control);
    EXPECT_NO_THROW(s.step());
    control.cancel();
    EXPECT_THROW(s.step(), CallCancelled);
  }
}

// The call's work limit on the crowded ten nets, from just below the first
// pass's work to the whole run's. Reached in the first pass (not every net
// tried) it is an error. Reached in a rip-up pass or in the refinement it ends
// them, and no rip-up pass starts past half of it (the rest is the
// refinement's): the best state found so far stands, stamped exactly as its
// copper, with its own conflict count and the report's warning, the same on
// every run, never worse than the first pass; a limit more than twice the
// whole run's work changes nothing. (A larger limit can end worse than a
// smaller one: it moves where the passes stop and the refinement starts.)
TEST(AutoroutePasses, WorkLimitAfterTheFirstPassKeepsTheBestState) {
  const AcceleratorState state = test_support::cpuState();
  const RouteModel model = test_support::modelOf(crowdedTenNets(), state);
  const FixedCopper fixed(model.inputs, model.rules, model.grid.layers, model.grid.pitch);
  struct Run {
    RouteOutcome outcome;
    std::vector<RouteNet> nets;
    std::uint64_t work = 0;
    std::pair<std::size_t, std::size_t> score;  // unrouted nets, conflicts
  };
  auto run = [&](std::uint64_t limit, std::int32_t passes) {
    RoutingContext context(model.grid, model.rules, model.inputs.effectiveTrackWidth);
    context.fixed = &fixed;
    context.search.workLimit = limit;
    Run r;
    r.nets = model.inputs.nets;
    r.outcome = runRoutingPasses(context, r.nets, passes);
    r.work = context.search.work;
    std::size_t unrouted = 0;
    RoutingContext restamped(model.grid, model.rules, model.inputs.effectiveTrackWidth);
    for (const RouteNet& net : r.nets) {
      unrouted += !net.routed || net.incomplete ? 1 : 0;
      if (!net.routed) continue;
      RouteNet copy = net;
      copy.usedCells.clear();
      copy.usedViaSites.clear();
      copy.stampedCells.clear();
      copy.stampedViaSites.clear();
      copy.stampedViaBlocks.clear();
      stampClearance(restamped.stamps, restamped.maps, model.grid, restamped.discs, copy);
    }
    // The counts, not the history the passes raised.
    auto counts = [](const CongestionMaps& maps) {
      std::vector<std::uint16_t> all;
      for (const CongestionCell& cell : maps.cells) all.push_back(cell.usage);
      for (const CongestionSite& site : maps.sites) {
        all.push_back(site.usage);
        all.push_back(site.block);
      }
      return all;
    };
    EXPECT_EQ(counts(context.maps), counts(restamped.maps)) << "limit " << limit;
    const std::size_t conflicts = findRoutingConflicts(context, r.nets).pairs.size();
    EXPECT_EQ(static_cast<std::size_t>(r.outcome.drcViolations), conflicts) << "limit " << limit;
    r.score = {unrouted, conflicts};
    return r;
  };
  auto cellsOf = [](const std::vector<RouteNet>& nets) {
    std::vector<std::vector<std::uint32_t>> cells;
    for (const RouteNet& net : nets) {
      for (const RoutePath& path : net.paths) cells.push_back(path.cells);
      cells.emplace_back();
    }
    return cells;
  };
  const Run firstPass = run(0, 1), whole = run(0, 25);
  ASSERT_GT(whole.outcome.ripupPassesUsed, 0);
  ASSERT_GT(whole.work, firstPass.work);
  EXPECT_FALSE(whole.outcome.workLimitReached);
  EXPECT_THROW(run(firstPass.work - 1, 25), RouteWorkExceeded);
  // Limits through every pass, and one unit short of the whole run.
  constexpr std::uint64_t kSteps = 12;
  std::vector<std::uint64_t> limits;
  for (std::uint64_t k = 0; k <= kSteps; ++k) {
    limits.push_back(firstPass.work + (whole.work - firstPass.work) * k / kSteps);
  }
  limits.insert(limits.end() - 1, whole.work - 1);
  for (const std::uint64_t limit : limits) {
    const Run r = run(limit, 25);
    if (limit < whole.work) {
      EXPECT_TRUE(r.outcome.workLimitReached) << "limit " << limit;
    }
    EXPECT_LE(r.score, firstPass.score) << "limit " << limit;
    if (limit == firstPass.work) {
      EXPECT_EQ(cellsOf(r.nets), cellsOf(firstPass.nets));
    }
  }
  // Room enough that the passes' share of the limit holds all the whole run's work.
  const Run roomy = run(4 * whole.work + 1, 25);
  EXPECT_FALSE(roomy.outcome.workLimitReached);
  EXPECT_EQ(roomy.outcome.ripupPassesUsed, whole.outcome.ripupPassesUsed);
  EXPECT_EQ(cellsOf(roomy.nets), cellsOf(whole.nets));
  // Deterministic, and the report says the passes were cut short.
  const std::uint64_t middle = (firstPass.work + whole.work) / 2;
  const Run once = run(middle, 25), again = run(middle, 25);
  EXPECT_EQ(cellsOf(once.nets), cellsOf(again.nets));
  // Half the way to the whole run's work: the passes stop at their share of
  // that and the refinement has the rest, which ends as well as the whole run
  // (passes ended only by the limit leave no refinement: 6 conflicts, not 3).
  EXPECT_TRUE(once.outcome.workLimitReached);
  EXPECT_LE(once.score, whole.score);
  const std::string warning =
      "work limit reached during the rip-up passes: they ended early and the best routing found is reported";
  for (const Run* r : {&once, &whole}) {
    RouteModel routed = model;
    routed.inputs.nets = r->nets;
    const json report = buildRouteReport(routed, r->outcome);
    const json& warnings = report["warnings"];
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(), warning) != warnings.end(), r == &once) << warnings.dump();
    EXPECT_EQ(report["drc_violations"], r->score.second);
  }
}

TEST(AutoroutePasses, IncompleteNetsStayStampedButAreRetried) {
  // Three islands, the third walled off: each pass joins two and leaves the
  // net incomplete; it is ripped up and searched again every pass.
  RoutingGrid grid = freeGrid(12, 3, 1);
  for (int y = 0; y < 3; ++y) grid.cells[static_cast<std::size_t>(y * 12 + 8)] = -1;
  RoutingContext context(grid, RouteRules{}, 0.25);
  RouteNet net = twoPointNet(grid, 1, 0, 1, 4, 1);
  net.islandCount = net.terminalIslands = 3;
  net.anchors.push_back({static_cast<std::uint64_t>(12 + 11), 2, 11 * 0.25, 0.25, false});
  std::vector<RouteNet> nets = {net};
  const RouteOutcome outcome = runRoutingPasses(context, nets, 3);
  EXPECT_EQ(outcome.ripupPassesUsed, 2);
  EXPECT_EQ(outcome.reroutedNets, 2);
  EXPECT_TRUE(nets[0].routed);
  EXPECT_TRUE(nets[0].incomplete);
  EXPECT_EQ(nets[0].paths.size(), 1u);
  EXPECT_FALSE(nets[0].stampedCells.empty());
}

}  // namespace
}  // namespace tesvo
