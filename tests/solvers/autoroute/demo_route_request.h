#pragma once

// Autoroute requests built from KiCad boards through kicad_inspect_project:
// every pad (board position, size, drill, layer, net, the pad's angle from
// the file negated into the router's convention; pads on no net as standalone
// pads), the outline's bounding box as the
// canvas, 0.5 mm keep-out strips inside it, the project's default net class
// as rules, millimetres. With existing copper, the board's tracks and vias
// come along as existing tracks and vias.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bridge/kicad/project_inspection.h"
#include "bridge/kicad/sexp.h"
#include "common/json_util.h"

namespace tesvo::test_support {

inline constexpr const char* kKicadDemoDir = "/usr/share/kicad/demos";

// The default net class of a .kicad_pro beside the board, as rules (an empty
// object when there is none).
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
  for (const json& c : *classes) {
    if (stringOr(c, "name", "") != "Default") continue;
    if (auto v = getNumber(c, "track_width")) rules["track_width_mm"] = *v;
    if (auto v = getNumber(c, "clearance")) rules["clearance_mm"] = *v;
    if (auto v = getNumber(c, "via_diameter")) rules["via_size_mm"] = *v;
    if (auto v = getNumber(c, "via_drill")) rules["via_drill_mm"] = *v;
  }
  return rules;
}

// Each footprint's reference and its pads' own angles, in file order. A pad's
// angle in the file is its whole orientation (the footprint's included).
struct BoardPadAngles {
  std::vector<std::string> references;
  std::vector<std::vector<double>> angles;
};

inline BoardPadAngles readPadAngles(const std::filesystem::path& board) {
  BoardPadAngles out;
  std::ifstream in(board, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SexpTree tree;
  std::string error;
  if (!parseSexp(std::move(text), tree, error)) return out;
  for (const SexpNode* footprint : findSexpChildren(tree, "footprint")) {
    std::string reference;
    for (const SexpNode* property : findSexpChildren(*footprint, "property")) {
      const auto items = property->children();
      if (items.size() >= 3 && items[1].text() == "Reference") reference = std::string(items[2].text());
    }
    std::vector<double> angles;
    for (const SexpNode* pad : findSexpChildren(*footprint, "pad")) {
      const SexpNode* at = findSexpChild(*pad, "at");
      angles.push_back(at != nullptr && at->children().size() >= 4 ? parseDoubleOr(at->children()[3].text(), 0) : 0);
    }
    out.references.push_back(std::move(reference));
    out.angles.push_back(std::move(angles));
  }
  return out;
}

// The request for one board file; null when the board cannot be read.
inline json demoRouteRequest(const std::filesystem::path& board, bool withExistingCopper) {
  const json inspection = inspectProject(json{{"file_path", board.string()}});
  if (stringOr(inspection, "path", "").empty() || !boolOr(inspection, "ok", false)) return nullptr;
  // Nets in order of first appearance among the pads.
  json nets = json::array();
  // Pads on no net stay in the way of every net.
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
  // Pads turned inside their footprint: their own angle from the file.
  const BoardPadAngles padAngles = readPadAngles(board);
  std::size_t footprintIndex = 0;
  for (const json& footprint : footprints ? *footprints : empty) {
    const std::size_t fi = footprintIndex++;
    const bool known = fi < padAngles.references.size() && padAngles.references[fi] == stringOr(footprint, "reference", "");
    const double footprintAngle = numberOr(footprint, "rotation", 0);
    const json* pads = findMember(footprint, "pads");
    std::size_t padIndex = 0;
    for (const json& pad : pads ? *pads : empty) {
      const std::size_t pi = padIndex++;
      const double angle = known && pi < padAngles.angles[fi].size() ? padAngles.angles[fi][pi] : footprintAngle;
      const std::string net = stringOr(pad, "net", "");
      const double drill = numberOr(pad, "drill", 0);
      std::string layer = stringOr(pad, "layer", "F.Cu");
      if (layer.find("B.Cu") != std::string::npos && layer.find("F.Cu") == std::string::npos) {
        layer = "B.Cu";
      } else if (layer.find('*') != std::string::npos) {
        layer = drill > 0 ? "*.Cu" : "F.Cu";
      } else {
        layer = "F.Cu";
      }
      json routePad = {{"x_mm", numberOr(pad, "x", 0)},           {"y_mm", numberOr(pad, "y", 0)},
                       {"width_mm", numberOr(pad, "size_x", 0)},   {"height_mm", numberOr(pad, "size_y", 0)},
                       {"rotation_deg", angle == 0 ? 0.0 : -angle}, {"layer", layer}};
      if (drill > 0) routePad["drill_mm"] = drill;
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
  const json* outline = findMember(inspection, "outline");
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
  boardMember["layers"] = innerLayers == 0 ? 2 : innerLayers <= 2 ? 4 : 6;
  request["board"] = std::move(boardMember);
  return request;
}

}  // namespace tesvo::test_support
