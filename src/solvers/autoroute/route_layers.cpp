/*
 * Turns the layer names and numbers found in a routing request into routing indices, and indices
 * back into names. A JSON "layer" value first becomes a text name, and that one text form feeds
 * both the index lookup and the usage scan. The board is read first; the scan then adds to the
 * same RouteLayers, because growing the count and warning about left-out layers need the stated
 * count beside the deepest inner layer seen. The collected usage flags finally select the
 * vocabulary for output names.
 */
#include "solvers/autoroute/route_layers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numbers.h"

namespace tesvo {

namespace {

// Written by layerNameFromJson and parsed by routingLayerIndex. It keeps a JSON integer apart from
// a numeric string: the integer 2 becomes "__IDX_2", routing index 2, while the string "2" means
// the bottom layer.
constexpr std::string_view kIndexPrefix = "__IDX_";

// The leading integer of the text: blanks, then an optional sign, then
// digits up to the first non-digit; no digits give 0. Saturates.
std::int64_t leadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once the value reaches a tenth of the maximum, further digits are dropped, so neither this
    // step nor the negation below can overflow.
    if (value < std::numeric_limits<std::int64_t>::max() / 10) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Inner layer n on a board of `layers`: n when routed; a layer beyond the
// routed ones has no plane of its own; an inner layer 1..4 the board lacks
// falls back to the top.
std::int32_t innerIndex(int n, int layers) {
  // Tested before the board's size, so inner layer 5 gives kUnroutedLayer even on a two-layer
  // board instead of falling back to the top.
  if (n > kMaxRoutingLayers - 2) return kUnroutedLayer;
  return layers >= n + 2 ? n : 0;
}

// The number of the decimal text, 0 unless it is 1 to 3 plain digits.
int smallNumber(std::string_view text) {
  // A leading zero is refused because 0 is the "no number" result callers test for; the
  // three-digit cap keeps the sum far from overflow.
  if (text.empty() || text.size() > 3 || text[0] == '0') return 0;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The routed inner layers end at In4; these are named as left out.
std::string innerLayerName(std::string_view style, int n) {
  if (style == "easyeda_numeric") return formatInt(n + 14);
  if (style == "easyeda") return "InnerLayer" + formatInt(n);
  return "In" + formatInt(n) + ".Cu";
}

void scanArray(LayerUsage& usage, const json* array) {
  if (array == nullptr || !array->is_array()) return;
  for (const json& item : *array) scanLayerUsage(usage, item);
}

}  // namespace

std::string layerNameFromJson(const json& item, std::string_view fallback) {
  const json* layer = findMember(item, "layer");
  if (layer == nullptr) return std::string(fallback);
  if (layer->is_string()) return layer->get<std::string>();
  // Tested before the signed case because is_number_integer() also holds for unsigned values, and
  // a huge one read as int64 would turn negative.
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

int innerLayerNumber(std::string_view name) {
  // More than five characters guarantees something between "In" and ".Cu": "In1.Cu" has six, and
  // size - 5 leaves the "1".
  if (name.size() > 5 && name.substr(0, 2) == "In" && name.substr(name.size() - 3) == ".Cu") {
    const int n = smallNumber(name.substr(2, name.size() - 5));
    return n <= 30 ? n : 0;
  }
  if (name.substr(0, 10) == "InnerLayer") {
    const int n = smallNumber(name.substr(10));
    return n <= 32 ? n : 0;
  }
  const int id = smallNumber(name);
  return id >= 15 && id <= 46 ? id - 14 : 0;
}

std::int32_t routingLayerIndex(int layers, std::string_view name) {
  if (name.substr(0, kIndexPrefix.size()) == kIndexPrefix) {
    const std::int64_t n = leadingInteger(name.substr(kIndexPrefix.size()));
    if (n < 0) return 0;
    // An index past the bottom is clamped to it: 9 on a four-layer board gives 3.
    if (n > layers - 1) return std::max(layers - 1, 0);
    return static_cast<std::int32_t>(n);
  }
  // Must come before the final fallback: "12" is no inner layer id, so without this test
  // through-hole copper would land on the top layer only.
  if (name == "MultiLayer" || name == "Multi-Layer" || name == "*.Cu" || name == "12" || name == "PTH" ||
      name == "thru_hole") {
    return -1;
  }
  if (name == "B.Cu" || name == "BottomLayer" || name == "Bottom" || name == "2") {
    return layers >= 2 ? layers - 1 : 0;
  }
  if (const int inner = innerLayerNumber(name); inner > 0) return innerIndex(inner, layers);
  // Top-layer names such as "F.Cu", "TopLayer" and "1" end here, and so does any unknown or empty
  // name.
  return 0;
}

void scanLayerUsage(LayerUsage& usage, const json& item) {
  if (!item.is_object()) return;
  const std::string name = layerNameFromJson(item, "");
  const int inner = innerLayerNumber(name);
  if (name == "TopLayer" || name == "BottomLayer" || name == "MultiLayer" || name == "12") {
    usage.usesEasyEdaNames = true;
  } else if (name == "1" || name == "2") {
    usage.usesEasyEdaNames = true;
    usage.usesNumericIds = true;
  } else if (inner > 0 && name[0] == 'I' && name[1] == 'n' && name[2] == 'n') {
    usage.usesEasyEdaNames = true;
  } else if (inner > 0 && name[0] != 'I') {
    usage.usesEasyEdaNames = true;
    usage.usesNumericIds = true;
  }
  // Integer layers arrive as "__IDX_n", whose inner number is 0, so they neither grow the board
  // nor influence the style.
  usage.maxInnerLayer = std::max(usage.maxInnerLayer, inner);
}

RouteLayers readBoardLayers(const json& args) {
  RouteLayers layers;
  const json* board = findMember(args, "board");
  if (board == nullptr || !board->is_object()) return layers;
  if (const json* count = findMember(*board, "layers"); count != nullptr && count->is_number()) {
    // Truncated toward zero, clamped in floating point before the cast.
    const double value = std::trunc(count->get<double>());
    // NaN is replaced first because std::clamp would pass it through, and casting it to int is
    // undefined.
    const double clamped = std::isnan(value) ? 1.0 : std::clamp(value, 1.0, double{kMaxRoutingLayers});
    layers.count = static_cast<int>(clamped);
    layers.given = true;
    // Kept beyond the routing cap so that the warning can name what is left out: 8 stated layers
    // give a count of 6 but stay 8 here.
    layers.stated = static_cast<int>(std::isnan(value) ? 1.0 : std::clamp(value, 1.0, 1024.0));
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
  if (inner > 0) {
    // Two outer layers are added and the sum is rounded up to even, then capped: inner layer 1 or
    // 2 needs 4 layers, inner layer 3 needs 6.
    const int needed = std::min(((inner + 2 + 1) / 2) * 2, kMaxRoutingLayers);
    if (layers.count < needed) {
      const int old = layers.count;
      layers.count = needed;
      if (layers.given) {
        warnings.insert(warnings.begin(), "board.layers=" + formatInt(old) + " but primitives reference inner layer " +
                                              formatInt(inner) + "; routing grid expanded to " + formatInt(needed) +
                                              " layers");
      }
    }
  }
  // Inner layers past In4 (stated by the board or referenced) are not routed.
  const int deepest = std::min(std::max(inner, layers.stated - 2), 32);
  const int firstLeftOut = kMaxRoutingLayers - 1;
  if (deepest < firstLeftOut) return;
  const std::string style = chooseLayerStyle(layers.usage);
  std::string names = innerLayerName(style, firstLeftOut);
  // With 8 stated layers the deepest is 6 and the text reads "In5.Cu, In6.Cu"; with 10 it reads
  // "In5.Cu to In8.Cu".
  if (deepest > firstLeftOut) names += (deepest > firstLeftOut + 1 ? " to " : ", ") + innerLayerName(style, deepest);
  const bool one = deepest == firstLeftOut;
  warnings.push_back((one ? "layer " : "layers ") + names + (one ? " was" : " were") +
                     " left out: the router routes at most " + formatInt(kMaxRoutingLayers) +
                     " copper layers (the outer layers and " + innerLayerName(style, 1) + " to " +
                     innerLayerName(style, kMaxRoutingLayers - 2) +
                     "); tracks and keep-outs on the layers left out only keep vias away");
}

std::string chooseLayerStyle(const LayerUsage& usage) {
  // Numeric ids are checked first because the scan sets the EasyEDA flag along with them.
  if (usage.usesNumericIds) return "easyeda_numeric";
  if (usage.usesEasyEdaNames) return "easyeda";
  return "kicad";
}

std::string outputLayerName(std::string_view style, int index, int layers) {
  const bool numeric = style == "easyeda_numeric";
  const bool easyeda = style == "easyeda";
  // Checked before the bottom, so index 0 of a one-layer board is named as the top; negative
  // indices get the top name too.
  if (index < 1) return numeric ? "1" : easyeda ? "TopLayer" : "F.Cu";
  if (index == layers - 1) return numeric ? "2" : easyeda ? "BottomLayer" : "B.Cu";
  // Reverses the id mapping in innerLayerNumber: index 2 becomes "16", which reads back as inner
  // layer 2.
  if (numeric) return formatInt(index + 14);
  if (easyeda) return "InnerLayer" + formatInt(index);
  return "In" + formatInt(index) + ".Cu";
}

}  // namespace tesvo
