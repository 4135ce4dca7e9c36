// Request and rules: refusals, units, the rule bounds and overrides, the range
// refusals and the tool's answer before the search exists.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/call_control.h"
#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/route_request.h"
#include "solvers/autoroute/route_test_support.h"
#include "solvers/kernels/opencl_test_env.h"
#include "solvers/solver_dispatch.h"

namespace tesvo {
namespace {

// Checks how a routing request is read and when it is turned away, partly by calling the unit,
// rule and model readers directly and partly by sending whole requests through the dispatcher. Two
// helpers fix the forms of an answer: a refusal has exactly two members, while a completed run
// gives a report whose summary is also the error text. The refusal tests compare messages with the
// shared constants below. The OpenCL test setup runs from this initialiser, at static
// initialisation, so that it comes before any test reaches the dispatcher.
const bool kCachesRedirected = [] {
  test_support::prepareOpenClRuntimeForTests();
  return true;
}();

const std::string kNetsMessage = "eda_calc_pcb_autoroute requires nets[] array";
const std::string kUnitsMessage = "eda_calc_pcb_autoroute: units must be \"mm\" or \"mil\"";
const std::string kRangeMessage = "eda_calc_pcb_autoroute: coordinates and sizes must be finite and within 100000 mm";
// This limit is separate from the coordinate range: a via at 20000 mm passes the range check but
// stretches the canvas beyond 10000 mm.
const std::string kCanvasMessage = "eda_calc_pcb_autoroute: routing canvas larger than 10000 mm per side";

// Builds a request with one net, "A". The bare coordinates follow the request's "units", so they
// are millimetres unless a test sets "mil".
json twoPadNet(double x1, double y1, double x2, double y2) {
  return json{{"nets", {{{"name", "A"}, {"pads", {{{"x", x1}, {"y", y1}}, {{"x", x2}, {"y", y2}}}}}}}};
}

// Through the dispatcher: the answer has exactly two members, the message
// equals the error and no backend members are added.
void expectRefusal(const json& args, const std::string& message) {
  const AcceleratorState state = test_support::cpuState();
  // Starts as true so that a refusal has to clear it.
  bool ok = true;
  std::string error;
  const json result = runAcceleratorTool(state, "eda_calc_pcb_autoroute", args, ok, error);
  EXPECT_FALSE(ok) << args.dump();
  EXPECT_EQ(error, message) << args.dump();
  // Compares the whole object, so a leftover report member or an added compute member fails the
  // test.
  EXPECT_EQ(result, (json{{"ok", false}, {"error", message}})) << args.dump();
}

// Through the dispatcher: a completed run answers its report, "ok" true, the
// error text holding the summary.
void expectCompleted(const json& args) {
  const AcceleratorState state = test_support::cpuState();
  bool ok = false;
  std::string error;
  const json result = runAcceleratorTool(state, "eda_calc_pcb_autoroute", args, ok, error);
  EXPECT_TRUE(ok) << result.dump();
  EXPECT_EQ(result.value("ok", false), true) << args.dump();
  EXPECT_FALSE(result.contains("error")) << result.dump();
  // The fallback "-" keeps a missing summary from matching an error text that was left empty.
  EXPECT_EQ(error, result.value("summary", std::string("-"))) << args.dump();
}

TEST(AutorouteRequest, RefusalsHaveExactTextsAndTwoMembers) {
  ASSERT_TRUE(kCachesRedirected);
  const struct {
    // The arguments as a whole may be an array or null, and they get the normal refusal too. A
    // "units" value of the wrong type is refused without quoting it, while an unknown string is
    // quoted in lower case. Null units are refused, unlike a null rule key, which counts as
    // absent.
    const char* args;
    std::string message;
  } cases[] = {
      {R"({})", kNetsMessage},
      {R"({"nets": {}})", kNetsMessage},
      {R"({"nets": "A"})", kNetsMessage},
      {R"([])", kNetsMessage},
      {R"(null)", kNetsMessage},
      {R"({"nets": [], "units": 1})", kUnitsMessage},
      {R"({"nets": [], "units": null})", kUnitsMessage},
      {R"({"nets": [], "units": "inch"})", kUnitsMessage + " (got \"inch\")"},
      {R"({"nets": [], "units": "INCH"})", kUnitsMessage + " (got \"inch\")"},
      {R"({"nets": [], "units": ""})", kUnitsMessage + " (got \"\")"},
      // The nets refusal comes first.
      {R"({"nets": 3, "units": 1})", kNetsMessage},
  };
  for (const auto& c : cases) expectRefusal(json::parse(c.args), c.message);
}

TEST(AutorouteRequest, AcceptedRequestsAnswerAReport) {
  // Unit names are accepted in any letter case, and an empty list of nets is a valid request that
  // completes.
  for (const char* args : {R"({"nets": []})", R"({"nets": [], "units": "MIL"})", R"({"nets": [], "units": "Mm"})"}) {
    expectCompleted(json::parse(args));
  }
  expectCompleted(twoPadNet(5, 5, 15, 15));
}

TEST(AutorouteRequest, UnitsGiveScaleAndLowerCasedText) {
  const struct {
    const char* args;
    // Millimetres per unit, so a mil value is multiplied by 0.0254. Missing units mean
    // millimetres.
    double scale;
    const char* text;
  } cases[] = {{R"({})", 1.0, "mm"}, {R"({"units": "MIL"})", 0.0254, "mil"}, {R"({"units": "mM"})", 1.0, "mm"}};
  for (const auto& c : cases) {
    double scale = 0;
    std::string text, error;
    ASSERT_TRUE(readRouteUnits(json::parse(c.args), scale, text, error)) << c.args;
    EXPECT_EQ(scale, c.scale) << c.args;
    EXPECT_EQ(text, c.text) << c.args;
  }
}

TEST(AutorouteRequest, RulesAreBoundedAndOverriddenByRules) {
  // The cases show the bounds: at least 0.08 for track width and clearance, 0.25 for the via and
  // 0.12 for its drill, 0.1 to 1.0 for the grid step, and 1 to 50 passes. "via_size_mm" wins over
  // "via_diameter_mm". Values in "rules" replace the outer ones and are bounded as well, but one
  // of the wrong type leaves the outer value in place.
  const struct {
    const char* args;
    // The braces below fill this in the order track width, clearance, via diameter, via drill,
    // grid step, passes.
    RouteRules expected;
  } cases[] = {
      {R"({})", {0.25, 0.2, 0.6, 0.3, 0.25, 25}},
      {R"({"track_width_mm": 0.01, "clearance_mm": -1, "via_drill_mm": 0})", {0.08, 0.08, 0.6, 0.12, 0.25, 25}},
      {R"({"via_size_mm": 0.5, "via_diameter_mm": 0.8})", {0.25, 0.2, 0.5, 0.3, 0.25, 25}},
      {R"({"via_diameter_mm": 0.1})", {0.25, 0.2, 0.25, 0.3, 0.25, 25}},
      {R"({"grid_step_mm": 0.05})", {0.25, 0.2, 0.6, 0.3, 0.1, 25}},
      {R"({"grid_step_mm": 2})", {0.25, 0.2, 0.6, 0.3, 1.0, 25}},
      {R"({"grid_step_mm": 0.1, "max_ripup_passes": 0})", {0.25, 0.2, 0.6, 0.3, 0.1, 1}},
      {R"({"grid_step_mm": 1.0, "max_ripup_passes": 200})", {0.25, 0.2, 0.6, 0.3, 1.0, 50}},
      {R"({"max_ripup_passes": 3.7})", {0.25, 0.2, 0.6, 0.3, 0.25, 25}},
      {R"({"max_ripup_passes": "7"})", {0.25, 0.2, 0.6, 0.3, 0.25, 25}},
      {R"({"max_ripup_passes": 18446744073709551615})", {0.25, 0.2, 0.6, 0.3, 0.25, 50}},
      {R"({"max_ripup_passes": -9223372036854775808})", {0.25, 0.2, 0.6, 0.3, 0.25, 1}},
      {R"({"track_width_mm": 0.3, "rules": {"track_width_mm": 0.15}})", {0.15, 0.2, 0.6, 0.3, 0.25, 25}},
      {R"({"clearance_mm": 0.3, "rules": {"clearance_mm": 0.01}})", {0.25, 0.08, 0.6, 0.3, 0.25, 25}},
      {R"({"grid_step_mm": 0.5, "rules": {"grid_step_mm": "0.2"}})", {0.25, 0.2, 0.6, 0.3, 0.5, 25}},
      {R"({"max_ripup_passes": 5, "rules": {"max_ripup_passes": 7}})", {0.25, 0.2, 0.6, 0.3, 0.25, 7}},
      {R"({"max_ripup_passes": 5, "rules": {"max_ripup_passes": 7.0}})", {0.25, 0.2, 0.6, 0.3, 0.25, 5}},
      {R"({"rules": [1, 2], "via_size_mm": 0.7})", {0.25, 0.2, 0.7, 0.3, 0.25, 25}},
      // A rule key of another type counts as absent.
      {R"({"track_width_mm": "0.5", "clearance_mm": true, "via_size_mm": null, "via_diameter_mm": 0.9})",
       {0.25, 0.2, 0.9, 0.3, 0.25, 25}},
      // Rule keys are millimetres whatever the units.
      {R"({"units": "mil", "track_width_mm": 10})", {10, 0.2, 0.6, 0.3, 0.25, 25}},
  };
  // The pass count must be a JSON integer: 3.7 falls back to the default of 25, and 7.0 inside
  // "rules" does not replace the outer 5. The largest unsigned 64-bit value must give 50. Read as
  // a signed number it would be -1 and end up at the lower bound.
  for (const auto& c : cases) {
    const RouteRules r = readRouteRules(json::parse(c.args), AcceleratorOptions{});
    EXPECT_EQ(r.trackWidth, c.expected.trackWidth) << c.args;
    EXPECT_EQ(r.clearance, c.expected.clearance) << c.args;
    EXPECT_EQ(r.viaDiameter, c.expected.viaDiameter) << c.args;
    EXPECT_EQ(r.viaDrill, c.expected.viaDrill) << c.args;
    EXPECT_EQ(r.gridStep, c.expected.gridStep) << c.args;
    EXPECT_EQ(r.maxRipupPasses, c.expected.maxRipupPasses) << c.args;
  }
  // The options' defaults are bounded too.
  AcceleratorOptions options;
  options.maxRipupPasses = 80;
  options.gridStepMm = 0.01;
  const RouteRules r = readRouteRules(json::object(), options);
  EXPECT_EQ(r.maxRipupPasses, 50);
  EXPECT_EQ(r.gridStep, 0.1);
  options.maxRipupPasses = -4;
  // NaN compares false with every bound, so a plain clamp would let it through. The reader has to
  // give the lower bound of 0.1 instead.
  options.gridStepMm = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(readRouteRules(json::object(), options).maxRipupPasses, 1);
  EXPECT_EQ(readRouteRules(json::object(), options).gridStep, 0.1);
}

TEST(AutorouteRequest, ValuesBeyondTheModelAreRefusedAndTheToolKeepsAnswering) {
  // JSON text cannot express NaN or infinity, so these requests are built as values and not parsed
  // from strings.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  json wideVia = twoPadNet(5, 5, 15, 15);
  wideVia["vias"] = {{{"x", 20000}, {"y", 5}, {"net", "A"}}};
  json wideBoard = twoPadNet(5, 5, 15, 15);
  wideBoard["board"] = {{"width_mm", 20000}};
  json farOrigin = twoPadNet(5, 5, 15, 15);
  farOrigin["board"] = {{"origin_x_mm", -1e300}, {"origin_y_mm", 0}};
  // The range applies after conversion to millimetres: 5e6 mil is 127000 mm, over the limit of
  // 100000.
  json milPad = twoPadNet(5e6, 5, 15, 15);
  milPad["units"] = "mil";
  json hugeTrack = twoPadNet(5, 5, 15, 15);
  hugeTrack["tracks"] = {{{"x1", 0}, {"y1", 0}, {"x2", 1}, {"y2", 1}, {"width", 1e300}}};
  json nanPad = twoPadNet(nan, 5, 15, 15);
  json infRotation = twoPadNet(5, 5, 15, 15);
  // A rotation is not a length, yet it must be finite as well, and it gets the same message.
  infRotation["nets"][0]["pads"][0]["rotation"] = inf;
  json pourPoint = twoPadNet(5, 5, 15, 15);
  // Pour corners are given as [x, y] pairs here, so the range check has to reach into nested
  // arrays too.
  pourPoint["pours"] = {{{"net", "A"}, {"points", {{0, 0}, {-1e300, 0}, {0, 1}}}}};
  json keepout = twoPadNet(5, 5, 15, 15);
  keepout["keepouts"] = {{{"x_min", 0}, {"x_max", 150000}}};
  json netWidth = twoPadNet(5, 5, 15, 15);
  netWidth["nets"][0]["width_mm"] = 1e300;
  const struct {
    json args;
    std::string message;
  } cases[] = {
      {twoPadNet(1e300, 5, 15, 15), kRangeMessage},
      {twoPadNet(5, -1e300, 15, 15), kRangeMessage},
      {milPad, kRangeMessage},
      {hugeTrack, kRangeMessage},
      {nanPad, kRangeMessage},
      {infRotation, kRangeMessage},
      {pourPoint, kRangeMessage},
      {keepout, kRangeMessage},
      {netWidth, kRangeMessage},
      {farOrigin, kRangeMessage},
      {wideVia, kCanvasMessage},
      {wideBoard, kCanvasMessage},
  };
  for (const auto& c : cases) expectRefusal(c.args, c.message);
  // Within range: 3900000 mil is 99060 mm.
  expectCompleted(json{{"units", "mil"}, {"nets", json::array()}, {"pads", {{{"x", 3900000}, {"net", ""}}}}});
  // An ordinary request after all the refusals shows that they left nothing behind that would stop
  // the tool.
  expectCompleted(twoPadNet(5, 5, 15, 15));
}

// Rule sizes whose clearance discs would span millions of cells (a 100-byte
// request once took 17 GB) are refused before any raster or disc is built.
TEST(AutorouteRequest, RuleSizesBeyondTheGridAreRefused) {
  const std::string tail = " grid cells; at most 256 (use smaller sizes or a larger grid_step_mm)";
  const std::string head = "eda_calc_pcb_autoroute: track width, via size and clearance reach ";
  // The reach fits the larger of track width and via size, plus the clearance, divided by the grid
  // step and rounded up. A clearance of 1e6 gives (1e6 + 0.6) / 0.25 = 4000002.4, so 4000003, and
  // a width of 1e5 gives (1e5 + 0.2) / 0.25, so 400001. For 1e300 the message says "too many" in
  // place of a number. These rule sizes get this message and not the one about the coordinate
  // range.
  const struct {
    const char* key;
    double value;
    std::string message;
  } cases[] = {
      {"clearance_mm", 1e6, head + "4000003" + tail},
      {"via_size_mm", 1e300, head + "too many" + tail},
      {"track_width_mm", 1e5, head + "400001" + tail},
  };
  for (const auto& c : cases) {
    json args = twoPadNet(5, 5, 15, 15);
    args[c.key] = c.value;
    expectRefusal(args, c.message);
  }
  // The accepted counterpart: (2.0 + 0.2) / 0.25 = 8.8 rounds up to 9 cells, far below the limit
  // of 256.
  json wide = twoPadNet(5, 5, 15, 15);
  wide["track_width_mm"] = 2.0;  // 9 cells at the default grid
  expectCompleted(wide);
}

// A grid whose arrays would pass the call's memory limit is refused before
// any of them is allocated; the limit is that of the running call.
TEST(AutorouteRequest, GridsBeyondTheCallMemoryLimitAreRefused) {
  const std::string tail = " MiB of working memory, more than the per-call limit of 16 MiB";
  json small = twoPadNet(5, 5, 15, 15);  // 161 x 121 x 2 cells: about 2 MiB
  json large = twoPadNet(5, 5, 195, 195);
  // At the requested step this board would take 2001 x 2001 points on six layers, about 24 million
  // cells. Even after coarsening, 794 x 794 x 6 is about 3.8 million cells. At 35 bytes or more
  // each, they need over 126 MiB, well past the 16 MiB limit.
  large["board"] = {{"width_mm", 200}, {"height_mm", 200}, {"layers", 6}};
  large["grid_step_mm"] = 0.1;  // coarsened to 794 x 794 x 6 cells
  const struct {
    const char* name;
    json args;
    std::uint64_t limit;      // the call's
    const char* refusalHead;  // nullptr: the route completes
  } cases[] = {
      {"small grid, small limit", small, std::uint64_t{16} << 20, nullptr},
      {"large grid, small limit", large, std::uint64_t{16} << 20,
       "eda_calc_pcb_autoroute: a 794 x 794 x 6 routing grid needs about "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the scope that points to it, so it is destroyed after the scope ends. Each
    // case gets its own limit this way.
    CallControl control(c.limit);
    const CallScope scope(&control);
    if (c.refusalHead == nullptr) {
      expectCompleted(c.args);
      continue;
    }
    const AcceleratorState state = test_support::cpuState();
    bool ok = true;
    std::string error;
    const json result = runAcceleratorTool(state, "eda_calc_pcb_autoroute", c.args, ok, error);
    EXPECT_FALSE(ok);
    // The error is compared with itself because the estimated size is not fixed by the test. The
    // checks below pin only the text before and after that number.
    EXPECT_EQ(result, (json{{"ok", false}, {"error", error}}));
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test.
    EXPECT_EQ(error.rfind(c.refusalHead, 0), 0u) << error;
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
  }
  // The estimate covers every array sized to the grid: at least 35 bytes per
  // cell, and it grows with the clearance reach.
  RoutingGrid grid;
  grid.nx = 800;
  grid.ny = 800;
  grid.layers = 6;
  EXPECT_GE(routeWorkingMemory(grid, 2), 35u * 800 * 800 * 6);
  EXPECT_LT(routeWorkingMemory(grid, 2), std::uint64_t{1} << 30);  // the largest grid fits the default limit
  // 256 is the largest reach that the rule-size check lets through, so this compares the most
  // demanding accepted request with a small one.
  EXPECT_GT(routeWorkingMemory(grid, 256), routeWorkingMemory(grid, 2));
}

TEST(AutorouteRequest, MistypedArgumentsCountAsAbsent) {
  json args = twoPadNet(5, 5, 15, 15);
  // A string is not converted to a flag, so the setting stays false even though the text says yes.
  args["allow_via_in_pad"] = "yes";
  args["pours"] = {{{"id", 17}, {"net", "A"}, {"x_min_mm", 0}, {"y_min_mm", 0}, {"x_max_mm", 1}, {"y_max_mm", 1}}};
  const RouteModel model = test_support::modelOf(args);
  EXPECT_FALSE(model.allowViaInPad);
  ASSERT_EQ(model.inputs.pours.size(), 1u);
  // The numeric id is not turned into the text "17". The pour gets a generated name, numbered from
  // 1.
  EXPECT_EQ(model.inputs.pours[0].id, "pour_1");
}

}  // namespace
}  // namespace tesvo
