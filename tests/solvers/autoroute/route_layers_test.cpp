// Routing layers: names to indices, the scan and growth with its warning, the
// style choice and the output names.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/route_layers.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

// A string is taken as it is, the integers 12 and -1 become "MultiLayer", and other integers are
// wrapped as "__IDX_n" so that they cannot be confused with the strings "1" or "2". 1.0 is a
// floating-point number and gives the fallback. The largest unsigned value must keep its digits;
// read as signed it would be -1 and turn into "MultiLayer".
TEST(RouteLayers, LayerNameFromJson) {
  const struct {
    const char* item;
    const char* name;
  } cases[] = {
      {R"({"layer": "B.Cu"})", "B.Cu"},
      {R"({"layer": 12})", "MultiLayer"},
      {R"({"layer": -1})", "MultiLayer"},
      {R"({"layer": 1})", "__IDX_1"},
      {R"({"layer": 0})", "__IDX_0"},
      {R"({"layer": 1.0})", "fb"},
      {R"({"layer": null})", "fb"},
      {R"({})", "fb"},
      {R"([1])", "fb"},
      {R"({"layer": 18446744073709551615})", "__IDX_18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(layerNameFromJson(json::parse(c.item), "fb"), c.name) << c.item;
}

// The bottom layer is the count minus one, and an inner layer n keeps its index only while it lies
// above the bottom, so "In3.Cu" is 3 of 6 but falls to 0 of 4. "__IDX_n" is clamped to the stack
// instead: 7 gives 1, 3 and 5 for 2, 4 and 6 layers. Names are case sensitive, and unknown ones go
// to the top.
TEST(RouteLayers, RoutingLayerIndexTable) {
  const struct {
    const char* name;
    // Expected index for a stack of 1, 2, 4 and 6 layers; -1 stands for every layer.
    int l1, l2, l4, l6;
  } cases[] = {
      {"F.Cu", 0, 0, 0, 0},
      {"TopLayer", 0, 0, 0, 0},
      {"1", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
      {"F.SilkS", 0, 0, 0, 0},
      {"b.cu", 0, 0, 0, 0},
      {"B.Cu", 0, 1, 3, 5},
      {"BottomLayer", 0, 1, 3, 5},
      {"Bottom", 0, 1, 3, 5},
      {"2", 0, 1, 3, 5},
      {"In1.Cu", 0, 0, 1, 1},
      {"InnerLayer1", 0, 0, 1, 1},
      {"15", 0, 0, 1, 1},
      {"In2.Cu", 0, 0, 2, 2},
      {"16", 0, 0, 2, 2},
      {"In3.Cu", 0, 0, 0, 3},
      {"17", 0, 0, 0, 3},
      {"InnerLayer4", 0, 0, 0, 4},
      {"18", 0, 0, 0, 4},
      {"MultiLayer", -1, -1, -1, -1},
      {"Multi-Layer", -1, -1, -1, -1},
      {"*.Cu", -1, -1, -1, -1},
      {"12", -1, -1, -1, -1},
      {"PTH", -1, -1, -1, -1},
      {"thru_hole", -1, -1, -1, -1},
      {"__IDX_1", 0, 1, 1, 1},
      {"__IDX_7", 0, 1, 3, 5},
      {"__IDX_-3", 0, 0, 0, 0},
      {"__IDX_ 2x", 0, 1, 2, 2},
      {"__IDX_", 0, 0, 0, 0},
      {"__IDX_+3", 0, 1, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routingLayerIndex(1, c.name), c.l1) << c.name;
    EXPECT_EQ(routingLayerIndex(2, c.name), c.l2) << c.name;
    EXPECT_EQ(routingLayerIndex(4, c.name), c.l4) << c.name;
    EXPECT_EQ(routingLayerIndex(6, c.name), c.l6) << c.name;
  }
}

// An 8-layer board has six inner layers and four of them are routed, which leaves In5 and In6. The
// text is compared whole in two tests, so a change of wording must be made here as well.
const std::string kLeftOutIn5In6 =
    "layers In5.Cu, In6.Cu were left out: the router routes at most 6 copper layers (the outer layers and In1.Cu "
    "to In4.Cu); tracks and keep-outs on the layers left out only keep vias away";

// Inner layer n needs n + 2 layers, rounded up to an even count: In1 gives 4, and "17", the third
// inner layer, gives 6. Growth warns only when the board stated a numeric count, so "layers": "4"
// is ignored and the growth from the default 2 is silent. Layers named only in "tracks", "vias" or
// "copper_pours" do not make the stack grow.
TEST(RouteLayers, CountScanGrowthAndStyle) {
  const std::string grewTo4From2 =
      "board.layers=2 but primitives reference inner layer 2; routing grid expanded to 4 layers";
  const struct {
    const char* args;
    int layers;
    std::string warning;  // empty: none
    // Names found on the items outweigh the board's "layer_style", so "TopLayer" gives easyeda
    // even against "kicad", and a numeric "2" beside it gives easyeda_numeric. "12" alone only
    // points to easyeda. The board's field decides when no item names a layer, and its "EASYEDA"
    // spelling is not recognised.
    const char* style;
  } cases[] = {
      {R"({"nets": []})", 2, "", "kicad"},
      {R"({"nets": [], "pads": [{"layer": "In4.Cu"}]})", 6, "", "kicad"},
      {R"({"nets": [], "pads": [{"layer": "In1.Cu"}]})", 4, "", "kicad"},
      {R"({"nets": [], "board": {"layers": 2}, "pads": [{"layer": "In2.Cu"}]})", 4, grewTo4From2, "kicad"},
      {R"({"nets": [{"pads": [{"layer": "In2.Cu"}]}], "board": {"layers": 2}})", 4, grewTo4From2, "kicad"},
      {R"({"nets": [], "board": {"layers": 3}, "existing_tracks": [{"layer": "In1.Cu"}]})", 4,
       "board.layers=3 but primitives reference inner layer 1; routing grid expanded to 4 layers", "kicad"},
      {R"({"nets": [], "board": {"layers": 5}, "keepouts": [{"layer": "17"}]})", 6,
       "board.layers=5 but primitives reference inner layer 3; routing grid expanded to 6 layers", "easyeda_numeric"},
      {R"({"nets": [], "board": {"layers": 6}, "obstacles": [{"layer": "In4.Cu"}]})", 6, "", "kicad"},
      {R"({"nets": [], "board": {"layers": 8}})", 6, kLeftOutIn5In6, "kicad"},
      {R"({"nets": [], "board": {"layers": 0}})", 1, "", "kicad"},
      {R"({"nets": [], "board": {"layers": -3}})", 1, "", "kicad"},
      {R"({"nets": [], "board": {"layers": 2.9}})", 2, "", "kicad"},
      {R"({"nets": [], "board": {"layers": "4"}, "zones": [{"layer": "In1.Cu"}]})", 4, "", "kicad"},
      {R"({"nets": [], "tracks": [{"layer": "In3.Cu"}], "vias": [{"layer": "In3.Cu"}], "copper_pours": [{"layer": "In3.Cu"}]})",
       2, "", "kicad"},
      {R"({"nets": [], "pads": [{"layer": "TopLayer"}], "all_pads": [{"layer": "BottomLayer"}]})", 2, "", "easyeda"},
      {R"({"nets": [], "pads": [{"layer": "TopLayer"}, {"layer": "2"}]})", 2, "", "easyeda_numeric"},
      {R"({"nets": [], "board": {"layer_style": "kicad"}, "pads": [{"layer": "TopLayer"}]})", 2, "", "easyeda"},
      {R"({"nets": [], "board": {"layer_style": "EasyEDA"}})", 2, "", "easyeda"},
      {R"({"nets": [], "board": {"layer_style": "EASYEDA"}})", 2, "", "kicad"},
      {R"({"nets": [], "layer_style": "easyeda"})", 2, "", "kicad"},
      {R"({"nets": [], "pads": [{"layer": 12}]})", 2, "", "easyeda"},
      {R"({"nets": [], "pads": [{"layer": -1}]})", 2, "", "easyeda"},
      {R"({"nets": [], "pads": [{"layer": "InnerLayer2"}]})", 4, "", "easyeda"},
      {R"({"nets": [], "pours": [{"layer": "12"}]})", 2, "", "easyeda"},
  };
  for (const auto& c : cases) {
    const RouteModel model = test_support::modelOf(json::parse(c.args));
    EXPECT_EQ(model.layers, c.layers) << c.args;
    EXPECT_EQ(model.grid.layers, c.layers) << c.args;
    // Comparing the whole list also fails on a second, unexpected warning.
    EXPECT_EQ(model.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.args;
    EXPECT_EQ(model.layerStyle, c.style) << c.args;
  }
}

// Every inner copper layer name is known: those past In4 are not routed and
// keep no plane (index -2), names outside the vocabularies still fall to the
// top layer.
TEST(RouteLayers, InnerLayersBeyondFour) {
  const struct {
    const char* name;
    // The six-layer index comes before the two-layer one here. An inner number of 0 means the name
    // is not an inner layer. "In4.Cu" on two layers falls to 0, but "In5.Cu" is -2 for either
    // count. The numeric names are offset by 14, so "46" is inner layer 32 and "47" is outside the
    // range.
    int inner, l6, l2;
  } cases[] = {
      {"In1.Cu", 1, 1, 0},       {"In4.Cu", 4, 4, 0},      {"In5.Cu", 5, -2, -2},      {"In6.Cu", 6, -2, -2},
      {"In30.Cu", 30, -2, -2},   {"In31.Cu", 0, 0, 0},     {"In05.Cu", 0, 0, 0},       {"in5.cu", 0, 0, 0},
      {"In.Cu", 0, 0, 0},        {"InnerLayer4", 4, 4, 0}, {"InnerLayer5", 5, -2, -2}, {"InnerLayer32", 32, -2, -2},
      {"InnerLayer33", 0, 0, 0}, {"18", 4, 4, 0},          {"19", 5, -2, -2},          {"46", 32, -2, -2},
      {"47", 0, 0, 0},           {"14", 0, 0, 0},          {"F.Cu", 0, 0, 0},          {"B.Cu", 0, 5, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(innerLayerNumber(c.name), c.inner) << c.name;
    EXPECT_EQ(routingLayerIndex(6, c.name), c.l6) << c.name;
    EXPECT_EQ(routingLayerIndex(2, c.name), c.l2) << c.name;
  }
  // The scan sees them, each vocabulary with its style; the answer names the
  // layers left out in that style.
  const struct {
    const char* args;
    const char* style;
    // Only the start of the warning is given. Two layers are joined by a comma and a longer run is
    // written with "to". A stated count of 32 has 30 inner layers, hence the end at In30.
    const char* leftOut;
  } scans[] = {
      {R"({"nets": [], "existing_tracks": [{"layer": "In7.Cu"}]})", "kicad", "layers In5.Cu to In7.Cu were left out"},
      {R"({"nets": [], "obstacles": [{"layer": "InnerLayer5"}]})", "easyeda", "layer InnerLayer5 was left out"},
      {R"({"nets": [], "keepouts": [{"layer": "20"}]})", "easyeda_numeric", "layers 19, 20 were left out"},
      {R"({"nets": [], "board": {"layers": 32}})", "kicad", "layers In5.Cu to In30.Cu were left out"},
  };
  for (const auto& c : scans) {
    const RouteModel model = test_support::modelOf(json::parse(c.args));
    EXPECT_EQ(model.layers, 6) << c.args;
    EXPECT_EQ(model.layerStyle, c.style) << c.args;
    ASSERT_EQ(model.warnings.size(), 1u) << c.args;
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(model.warnings[0].rfind(c.leftOut, 0), 0u) << model.warnings[0];
  }
}

// Copper on In5/In6 of an 8-layer board: it leaves the routed layers' planes
// free and keeps other nets' vias away.
TEST(RouteLayers, CopperOnLayersLeftOutKeepsOnlyVias) {
  // The In5 track runs past both board edges at x = 20, between the pads at x = 5 and x = 35, so
  // each route of net A has to cross it. The keep-out uses the corner form and covers 30 to 32 by
  // 4 to 6, which puts its centre at (31, 5), the point probed below.
  const json args = json::parse(R"({"units": "mm", "board": {"layers": 8, "width_mm": 40, "height_mm": 20},
    "nets": [{"name": "A", "pads": [{"x_mm": 5, "y_mm": 10, "w_mm": 1, "h_mm": 1, "layer": "F.Cu"},
                                    {"x_mm": 35, "y_mm": 10, "w_mm": 1, "h_mm": 1, "layer": "F.Cu"}]}],
    "existing_tracks": [{"x1_mm": 20, "y1_mm": -5, "x2_mm": 20, "y2_mm": 25, "width_mm": 0.3, "layer": "In5.Cu",
                         "net": "X"}],
    "keepouts": [{"x_mm": 30, "y_mm": 4, "w_mm": 2, "h_mm": 2, "layer": "In6.Cu"}]})");
  const RouteModel model = test_support::modelOf(args);
  ASSERT_EQ(model.layers, 6);
  ASSERT_EQ(model.inputs.tracks.size(), 1u);
  EXPECT_EQ(model.inputs.tracks[0].layer, kUnroutedLayer);
  EXPECT_EQ(model.warnings, std::vector<std::string>{kLeftOutIn5In6});
  const RoutingGrid& grid = model.grid;
  // Rounding gives the nearest grid column. Plain truncation could land one column lower when the
  // division comes out just under a whole number.
  const auto column = [&](double x) { return static_cast<int>(std::lround((x - grid.originX) / grid.pitch)); };
  const auto row = [&](double y) { return static_cast<int>(std::lround((y - grid.originY) / grid.pitch)); };
  const std::int32_t x = model.inputs.tracks[0].net;
  for (int l = 0; l < grid.layers; ++l) {
    EXPECT_EQ(test_support::cellAt(grid, l, column(20), row(10)), 0) << l;
    EXPECT_EQ(test_support::cellAt(grid, l, column(31), row(5)), 0) << l;
  }
  // The via map holds the track's own net id, while the keep-out, which has no net, leaves -1. The
  // 0 found in each layer plane above means that the cell is free.
  EXPECT_EQ(test_support::viaAt(grid, column(20), row(10)), x);
  EXPECT_EQ(test_support::viaAt(grid, column(31), row(5)), -1);

  // Net A crosses over the In5 track on the top layer, with no via.
  bool ok = false;
  std::string error;
  const json report = autoroutePcb(test_support::cpuState(), args, ok, error);
  ASSERT_TRUE(ok) << error << report.dump(1);
  EXPECT_EQ(report["vias"].size(), 0u) << report.dump(1);
  // An empty track list would let the loop below pass without checking anything.
  ASSERT_FALSE(report["tracks"].empty());
  for (const json& track : report["tracks"]) EXPECT_EQ(track["layer"], "F.Cu") << report.dump(1);
}

// "In1.Cu" makes the stack grow to four layers, and every pad is then indexed against that count.
// Were "B.Cu" resolved with the default two layers, it would get 1, which is an inner layer after
// the growth. The integer 1 means index 1 while the string "1" means the top, and the integer 7 is
// clamped to 3.
TEST(RouteLayers, ItemLayersUseTheFinalCount) {
  const RouteModel model = test_support::modelOf(json::parse(R"({"nets": [],
    "pads": [{"layer": 1}, {"layer": "1"}, {"layer": 7}, {"layer": 1.0, "net": "x"}, {"layer": "In1.Cu"}, {"layer": "B.Cu"}]})"));
  ASSERT_EQ(model.layers, 4);
  std::vector<int> layers;
  for (const RoutePad& pad : model.inputs.pads) layers.push_back(pad.layer);
  EXPECT_EQ(layers, (std::vector<int>{1, 0, 3, 0, 1, 3}));
}

// The first and last indices take the outer names and those between are numbered inner layers.
// With a single layer index 0 is also the last one, and the top name must win. The every-layer
// index -1 is written as the top name too.
TEST(RouteLayers, OutputNames) {
  const struct {
    const char* style;
    std::vector<std::string> four;
    const char* single;
  } cases[] = {
      {"kicad", {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}, "F.Cu"},
      {"easyeda", {"TopLayer", "InnerLayer1", "InnerLayer2", "BottomLayer"}, "TopLayer"},
      {"easyeda_numeric", {"1", "15", "16", "2"}, "1"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outputLayerName(c.style, i, 4), c.four[i]) << c.style << i;
    EXPECT_EQ(outputLayerName(c.style, 0, 1), c.single) << c.style;
    EXPECT_EQ(outputLayerName(c.style, -1, 2), c.single) << c.style;
  }
  // Index 4 of 6 is the fourth inner layer, and 14 + 4 = 18. In a five-layer stack the same index
  // would be the bottom.
  EXPECT_EQ(outputLayerName("easyeda_numeric", 4, 6), "18");
}

}  // namespace
}  // namespace tesvo
