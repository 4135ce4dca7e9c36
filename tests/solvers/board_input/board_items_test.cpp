// The solvers' pad, track and via reader: one rule for lengths in every
// working unit, sizes, shapes, polylines and the faults it names; and an
// autoroute answer fed to the connectivity audit as an agent feeds it.

#include "solvers/board_input/board_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solvers/kernels/accelerator.h"
#include "solvers/solver_dispatch.h"

namespace tesvo {
namespace {

constexpr double kMilPerMm = 39.37007874015748;

// The four ways the solvers read: the router in mil and in mm (working in
// mm), the audit in mm and in mil (working in the input's unit).
const LengthFrame kRouterMil = LengthFrame::millimetres(0.0254, 100000);
const LengthFrame kRouterMm = LengthFrame::millimetres(1, 100000);
const LengthFrame kAuditMm = LengthFrame::inputUnits(1);
const LengthFrame kAuditMil = LengthFrame::inputUnits(kMilPerMm);

PadItem pad(const LengthFrame& frame, const char* text) {
  BoardInputFaults faults;
  PadItem item = readPadItem(frame, json::parse(text), {"pads", 0}, faults);
  EXPECT_TRUE(faults.empty()) << text;
  return item;
}

TEST(BoardItems, TheKeyInTheWorkingUnitWinsAndTheOtherIsConverted) {
  const struct {
    const char* item;
    double routerMil, routerMm, auditMm, auditMil;
  } cases[] = {
      // Both forms: the "_mm" key, but for the audit in mil, whose own unit the plain key holds.
      {R"({"x": 100, "x_mm": 2.54})", 2.54, 2.54, 2.54, 100},
      {R"({"x": 100})", 100 * 0.0254, 100, 100, 100},
      {R"({"x_mm": 2.54})", 2.54, 2.54, 2.54, 2.54 * kMilPerMm},
      // A key counts only when it holds a number.
      {R"({"x_mm": "1", "x": 10})", 10 * 0.0254, 10, 10, 10},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(*pad(kRouterMil, c.item).x, c.routerMil) << c.item;
    EXPECT_DOUBLE_EQ(*pad(kRouterMm, c.item).x, c.routerMm) << c.item;
    EXPECT_DOUBLE_EQ(*pad(kAuditMm, c.item).x, c.auditMm) << c.item;
    EXPECT_DOUBLE_EQ(*pad(kAuditMil, c.item).x, c.auditMil) << c.item;
  }
  EXPECT_FALSE(pad(kRouterMm, R"({"x_mm": null, "x": true})").x.has_value());
}

TEST(BoardItems, PadSizesCountWhenPositiveFromKeysShapesOrOutline) {
  const struct {
    const LengthFrame* frame;
    const char* item;
    double width, height, drill;
  } cases[] = {
      {&kRouterMm, R"({"w_mm": 0, "width": 2, "size_y": -1, "height": 3})", 2, 3, 0},
      {&kRouterMm, R"({"size_x": -1})", 0, 0, 0},
      {&kRouterMil, R"({"pad": ["rect", 60, 40]})", 60 * 0.0254, 40 * 0.0254, 0},
      {&kAuditMil, R"({"pad": ["rect", 60, 40]})", 60, 40, 0},
      {&kAuditMm, R"({"pad": ["ROUND", 0.9], "width_mm": 1.2})", 1.2, 0.9, 0},
      {&kAuditMm, R"({"pad": ["RECT", -5, 2]})", 0, 2, 0},
      {&kAuditMm, R"({"pad": ["POLYGON", [[0, 0], [3, 0], [3, 2]]]})", 3, 2, 0},
      {&kAuditMm, R"({"polygon": [[0, 0], [4, 1]]})", 4, 1, 0},
      {&kAuditMm, R"({"polygon": [0, 0, 4, 0, 4, 1, "x", 9]})", 4, 1, 0},
      {&kAuditMm, R"({"hole": ["x", 0.5, 0.9]})", 0, 0, 0.9},
      {&kRouterMil, R"({"hole": ["ROUND", 10], "drill": 0})", 0, 0, 0.254},
      {&kAuditMil, R"({"drill_mm": 0.254, "drill": 0})", 0, 0, 10},
  };
  for (const auto& c : cases) {
    const PadItem item = pad(*c.frame, c.item);
    EXPECT_NEAR(item.width, c.width, 1e-12) << c.item;
    EXPECT_NEAR(item.height, c.height, 1e-12) << c.item;
    EXPECT_NEAR(item.drill, c.drill, 1e-12) << c.item;
  }
  const PadItem named = pad(kAuditMm, R"({"id": "p7", "reference": "U1", "number": 3, "net": "GND",
                                           "rotation": 90, "rotation_deg": 30})");
  EXPECT_EQ(named.id, "p7");
  EXPECT_EQ(named.reference, "U1");
  EXPECT_EQ(named.number, "3");
  EXPECT_EQ(named.net, "GND");
  EXPECT_EQ(named.rotation, 30);
  EXPECT_EQ(pad(kAuditMm, R"({"number": 3.5, "pad": "A2", "net": 4})").number, "A2");
  EXPECT_EQ(pad(kAuditMm, R"({"net": 4})").net, "");
}

TEST(BoardItems, TracksAreSegmentsOrPolylinesAndViasTakeTheirSizeKeys) {
  BoardInputFaults faults;
  auto track = [&](const LengthFrame& frame, const char* text) {
    return readTrackItem(frame, json::parse(text), {"tracks", 0}, faults);
  };
  // An autoroute answer's track: bare mil keys beside the "_mm" ones.
  const char* answered = R"({"x1_mm": 2.54, "y1_mm": 0, "x2_mm": 5.08, "y2_mm": 0, "width_mm": 0.254,
                             "x1": 100, "y1": 0, "x2": 200, "y2": 0, "width": 10})";
  for (const LengthFrame* frame : {&kRouterMm, &kAuditMm, &kAuditMil}) {
    const double k = frame == &kAuditMil ? kMilPerMm : 1;
    const TrackItem t = track(*frame, answered);
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_NEAR(t.segments[0].x1, 2.54 * k, 1e-9);
    EXPECT_NEAR(t.segments[0].x2, 5.08 * k, 1e-9);
    EXPECT_NEAR(*t.width, 0.254 * k, 1e-9);
  }
  const TrackItem polyline = track(kRouterMil, R"({"points": [[0, 0], [100, 0], "x", [100, 100]], "net": "A"})");
  ASSERT_EQ(polyline.segments.size(), 1u);  // the pair around "x" is no segment
  EXPECT_DOUBLE_EQ(polyline.segments[0].x2, 2.54);
  EXPECT_EQ(polyline.net, "A");
  EXPECT_FALSE(polyline.width.has_value());
  const TrackItem given = track(kAuditMm, R"({"points": [[9, 9], [8, 8]], "x1": 1, "x2": 2})");
  ASSERT_EQ(given.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(given.segments[0].x1, 1);
  EXPECT_DOUBLE_EQ(given.segments[0].x2, 2);
  EXPECT_TRUE(track(kAuditMm, R"({"points": [{"x": 0, "y": 0}, {"x": 1, "y": 1}]})").segments.empty());

  auto via = [&](const LengthFrame& frame, const char* text) {
    return readViaItem(frame, json::parse(text), {"vias", 0}, faults);
  };
  EXPECT_DOUBLE_EQ(*via(kAuditMm, R"({"diameter": 23.6, "size_mm": 0.6})").diameter, 0.6);
  EXPECT_DOUBLE_EQ(*via(kAuditMil, R"({"diameter": 23.6, "size_mm": 0.6})").diameter, 23.6);
  EXPECT_DOUBLE_EQ(*via(kRouterMm, R"({"diameter_mm": 0.5, "drill": 0.3})").diameter, 0.5);
  EXPECT_DOUBLE_EQ(*via(kRouterMil, R"({"drill": 10})").drill, 0.254);
  EXPECT_FALSE(via(kRouterMm, R"({})").diameter.has_value());
  EXPECT_TRUE(faults.empty());
}

TEST(BoardItems, EveryLengthBeyondTheLimitIsNamedByItsPlace) {
  BoardInputFaults faults;
  readPadItem(kRouterMil, json::parse(R"({"x": 5000000000, "y_mm": -200000, "pad": ["RECT", 1, 1]})"),
              {"nets[2].pads", 1}, faults);
  readTrackItem(kRouterMm, json::parse(R"({"x1_mm": 1, "x2_mm": 1e300})"), {"tracks", 4}, faults);
  EXPECT_EQ(faults, (BoardInputFaults{"'nets[2].pads[1].x' 5000000000 is beyond 100000 mm",
                                      "'nets[2].pads[1].y_mm' -200000 is beyond 100000 mm",
                                      "'tracks[4].x2_mm' 1e+300 is beyond 100000 mm"}));
  // The audit sets no limit.
  faults.clear();
  readPadItem(kAuditMm, json::parse(R"({"x": 5000000000})"), {"pads", 0}, faults);
  EXPECT_TRUE(faults.empty());
}

// An autoroute answer given to the audit as it came: its tracks and vias hold
// bare mil keys beside the "_mm" ones, with or without the answer's "units".
TEST(BoardItems, TheAuditReadsAnAutorouteAnswerWhereItLies) {
  AcceleratorState state;
  const json pads = json::parse(R"([
      {"ref": "R1", "number": "1", "net": "A", "x_mm": 3, "y_mm": 5, "width_mm": 1, "height_mm": 1},
      {"ref": "R2", "number": "1", "net": "A", "x_mm": 15, "y_mm": 5, "width_mm": 1, "height_mm": 1}])");
  bool ok = false;
  std::string message;
  const json route = runAcceleratorTool(state, "eda_calc_pcb_autoroute",
                                        json{{"units", "mm"},
                                             {"board", {{"width_mm", 20}, {"height_mm", 10}}},
                                             {"nets", {{{"name", "A"}, {"pads", pads}}}}},
                                        ok, message);
  ASSERT_TRUE(ok) << route.dump();
  ASSERT_FALSE(route.at("tracks").empty());
  for (const bool withUnits : {false, true}) {
    json args{{"pads", pads}, {"tracks", route.at("tracks")}, {"vias", route.at("vias")}};
    if (withUnits) args["units"] = route.at("units");
    const json audit = runAcceleratorTool(state, "eda_calc_pcb_connectivity_audit", args, ok, message);
    EXPECT_EQ(audit.at("all_connected"), true) << audit.dump();
    EXPECT_EQ(audit.at("dangling_tracks_count"), 0) << audit.dump();
  }
}

}  // namespace
}  // namespace tesvo
