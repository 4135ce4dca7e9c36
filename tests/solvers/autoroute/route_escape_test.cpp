// Pads off the grid: every pad is entered by its own net wherever the grid
// lies, through short stubs whose copper keeps the exact clearance, checked
// here independently of the router on every emitted track and via.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solvers/kernels/contact_geometry.h"
#include "solvers/solver_dispatch.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

constexpr double kClearance = 0.2;
// The report rounds to 4 decimals.
constexpr double kSlack = 1e-4;

struct PadOutline {
  std::string net;
  double cx, cy, halfW, halfH;
  std::string layer;  // empty: every layer
};

struct TrackCopper {
  std::string net, layer;
  double x1, y1, x2, y2, width;
};

struct ViaCopper {
  std::string net;
  double x, y, diameter;
};

json padJson(double x, double y, double w, double h) { return {{"x_mm", x}, {"y_mm", y}, {"w_mm", w}, {"h_mm", h}}; }

// Every track and via of the report against every pad, track and via of
// another net: the exact clearance, 4-decimal rounding aside. Also every pad
// of a routed net is reached by a track end of its net.
void expectExactlyClear(const std::vector<PadOutline>& pads, const json& report) {
  std::vector<TrackCopper> tracks;
  std::vector<ViaCopper> vias;
  for (const json& t : report["tracks"]) {
    tracks.push_back({t["net"].get<std::string>(), t["layer"].get<std::string>(), t["x1_mm"].get<double>(),
                      t["y1_mm"].get<double>(), t["x2_mm"].get<double>(), t["y2_mm"].get<double>(),
                      t["width_mm"].get<double>()});
  }
  for (const json& v : report["vias"]) {
    vias.push_back(
        {v["net"].get<std::string>(), v["x_mm"].get<double>(), v["y_mm"].get<double>(), v["size_mm"].get<double>()});
  }
  for (const TrackCopper& t : tracks) {
    for (const PadOutline& p : pads) {
      if (p.net == t.net || (!p.layer.empty() && p.layer != t.layer)) continue;
      const double d = padSegmentDistance(t.x1 - p.cx, t.y1 - p.cy, t.x2 - p.cx, t.y2 - p.cy, p.halfW, p.halfH);
      EXPECT_GE(d - t.width / 2, kClearance - kSlack)
          << "track of " << t.net << " (" << t.x1 << "," << t.y1 << ")-(" << t.x2 << "," << t.y2 << ") near pad of "
          << p.net << " at (" << p.cx << "," << p.cy << ")";
    }
    for (const TrackCopper& u : tracks) {
      if (u.net <= t.net || u.layer != t.layer) continue;
      const double d = segmentsCrossProperly(t.x1, t.y1, t.x2, t.y2, u.x1, u.y1, u.x2, u.y2)
                           ? 0.0
                           : segmentSegmentDistance(t.x1, t.y1, t.x2, t.y2, u.x1, u.y1, u.x2, u.y2);
      EXPECT_GE(d - (t.width + u.width) / 2, kClearance - kSlack)
          << "tracks of " << t.net << " and " << u.net << " at (" << t.x1 << "," << t.y1 << ") and (" << u.x1 << ","
          << u.y1 << ")";
    }
    for (const ViaCopper& v : vias) {
      if (v.net == t.net) continue;
      const double d = pointSegmentDistance(v.x, v.y, t.x1, t.y1, t.x2, t.y2);
      EXPECT_GE(d - (t.width + v.diameter) / 2, kClearance - kSlack)
          << "via of " << v.net << " near track of " << t.net;
    }
  }
  for (const ViaCopper& v : vias) {
    for (const PadOutline& p : pads) {
      if (p.net == v.net) continue;
      EXPECT_GE(pointRectDistance(v.x - p.cx, v.y - p.cy, p.halfW, p.halfH) - v.diameter / 2, kClearance - kSlack)
          << "via of " << v.net << " near pad of " << p.net;
    }
    for (const ViaCopper& u : vias) {
      if (u.net <= v.net) continue;
      EXPECT_GE(std::hypot(v.x - u.x, v.y - u.y) - (v.diameter + u.diameter) / 2, kClearance - kSlack)
          << "vias of " << v.net << " and " << u.net;
    }
  }
  for (const PadOutline& p : pads) {
    bool routedNet = false;
    for (const TrackCopper& t : tracks) routedNet = routedNet || t.net == p.net;
    if (!routedNet) continue;
    bool reached = false;
    for (const TrackCopper& t : tracks) {
      if (t.net != p.net || (!p.layer.empty() && p.layer != t.layer)) continue;
      reached = reached || pointRectDistance(t.x1 - p.cx, t.y1 - p.cy, p.halfW, p.halfH) <= kSlack ||
                pointRectDistance(t.x2 - p.cx, t.y2 - p.cy, p.halfW, p.halfH) <= kSlack;
    }
    EXPECT_TRUE(reached) << "pad of " << p.net << " at (" << p.cx << "," << p.cy << ") has no track";
  }
}

json routeAnswer(const json& args, bool& ok) {
  std::string error;
  return runAcceleratorTool(test_support::cpuState(), "eda_calc_pcb_autoroute", args, ok, error);
}

// A row of five 0.47 x 1.5 mm surface pads at 0.65 mm pitch (a fine-pitch
// package's side) around x0 on y = 10: the middle three pads belong to nets
// A, B and C, each led to a far pad, the outer two to nets without a second
// pad. Whatever fraction of the pitch x0 and the board origin put between
// the pads and the grid lines, every net routes cleanly; the same holds for
// the row turned a quarter turn (x and y swapped, the pads rotated by 90
// degrees).
TEST(AutorouteEscape, FinePitchPadsRouteWhereverTheGridLies) {
  struct Case {
    double x0;
    bool shiftedOrigin;
    bool turned;
  };
  const Case cases[] = {{10.0, false, false},   {10.04, false, false}, {10.05, false, false}, {10.1, false, false},
                        {10.125, false, false}, {10.0, true, false},   {10.04, true, false},  {10.05, true, false},
                        {10.1, true, false},    {10.125, true, false}, {10.04, false, true},  {10.1, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("x0 " + std::to_string(c.x0) + (c.shiftedOrigin ? ", board origin (-0.1, 0)" : "") +
                 (c.turned ? ", turned" : ""));
    const double x0 = c.x0, pitch = 0.65;
    std::vector<PadOutline> pads;
    auto pad = [&](const std::string& net, double x, double y, double w, double h) {
      if (!c.turned) {
        pads.push_back({net, x, y, w / 2, h / 2, "F.Cu"});
        return padJson(x, y, w, h);
      }
      // Rotated by 90 degrees: its width lies along the world's y.
      pads.push_back({net, y, x, h / 2, w / 2, "F.Cu"});
      json turned = padJson(y, x, w, h);
      turned["rotation_deg"] = 90;
      return turned;
    };
    json args;
    args["nets"] = json::array({
        {{"name", "A"}, {"pads", {pad("A", x0, 10, 0.47, 1.5), pad("A", x0, 16, 1, 1)}}},
        {{"name", "B"}, {"pads", {pad("B", x0 - pitch, 10, 0.47, 1.5), pad("B", x0 - 5, 4, 1, 1)}}},
        {{"name", "C"}, {"pads", {pad("C", x0 + pitch, 10, 0.47, 1.5), pad("C", x0 + 5, 4, 1, 1)}}},
    });
    json d = pad("D", x0 - 2 * pitch, 10, 0.47, 1.5), e = pad("E", x0 + 2 * pitch, 10, 0.47, 1.5);
    d["net"] = "D";
    e["net"] = "E";
    args["pads"] = json::array({d, e});
    if (c.shiftedOrigin) {
      args["board"] = {{"origin_x_mm", -0.1}, {"origin_y_mm", 0}, {"width_mm", 40}, {"height_mm", 30}};
    }
    bool ok = false;
    const json report = routeAnswer(args, ok);
    EXPECT_EQ(report["unrouted_nets"], 0) << report["unrouted_net_names"].dump();
    EXPECT_EQ(report["drc_violations"], 0);
    EXPECT_TRUE(ok);
    expectExactlyClear(pads, report);
  }
}

// Two small pads of different nets whose centres round to the same point of
// a 0.5 mm grid: neither may lead through the other's pad to that point, and
// both nets still route, each leaving its pad away from the other's.
TEST(AutorouteEscape, PadsSharingTheirNearestGridPointBothRoute) {
  std::vector<PadOutline> pads;
  auto pad = [&](const std::string& net, double x, double y, double w) {
    pads.push_back({net, x, y, w / 2, w / 2, "F.Cu"});
    return padJson(x, y, w, w);
  };
  json args;
  args["grid_step_mm"] = 0.5;
  args["nets"] = json::array({
      {{"name", "P"}, {"pads", {pad("P", 9.76, 10, 0.1), pad("P", 5, 10, 1)}}},
      {{"name", "Q"}, {"pads", {pad("Q", 10.24, 10, 0.1), pad("Q", 15, 10, 1)}}},
  });
  for (int run = 0; run < 2; ++run) {
    bool ok = false;
    const json report = routeAnswer(args, ok);
    EXPECT_EQ(report["unrouted_nets"], 0) << report["unrouted_net_names"].dump();
    EXPECT_EQ(report["drc_violations"], 0);
    EXPECT_TRUE(ok);
    expectExactlyClear(pads, report);
  }
}

// A solder jumper as boards describe it: each side's pad by its bounding box,
// the two boxes overlapping, and net A's terminal a small pad inside its
// box, 0.45 mm from the other side's box, where a 0.5 mm track needs
// 0.53 mm. The lead from that pad to its grid point lies wholly inside A's
// own box: it adds no copper there, so it is no conflict, and A routes
// (before, the lead was refused, no way into the pad was left and A stayed
// unrouted in every pass).
TEST(AutorouteEscape, LeadsInsideTheirOwnPadRoute) {
  json args;
  args["rules"] = {{"track_width_mm", 0.5}, {"clearance_mm", 0.28}};
  args["nets"] = json::array({
      {{"name", "A"}, {"pads", {padJson(10.65, 10.1, 0.3, 0.3), padJson(16, 10, 1, 1)}}},
  });
  json own = padJson(10.575, 10, 1.15, 1.5), other = padJson(9.45, 10, 1.5, 1.5);
  own["net"] = "A";
  other["net"] = "X";
  args["pads"] = json::array({own, other});
  bool ok = false;
  const json report = routeAnswer(args, ok);
  EXPECT_EQ(report["unrouted_nets"], 0) << report["unrouted_net_names"].dump();
  EXPECT_EQ(report["drc_violations"], 0);
  EXPECT_TRUE(ok);
  ASSERT_FALSE(report["tracks"].empty());
  for (const json& t : report["tracks"]) {
    const double x1 = t["x1_mm"].get<double>(), y1 = t["y1_mm"].get<double>();
    const double x2 = t["x2_mm"].get<double>(), y2 = t["y2_mm"].get<double>();
    const double hw = t["width_mm"].get<double>() / 2;
    // Inside A's box (grown ends included), or clear of X's box.
    const bool inside = std::fabs(x1 - 10.575) + hw <= 0.575 + kSlack &&
                        std::fabs(x2 - 10.575) + hw <= 0.575 + kSlack && std::fabs(y1 - 10) + hw <= 0.75 + kSlack &&
                        std::fabs(y2 - 10) + hw <= 0.75 + kSlack;
    const double d = padSegmentDistance(x1 - 9.45, y1 - 10, x2 - 9.45, y2 - 10, 0.75, 0.75);
    EXPECT_TRUE(inside || d - hw >= 0.28 - kSlack) << t.dump();
  }
}

// A wall of through-hole pads of different nets across the whole board (the
// canvas), 2.54
// mm apart, with net A's two pads on either side of it. 1.86 mm pads leave
// gaps of 0.68 mm, where a 0.25 mm track needs 0.65: a track passes only
// within 0.015 mm of a gap's centre line, which the grid's lines miss by the
// case's offset, and the grid's margins close even a line on the centre. A
// then routes through a gap, its copper clear of every pad; with 1.9 mm pads
// (0.64 mm gaps) no track fits, A stays unrouted and nothing is opened that
// would put copper too close.
TEST(AutorouteEscape, TracksPassNarrowGapsOffTheGrid) {
  struct Case {
    double padWidth, offset;
    bool routes;
  };
  const Case cases[] = {{1.86, 0.0, true},  {1.86, 0.05, true}, {1.86, 0.1, true}, {1.86, 0.125, true},
                        {1.86, 0.21, true}, {1.9, 0.0, false},  {1.9, 0.1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("pads " + std::to_string(c.padWidth) + " mm, gap centre " + std::to_string(c.offset) +
                 " mm off the grid");
    std::vector<PadOutline> pads;
    json wall = json::array();
    // Gap centres at 10 + offset + 2.54 k.
    for (int k = -8; k <= 15; ++k) {
      const double x = 10 + c.offset + 1.27 + 2.54 * k;
      const std::string net = "W" + std::to_string(k + 8);
      pads.push_back({net, x, 15, c.padWidth / 2, c.padWidth / 2, ""});
      json pad = padJson(x, 15, c.padWidth, c.padWidth);
      pad["layer"] = "*.Cu";
      pad["net"] = net;
      wall.push_back(pad);
    }
    const double x = 10 + c.offset;
    pads.push_back({"A", x, 8, 0.5, 0.5, "F.Cu"});
    pads.push_back({"A", x, 22, 0.5, 0.5, "F.Cu"});
    json args;
    args["nets"] = json::array({{{"name", "A"}, {"pads", {padJson(x, 8, 1, 1), padJson(x, 22, 1, 1)}}}});
    args["pads"] = wall;
    args["board"] = {{"origin_x_mm", 0}, {"origin_y_mm", 0}, {"width_mm", 40}, {"height_mm", 30}};
    bool ok = false;
    const json report = routeAnswer(args, ok);
    EXPECT_EQ(report["drc_violations"], 0);
    EXPECT_EQ(report["unrouted_nets"], c.routes ? 0 : 1) << report["unrouted_net_names"].dump();
    EXPECT_EQ(ok, c.routes);
    expectExactlyClear(pads, report);
  }
}

}  // namespace
}  // namespace tesvo
