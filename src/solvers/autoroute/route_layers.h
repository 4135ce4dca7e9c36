#pragma once

// Routing layers: the layer count, the three layer vocabularies the inputs
// use (KiCad "F.Cu"/"In1.Cu"/"B.Cu", EasyEDA "TopLayer"/"InnerLayer1"/
// "BottomLayer"/"MultiLayer", EasyEDA numeric ids as text), the mapping of a
// layer name to a routing index (0 top .. L-1 bottom, -1 every layer) and the
// output names of routed layers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"
#include "solvers/autoroute/route_model.h"

namespace tesvo {

inline constexpr int kMaxRoutingLayers = 6;

// Index of copper on an inner layer beyond the routed ones (In5.Cu and
// deeper): no tracks are routed there, and its copper only keeps vias away.
inline constexpr std::int32_t kUnroutedLayer = -2;

// Inner layer number of a copper layer name: "In<n>.Cu" (1..30),
// "InnerLayer<n>" (1..32) or an EasyEDA id "15".."46"; 0 for any other name.
int innerLayerNumber(std::string_view name);

// The item's "layer" as a name: a string as is; a JSON integer 12 or negative
// "MultiLayer"; another integer n "__IDX_n"; anything else the fallback.
std::string layerNameFromJson(const json& item, std::string_view fallback);

// Routing index of a layer name on a board of `layers` layers.
std::int32_t routingLayerIndex(int layers, std::string_view name);

// Records the item's layer name (empty fallback) in the usage.
void scanLayerUsage(LayerUsage& usage, const json& item);

// The layer count and style request of the arguments' "board".
struct RouteLayers {
  int count = 2;
  bool given = false;  // "board" held a numeric "layers"
  int stated = 0;      // that number truncated, before the cap (0 when not given)
  LayerUsage usage;
};

// Reads "board"."layers" and "board"."layer_style".
RouteLayers readBoardLayers(const json& args);

// Scans the input arrays and grows the layer count for referenced inner
// layers; a grown count that the board stated adds its warning. A board
// with inner layers beyond the routed ones (stated or referenced) adds a
// warning naming the layers left out.
void scanAndGrowLayers(const json& args, RouteLayers& layers, std::vector<std::string>& warnings);

// "kicad", "easyeda" or "easyeda_numeric".
std::string chooseLayerStyle(const LayerUsage& usage);

// Name of routing layer `index` of `layers` in the style.
std::string outputLayerName(std::string_view style, int index, int layers);

}  // namespace tesvo
