// Copper islands: contact geometry, pours, shared grid points, island counts,
// anchors and the main island.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solvers/autoroute/route_islands.h"
#include "solvers/autoroute/route_test_support.h"
#include "solvers/kernels/contact_geometry.h"

namespace tesvo {
namespace {

// A 10 x 10 mm board at 0.25 mm with net "N" holding the given pads, plus
// the given extra members.
json netBoard(const json& pads, const json& extra = json::object()) {
  json args = {{"board", {{"width_mm", 10}, {"height_mm", 10}}}, {"nets", {{{"name", "N"}, {"pads", pads}}}}};
  for (const auto& [key, value] : extra.items()) args[key] = value;
  return args;
}

json pad(double x, double y, double w, double h, const char* layer = "F.Cu") {
  return {{"x", x}, {"y", y}, {"w_mm", w}, {"h_mm", h}, {"layer", layer}};
}

json track(double x1, double y1, double x2, double y2, double width, const char* layer = "F.Cu",
           const char* net = "N") {
  return {{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"width", width}, {"layer", layer}, {"net", net}};
}

TEST(RouteIslands, IslandCountsOfTheContactCases) {
  json rotatedB = pad(2.1, 2.1, 1, 0.1);
  rotatedB["rotation"] = 90;
  json rotatedFar = pad(2.2, 2.2, 1, 0.1);
  rotatedFar["rotation"] = 90;
  json thA = pad(2, 2, 1, 1), thB = pad(8, 2, 1, 1);
  thA["drill"] = 0.5;
  thB["drill"] = 0.5;
  const json gndPourTop = {{"net", "N"}, {"points", {{1, 1}, {9, 1}, {9, 3}, {1, 3}}}};
  json gndPourBottom = gndPourTop;
  gndPourBottom["layer"] = "B.Cu";
  json gndPourAll = gndPourTop;
  gndPourAll["layer"] = "MultiLayer";
  json gndPourCase = gndPourTop;
  gndPourCase["net"] = "n";
  const struct {
    const char* what;
    json args;
    int islands, terminal, padless;
  } cases[] = {
      {"two lone pads", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}), 2, 2, 0},
      {"track inside both pads", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}, {{"tracks", {track(2, 2, 8, 2, 0.2)}}}),
       1, 1, 0},
      {"track 0.0005 short", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}, {{"tracks", {track(2, 2, 7.4995, 2, 0)}}}), 1,
       1, 0},
      {"track 0.002 short", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}, {{"tracks", {track(2, 2, 7.498, 2, 0)}}}), 2,
       2, 0},
      {"track 0.002 short sharing a grid point",
       netBoard({pad(2, 2, 1, 1), pad(7.6, 2, 0.2, 0.2)}, {{"tracks", {track(2, 2, 7.498, 2, 0)}}}), 1, 1, 0},
      {"overlapping pads, centres apart", netBoard({pad(2, 2, 1, 0.1), rotatedFar}), 2, 2, 0},
      {"overlapping pads, centres on one grid point", netBoard({pad(2, 2, 1, 0.1), rotatedB}), 1, 1, 0},
      {"top and bottom tracks crossing",
       netBoard({pad(1, 5, 0.5, 0.5), pad(5, 9, 0.5, 0.5, "B.Cu")},
                {{"tracks", {track(1, 5, 9, 5, 0.2), track(5, 1, 5, 9, 0.2, "B.Cu")}}}),
       2, 2, 0},
      {"a via at the crossing",
       netBoard({pad(1, 5, 0.5, 0.5), pad(5, 9, 0.5, 0.5, "B.Cu")},
                {{"tracks", {track(1, 5, 9, 5, 0.2), track(5, 1, 5, 9, 0.2, "B.Cu")}},
                 {"vias", {{{"x", 5}, {"y", 5}, {"net", "N"}}}}}),
       1, 1, 0},
      {"a via alone", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}, {{"vias", {{{"x", 5}, {"y", 8}, {"net", "N"}}}}}), 3,
       3, 0},
      {"a track alone", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}, {{"tracks", {track(3, 6, 7, 6, 0.2)}}}), 3, 2, 1},
      {"tracks of another net or none",
       netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)},
                {{"tracks", {track(2, 2, 8, 2, 0.2, "F.Cu", "M"), track(2, 2, 8, 2, 0.2, "F.Cu", "")}}}),
       2, 2, 0},
      {"pour on the pads' layer", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}, {{"pours", {gndPourTop}}}), 1, 1, 0},
      {"pour on another layer", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}, {{"pours", {gndPourBottom}}}), 2, 2, 0},
      {"pour on every layer", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}, {{"pours", {gndPourAll}}}), 1, 1, 0},
      {"pour named in another case", netBoard({pad(2, 2, 1, 1), pad(8, 2, 1, 1)}, {{"pours", {gndPourCase}}}), 2, 2, 0},
      {"through-hole pads reach a bottom pour", netBoard({thA, thB}, {{"pours", {gndPourBottom}}}), 1, 1, 0},
  };
  for (const auto& c : cases) {
    const RouteModel model = test_support::modelOf(c.args);
    ASSERT_EQ(model.inputs.nets.size(), 1u) << c.what;
    const RouteNet& net = model.inputs.nets[0];
    EXPECT_EQ(net.islandCount, c.islands) << c.what;
    EXPECT_EQ(net.terminalIslands, c.terminal) << c.what;
    EXPECT_EQ(net.padlessIslands, c.padless) << c.what;
  }
}

TEST(RouteIslands, AnchorsAndTheMainIsland) {
  // Pad A with a track running right from its centre to x = 3.1 (interior
  // samples and an end), pad B alone, and a padless track.
  const json args = netBoard({pad(8, 2, 0.5, 0.5), pad(1, 2, 0.5, 0.5)},
                             {{"tracks", {track(1, 2, 3.1, 2, 0.2), track(4, 8, 6, 8, 0.2)}}});
  const RouteModel model = test_support::modelOf(args);
  const RouteNet& net = model.inputs.nets[0];
  const RoutingGrid& g = model.grid;
  EXPECT_EQ(net.islandCount, 3);  // {B}, {A, track}, {padless track}
  EXPECT_EQ(net.terminalIslands, 2);
  // Pad B (island 0), then pad A (island 1), then the track's samples
  // x = 1 + 2.1 s / 17, s = 0..17, on grid columns 4..12.
  ASSERT_FALSE(net.anchors.empty());
  EXPECT_EQ(net.anchors[0].island, 0);
  EXPECT_EQ(net.anchors[0].cell, static_cast<std::uint64_t>(8 * g.nx + 32));
  EXPECT_EQ(net.anchors[1].island, 1);
  EXPECT_EQ(net.anchors[1].x, 1.0);
  EXPECT_FALSE(net.anchors[1].interiorSample);
  std::vector<int> columns;
  for (std::size_t k = 1; k < net.anchors.size(); ++k) {
    EXPECT_EQ(net.anchors[k].island, 1);
    columns.push_back(static_cast<int>(net.anchors[k].cell % g.nx));
  }
  EXPECT_EQ(columns, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // Every sample stands at the track point nearest its grid point; the end
  // (3.1, 2) shares column 12 with an interior sample and makes it an end.
  for (std::size_t k = 2; k + 1 < net.anchors.size(); ++k) {
    EXPECT_TRUE(net.anchors[k].interiorSample) << k;
    EXPECT_DOUBLE_EQ(net.anchors[k].x, (static_cast<double>(net.anchors[k].cell % g.nx)) * 0.25) << k;
  }
  EXPECT_FALSE(net.anchors.back().interiorSample);
  EXPECT_DOUBLE_EQ(net.anchors.back().x, 3.0);
  EXPECT_EQ(net.mainIsland, 1);  // the most anchors

  // A tie keeps the lower island; a through-hole pad anchors on every layer.
  json th = pad(8, 2, 0.5, 0.5);
  th["drill"] = 0.3;
  const RouteModel tie = test_support::modelOf(netBoard({pad(1, 2, 0.5, 0.5), pad(3, 2, 0.5, 0.5)}));
  EXPECT_EQ(tie.inputs.nets[0].mainIsland, 0);
  const RouteModel through = test_support::modelOf(netBoard({pad(1, 2, 0.5, 0.5), th}));
  EXPECT_EQ(through.inputs.nets[0].anchors.size(), 3u);
  EXPECT_EQ(through.inputs.nets[0].mainIsland, 1);
  // A pad centre off the canvas anchors at the nearest border point.
  const RouteModel off = test_support::modelOf(
      json{{"board", {{"origin_x_mm", 0}, {"origin_y_mm", 0}, {"width_mm", 10}, {"height_mm", 10}}},
           {"nets", {{{"name", "N"}, {"pads", {pad(-3, 2, 0.5, 0.5), pad(30, 40, 0.5, 0.5)}}}}}});
  const auto& anchors = off.inputs.nets[0].anchors;
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0].cell, static_cast<std::uint64_t>(8 * off.grid.nx + 0));
  EXPECT_EQ(anchors[1].cell, static_cast<std::uint64_t>((off.grid.ny - 1) * off.grid.nx + off.grid.nx - 1));
}

TEST(RouteIslands, CrossingTracksTouchThoughTheirEndsAreApart) {
  const std::vector<RoutePad> pads;
  const std::vector<RouteTrack> tracks = {{0, 0, 2, 2, 0.1, 0, 1}, {0, 2, 2, 0, 0.1, 0, 1}, {0, 2, 2, 0, 0.1, 1, 1}};
  const std::vector<RouteVia> vias;
  const IslandContext context{pads, tracks, vias};
  EXPECT_GT(segmentSegmentDistance(0, 0, 2, 2, 0, 2, 2, 0), 1.0);
  EXPECT_TRUE(itemsTouch(context, {1, 0}, {1, 1}));
  EXPECT_FALSE(itemsTouch(context, {1, 0}, {1, 2}));  // other layer
}

TEST(RouteIslands, ItemsTouchTable) {
  // clang-format off
  const std::vector<RoutePad> pads = {
      {0, 0, 1, 0.5, 1, 0, 0, 1},      // 0: 2 x 1 on the top layer
      {1.0005, 0, 0.5, 0.5, 1, 0, 1, 1},  // 1: bottom layer, centre 0.0005 beyond pad 0
      {1.0005, 0, 0.5, 0.5, 1, 0, -1, 1}, // 2: every layer
      {0, 2, 1, 0.5, 0, 1, 0, 1},       // 3: rotated 90 degrees: 1 x 2 upright
  };
  // clang-format on
  // clang-format off
  const std::vector<RouteTrack> tracks = {
      {1.2, 0, 3, 0, 0.2, 0, 1},          // 0: starts 0.2 right of pad 0's edge, half width 0.1
      {1.1015, 0, 3, 0, 0.2, 0, 1},       // 1: 0.0015 short of touching pad 0
      {0, 3.1, 0, 5, 0.2, 0, 1},          // 2: 0.1 above pad 3's top (y = 3)
      {3, 0, 3, 2, 0.2, 0, 1},            // 3: vertical at x = 3
  };
  // clang-format on
  const std::vector<RouteVia> vias = {{1.3, 0, 0.6, 1}, {3.4, 1, 0.6, 1}, {3.4005 + 0.6, 1, 0.6, 1}};
  const IslandContext context{pads, tracks, vias};
  const struct {
    CopperItemRef a, b;
    bool touch;
  } cases[] = {
      {{0, 0}, {0, 1}, false},  // layers differ
      {{0, 0}, {0, 2}, true},   // 0.0005 from the rectangle, every layer
      {{0, 2}, {0, 0}, true},  {{0, 0}, {1, 0}, false}, {{0, 0}, {1, 1}, false},  // 0.0015 > 0.001
      {{0, 3}, {1, 2}, true},                                                     // rotated pad, exactly width / 2 away
      {{1, 2}, {0, 3}, true},  {{0, 0}, {2, 0}, true},                            // via 0.3 from the edge, radius 0.3
      {{0, 1}, {2, 0}, true},                                                     // no layer test for vias
      {{1, 0}, {1, 3}, true},                                                     // end on the other track
      {{1, 3}, {2, 1}, true},                                                     // 0.4 = (0.2 + 0.6) / 2
      {{2, 1}, {2, 2}, true},                                                     // 0.6005 apart
      {{2, 0}, {2, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(itemsTouch(context, c.a, c.b), c.touch) << c.a.kind << c.a.index << " " << c.b.kind << c.b.index;
  }
}

TEST(RouteIslands, PointInOrNearPolygon) {
  RoutePour triangle;
  triangle.points = {{0, 0}, {4, 0}, {0, 4}};
  RoutePour boxed = triangle;
  boxed.hasBox = true;
  boxed.xMin = 0;
  boxed.yMin = 0;
  boxed.xMax = 1;  // a box smaller than the outline rejects first
  boxed.yMax = 1;
  RoutePour boxOnly;
  boxOnly.hasBox = true;
  boxOnly.xMax = boxOnly.yMax = 2;
  boxOnly.points = {{0, 0}, {2, 2}};
  const struct {
    const RoutePour* pour;
    double x, y, tol;
    bool inside;
  } cases[] = {
      {&triangle, 1, 1, 0, true},        {&triangle, 3, 3, 0, false},       {&triangle, 2, 2, 0, true},  // on the edge
      {&triangle, 2.1, 2.1, 0.15, true}, {&triangle, 2.1, 2.1, 0.1, false}, {&triangle, -0.5, 1, 0.4, false},
      {&triangle, -0.5, 1, 0.5, true},   {&boxed, 2, 1, 0, false},          {&boxed, 0.5, 0.5, 0, true},
      {&boxOnly, 1.5, 0.2, 0, true},     {&boxOnly, 2.5, 0.2, 0.4, false},  {&boxOnly, 2.3, 0.2, 0.4, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routePointInOrNearPolygon(*c.pour, c.x, c.y, c.tol), c.inside) << c.x << "," << c.y;
}

}  // namespace
}  // namespace tesvo
