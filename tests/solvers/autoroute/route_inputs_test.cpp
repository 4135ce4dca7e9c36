// Routing inputs: key precedence and scaling, pads, net ids, tracks, vias,
// obstacles, keep-outs and pours.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solvers/autoroute/route_inputs.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

constexpr double kMil = 0.0254;

// The lookup walks the mm keys first and returns a hit as it stands, then walks the plain keys and
// multiplies by the scale, and last returns the fallback unscaled. With both "x": 100 and "x_mm":
// 1 the answer is 1.0, not 2.54. Strings, null, booleans and arrays are passed over, and so is an
// item that is not an object.
TEST(RouteInputs, FirstNumberPrefersMmKeysAndScalesPlainKeysOnly) {
  const struct {
    const char* item;
    double expected;
  } cases[] = {
      {R"({"x": 100, "x_mm": 1})", 1.0},
      {R"({"x": 100})", 100 * kMil},
      {R"({})", 7.0},                            // fallback, unscaled
      {R"({"x_mm": "1", "x": 10})", 10 * kMil},  // a string counts as absent
      {R"({"x_mm": null, "x": true})", 7.0},
      {R"({"w_mm": [1], "width_mm": 2})", 2.0},
      {R"({"size_x": 5, "width": 6})", 5 * kMil},
      {R"([1, 2])", 7.0},
  };
  for (const auto& c : cases) {
    const json item = json::parse(c.item);
    // The row's own text chooses the key lists: one containing "w_mm" or "size_x" is read with the
    // width keys, the rest with the x keys. A new row holding only "width" or "width_mm" matches
    // neither text, so it would be read with the x keys and give 7.
    const double value =
        std::string(c.item).find("w_mm") != std::string::npos || std::string(c.item).find("size_x") != std::string::npos
            ? firstNumber(kMil, item, {"w_mm", "width_mm"}, {"size_x", "width"}, 7.0)
            : firstNumber(kMil, item, {"x_mm"}, {"x"}, 7.0);
    EXPECT_DOUBLE_EQ(value, c.expected) << c.item;
  }
  // "a" comes first in the key list but holds a string, so the search moves on to "b" and gives 2.
  // The next check has numbers under both keys, and there the order of the list decides.
  EXPECT_EQ(jsonFirstNumber(json::parse(R"({"b": 2, "a": "1"})"), {"a", "b"}, 9), 2);
  EXPECT_EQ(jsonFirstNumber(json::parse(R"({"a": 3, "b": 2})"), {"a", "b"}, 9), 3);
  // A numeric net is not turned into the name "5"; the caller's fallback comes back instead.
  EXPECT_EQ(netNameOf(json::parse(R"({"net": 5})"), "fb"), "fb");
  EXPECT_EQ(netNameOf(json::parse(R"({"net": "GND"})"), ""), "GND");
}

// Width and height are resolved separately, so one can come from an explicit size and the other
// from the pad shape: "width_mm": 1 with a 60 x 40 mil RECT gives 1 mm by 40 mil. A polygon counts
// by its extent, and an axis with zero extent takes the rule width 0.25. A drill or hole then sets
// a lower limit on both axes, as when drill 0.8 lifts width 0.5 to 0.8 but leaves height 2 alone.
TEST(RouteInputs, PadSizesComeFromTheirSourcesInOrder) {
  const struct {
    const char* pad;
    double scale;
    double w, h;
    // Drilled pads expect -1, every layer, even when the row names "F.Cu". With two layers "B.Cu"
    // is 1, and a pad naming no layer goes to 0.
    int layer;
  } cases[] = {
      {R"({"pad": ["rect", 60, 40]})", kMil, 60 * kMil, 40 * kMil, 0},
      {R"({"pad": ["ROUND", 50]})", kMil, 50 * kMil, 50 * kMil, 0},
      {R"({"pad": ["circle", 2]})", 1, 2, 2, 0},
      {R"({"width_mm": 1, "pad": ["RECT", 60, 40]})", kMil, 1, 40 * kMil, 0},
      {R"({"pad": ["RECT", 60]})", 1, 0.25, 0.25, 0},  // too short: the rule width
      {R"({"pad": ["POLYGON", [[0, 0], [3, 0], [3, 2]]]})", 1, 3, 2, 0},
      {R"({"pad": ["POLYGON", [0, 0, 3, "x", 4, 1, 5]]})", 1, 4, 1, 0},  // (0, 0), (4, 1)
      {R"({"polygon": [0, 0, 2, 0, 2, 1]})", kMil, 2 * kMil, 1 * kMil, 0},
      {R"({"polygon": [[0, 0]]})", 1, 0.25, 0.25, 0},
      {R"({"polygon": [[0, 0], "junk", [0, 4]]})", 1, 0.25, 4, 0},
      {R"({"drill": 0.8, "width": 0.5, "height": 2, "layer": "F.Cu"})", 1, 0.8, 2, -1},
      {R"({"hole": ["ROUND", 0.6, 1.1], "size_x": 1, "size_y": 1})", 1, 1.1, 1.1, -1},
      {R"({"hole": ["ROUND", 0.6], "drill_mm": 0.9})", 1, 0.9, 0.9, -1},
      {R"({})", 1, 0.25, 0.25, 0},
      {R"({"layer": "B.Cu", "w_mm": 1, "h_mm": 2})", 1, 1, 2, 1},
  };
  for (const auto& c : cases) {
    // The fixed arguments are the 0.25 fallback width, a count of two layers and net id 4. The id
    // must come back unchanged on the pad whatever shape was read.
    const RoutePad pad = parseRoutePad(c.scale, 0.25, 2, json::parse(c.pad), 4);
    EXPECT_DOUBLE_EQ(pad.halfW * 2, c.w) << c.pad;
    EXPECT_DOUBLE_EQ(pad.halfH * 2, c.h) << c.pad;
    EXPECT_EQ(pad.layer, c.layer) << c.pad;
    EXPECT_EQ(pad.net, 4) << c.pad;
  }
  // "rotation_deg" wins over "rotation": the expected cosine 0.866 and sine 0.5 are those of 30
  // degrees, while 90 would give 0 and 1.
  const RoutePad rotated = parseRoutePad(1, 0.25, 2, json::parse(R"({"rotation": 90, "rotation_deg": 30})"), 1);
  EXPECT_NEAR(rotated.cosRot, 0.8660254037844387, 1e-15);
  EXPECT_NEAR(rotated.sinRot, 0.5, 1e-15);
}

// Pads, tracks and vias are read as the connectivity audit reads them: a
// polyline track is its segments, and a size of 0 or less counts as not given.
TEST(RouteInputs, PolylineTracksAndNonPositiveSizes) {
  const json args = json::parse(R"({
    "units": "mil",
    "nets": [{"name": "A", "pads": [{"x": 100, "y": 100, "w_mm": 0, "width": 50, "size_y": -3, "height_mm": 1},
                                    {"x": 400, "y": 100}]}],
    "tracks": [{"net": "A", "points": [[100, 100], [200, 100], [200, 300]], "width": 10},
               {"net": "A", "points": [[0, 0]], "x1": 100, "x2": 300, "y1": 200, "y2": 200}]
  })");
  // The whole model is built here, so the document's "units" supply the scale. On the first pad
  // "w_mm": 0 is skipped and "width": 50 is used as 50 mil, while the height comes from
  // "height_mm": 1 and stays in mm.
  const RouteInputs in = test_support::modelOf(args).inputs;
  ASSERT_EQ(in.pads.size(), 2u);
  EXPECT_DOUBLE_EQ(in.pads[0].halfW * 2, 50 * kMil);
  EXPECT_DOUBLE_EQ(in.pads[0].halfH * 2, 1);
  // Three points make two segments. The second track's "points" holds a single point, which makes
  // no segment, so its x1 to y2 fields are used and it adds the third.
  ASSERT_EQ(in.tracks.size(), 3u);
  // End points are in mil, in the order x1, y1, x2, y2. The second segment starts where the first
  // one ends, at (200, 100).
  const double ends[3][4] = {{100, 100, 200, 100}, {200, 100, 200, 300}, {100, 200, 300, 200}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(in.tracks[i].x1, ends[i][0] * kMil) << i;
    EXPECT_DOUBLE_EQ(in.tracks[i].y1, ends[i][1] * kMil) << i;
    EXPECT_DOUBLE_EQ(in.tracks[i].x2, ends[i][2] * kMil) << i;
    EXPECT_DOUBLE_EQ(in.tracks[i].y2, ends[i][3] * kMil) << i;
    EXPECT_EQ(in.tracks[i].net, in.netIds.at("A")) << i;
  }
  EXPECT_DOUBLE_EQ(in.tracks[0].width, 10 * kMil);
}

// Ids count up from 1 in reading order: net entries, "all_pads", "pads", tracks, vias, then pours.
// An entry with pads takes an id even when it is dropped for having fewer than two, which is how
// GND gets 2. "NOPADS", the pad net "other" inside an entry and the pour "S", which has no shape,
// take none.
TEST(RouteInputs, NetIdsFollowFirstSight) {
  const json args = json::parse(R"({
    "nets": [
      {"pads": [{"x": 1}]},
      {"pads": [{"x": 1}, {"x": 2}]},
      {"name": "GND", "pads": [{"x": 3}]},
      {"name": "", "pads": [{"x": 4}, {"x": 5}, {"net": "other"}]},
      {"name": "NOPADS"},
      "junk"
    ],
    "pads": [{"net": "__FOREIGN_PAD__"}, {"net": ""}, {"net": "P"}, {"net": 7}, {"net": "GND"}],
    "all_pads": [{"net": "Q"}],
    "tracks": [{"net": "T"}],
    "vias": [{"net": "V"}, {"net": "P"}],
    "pours": [{"net": "R", "x_min_mm": 0, "y_min_mm": 0, "x_max_mm": 1, "y_max_mm": 1}, {"net": "S"}]
  })");
  const RouteModel model = test_support::modelOf(args);
  const RouteInputs& in = model.inputs;
  ASSERT_EQ(in.nets.size(), 2u);
  // The first entry has no name and one pad. It is dropped, but it has already taken the name
  // NET_1 and id 1; no net was kept by then, so the second entry gets the same name and shares the
  // id.
  EXPECT_EQ(in.nets[0].name, "NET_1");
  EXPECT_EQ(in.nets[0].id, 1);
  EXPECT_EQ(in.nets[1].name, "NET_2");  // one net kept before it
  EXPECT_EQ(in.nets[1].id, 3);
  // The pad that names "other" still belongs to the entry that lists it, so it counts here and
  // carries id 3 below.
  EXPECT_EQ(in.nets[1].pads.size(), 3u);
  const std::vector<std::pair<std::string, int>> ids = {{"NET_1", 1}, {"GND", 2}, {"NET_2", 3}, {"Q", 4},
                                                        {"P", 5},     {"T", 6},   {"V", 7},     {"R", 8}};
  // The loop below only proves that the expected names are present. The size check is what catches
  // an extra id, for example one given to "S" or to an empty name.
  EXPECT_EQ(in.netIds.size(), ids.size());
  for (const auto& [name, id] : ids) EXPECT_EQ(in.netIds.at(name), id) << name;
  // Pads: entries' pads (dropped entries included), then all_pads, then pads.
  std::vector<int> padNets;
  for (const RoutePad& pad : in.pads) padNets.push_back(pad.net);
  // The first seven values are the entries' pads, the 4 is Q, and the last five follow "pads". The
  // foreign marker, the empty name and the numeric net 7 all become -1, while GND finds its
  // earlier id 2 again.
  EXPECT_EQ(padNets, (std::vector<int>{1, 1, 1, 2, 3, 3, 3, 4, -1, -1, 5, -1, 2}));
  EXPECT_EQ(in.tracks.at(0).net, 6);
  // The second via names P, which a pad has already registered, so it reuses id 5 instead of
  // taking a new one.
  EXPECT_EQ(in.vias.at(1).net, 5);
}

// Mixed units are resolved field by field, so one track can have x1 in mil and x2 in mm. Two empty
// pad objects are enough to keep a net, which lets the widths be tested without any geometry.
TEST(RouteInputs, TracksViasAndObstacles) {
  const json args = json::parse(R"({
    "units": "mil",
    "board": {"layers": 4},
    "nets": [{"name": "W", "width_mm": 0.5, "pads": [{}, {}]}, {"name": "N", "width_mm": 0.01, "pads": [{}, {}]}],
    "existing_tracks": [{"x1": 100, "x2_mm": 1, "layer": "MultiLayer"}, {"width": 0}, {"width_mm": -2, "layer": "B.Cu"}],
    "tracks": [{"x1": 5}],
    "vias": [{"x": 10, "size_mm": 0.4, "diameter": 50}, {"diameter": 0}, {"layer": "B.Cu", "y_mm": 3}],
    "obstacles": [{"x": 100, "w_mm": 2, "size_y": 10, "layer": "*.Cu"}, {"width_mm": -1}]
  })");
  const RouteModel model = test_support::modelOf(args);
  const RouteInputs& in = model.inputs;
  EXPECT_DOUBLE_EQ(in.nets[0].trackWidth, 0.5);
  // The requested 0.01 mm is raised to the lower limit 0.08.
  EXPECT_DOUBLE_EQ(in.nets[1].trackWidth, 0.08);
  EXPECT_DOUBLE_EQ(in.effectiveTrackWidth, 0.5);  // the widest kept net
  ASSERT_EQ(in.tracks.size(), 3u);                // "existing_tracks" wins over "tracks"
  EXPECT_DOUBLE_EQ(in.tracks[0].x1, 100 * kMil);
  EXPECT_DOUBLE_EQ(in.tracks[0].x2, 1.0);
  EXPECT_EQ(in.tracks[0].layer, 0);  // every-layer name on layer 0
  // A missing width becomes 0.25, but a width given as 0 or -2 becomes 0.0 in the next two tracks.
  // Vias make the same distinction below: diameter 0 stays 0, and only an absent one becomes 0.6.
  EXPECT_DOUBLE_EQ(in.tracks[0].width, 0.25);
  EXPECT_EQ(in.tracks[1].width, 0.0);
  EXPECT_EQ(in.tracks[2].width, 0.0);
  EXPECT_EQ(in.tracks[2].layer, 3);
  ASSERT_EQ(in.vias.size(), 3u);
  EXPECT_DOUBLE_EQ(in.vias[0].x, 10 * kMil);
  // "size_mm" is an mm key, so it wins over the plain "diameter": 50, which would have been 1.27
  // mm.
  EXPECT_DOUBLE_EQ(in.vias[0].diameter, 0.4);
  EXPECT_EQ(in.vias[1].diameter, 0.0);
  EXPECT_DOUBLE_EQ(in.vias[2].diameter, 0.6);
  EXPECT_DOUBLE_EQ(in.vias[2].y, 3.0);
  ASSERT_EQ(in.obstacles.size(), 2u);
  const RouteObstacle& o = in.obstacles[0];
  EXPECT_DOUBLE_EQ(o.cx, 100 * kMil);
  EXPECT_DOUBLE_EQ(o.halfW, 1.0);
  EXPECT_DOUBLE_EQ(o.halfH, 5 * kMil);
  EXPECT_EQ(o.layer, -1);
  EXPECT_EQ(o.net, -1);
  // Half of the widest track plus 0.2 gives 0.45. The via margin has the same form with the
  // default diameter: 0.6 / 2 + 0.2 = 0.5.
  EXPECT_DOUBLE_EQ(o.trackMargin, 0.5 / 2 + 0.2);  // the effective width
  EXPECT_DOUBLE_EQ(o.viaMargin, 0.6 / 2 + 0.2);
  EXPECT_DOUBLE_EQ(in.obstacles[1].halfW, -0.5);  // kept as read
  EXPECT_DOUBLE_EQ(in.obstacles[1].halfH, 0.5);
  // An obstacle without a layer goes to the top layer, unlike a keep-out without one, which covers
  // every layer.
  EXPECT_EQ(in.obstacles[1].layer, 0);

  // "existing_tracks" that is not an array gives way to "tracks".
  const RouteModel fallback =
      test_support::modelOf(json::parse(R"({"nets": [], "existing_tracks": 5, "tracks": [{"x1": 2}]})"));
  ASSERT_EQ(fallback.inputs.tracks.size(), 1u);
  EXPECT_EQ(fallback.inputs.tracks[0].x1, 2.0);
}

// Three forms are told apart by their keys. x_min/x_max give the edges. With w_mm or h_mm, (x, y)
// is the lower corner, so x 1 and w_mm 3 span 1 to 4. Otherwise (x, y) is the centre, so x 1 and
// size_x 2 span 0 to 2. A missing size counts as 1, and in the corner form a plain "width" is
// ignored.
TEST(RouteInputs, KeepoutForms) {
  const struct {
    const char* keepout;
    // Reversed edges or a negative size drop the keep-out altogether. The edges are not swapped,
    // as they are for pours.
    bool kept;
    double xMin, yMin, xMax, yMax;
    int layer;
  } cases[] = {
      {R"({"x_min": 0, "x_max": 10})", true, 0, 0, 10, 0, -1},
      {R"({"x_min": 5, "x_max": 1})", false, 0, 0, 0, 0, 0},
      {R"({"x_min": 0, "x_max": 10, "y_min": 2, "y_max": 3, "x_min_mm": 99, "layer": "B.Cu"})", true, 0, 2, 10, 3, 1},
      {R"({"x": 1, "y": 2, "w_mm": 3})", true, 1, 2, 4, 3, -1},
      {R"({"x": 1, "h_mm": 2, "width": 50})", true, 1, 0, 2, 2, -1},
      {R"({"x": 1, "y": 1})", true, 0.5, 0.5, 1.5, 1.5, -1},
      {R"({"x": 1, "y": 1, "size_x": 2, "height_mm": 4})", true, 0, -1, 2, 3, -1},
      {R"({"x": 1, "w_mm": -3})", false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const json args = {{"nets", json::array()}, {"keepouts", {json::parse(c.keepout)}}};
    const RouteModel model = test_support::modelOf(args);
    ASSERT_EQ(model.inputs.obstacles.size(), c.kept ? 1u : 0u) << c.keepout;
    // A dropped keep-out leaves the obstacle list empty, so there is no element to read below.
    if (!c.kept) continue;
    const RouteObstacle& o = model.inputs.obstacles[0];
    // Obstacles store a centre and half sizes, so the edges are rebuilt before comparing: centre
    // 2.5 and half width 1.5 give 1 and 4.
    EXPECT_DOUBLE_EQ(o.cx - o.halfW, c.xMin) << c.keepout;
    EXPECT_DOUBLE_EQ(o.cy - o.halfH, c.yMin) << c.keepout;
    EXPECT_DOUBLE_EQ(o.cx + o.halfW, c.xMax) << c.keepout;
    EXPECT_DOUBLE_EQ(o.cy + o.halfH, c.yMax) << c.keepout;
    EXPECT_EQ(o.layer, c.layer) << c.keepout;
    EXPECT_EQ(o.net, -1);
    EXPECT_DOUBLE_EQ(o.viaMargin, 0.5);
  }
  // In mil the centre is scaled, the fallback size is not.
  const RouteModel mil =
      test_support::modelOf(json::parse(R"({"units": "mil", "nets": [], "keepouts": [{"x": 1, "y": 1}]})"));
  EXPECT_NEAR(mil.inputs.obstacles.at(0).cx, kMil, 1e-15);
  // Half of the fallback size 1, still in mm; scaling it would give 0.0127.
  EXPECT_DOUBLE_EQ(mil.inputs.obstacles.at(0).halfW, 0.5);
}

// Each pour can yield two things, an outline and a box obstacle, and each fills in for the other.
// Without box fields the box is the extent of the points; without points the outline is the box's
// four corners. When both are given they stay independent, as in the row with the single point (1,
// 1) and a box from 0 to 1.
TEST(RouteInputs, PourOutlinesAndBoxes) {
  using Points = std::vector<std::pair<double, double>>;
  const struct {
    const char* pour;
    double scale;
    bool kept;
    // In flat lists a string breaks the current pair: [1, "x", 2, 3, 4] loses the 1, keeps (2, 3)
    // and drops the unpaired 4. After "ARC" the angle is skipped and only the end point is kept.
    Points points;
    // Separate from kept because a pour without a net name is dropped as copper and still leaves
    // its box behind.
    bool hasBox;
    double xMin, yMin, xMax, yMax;
  } cases[] = {
      {R"({"net": "GND", "points": [[0, 0], [10, 0], [10, 5]]})",
       1,
       true,
       {{0, 0}, {10, 0}, {10, 5}},
       true,
       0,
       0,
       10,
       5},
      {R"({"net": "GND", "points": ["M", 0, 0, "L", 10, 0, "ARC", 90, 10, 10]})",
       kMil,
       true,
       {{0, 0}, {10 * kMil, 0}, {10 * kMil, 10 * kMil}},
       true,
       0,
       0,
       10 * kMil,
       10 * kMil},
      {R"({"net": "GND", "polygon": [0, 0, "x", 1, 2, 3, 4]})", 1, true, {{0, 0}, {1, 2}, {3, 4}}, true, 0, 0, 3, 4},
      {R"({"net": "GND", "points": [1, "x", 2, 3, 4]})", 1, true, {{2, 3}}, true, 2, 3, 2, 3},
      {R"({"net": "GND", "bbox": 5, "x": 1, "y": 2, "w": 3, "h": 1})",
       1,
       true,
       {{1, 2}, {4, 2}, {4, 3}, {1, 3}},
       true,
       1,
       2,
       4,
       3},
      {R"({"net": "GND", "polygon": {"outline": [{"x": 1, "y": 1}, {"x_mm": 2, "y_mm": 3, "x": 9}, {"x": 1}, [4, 4]]}})",
       kMil,
       true,
       {{kMil, kMil}, {2, 3}, {4 * kMil, 4 * kMil}},
       true,
       kMil,
       kMil,
       2,
       3},
      {R"({"net": "GND", "polygon": 5, "points": {"nothing": 1}, "outline": [[1, 1], [2, 2]]})",
       1,
       true,
       {{1, 1}, {2, 2}},
       true,
       1,
       1,
       2,
       2},
      {R"({"net": "", "x_min_mm": 0, "y_min_mm": 0, "x_max_mm": 4, "y_max_mm": 2})",
       1,
       false,
       {{0, 0}, {4, 0}, {4, 2}, {0, 2}},
       true,
       0,
       0,
       4,
       2},
      {R"({"net": "GND", "x_max_mm": 1, "x_min_mm": 5, "y_min_mm": 0, "y_max_mm": 2})",
       1,
       true,
       {{1, 0}, {5, 0}, {5, 2}, {1, 2}},
       true,
       1,
       0,
       5,
       2},
      {R"({"net": "GND", "x_min": 1, "y_min": 1, "x_max": 2, "y_max": 2, "min_x": 7})",
       kMil,
       true,
       {{kMil, kMil}, {2 * kMil, kMil}, {2 * kMil, 2 * kMil}, {kMil, 2 * kMil}},
       true,
       kMil,
       kMil,
       2 * kMil,
       2 * kMil},
      {R"({"net": "GND", "min_x": 1, "min_y": 1, "max_x": 3, "max_y": 2})",
       1,
       true,
       {{1, 1}, {3, 1}, {3, 2}, {1, 2}},
       true,
       1,
       1,
       3,
       2},
      {R"({"net": "GND", "bbox": {"x_min": 1, "y_min": "a", "x_max": 3, "y_max": 2, "x_min_mm": 0.05}})",
       kMil,
       true,
       {{0.05, 0}, {3 * kMil, 0}, {3 * kMil, 2 * kMil}, {0.05, 2 * kMil}},
       true,
       0.05,
       0,
       3 * kMil,
       2 * kMil},
      {R"({"net": "GND", "bbox": {"min_x": 1, "min_y": 1, "max_x": 3, "max_y": 2}})",
       1,
       true,
       {{1, 1}, {3, 1}, {3, 2}, {1, 2}},
       true,
       1,
       1,
       3,
       2},
      {R"({"net": "GND", "bbox": {"min_x": 1}, "w_mm": 4, "h_mm": 4})", 1, false, {}, false, 0, 0, 0, 0},
      {R"({"net": "GND", "x": 1, "y": 2, "w": 3, "height": 4})",
       1,
       true,
       {{1, 2}, {4, 2}, {4, 6}, {1, 6}},
       true,
       1,
       2,
       4,
       6},
      {R"({"net": "GND", "width_mm": 3})", 1, false, {}, false, 0, 0, 0, 0},  // no height: no box
      {R"({"net": "GND", "points": [[1, 1], [2, 2]]})", 1, true, {{1, 1}, {2, 2}}, true, 1, 1, 2, 2},
      {R"({"net": "GND", "points": [[1, 1]], "x": 0, "y": 0, "w": 1, "h": 1})", 1, true, {{1, 1}}, true, 0, 0, 1, 1},
      {R"({"net": "GND"})", 1, false, {}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const json args = {
        {"nets", json::array()}, {"units", c.scale == 1 ? "mm" : "mil"}, {"pours", {json::parse(c.pour)}}};
    const RouteModel model = test_support::modelOf(args);
    const RouteInputs& in = model.inputs;
    ASSERT_EQ(in.pours.size(), c.kept ? 1u : 0u) << c.pour;
    ASSERT_EQ(in.obstacles.size(), c.hasBox ? 1u : 0u) << c.pour;
    if (c.hasBox) {
      const RouteObstacle& o = in.obstacles[0];
      EXPECT_NEAR(o.cx - o.halfW, c.xMin, 1e-12) << c.pour;
      EXPECT_NEAR(o.cy - o.halfH, c.yMin, 1e-12) << c.pour;
      EXPECT_NEAR(o.cx + o.halfW, c.xMax, 1e-12) << c.pour;
      EXPECT_NEAR(o.cy + o.halfH, c.yMax, 1e-12) << c.pour;
      // The box of a kept pour carries that net's id, and the box of a dropped one belongs to no
      // net.
      EXPECT_EQ(o.net, c.kept ? in.netIds.at("GND") : -1) << c.pour;
      // No track width goes into this margin, unlike an obstacle's, and the via margin is -1 where
      // keep-outs have 0.5.
      EXPECT_DOUBLE_EQ(o.trackMargin, 0.2);
      EXPECT_EQ(o.viaMargin, -1);
      EXPECT_EQ(o.layer, 0);  // "TopLayer" by default
    }
    if (!c.kept) continue;
    const RoutePour& p = in.pours[0];
    ASSERT_EQ(p.points.size(), c.points.size()) << c.pour;
    for (std::size_t k = 0; k < p.points.size(); ++k) {
      EXPECT_NEAR(p.points[k].first, c.points[k].first, 1e-12) << c.pour << " point " << k;
      EXPECT_NEAR(p.points[k].second, c.points[k].second, 1e-12) << c.pour << " point " << k;
    }
    EXPECT_EQ(p.id, "pour_1");
    EXPECT_EQ(p.net, "GND");
  }
  // Ids: given, or counted over the kept pours; "pours", "zones", "copper_pours" in turn.
  const RouteModel ids = test_support::modelOf(json::parse(R"({"nets": [],
    "copper_pours": [{"net": "C", "points": [[0, 0], [1, 0], [1, 1]]}],
    "zones": [{"net": "", "points": [[0, 0], [1, 0], [1, 1]]}, {"id": "z", "net": "B", "points": [[0, 0], [1, 0], [1, 1]]}],
    "pours": [{"net": "A", "points": [[0, 0], [1, 0], [1, 1]], "layer": "B.Cu"}]})"));
  // The lists are read as "pours", "zones", "copper_pours", whatever their order in the document,
  // so A comes first and C last.
  ASSERT_EQ(ids.inputs.pours.size(), 3u);
  EXPECT_EQ(ids.inputs.pours[0].id, "pour_1");
  EXPECT_EQ(ids.inputs.pours[0].layer, 1);
  EXPECT_EQ(ids.inputs.pours[1].id, "z");
  // The number is the position among kept pours. "z" uses up the second place though it brings its
  // own id, and the dropped zone uses none, so C is the third.
  EXPECT_EQ(ids.inputs.pours[2].id, "pour_3");
  EXPECT_EQ(ids.inputs.pours[2].net, "C");
  EXPECT_EQ(ids.inputs.obstacles.size(), 4u);  // the dropped zone keeps its box
  // Obstacles follow reading order, so the dropped zone's box stands between those of A and "z".
  EXPECT_EQ(ids.inputs.obstacles[1].net, -1);
}

}  // namespace
}  // namespace tesvo
