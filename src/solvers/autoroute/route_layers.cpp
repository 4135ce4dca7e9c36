#include "solvers/autoroute/route_layers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numbers.h"

namespace tesvo {

namespace {

constexpr std::string_view kIndexPrefix = "__IDX_";

// The leading integer of the text: blanks, then an optional sign, then
// digits up to the first non-digit; no digits give 0. Saturates.
std::int64_t leadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < std::numeric_limits<std::int64_t>::max() / 10) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Inner layer n (1..4) on a board of `layers`, else the top.
std::int32_t innerIndex(int n, int layers) { return layers >= n + 2 ? n : 0; }

void scanArray(LayerUsage& usage, const json* array) {
  if (array == nullptr || !array->is_array()) return;
  for (const json& item : *array) scanLayerUsage(usage, item);
}

}  // namespace

std::string layerNameFromJson(const json& item, std::string_view fallback) {
  const json* layer = findMember(item, "layer");
  if (layer == nullptr) return std::string(fallback);
  if (layer->is_string()) return layer->get<std::string>();
  if (layer->is_number_unsigned()) {
    const auto n = layer->get<std::uint64_t>();
    if (n == 12) return "MultiLayer";
    return std::string(kIndexPrefix) + std::to_string(n);
  }
  if (layer->is_number_integer()) {
    const auto n = layer->get<std::int64_t>();
    if (n == 12 || n < 0) return "MultiLayer";
    return std::string(kIndexPrefix) + std::to_string(n);
  }
  return std::string(fallback);
}

std::int32_t routingLayerIndex(int layers, std::string_view name) {
  if (name.substr(0, kIndexPrefix.size()) == kIndexPrefix) {
    const std::int64_t n = leadingInteger(name.substr(kIndexPrefix.size()));
    if (n < 0) return 0;
    if (n > layers - 1) return std::max(layers - 1, 0);
    return static_cast<std::int32_t>(n);
  }
  if (name == "MultiLayer" || name == "Multi-Layer" || name == "*.Cu" || name == "12" ||
      name == "PTH" || name == "thru_hole") {
    return -1;
  }
  if (name == "B.Cu" || name == "BottomLayer" || name == "Bottom" || name == "2") {
    return layers >= 2 ? layers - 1 : 0;
  }
  if (name == "In1.Cu" || name == "InnerLayer1" || name == "15") return innerIndex(1, layers);
  if (name == "In2.Cu" || name == "InnerLayer2" || name == "16") return innerIndex(2, layers);
  if (name == "In3.Cu" || name == "InnerLayer3" || name == "17") return innerIndex(3, layers);
  if (name == "In4.Cu" || name == "InnerLayer4" || name == "18") return innerIndex(4, layers);
  return 0;
}

void scanLayerUsage(LayerUsage& usage, const json& item) {
  if (!item.is_object()) return;
  const std::string name = layerNameFromJson(item, "");
  int inner = 0;
  if (name == "TopLayer" || name == "BottomLayer" || name == "MultiLayer" || name == "12") {
    usage.usesEasyEdaNames = true;
  } else if (name.size() == 11 && name.compare(0, 10, "InnerLayer") == 0 && name[10] >= '1' &&
             name[10] <= '4') {
    usage.usesEasyEdaNames = true;
    inner = name[10] - '0';
  } else if (name == "1" || name == "2") {
    usage.usesEasyEdaNames = true;
    usage.usesNumericIds = true;
  } else if (name == "15" || name == "16" || name == "17" || name == "18") {
    usage.usesEasyEdaNames = true;
    usage.usesNumericIds = true;
    inner = name[1] - '4';
  } else if (name.size() == 6 && name.compare(0, 2, "In") == 0 && name[2] >= '1' && name[2] <= '4' &&
             name.compare(3, 3, ".Cu") == 0) {
    inner = name[2] - '0';
  }
  usage.maxInnerLayer = std::max(usage.maxInnerLayer, inner);
}

RouteLayers readBoardLayers(const json& args) {
  RouteLayers layers;
  const json* board = findMember(args, "board");
  if (board == nullptr || !board->is_object()) return layers;
  if (const json* count = findMember(*board, "layers"); count != nullptr && count->is_number()) {
    // Truncated toward zero, clamped in floating point before the cast.
    const double value = std::trunc(count->get<double>());
    const double clamped = std::isnan(value) ? 1.0 : std::clamp(value, 1.0, double{kMaxRoutingLayers});
    layers.count = static_cast<int>(clamped);
    layers.given = true;
  }
  if (const json* style = findMember(*board, "layer_style"); style != nullptr && style->is_string()) {
    const std::string& text = style->get_ref<const std::string&>();
    if (text == "easyeda" || text == "EasyEDA") layers.usage.usesEasyEdaNames = true;
  }
  return layers;
}

void scanAndGrowLayers(const json& args, RouteLayers& layers, std::vector<std::string>& warnings) {
  if (const json* nets = findMember(args, "nets"); nets != nullptr && nets->is_array()) {
    for (const json& net : *nets) {
      if (net.is_object()) scanArray(layers.usage, findMember(net, "pads"));
    }
  }
  for (const char* key : {"all_pads", "pads", "existing_tracks", "obstacles", "keepouts", "pours", "zones"}) {
    scanArray(layers.usage, findMember(args, key));
  }
  const int inner = layers.usage.maxInnerLayer;
  if (inner <= 0) return;
  const int needed = std::min(((inner + 2 + 1) / 2) * 2, kMaxRoutingLayers);
  if (layers.count >= needed) return;
  const int old = layers.count;
  layers.count = needed;
  if (layers.given) {
    warnings.insert(warnings.begin(), "board.layers=" + formatInt(old) +
                                          " but primitives reference inner layer " + formatInt(inner) +
                                          "; routing grid expanded to " + formatInt(needed) + " layers");
  }
}

std::string chooseLayerStyle(const LayerUsage& usage) {
  if (usage.usesNumericIds) return "easyeda_numeric";
  if (usage.usesEasyEdaNames) return "easyeda";
  return "kicad";
}

std::string outputLayerName(std::string_view style, int index, int layers) {
  const bool numeric = style == "easyeda_numeric";
  const bool easyeda = style == "easyeda";
  if (index < 1) return numeric ? "1" : easyeda ? "TopLayer" : "F.Cu";
  if (index == layers - 1) return numeric ? "2" : easyeda ? "BottomLayer" : "B.Cu";
  if (numeric) return formatInt(index + 14);
  if (easyeda) return "InnerLayer" + formatInt(index);
  return "In" + formatInt(index) + ".Cu";
}

}  // namespace tesvo
