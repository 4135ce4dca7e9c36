// The copper of a path with bent ends, and the fixed-copper index's exact
// clearance answers against a brute-force scan.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "solvers/autoroute/route_geometry.h"

namespace tesvo {
namespace {

// A 2-layer grid of 10 x 10 points at pitch 0.5 from (1, 2).
RoutingGrid bentGrid() {
  RoutingGrid grid;
  grid.nx = 10;
  grid.ny = 10;
  grid.layers = 2;
  grid.pitch = 0.5;
  grid.originX = 1;
  grid.originY = 2;
  return grid;
}

std::uint32_t bentCell(int x, int y, int layer = 0) { return static_cast<std::uint32_t>((layer * 10 + y) * 10 + x); }

struct BentSeg {
  int layer;
  double x1, y1, x2, y2;
  bool operator==(const BentSeg&) const = default;
};

std::ostream& operator<<(std::ostream& out, const BentSeg& s) {
  return out << s.layer << " (" << s.x1 << ", " << s.y1 << ")-(" << s.x2 << ", " << s.y2 << ")";
}

TEST(AutorouteGeometry, BentEndsReachTheGridThroughTheirBendPoints) {
  const RoutingGrid grid = bentGrid();
  const RouteRules rules;
  RouteNet net;
  net.trackWidth = 0.3;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> cells;
    bool fromBend, toBend;
    std::vector<BentSeg> segments;
  };
  // Source (0.8, 1.7) bent at (0.8, 2); target (3.2, 2.3) bent at (3.2, 2).
  const std::vector<Case> cases = {
      {"both ends bent",
       {bentCell(0, 0), bentCell(1, 0), bentCell(2, 0), bentCell(3, 0), bentCell(4, 0)},
       true,
       true,
       {{0, 0.8, 1.7, 0.8, 2}, {0, 0.8, 2, 1, 2}, {0, 1, 2, 3, 2}, {0, 3, 2, 3.2, 2}, {0, 3.2, 2, 3.2, 2.3}}},
      {"source bent only",
       {bentCell(0, 0), bentCell(1, 0)},
       true,
       false,
       {{0, 0.8, 1.7, 0.8, 2}, {0, 0.8, 2, 1, 2}, {0, 1, 2, 1.5, 2}, {0, 1.5, 2, 3.2, 2.3}}},
      {"one cell, target bent: through the grid point",
       {bentCell(0, 0, 1)},
       false,
       true,
       {{1, 0.8, 1.7, 1, 2}, {1, 1, 2, 3.2, 2}, {1, 3.2, 2, 3.2, 2.3}}},
  };
  for (const Case& c : cases) {
    RoutePath path;
    path.cells = c.cells;
    path.fromX = 0.8;
    path.fromY = 1.7;
    path.toX = 3.2;
    path.toY = 2.3;
    path.fromBend = c.fromBend;
    path.fromBendX = 0.8;
    path.fromBendY = 2;
    path.toBend = c.toBend;
    path.toBendX = 3.2;
    path.toBendY = 2;
    PathCopper copper;
    std::set<std::uint32_t> sites;
    pathCopper(grid, rules, net, path, sites, copper);
    std::vector<BentSeg> got;
    for (const CopperSeg& s : copper.segments) {
      EXPECT_EQ(s.width, 0.3) << c.name;
      got.push_back({s.layer, roundTo4(s.x1), roundTo4(s.y1), roundTo4(s.x2), roundTo4(s.y2)});
    }
    EXPECT_EQ(got, c.segments) << c.name;
    EXPECT_TRUE(copper.vias.empty()) << c.name;
  }
}

// A request's fixed copper: net 1 owns a pad rotated by 30 degrees and a
// track, net 2 a via and a through-hole pad, a keep-out box has no net.
RouteInputs fixedInputs() {
  RouteInputs inputs;
  inputs.effectiveTrackWidth = 0.25;
  const double a = 30 * M_PI / 180;
  inputs.pads.push_back({5, 5, 0.8, 0.3, std::cos(a), std::sin(a), 0, 1});
  inputs.pads.push_back({20, 5, 0.5, 0.5, 1, 0, -1, 2});
  inputs.tracks.push_back({10, 2, 10, 8, 0.25, 0, 1});
  inputs.vias.push_back({15, 5, 0.6, 2});
  RouteObstacle box;
  box.cx = 25;
  box.cy = 5;
  box.halfW = 1;
  box.halfH = 1;
  box.layer = 1;
  box.trackMargin = 0.325;
  box.viaMargin = 0.5;
  inputs.obstacles.push_back(box);
  return inputs;
}

TEST(AutorouteGeometry, FixedCopperAnswersExactly) {
  const RouteInputs inputs = fixedInputs();
  const RouteRules rules;
  const FixedCopper fixed(inputs, rules, 2, 0.25);
  ASSERT_EQ(fixed.items().size(), 5u);
  const double c = 0.2;
  // Horizontal track of width 0.25 on a layer, net 3 unless said otherwise.
  struct SegCase {
    const char* name;
    CopperSeg seg;
    std::int32_t net;
    std::vector<std::int32_t> violated;
  };
  // The track x = 10: a segment at x = 10.45 is exactly at clearance.
  const std::vector<SegCase> segCases = {
      {"parallel at exactly the clearance", {10.45, 2, 10.45, 8, 0.25, 0}, 3, {}},
      {"parallel a micrometre closer", {10.449, 2, 10.449, 8, 0.25, 0}, 3, {2}},
      {"crossing the track", {9, 5, 11, 5, 0.25, 0}, 3, {2}},
      {"crossing the track, same net", {9, 5, 11, 5, 0.25, 0}, 1, {}},
      {"crossing the track on the other layer", {9, 5, 11, 5, 0.25, 1}, 3, {}},
      {"ends 0.325 from the via's edge", {13.875, 5, 14.375, 5, 0.25, 1}, 3, {}},
      {"ends closer to the via", {13.875, 5, 14.4, 5, 0.25, 1}, 3, {3}},
      {"through-hole pad on the back layer", {18, 5.8, 22, 5.8, 0.25, 1}, 3, {1}},
      {"keep-out on its layer", {23, 3.7, 27, 3.7, 0.25, 1}, 3, {4}},
      {"keep-out margin met", {23, 3.675, 27, 3.675, 0.25, 1}, 3, {}},
      {"keep-out on the other layer", {23, 3.7, 27, 3.7, 0.25, 0}, 3, {}},
  };
  for (const SegCase& k : segCases) {
    std::vector<std::int32_t> got;
    fixed.segmentViolations(k.seg, k.net, c, 0, got);
    EXPECT_EQ(got, k.violated) << k.name;
    EXPECT_EQ(fixed.segmentClear(k.seg, k.net, c), k.violated.empty()) << k.name;
  }
  // The rotated pad: along its short local axis (world direction (-sin, cos))
  // the edge is 0.3 from the centre; a segment across that axis at local
  // y = 0.3 + 0.125 + 0.2 just keeps its clearance.
  const double a = 30 * M_PI / 180, s = std::sin(a), co = std::cos(a);
  for (const double off : {0.625, 0.624}) {
    const double mx = 5 - s * off, my = 5 + co * off;
    const CopperSeg seg{mx - co * 0.5, my - s * 0.5, mx + co * 0.5, my + s * 0.5, 0.25, 0};
    EXPECT_EQ(fixed.segmentClear(seg, 3, c), off > 0.6245) << off;
    EXPECT_TRUE(fixed.segmentClear(seg, 1, c)) << off;
  }
  // A via (diameter 0.6) needs 0.5 from the rotated pad's rectangle.
  for (const double off : {0.8, 0.799}) {
    const CopperVia via{5 - s * off, 5 + co * off, 0.6, 0.3};
    std::vector<std::int32_t> got;
    fixed.viaViolations(via, 3, c, 0, got);
    EXPECT_EQ(got.empty(), off > 0.7995) << off;
  }
  // Vias: copper 0.6 + 0.2 from the other via; the keep-out's via margin.
  EXPECT_TRUE(fixed.viaClear({15.8, 5, 0.6, 0.3}, 3, c));
  EXPECT_FALSE(fixed.viaClear({15.79, 5, 0.6, 0.3}, 3, c));
  EXPECT_TRUE(fixed.viaClear({15.79, 5, 0.6, 0.3}, 2, c));
  EXPECT_FALSE(fixed.viaClear({26.4, 5, 0.6, 0.3}, 3, c));
  EXPECT_TRUE(fixed.viaClear({26.5, 5, 0.6, 0.3}, 3, c));
  // A margin asks for that much more.
  EXPECT_FALSE(fixed.segmentClear({10.45, 2, 10.45, 8, 0.25, 0}, 3, c, 0.0002));
}

// Many random segments and vias: the buckets find what a scan of every item
// finds.
TEST(AutorouteGeometry, BucketsMissNothing) {
  RouteInputs inputs;
  inputs.effectiveTrackWidth = 0.25;
  std::uint32_t state = 12345;
  auto next = [&](double lo, double hi) {
    state = state * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
  };
  for (int k = 0; k < 60; ++k) {
    const double a = next(0, 3.14159);
    inputs.pads.push_back({next(0, 30), next(0, 20), next(0.1, 1), next(0.1, 1), std::cos(a), std::sin(a),
                           static_cast<std::int32_t>(std::floor(next(-1, 2))), static_cast<std::int32_t>(next(1, 4))});
    const double x = next(0, 30), y = next(0, 20);
    inputs.tracks.push_back({x, y, x + next(-5, 5), y + next(-5, 5), next(0.1, 0.5),
                             static_cast<std::int32_t>(next(0, 2)), static_cast<std::int32_t>(next(1, 4))});
    inputs.vias.push_back({next(0, 30), next(0, 20), next(0.4, 1), static_cast<std::int32_t>(next(1, 4))});
  }
  const RouteRules rules;
  const FixedCopper fixed(inputs, rules, 2, 0.1);  // buckets of 1 mm
  const FixedCopper scan(inputs, rules, 2, 1000);  // one bucket
  int violations = 0;
  for (int k = 0; k < 300; ++k) {
    const double x = next(0, 30), y = next(0, 20);
    const CopperSeg seg{x, y, x + next(-3, 3), y + next(-3, 3), 0.25, static_cast<std::int32_t>(next(0, 2))};
    const auto net = static_cast<std::int32_t>(next(1, 4));
    std::vector<std::int32_t> a, b;
    fixed.segmentViolations(seg, net, 0.2, 0, a);
    scan.segmentViolations(seg, net, 0.2, 0, b);
    EXPECT_EQ(a, b) << k;
    violations += static_cast<int>(a.size());
    const CopperVia via{x, y, 0.6, 0.3};
    a.clear();
    b.clear();
    fixed.viaViolations(via, net, 0.2, 0, a);
    scan.viaViolations(via, net, 0.2, 0, b);
    EXPECT_EQ(a, b) << k;
  }
  EXPECT_GT(violations, 50);
}

}  // namespace
}  // namespace tesvo
