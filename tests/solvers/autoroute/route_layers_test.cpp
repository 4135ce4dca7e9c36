// Routing layers: names to indices, the scan and growth with its warning, the
// style choice and the output names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solvers/autoroute/route_layers.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

TEST(RouteLayers, LayerNameFromJson) {
  const struct {
    const char* item;
    const char* name;
  } cases[] = {
      {R"({"layer": "B.Cu"})", "B.Cu"}, {R"({"layer": 12})", "MultiLayer"}, {R"({"layer": -1})", "MultiLayer"},
      {R"({"layer": 1})", "__IDX_1"},   {R"({"layer": 0})", "__IDX_0"},      {R"({"layer": 1.0})", "fb"},
      {R"({"layer": null})", "fb"},     {R"({})", "fb"},                     {R"([1])", "fb"},
      {R"({"layer": 18446744073709551615})", "__IDX_18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(layerNameFromJson(json::parse(c.item), "fb"), c.name) << c.item;
}

TEST(RouteLayers, RoutingLayerIndexTable) {
  const struct {
    const char* name;
    int l1, l2, l4, l6;
  } cases[] = {
      {"F.Cu", 0, 0, 0, 0},        {"TopLayer", 0, 0, 0, 0},   {"1", 0, 0, 0, 0},       {"", 0, 0, 0, 0},
      {"F.SilkS", 0, 0, 0, 0},     {"b.cu", 0, 0, 0, 0},       {"B.Cu", 0, 1, 3, 5},    {"BottomLayer", 0, 1, 3, 5},
      {"Bottom", 0, 1, 3, 5},      {"2", 0, 1, 3, 5},          {"In1.Cu", 0, 0, 1, 1},  {"InnerLayer1", 0, 0, 1, 1},
      {"15", 0, 0, 1, 1},          {"In2.Cu", 0, 0, 2, 2},     {"16", 0, 0, 2, 2},      {"In3.Cu", 0, 0, 0, 3},
      {"17", 0, 0, 0, 3},          {"InnerLayer4", 0, 0, 0, 4}, {"18", 0, 0, 0, 4},     {"MultiLayer", -1, -1, -1, -1},
      {"Multi-Layer", -1, -1, -1, -1}, {"*.Cu", -1, -1, -1, -1}, {"12", -1, -1, -1, -1}, {"PTH", -1, -1, -1, -1},
      {"thru_hole", -1, -1, -1, -1}, {"__IDX_1", 0, 1, 1, 1},  {"__IDX_7", 0, 1, 3, 5}, {"__IDX_-3", 0, 0, 0, 0},
      {"__IDX_ 2x", 0, 1, 2, 2},   {"__IDX_", 0, 0, 0, 0},     {"__IDX_+3", 0, 1, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routingLayerIndex(1, c.name), c.l1) << c.name;
    EXPECT_EQ(routingLayerIndex(2, c.name), c.l2) << c.name;
    EXPECT_EQ(routingLayerIndex(4, c.name), c.l4) << c.name;
    EXPECT_EQ(routingLayerIndex(6, c.name), c.l6) << c.name;
  }
}

TEST(RouteLayers, CountScanGrowthAndStyle) {
  const std::string grewTo4From2 = "board.layers=2 but primitives reference inner layer 2; routing grid expanded to 4 layers";
  const struct {
    const char* args;
    int layers;
    std::string warning;  // empty: none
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
      {R"({"nets": [], "board": {"layers": 8}})", 6, "", "kicad"},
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
    EXPECT_EQ(model.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.args;
    EXPECT_EQ(model.layerStyle, c.style) << c.args;
  }
}

TEST(RouteLayers, ItemLayersUseTheFinalCount) {
  const RouteModel model = test_support::modelOf(json::parse(R"({"nets": [],
    "pads": [{"layer": 1}, {"layer": "1"}, {"layer": 7}, {"layer": 1.0, "net": "x"}, {"layer": "In1.Cu"}, {"layer": "B.Cu"}]})"));
  ASSERT_EQ(model.layers, 4);
  std::vector<int> layers;
  for (const RoutePad& pad : model.inputs.pads) layers.push_back(pad.layer);
  EXPECT_EQ(layers, (std::vector<int>{1, 0, 3, 0, 1, 3}));
}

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
  EXPECT_EQ(outputLayerName("easyeda_numeric", 4, 6), "18");
}

}  // namespace
}  // namespace tesvo
