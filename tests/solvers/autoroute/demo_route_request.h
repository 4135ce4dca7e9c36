#pragma once

// Autoroute requests built from KiCad boards through kicad_inspect_project:
// every pad (where its copper lies, size, drill, layer, net, the pad's angle
// from the file negated into the router's convention; pads on no net as
// standalone pads), the outline's bounding box as the canvas, 0.5 mm keep-out
// strips inside it, the board's copper layer count (the file's layer list, as
// a stripped board has no inner copper left to show it), the project's default
// net class as rules with the
// clearance KiCad enforces, texts and drawings on copper as obstacles when the
// caller has their boxes, millimetres. With existing copper, the board's
// tracks and vias come along as existing tracks and vias.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bridge/kicad/project_inspection.h"
#include "kicad/sexp.h"
#include "common/json_util.h"
#include "solvers/kernels/contact_geometry.h"

namespace tesvo::test_support {

inline constexpr const char* kKicadDemoDir = "/usr/share/kicad/demos";

// The rules of a .kicad_pro beside the board (an empty object when there is
// none): the default net class's track width and via, and the clearance KiCad
// enforces between any two items: the largest of every net class's clearance
// and the board's minimum clearance, since the request carries one clearance
// for all nets.
inline json defaultNetClassRules(const std::filesystem::path& board) {
  std::filesystem::path project = board;
  project.replace_extension(".kicad_pro");
  std::ifstream in(project, std::ios::binary);
  if (!in) return json::object();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto parsed = parseJson(text);
  json rules = json::object();
  if (!parsed) return rules;
  const json* settings = findMember(*parsed, "net_settings");
  const json* classes = settings ? findMember(*settings, "classes") : nullptr;
  if (classes == nullptr || !classes->is_array()) return rules;
  double clearance = 0;
  for (const json& c : *classes) {
    if (auto v = getNumber(c, "clearance")) clearance = std::max(clearance, *v);
    if (stringOr(c, "name", "") != "Default") continue;
    if (auto v = getNumber(c, "track_width")) rules["track_width_mm"] = *v;
    if (auto v = getNumber(c, "via_diameter")) rules["via_size_mm"] = *v;
    if (auto v = getNumber(c, "via_drill")) rules["via_drill_mm"] = *v;
  }
  const json* design = findMember(*parsed, "board");
  design = design ? findMember(*design, "design_settings") : nullptr;
  const json* boardRules = design ? findMember(*design, "rules") : nullptr;
  if (boardRules != nullptr) {
    if (auto v = getNumber(*boardRules, "min_clearance")) clearance = std::max(clearance, *v);
  }
  if (clearance > 0) rules["clearance_mm"] = clearance;
  return rules;
}

// Where a pad's copper lies in its own frame (KiCad's axes, before the pad's
// angle). A drill offset moves the copper away from the hole, which stays at
// the position. A custom pad's copper is its anchor together with its
// primitives: the anchor is where tracks join it, the box of the whole is
// copper the other nets keep away from.
struct PadCopper {
  double angle = 0;                 // the pad's whole orientation in the file, degrees
  double offsetX = 0, offsetY = 0;  // the anchor's centre from the position
  bool custom = false;
  double boxX = 0, boxY = 0;  // the custom copper's box: centre from the position
  double boxW = 0, boxH = 0;  // and size
};

// What the request takes from the board file itself: each footprint's
// reference and its pads' copper, in file order (a pad's angle in the file is
// its whole orientation, the footprint's included), and the number of copper
// layers the board declares.
struct BoardPadShapes {
  std::vector<std::string> references;
  std::vector<std::vector<PadCopper>> pads;
  int copperLayers = 0;
};

namespace detail {

inline double sexpNumber(const SexpNode& node, std::size_t index) {
  return index < node.children().size() ? parseDoubleOr(node.children()[index].text(), 0) : 0;
}

// The box of a custom pad's anchor and primitives, in the pad's frame.
inline void customPadBox(const SexpNode& pad, double& xMin, double& yMin, double& xMax, double& yMax) {
  const SexpNode* size = findSexpChild(pad, "size");
  const double ax = size ? sexpNumber(*size, 1) / 2 : 0, ay = size ? sexpNumber(*size, 2) / 2 : 0;
  xMin = -ax, yMin = -ay, xMax = ax, yMax = ay;
  const SexpNode* primitives = findSexpChild(pad, "primitives");
  if (primitives == nullptr) return;
  for (const SexpNode& shape : primitives->children()) {
    if (shape.children().empty()) continue;
    const SexpNode* width = findSexpChild(shape, "width");
    const double half = width ? sexpNumber(*width, 1) / 2 : 0;
    auto add = [&](double x, double y, double r) {
      xMin = std::min(xMin, x - r), yMin = std::min(yMin, y - r);
      xMax = std::max(xMax, x + r), yMax = std::max(yMax, y + r);
    };
    if (const SexpNode* pts = findSexpChild(shape, "pts")) {
      for (const SexpNode* xy : findSexpChildren(*pts, "xy")) add(sexpNumber(*xy, 1), sexpNumber(*xy, 2), half);
    }
    const SexpNode* center = findSexpChild(shape, "center");
    const SexpNode* end = findSexpChild(shape, "end");
    if (sexpHead(shape) == "gr_circle" && center != nullptr && end != nullptr) {
      const double cx = sexpNumber(*center, 1), cy = sexpNumber(*center, 2);
      add(cx, cy, std::hypot(sexpNumber(*end, 1) - cx, sexpNumber(*end, 2) - cy) + half);
      continue;
    }
    // Lines, rectangles and arcs: their points (an arc's bulge stays within
    // the stroke of a pad-sized primitive only roughly; pads use few arcs).
    for (const char* key : {"start", "mid", "end"}) {
      if (const SexpNode* at = findSexpChild(shape, key)) add(sexpNumber(*at, 1), sexpNumber(*at, 2), half);
    }
  }
}

}  // namespace detail

inline BoardPadShapes readPadShapes(const std::filesystem::path& board) {
  BoardPadShapes out;
  std::ifstream in(board, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SexpTree tree;
  std::string error;
  if (!parseSexp(std::move(text), tree, error)) return out;
  for (const SexpNode* layers : findSexpChildren(tree, "layers")) {
    for (const SexpNode& layer : layers->children()) {
      const auto items = layer.children();
      if (items.size() < 2) continue;
      const std::string_view name = items[1].text();
      if (name.size() > 3 && name.substr(name.size() - 3) == ".Cu") ++out.copperLayers;
    }
  }
  for (const SexpNode* footprint : findSexpChildren(tree, "footprint")) {
    std::string reference;
    for (const SexpNode* property : findSexpChildren(*footprint, "property")) {
      const auto items = property->children();
      if (items.size() >= 3 && items[1].text() == "Reference") reference = std::string(items[2].text());
    }
    std::vector<PadCopper> pads;
    for (const SexpNode* pad : findSexpChildren(*footprint, "pad")) {
      PadCopper copper;
      const SexpNode* at = findSexpChild(*pad, "at");
      copper.angle = at != nullptr && at->children().size() >= 4 ? parseDoubleOr(at->children()[3].text(), 0) : 0;
      const SexpNode* drill = findSexpChild(*pad, "drill");
      const SexpNode* offset = drill ? findSexpChild(*drill, "offset") : nullptr;
      copper.offsetX = offset ? detail::sexpNumber(*offset, 1) : 0;
      copper.offsetY = offset ? detail::sexpNumber(*offset, 2) : 0;
      if (pad->children().size() >= 4 && pad->children()[3].text() == "custom") {
        double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
        detail::customPadBox(*pad, xMin, yMin, xMax, yMax);
        copper.custom = true;
        copper.boxX = copper.offsetX + (xMin + xMax) / 2;
        copper.boxY = copper.offsetY + (yMin + yMax) / 2;
        copper.boxW = xMax - xMin;
        copper.boxH = yMax - yMin;
      }
      pads.push_back(copper);
    }
    out.references.push_back(std::move(reference));
    out.pads.push_back(std::move(pads));
  }
  return out;
}

// The request for one board file; null when the board cannot be read.
// `copperItems`: boxes of the texts and drawings on copper layers ({"layer",
// "x_min", "y_min", "x_max", "y_max"}, as the DRC oracle's --copper-items
// prints them), which become obstacles on their layers.
inline json demoRouteRequest(const std::filesystem::path& board, bool withExistingCopper,
                             const json& copperItems = json::array()) {
  const json inspection = inspectProject(json{{"file_path", board.string()}});
  if (stringOr(inspection, "path", "").empty() || !boolOr(inspection, "ok", false)) return nullptr;
  // Nets in order of first appearance among the pads.
  json nets = json::array();
  // Pads outside the nets: those on no net, in the way of every net, and the
  // whole copper of custom pads.
  json loosePads = json::array();
  std::map<std::string, std::size_t> netIndex;
  int innerLayers = 0;
  auto noteLayer = [&](const std::string& layer) {
    if (layer.size() == 6 && layer.rfind("In", 0) == 0 && layer.compare(3, 3, ".Cu") == 0) {
      innerLayers = std::max(innerLayers, layer[2] - '0');
    }
  };
  const json empty = json::array();
  const json* footprints = findMember(inspection, "footprints");
  // Pads turned inside their footprint, copper off the hole, custom shapes:
  // read from the file itself.
  const BoardPadShapes padShapes = readPadShapes(board);
  std::size_t footprintIndex = 0;
  for (const json& footprint : footprints ? *footprints : empty) {
    const std::size_t fi = footprintIndex++;
    const bool known = fi < padShapes.references.size() && padShapes.references[fi] == stringOr(footprint, "reference", "");
    const double footprintAngle = numberOr(footprint, "rotation", 0);
    const json* pads = findMember(footprint, "pads");
    std::size_t padIndex = 0;
    for (const json& pad : pads ? *pads : empty) {
      const std::size_t pi = padIndex++;
      PadCopper copper;
      copper.angle = footprintAngle;
      const std::string net = stringOr(pad, "net", "");
      if (known && pi < padShapes.pads[fi].size()) copper = padShapes.pads[fi][pi];
      const double angle = copper.angle;
      const auto [shiftX, shiftY] = rotateKicadOffset(copper.offsetX, copper.offsetY, angle);
      const double drill = numberOr(pad, "drill", 0);
      std::string layer = stringOr(pad, "layer", "F.Cu");
      if (layer.find("B.Cu") != std::string::npos && layer.find("F.Cu") == std::string::npos) {
        layer = "B.Cu";
      } else if (layer.find('*') != std::string::npos) {
        layer = drill > 0 ? "*.Cu" : "F.Cu";
      } else {
        layer = "F.Cu";
      }
      const double x = numberOr(pad, "x", 0), y = numberOr(pad, "y", 0);
      json routePad = {{"x_mm", x + shiftX},
                       {"y_mm", y + shiftY},
                       {"width_mm", numberOr(pad, "size_x", 0)},
                       {"height_mm", numberOr(pad, "size_y", 0)},
                       {"rotation_deg", angle == 0 ? 0.0 : -angle},
                       {"layer", layer}};
      if (drill > 0) routePad["drill_mm"] = drill;
      if (copper.custom) {
        // The whole copper as a pad outside the net's list: it keeps the
        // other nets away without being a place to join.
        const auto [boxShiftX, boxShiftY] = rotateKicadOffset(copper.boxX, copper.boxY, angle);
        json box = routePad;
        box["x_mm"] = x + boxShiftX;
        box["y_mm"] = y + boxShiftY;
        box["width_mm"] = copper.boxW;
        box["height_mm"] = copper.boxH;
        box["net"] = net;
        loosePads.push_back(std::move(box));
      }
      if (net.empty()) {
        routePad["net"] = "";
        loosePads.push_back(std::move(routePad));
        continue;
      }
      auto [it, inserted] = netIndex.emplace(net, nets.size());
      if (inserted) nets.push_back({{"name", net}, {"pads", json::array()}});
      nets[it->second]["pads"].push_back(std::move(routePad));
    }
  }
  // The outline's bounding box.
  double xMin = std::numeric_limits<double>::infinity(), yMin = xMin, xMax = -xMin, yMax = -xMin;
  const json* outline = findMember(inspection, "board_outline");
  const json* lines = outline ? findMember(*outline, "lines") : nullptr;
  for (const json& line : lines ? *lines : empty) {
    for (const char* suffix : {"1", "2"}) {
      const double x = numberOr(line, std::string("x") + suffix, 0), y = numberOr(line, std::string("y") + suffix, 0);
      xMin = std::min(xMin, x);
      xMax = std::max(xMax, x);
      yMin = std::min(yMin, y);
      yMax = std::max(yMax, y);
    }
  }
  json request = {{"units", "mm"}, {"nets", std::move(nets)}, {"rules", defaultNetClassRules(board)}};
  if (!loosePads.empty()) request["pads"] = std::move(loosePads);
  json boardMember = json::object();
  if (xMax > xMin && yMax > yMin) {
    boardMember = {{"origin_x_mm", xMin}, {"origin_y_mm", yMin}, {"width_mm", xMax - xMin}, {"height_mm", yMax - yMin}};
    const double s = 0.5;
    request["keepouts"] = {
        {{"x_min", xMin}, {"x_max", xMax}, {"y_min", yMin}, {"y_max", yMin + s}},
        {{"x_min", xMin}, {"x_max", xMax}, {"y_min", yMax - s}, {"y_max", yMax}},
        {{"x_min", xMin}, {"x_max", xMin + s}, {"y_min", yMin}, {"y_max", yMax}},
        {{"x_min", xMax - s}, {"x_max", xMax}, {"y_min", yMin}, {"y_max", yMax}},
    };
  }
  json obstacles = json::array();
  for (const json& item : copperItems.is_array() ? copperItems : empty) {
    const double x0 = numberOr(item, "x_min", 0), y0 = numberOr(item, "y_min", 0);
    const double x1 = numberOr(item, "x_max", 0), y1 = numberOr(item, "y_max", 0);
    const std::string layer = stringOr(item, "layer", "F.Cu");
    noteLayer(layer);
    obstacles.push_back({{"x_mm", (x0 + x1) / 2}, {"y_mm", (y0 + y1) / 2}, {"width_mm", x1 - x0},
                         {"height_mm", y1 - y0}, {"layer", layer}});
  }
  if (!obstacles.empty()) request["obstacles"] = std::move(obstacles);
  if (withExistingCopper) {
    json tracks = json::array(), vias = json::array();
    const json* boardTracks = findMember(inspection, "tracks");
    for (const json& t : boardTracks ? *boardTracks : empty) {
      const std::string layer = stringOr(t, "layer", "F.Cu");
      noteLayer(layer);
      tracks.push_back({{"x1_mm", numberOr(t, "x1", 0)}, {"y1_mm", numberOr(t, "y1", 0)}, {"x2_mm", numberOr(t, "x2", 0)},
                        {"y2_mm", numberOr(t, "y2", 0)}, {"width_mm", numberOr(t, "width", 0)}, {"layer", layer},
                        {"net", stringOr(t, "net", "")}});
    }
    const json* boardVias = findMember(inspection, "vias");
    for (const json& v : boardVias ? *boardVias : empty) {
      vias.push_back({{"x_mm", numberOr(v, "x", 0)}, {"y_mm", numberOr(v, "y", 0)}, {"size_mm", numberOr(v, "size", 0)},
                      {"net", stringOr(v, "net", "")}});
    }
    request["existing_tracks"] = std::move(tracks);
    request["existing_vias"] = std::move(vias);
  }
  const json* zones = findMember(inspection, "zones");
  for (const json& z : zones ? *zones : empty) noteLayer(stringOr(z, "layer", ""));
  boardMember["layers"] = std::max(padShapes.copperLayers, innerLayers == 0 ? 2 : innerLayers <= 2 ? 4 : 6);
  request["board"] = std::move(boardMember);
  return request;
}

// A route report's tracks and vias as kicad_edit_pcb items for the board
// (the report's "_mm" keys are millimetres).
inline json boardEditsOf(const json& report, const std::filesystem::path& board) {
  json tracks = json::array(), vias = json::array();
  for (const json& t : report["tracks"]) {
    tracks.push_back({{"x1", t["x1_mm"]}, {"y1", t["y1_mm"]}, {"x2", t["x2_mm"]}, {"y2", t["y2_mm"]},
                      {"width_mm", t["width_mm"]}, {"layer", t["layer"]}, {"net", t["net"]}});
  }
  for (const json& v : report["vias"]) {
    vias.push_back({{"x", v["x_mm"]}, {"y", v["y_mm"]}, {"size_mm", v["size_mm"]}, {"drill_mm", v["drill_mm"]},
                    {"net", v["net"]}});
  }
  return {{"pcb_path", board.string()}, {"tracks", std::move(tracks)}, {"vias", std::move(vias)}};
}

}  // namespace tesvo::test_support
