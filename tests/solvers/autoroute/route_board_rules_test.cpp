// The board's own rules: drilled holes kept apart (vias and pads, any net,
// the net's own vias too), copper kept inside the real outline with the edge
// clearance, and each net's class and the board's least sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/route_grid.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

using test_support::viaAt;

json routeOf(const json& args) {
  const AcceleratorState state = test_support::cpuState();
  bool ok = false;
  std::string error;
  return autoroutePcb(state, args, ok, error);
}

json smdPad(double x, double y, const char* layer) {
  return {{"x_mm", x}, {"y_mm", y}, {"width_mm", 0.4}, {"height_mm", 0.4}, {"layer", layer}};
}

// Every via site whose via hole would come nearer a drilled hole than the
// board's hole-to-hole distance is closed to every net: around a through-hole
// pad of the net itself, another net's pad, a hole without copper and an
// existing via of the net.
TEST(RouteBoardRules, ViaSitesKeepTheHoleToHoleDistanceFromEveryHole) {
  struct Hole {
    double x, y, drill;
  };
  const std::vector<Hole> holes = {{3, 3, 1.0}, {7, 3, 0.8}, {3, 7, 1.2}, {7, 7, 0.4}};
  const json args = {
      {"board", {{"width_mm", 10}, {"height_mm", 10}}},
      {"rules", {{"grid_step_mm", 0.1}, {"via_size_mm", 0.6}, {"via_drill_mm", 0.3}, {"hole_to_hole_mm", 0.3}}},
      {"nets",
       {{{"name", "A"},
         {"pads",
          {{{"x_mm", 3}, {"y_mm", 3}, {"width_mm", 1.6}, {"height_mm", 1.6}, {"drill_mm", 1.0}},
           smdPad(5, 5, "F.Cu")}}},
        {{"name", "B"},
         {"pads",
          {{{"x_mm", 7}, {"y_mm", 3}, {"width_mm", 1.4}, {"height_mm", 1.4}, {"drill_mm", 0.8}},
           smdPad(5, 6, "B.Cu")}}}}},
      {"pads", {{{"x_mm", 3}, {"y_mm", 7}, {"width_mm", 1.2}, {"height_mm", 1.2}, {"drill_mm", 1.2}}}},
      {"existing_vias", {{{"x_mm", 7}, {"y_mm", 7}, {"size_mm", 0.8}, {"drill_mm", 0.4}, {"net", "A"}}}}};
  const RouteModel model = test_support::modelOf(args);
  const RoutingGrid& grid = model.grid;
  for (const Hole& h : holes) {
    int near = 0, open = 0;
    for (std::int32_t j = 0; j < grid.ny; ++j) {
      for (std::int32_t i = 0; i < grid.nx; ++i) {
        const double gap = std::hypot(gridPointX(grid, i) - h.x, gridPointY(grid, j) - h.y) - (h.drill + 0.3) / 2;
        if (gap >= 0.3 - 1e-9) continue;
        ++near;
        if (viaAt(grid, i, j) != -1) ++open;
      }
    }
    EXPECT_GT(near, 50) << h.x << ", " << h.y;
    EXPECT_EQ(open, 0) << "via sites open too near the hole at " << h.x << ", " << h.y;
  }
}

// A pour of another net on the top cuts the way of A, which must dive under
// it where the bottom is free, a window of 0.8 mm: the two vias of the one
// path would lie 0.4 mm apart, their 0.15 mm holes 0.25 mm apart, nearer
// than the board's 0.3 mm. They move apart instead.
TEST(RouteBoardRules, ANetsOwnViasKeepTheHoleToHoleDistance) {
  auto pour = [](const char* net, const char* layer, double x0, double x1) {
    return json{{"net", net}, {"layer", layer}, {"x_min_mm", x0}, {"y_min_mm", 0}, {"x_max_mm", x1}, {"y_max_mm", 10}};
  };
  const json args = {{"board", {{"width_mm", 10}, {"height_mm", 10}}},
                     {"rules",
                      {{"grid_step_mm", 0.1},
                       {"track_width_mm", 0.1},
                       {"clearance_mm", 0.08},
                       {"via_size_mm", 0.3},
                       {"via_drill_mm", 0.15},
                       {"hole_to_hole_mm", 0.3}}},
                     {"nets", {{{"name", "A"}, {"pads", {smdPad(2, 5, "F.Cu"), smdPad(8, 5, "F.Cu")}}}}},
                     {"pours", {pour("X", "F.Cu", 4.95, 5.05), pour("Y", "B.Cu", 0, 4.5), pour("Y", "B.Cu", 5.5, 10)}}};
  const json report = routeOf(args);
  ASSERT_EQ(report.value("unrouted_nets", -1), 0) << report.dump();
  const json& vias = report["vias"];
  ASSERT_EQ(vias.size(), 2u) << report.dump();
  const double centres = std::hypot(vias[0]["x_mm"].get<double>() - vias[1]["x_mm"].get<double>(),
                                    vias[0]["y_mm"].get<double>() - vias[1]["y_mm"].get<double>());
  EXPECT_GE(centres - 0.15, 0.3 - 1e-9) << vias.dump();
}

// An L-shaped board whose notch lies between two pads: the straight way
// across the notch is off the board, so the copper goes round it, and every
// track keeps the edge clearance from the outline.
TEST(RouteBoardRules, CopperStaysInsideTheOutlineWithTheEdgeClearance) {
  // (0,0)-(20,0)-(20,20)-(12,20)-(12,8)-(8,8)-(8,20)-(0,20): a notch from
  // the bottom edge up to y = 8 between x = 8 and 12.
  const std::vector<std::pair<double, double>> corners = {{0, 0},  {20, 0}, {20, 20}, {12, 20},
                                                          {12, 8}, {8, 8},  {8, 20},  {0, 20}};
  json outline = json::array();
  for (std::size_t k = 0; k < corners.size(); ++k) {
    const auto& [x1, y1] = corners[k];
    const auto& [x2, y2] = corners[(k + 1) % corners.size()];
    outline.push_back({{"x1_mm", x1}, {"y1_mm", y1}, {"x2_mm", x2}, {"y2_mm", y2}});
  }
  const double edge = 0.6;
  const json args = {
      {"board", {{"width_mm", 20}, {"height_mm", 20}, {"origin_x_mm", 0}, {"origin_y_mm", 0}, {"outline", outline}}},
      {"rules", {{"edge_clearance_mm", edge}, {"track_width_mm", 0.25}}},
      {"nets", {{{"name", "A"}, {"pads", {smdPad(4, 16, "F.Cu"), smdPad(16, 16, "F.Cu")}}}}}};
  const json report = routeOf(args);
  ASSERT_EQ(report.value("unrouted_nets", -1), 0) << report.dump();
  auto pointSegment = [](double px, double py, double x1, double y1, double x2, double y2) {
    const double vx = x2 - x1, vy = y2 - y1, l2 = vx * vx + vy * vy;
    const double t = l2 > 0 ? std::clamp(((px - x1) * vx + (py - y1) * vy) / l2, 0.0, 1.0) : 0.0;
    return std::hypot(px - x1 - t * vx, py - y1 - t * vy);
  };
  // Distance between two segments: 0 when they cross.
  auto segmentSegment = [&](double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
    auto side = [](double px, double py, double qx, double qy, double rx, double ry) {
      return (qx - px) * (ry - py) - (qy - py) * (rx - px);
    };
    const double s1 = side(ax, ay, bx, by, cx, cy), s2 = side(ax, ay, bx, by, dx, dy);
    const double s3 = side(cx, cy, dx, dy, ax, ay), s4 = side(cx, cy, dx, dy, bx, by);
    if (((s1 < 0) != (s2 < 0)) && ((s3 < 0) != (s4 < 0))) return 0.0;
    return std::min({pointSegment(ax, ay, cx, cy, dx, dy), pointSegment(bx, by, cx, cy, dx, dy),
                     pointSegment(cx, cy, ax, ay, bx, by), pointSegment(dx, dy, ax, ay, bx, by)});
  };
  auto inside = [&](double x, double y) {
    bool in = false;
    for (std::size_t k = 0; k < corners.size(); ++k) {
      const auto& [x1, y1] = corners[k];
      const auto& [x2, y2] = corners[(k + 1) % corners.size()];
      if ((y1 > y) != (y2 > y) && x < x1 + (y - y1) * (x2 - x1) / (y2 - y1)) in = !in;
    }
    return in;
  };
  ASSERT_FALSE(report["tracks"].empty());
  for (const json& t : report["tracks"]) {
    const double x1 = t["x1_mm"], y1 = t["y1_mm"], x2 = t["x2_mm"], y2 = t["y2_mm"], w = t["width_mm"];
    EXPECT_TRUE(inside(x1, y1) && inside(x2, y2)) << t.dump();
    for (const json& e : outline) {
      const double d = segmentSegment(x1, y1, x2, y2, e["x1_mm"], e["y1_mm"], e["x2_mm"], e["y2_mm"]);
      EXPECT_GE(d - w / 2, edge - 1e-6) << t.dump() << " edge " << e.dump();
    }
  }
}

// An outline that does not close has no inside: it is left out, and the
// answer says so.
TEST(RouteBoardRules, AnOpenOutlineIsLeftOutWithAWarning) {
  json outline = json::array({{{"x1_mm", 0}, {"y1_mm", 0}, {"x2_mm", 20}, {"y2_mm", 0}},
                              {{"x1_mm", 20}, {"y1_mm", 0}, {"x2_mm", 20}, {"y2_mm", 20}}});
  const json args = {
      {"board", {{"width_mm", 20}, {"height_mm", 20}, {"origin_x_mm", 0}, {"origin_y_mm", 0}, {"outline", outline}}},
      {"nets", {{{"name", "A"}, {"pads", {smdPad(4, 16, "F.Cu"), smdPad(16, 16, "F.Cu")}}}}}};
  const json report = routeOf(args);
  EXPECT_EQ(report.value("unrouted_nets", -1), 0) << report.dump();
  EXPECT_EQ(report["warnings"], json::array({"board outline does not close: routed within the board's box instead"}));
}

// Each net's class gives its tracks and vias, and the board's least track
// width, via diameter, via drill and annular ring raise whatever is smaller.
TEST(RouteBoardRules, NetClassesAndBoardMinimumsGiveTheSizes) {
  // Pads on both sides, so that every net needs a via.
  auto net = [](const char* name, double y) {
    return json{{"name", name}, {"pads", {smdPad(2, y, "F.Cu"), smdPad(18, y, "B.Cu")}}};
  };
  json power = net("PWR", 4);
  power["track_width_mm"] = 0.5;
  power["via_size_mm"] = 1.0;
  power["via_drill_mm"] = 0.5;
  power["clearance_mm"] = 0.3;
  json thin = net("SIG", 10);
  thin["track_width_mm"] = 0.1;  // below the board's least
  const json args = {{"board", {{"width_mm", 20}, {"height_mm", 14}}},
                     {"rules",
                      {{"track_width_mm", 0.15},
                       {"via_size_mm", 0.5},
                       {"via_drill_mm", 0.2},
                       {"min_track_width_mm", 0.2},
                       {"min_via_diameter_mm", 0.6},
                       {"min_via_drill_mm", 0.3},
                       {"min_annular_ring_mm", 0.2}}},
                     {"nets", {power, thin, net("DEF", 7)}}};
  const json report = routeOf(args);
  ASSERT_EQ(report.value("unrouted_nets", -1), 0) << report.dump();
  struct Expected {
    double width, size, drill;
  };
  // Default and thin nets: width raised to 0.2, drill to 0.3, size to
  // max(0.6, 0.3 + 2 x 0.2) = 0.7.
  const std::map<std::string, Expected> expected = {
      {"PWR", {0.5, 1.0, 0.5}}, {"SIG", {0.2, 0.7, 0.3}}, {"DEF", {0.2, 0.7, 0.3}}};
  std::map<std::string, int> viasOf;
  for (const json& t : report["tracks"]) {
    EXPECT_DOUBLE_EQ(t["width_mm"].get<double>(), expected.at(t["net"].get<std::string>()).width) << t.dump();
  }
  for (const json& v : report["vias"]) {
    const Expected& e = expected.at(v["net"].get<std::string>());
    EXPECT_DOUBLE_EQ(v["size_mm"].get<double>(), e.size) << v.dump();
    EXPECT_DOUBLE_EQ(v["drill_mm"].get<double>(), e.drill) << v.dump();
    ++viasOf[v["net"].get<std::string>()];
  }
  EXPECT_EQ(viasOf.size(), 3u) << report["vias"].dump();
  // The widest class's clearance is kept between every two nets.
  EXPECT_EQ(report.value("drc_violations", -1), 0);
}

}  // namespace
}  // namespace tesvo
