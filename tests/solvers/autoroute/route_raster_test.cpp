// Obstacle raster on the CPU: radii and growth, merge rule and item order,
// keep-outs, pour boxes, vias in pads, terminal points and wide nets.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "solvers/autoroute/route_grid.h"
#include "solvers/autoroute/route_random_request.h"
#include "solvers/autoroute/route_raster.h"
#include "solvers/autoroute/route_raster_reference.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

using test_support::cellAt;
using test_support::viaAt;

TEST(RouteRaster, EqualsTestingEveryPointAndIgnoresItemOrder) {
  std::mt19937 rng(11);
  for (int round = 0; round < 7; ++round) {
    // The last round is large enough for the raster to split into row bands.
    json args = test_support::randomRouteRequest(rng, round % 2 == 0 ? 2 : 4, round == 6 ? 5 : 1);
    if (round == 6) args["rules"]["grid_step_mm"] = 0.125;
    RouteModel model = test_support::modelOf(args);
    // Without the pad-centre and terminal steps.
    RoutingGrid cpu = model.grid;
    std::fill(cpu.cells.begin(), cpu.cells.end(), 0);
    std::fill(cpu.viaCells.begin(), cpu.viaCells.end(), 0);
    RoutingGrid reference = cpu;
    rasterizeObstaclesCpu(model.inputs, model.rules, false, cpu);
    test_support::referenceRaster(model.inputs, model.rules, false, reference);
    EXPECT_EQ(cpu.cells, reference.cells) << round;
    EXPECT_EQ(cpu.viaCells, reference.viaCells) << round;
    // The whole step over shuffled item lists.
    RouteInputs shuffled = model.inputs;
    std::shuffle(shuffled.obstacles.begin(), shuffled.obstacles.end(), rng);
    std::shuffle(shuffled.tracks.begin(), shuffled.tracks.end(), rng);
    std::shuffle(shuffled.vias.begin(), shuffled.vias.end(), rng);
    std::shuffle(shuffled.pads.begin(), shuffled.pads.end(), rng);
    // (The model's planes also hold the pad escapes of the later step.)
    RoutingGrid again = model.grid;
    std::fill(again.cells.begin(), again.cells.end(), 0);
    std::fill(again.viaCells.begin(), again.viaCells.end(), 0);
    RoutingGrid inOrder = again;
    rasterizeObstacles(test_support::cpuState(), model.inputs, model.rules, false, inOrder);
    const RasterFacts facts = rasterizeObstacles(test_support::cpuState(), shuffled, model.rules, false, again);
    EXPECT_FALSE(facts.kernelExecuted);
    EXPECT_EQ(again.cells, inOrder.cells) << round;
    EXPECT_EQ(again.viaCells, inOrder.viaCells) << round;
  }
}

// A 10 x 10 mm board at 0.25 mm; point (i, j) lies at (i / 4, j / 4).
json smallBoard() { return json{{"board", {{"width_mm", 10}, {"height_mm", 10}}}, {"nets", json::array()}}; }

TEST(RouteRaster, TrackRadiiGrowByHalfTheDiagonalAndByTheWidestNet) {
  // Track along y = 5 on the top layer: r = (W + 0.25) / 2 + 0.2 grown by
  // h = 0.1768; the via plane uses (0.6 + 0.25) / 2 + 0.2 = 0.625 ungrown.
  const struct {
    double netWidth;  // 0: no wide net
    int lastCellRow;  // last row (from y = 5) reserved on layer 0
  } cases[] = {{0, 1}, {0.2, 1}, {0.6, 2}, {1.2, 3}};
  for (const auto& c : cases) {
    json args = smallBoard();
    args["existing_tracks"] = {{{"x1", 2}, {"y1", 5}, {"x2", 8}, {"y2", 5}, {"width", 0.25}, {"net", "T"}}};
    if (c.netWidth > 0) {
      args["nets"].push_back(
          {{"name", "W"}, {"width_mm", c.netWidth}, {"pads", {{{"x", 1}, {"y", 1}}, {{"x", 9}, {"y", 1}}}}});
    }
    const RouteModel model = test_support::modelOf(args);
    const RoutingGrid& g = model.grid;
    ASSERT_EQ(g.nx, 41);
    const std::int32_t t = model.inputs.netIds.at("T");
    for (int dj = 0; dj <= 4; ++dj) {
      EXPECT_EQ(cellAt(g, 0, 20, 20 + dj), dj <= c.lastCellRow ? t : 0) << c.netWidth << " row " << dj;
      EXPECT_EQ(cellAt(g, 0, 20, 20 - dj), dj <= c.lastCellRow ? t : 0) << c.netWidth << " row " << -dj;
      EXPECT_EQ(cellAt(g, 1, 20, 20 + dj), 0);
      EXPECT_EQ(viaAt(g, 20, 20 + dj), dj <= 2 ? t : 0) << c.netWidth << " via row " << dj;
    }
    // Ends: round caps of the same radius.
    EXPECT_EQ(cellAt(g, 0, 8 - c.lastCellRow, 20), t);
    EXPECT_EQ(cellAt(g, 0, 8 - c.lastCellRow - 1, 20), 0);
  }
}

TEST(RouteRaster, MergeKeepoutsPoursAndViaSites) {
  json args = smallBoard();
  args["nets"] = {
      {{"name", "A"}, {"pads", {{{"x", 2}, {"y", 2}, {"w_mm", 1}, {"h_mm", 1}}, {{"x", 8}, {"y", 8}}}}},
      {{"name", "B"}, {"pads", {{{"x", 2.75}, {"y", 2}, {"w_mm", 0.2}, {"h_mm", 0.2}}, {{"x", 8}, {"y", 2}}}}},
  };
  args["pads"] = {{{"x", 5}, {"y", 8}, {"drill", 0.6}, {"net", "A"}}};
  args["keepouts"] = {{{"x_min", 7.5}, {"x_max", 8.5}, {"y_min", 7.5}, {"y_max", 8.5}, {"layer", "B.Cu"}}};
  args["pours"] = {{{"net", "P"}, {"x_min_mm", 4}, {"y_min_mm", 4}, {"x_max_mm", 6}, {"y_max_mm", 5}}};
  args["existing_tracks"] = {{{"x1", 5}, {"y1", 5.5}, {"x2", 6}, {"y2", 5.5}, {"width", 0.2}, {"net", "Q"}}};
  for (const bool viaInPad : {false, true}) {
    args["allow_via_in_pad"] = viaInPad;
    const RouteModel model = test_support::modelOf(args);
    const RoutingGrid& g = model.grid;
    const auto& ids = model.inputs.netIds;
    const int a = ids.at("A"), b = ids.at("B"), p = ids.at("P"), q = ids.at("Q");
    // Two nets' pads within reach of the same points give -1 between them,
    // but the terminal step resets each pad centre to its net.
    EXPECT_EQ(cellAt(g, 0, 10, 8), -1);
    EXPECT_EQ(cellAt(g, 0, 8, 8), a);
    EXPECT_EQ(cellAt(g, 0, 11, 8), b);
    EXPECT_EQ(cellAt(g, 1, 8, 8), 0);  // surface pads stay on their layer
    EXPECT_EQ(cellAt(g, 0, 6, 8), a);
    // Surface pad via sites: blocked for every net (centre included) unless
    // vias may sit in pads.
    EXPECT_EQ(viaAt(g, 6, 8), viaInPad ? a : -1);
    EXPECT_EQ(viaAt(g, 8, 8), viaInPad ? a : -1);
    EXPECT_EQ(viaAt(g, 32, 8), viaInPad ? b : -1);
    // A through-hole pad reserves its via sites and both layers for its net,
    // but no via comes nearer its hole than the hole-to-hole distance: the
    // centre is closed, 0.75 mm off it is A's ((0.6 + 0.3) / 2 + 0.25 = 0.7).
    EXPECT_EQ(viaAt(g, 20, 32), -1);
    EXPECT_EQ(viaAt(g, 23, 32), a);
    EXPECT_EQ(cellAt(g, 0, 20, 32), a);
    EXPECT_EQ(cellAt(g, 1, 20, 32), a);
    // A keep-out over net A's pad: -1 on its layer and in the via plane; the
    // terminal step gives the pad centre back to A on the pad's layer only.
    EXPECT_EQ(cellAt(g, 1, 32, 32), -1);
    EXPECT_EQ(cellAt(g, 1, 31, 31), -1);
    EXPECT_EQ(viaAt(g, 31, 31), -1);
    EXPECT_EQ(cellAt(g, 0, 32, 32), a);
    EXPECT_EQ(cellAt(g, 0, 31, 32), a);  // the keep-out is on the bottom layer only
    // The pour box reserves its layer for its net within the clearance, never
    // the via plane; another net's copper there conflicts.
    EXPECT_EQ(cellAt(g, 0, 20, 18), p);
    EXPECT_EQ(cellAt(g, 0, 20, 15), p);  // 0.25 from the box: within sqrt(c^2 + h^2) = 0.2669
    EXPECT_EQ(cellAt(g, 0, 20, 14), 0);
    EXPECT_EQ(cellAt(g, 0, 15, 18), p);
    EXPECT_EQ(cellAt(g, 1, 20, 18), 0);
    EXPECT_EQ(viaAt(g, 20, 18), 0);
    EXPECT_EQ(cellAt(g, 0, 22, 21), -1);  // pour and track Q both reach (5.5, 5.25)
    EXPECT_EQ(viaAt(g, 22, 21), q);
    EXPECT_EQ(viaAt(g, 22, 23), q);
  }
}

TEST(RouteRaster, NothingToDrawLeavesFreePlanes) {
  const RouteModel model = test_support::modelOf(smallBoard());
  EXPECT_TRUE(std::all_of(model.grid.cells.begin(), model.grid.cells.end(), [](int v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(model.grid.viaCells.begin(), model.grid.viaCells.end(), [](int v) { return v == 0; }));
  EXPECT_FALSE(model.raster.kernelExecuted);
}

}  // namespace
}  // namespace tesvo
