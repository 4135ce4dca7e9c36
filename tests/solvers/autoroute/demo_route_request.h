#pragma once

// Autoroute requests built from KiCad boards through kicad_inspect_project:
// every pad (where its copper lies, size, drill, layer, net, the pad's angle
// from the file negated into the router's convention; pads on no net as
// standalone pads), the outline's bounding box as the canvas and the outline
// itself (arcs as chords) with the board's edge clearance, each net's class
// clearance,
// the board's copper layer count (the file's layer list, as
// a stripped board has no inner copper left to show it), the project's default
// net class and the board's design rules as rules with the
// clearance KiCad enforces, texts and drawings on copper as obstacles when the
// caller has their boxes, millimetres. With existing copper, the board's
// tracks and vias come along as existing tracks and vias.

#include <algorithm>
#include <array>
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

// The project file beside the board, parsed (null when there is none).
inline json projectFileOf(const std::filesystem::path& board) {
  std::filesystem::path project = board;
  project.replace_extension(".kicad_pro");
  std::ifstream in(project, std::ios::binary);
  if (!in) return nullptr;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto parsed = parseJson(text);
  return parsed ? *parsed : json();
}

// The rules of a .kicad_pro beside the board (an empty object when there is
// none): the default net class's track width and via, the clearance KiCad
// enforces between any two items (the largest of every net class's
// clearance and the board's minimum clearance: the router keeps one
// clearance for all nets), and the board's own limits: hole-to-hole
// distance, hole clearance, least track width, via diameter, via drill and
// annular ring, and the copper-to-edge clearance (at least 0.5 mm, the
// margin the router kept from the board's box before it knew the outline).
inline json defaultNetClassRules(const std::filesystem::path& board) {
  const json parsed = projectFileOf(board);
  json rules = json::object();
  if (!parsed.is_object()) return rules;
  const json* settings = findMember(parsed, "net_settings");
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
  const json* design = findMember(parsed, "board");
  design = design ? findMember(*design, "design_settings") : nullptr;
  const json* boardRules = design ? findMember(*design, "rules") : nullptr;
  double edge = 0.5;
  if (boardRules != nullptr) {
    if (auto v = getNumber(*boardRules, "min_clearance")) clearance = std::max(clearance, *v);
    if (auto v = getNumber(*boardRules, "min_hole_to_hole")) rules["hole_to_hole_mm"] = *v;
    if (auto v = getNumber(*boardRules, "min_hole_clearance")) rules["hole_clearance_mm"] = *v;
    if (auto v = getNumber(*boardRules, "min_track_width")) rules["min_track_width_mm"] = *v;
    if (auto v = getNumber(*boardRules, "min_via_diameter")) rules["min_via_diameter_mm"] = *v;
    if (auto v = getNumber(*boardRules, "min_through_hole_diameter")) rules["min_via_drill_mm"] = *v;
    if (auto v = getNumber(*boardRules, "min_via_annular_width")) rules["min_annular_ring_mm"] = *v;
    if (auto v = getNumber(*boardRules, "min_copper_edge_clearance")) edge = std::max(edge, *v);
  }
  rules["edge_clearance_mm"] = edge;
  if (clearance > 0) rules["clearance_mm"] = clearance;
  return rules;
}

// Whether a net name matches a net class pattern (KiCad's wildcards: * any
// run, ? one character).
inline bool netPatternMatches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The net class of each net that is not in the default class, as nets[]
// members: "track_width_mm", "via_size_mm", "via_drill_mm", "clearance_mm".
// A net's class is the one the project assigns it by name, else the first
// pattern it matches.
inline json netClassMembers(const json& project, const std::string& net) {
  const json* settings = project.is_object() ? findMember(project, "net_settings") : nullptr;
  if (settings == nullptr) return json::object();
  std::string name;
  if (const json* assigned = findMember(*settings, "netclass_assignments"); assigned && assigned->is_object()) {
    if (const json* c = findMember(*assigned, net.c_str()); c && c->is_string()) name = c->get<std::string>();
  }
  if (const json* patterns = findMember(*settings, "netclass_patterns");
      name.empty() && patterns && patterns->is_array()) {
    for (const json& p : *patterns) {
      if (netPatternMatches(stringOr(p, "pattern", ""), net)) {
        name = stringOr(p, "netclass", "");
        break;
      }
    }
  }
  json out = json::object();
  const json* classes = findMember(*settings, "classes");
  if (name.empty() || name == "Default" || classes == nullptr || !classes->is_array()) return out;
  for (const json& c : *classes) {
    if (stringOr(c, "name", "") != name) continue;
    if (auto v = getNumber(c, "track_width")) out["track_width_mm"] = *v;
    if (auto v = getNumber(c, "via_diameter")) out["via_size_mm"] = *v;
    if (auto v = getNumber(c, "via_drill")) out["via_drill_mm"] = *v;
    if (auto v = getNumber(c, "clearance")) out["clearance_mm"] = *v;
  }
  return out;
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
  // The board's edge (Edge.Cuts lines, arcs, rectangles, circles and
  // polygons, the footprints' included) as straight pieces: x1, y1, x2, y2.
  std::vector<std::array<double, 4>> outline;
  // Keep-out areas (the board's and the footprints') where tracks may not
  // go: the box of the area's polygon on each of its copper layers.
  struct KeepOut {
    std::string layer;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  };
  std::vector<KeepOut> keepOuts;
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

// The pieces of one Edge.Cuts shape, placed by `place` (a footprint's
// frame, or none): arcs and circles as chords no further than 2 um from the
// curve, each arc's ends exact.
template <typename Place>
void edgePieces(const SexpNode& shape, Place place, std::vector<std::array<double, 4>>& out) {
  auto point = [](const SexpNode* at) { return std::pair<double, double>(sexpNumber(*at, 1), sexpNumber(*at, 2)); };
  auto add = [&](std::pair<double, double> a, std::pair<double, double> b) {
    const auto [x1, y1] = place(a.first, a.second);
    const auto [x2, y2] = place(b.first, b.second);
    if (x1 != x2 || y1 != y2) out.push_back({x1, y1, x2, y2});
  };
  auto arcPieces = [&](double cx, double cy, double r, double a0, double sweep, std::pair<double, double> first,
                       std::pair<double, double> last) {
    const double step = 2 * std::acos(std::max(0.0, 1 - 0.002 / std::max(r, 1e-6)));
    const int n = std::clamp(static_cast<int>(std::ceil(std::fabs(sweep) / std::max(step, 1e-3))), 1, 4096);
    std::pair<double, double> previous = first;
    for (int k = 1; k <= n; ++k) {
      const double a = a0 + sweep * k / n;
      const std::pair<double, double> next =
          k == n ? last : std::pair<double, double>(cx + r * std::cos(a), cy + r * std::sin(a));
      add(previous, next);
      previous = next;
    }
  };
  const std::string_view head = sexpHead(shape);
  const SexpNode* start = findSexpChild(shape, "start");
  const SexpNode* end = findSexpChild(shape, "end");
  if ((head == "gr_line" || head == "fp_line") && start && end) {
    add(point(start), point(end));
  } else if ((head == "gr_rect" || head == "fp_rect") && start && end) {
    const auto [x1, y1] = point(start);
    const auto [x2, y2] = point(end);
    add({x1, y1}, {x2, y1});
    add({x2, y1}, {x2, y2});
    add({x2, y2}, {x1, y2});
    add({x1, y2}, {x1, y1});
  } else if ((head == "gr_circle" || head == "fp_circle") && end) {
    const SexpNode* center = findSexpChild(shape, "center");
    if (center == nullptr) return;
    const auto [cx, cy] = point(center);
    const auto [ex, ey] = point(end);
    const double r = std::hypot(ex - cx, ey - cy);
    arcPieces(cx, cy, r, 0, 2 * 3.141592653589793, {cx + r, cy}, {cx + r, cy});
  } else if ((head == "gr_arc" || head == "fp_arc") && start && end) {
    const SexpNode* mid = findSexpChild(shape, "mid");
    if (mid == nullptr) return;
    const auto [ax, ay] = point(start);
    const auto [mx, my] = point(mid);
    const auto [bx, by] = point(end);
    const double d = 2 * (ax * (my - by) + mx * (by - ay) + bx * (ay - my));
    if (std::fabs(d) < 1e-12) {
      add({ax, ay}, {bx, by});
      return;
    }
    const double a2 = ax * ax + ay * ay, m2 = mx * mx + my * my, b2 = bx * bx + by * by;
    const double cx = (a2 * (my - by) + m2 * (by - ay) + b2 * (ay - my)) / d;
    const double cy = (a2 * (bx - mx) + m2 * (ax - bx) + b2 * (mx - ax)) / d;
    const double r = std::hypot(ax - cx, ay - cy);
    const double a0 = std::atan2(ay - cy, ax - cx), am = std::atan2(my - cy, mx - cx),
                 a1 = std::atan2(by - cy, bx - cx);
    const double twoPi = 2 * 3.141592653589793;
    auto ccw = [&](double from, double to) { return std::fmod(std::fmod(to - from, twoPi) + twoPi, twoPi); };
    // The sweep from start to end that passes the middle point.
    double sweep = ccw(a0, a1);
    if (ccw(a0, am) > sweep) sweep -= twoPi;
    arcPieces(cx, cy, r, a0, sweep, {ax, ay}, {bx, by});
  } else if (head == "gr_poly" || head == "fp_poly") {
    const SexpNode* pts = findSexpChild(shape, "pts");
    if (pts == nullptr) return;
    const auto xys = findSexpChildren(*pts, "xy");
    for (std::size_t k = 0; k < xys.size(); ++k) add(point(xys[k]), point(xys[(k + 1) % xys.size()]));
  }
}

// A zone that keeps tracks out: the box of its polygon on each of its
// copper layers ("*.Cu" and "F&B.Cu" as every copper layer: MultiLayer).
inline void keepOutBoxes(const SexpNode& zone, std::vector<BoardPadShapes::KeepOut>& out) {
  const SexpNode* keepout = findSexpChild(zone, "keepout");
  const SexpNode* tracks = keepout != nullptr ? findSexpChild(*keepout, "tracks") : nullptr;
  if (tracks == nullptr || tracks->children().size() < 2 || tracks->children()[1].text() != "not_allowed") return;
  double xMin = std::numeric_limits<double>::infinity(), yMin = xMin, xMax = -xMin, yMax = -xMin;
  for (const SexpNode* polygon : findSexpChildren(zone, "polygon")) {
    for (const SexpNode* pts : findSexpChildren(*polygon, "pts")) {
      for (const SexpNode* xy : findSexpChildren(*pts, "xy")) {
        const double x = sexpNumber(*xy, 1), y = sexpNumber(*xy, 2);
        xMin = std::min(xMin, x);
        xMax = std::max(xMax, x);
        yMin = std::min(yMin, y);
        yMax = std::max(yMax, y);
      }
    }
  }
  if (!(xMax > xMin && yMax > yMin)) return;
  std::vector<std::string> layers;
  for (const char* key : {"layer", "layers"}) {
    if (const SexpNode* node = findSexpChild(zone, key)) {
      for (std::size_t k = 1; k < node->children().size(); ++k) layers.emplace_back(node->children()[k].text());
    }
  }
  for (const std::string& layer : layers) {
    if (layer.size() <= 3 || layer.substr(layer.size() - 3) != ".Cu") continue;
    const bool every = layer == "*.Cu" || layer == "F&B.Cu";
    out.push_back({every ? "MultiLayer" : layer, xMin, yMin, xMax, yMax});
  }
}

inline bool onEdgeCuts(const SexpNode& shape) {
  const SexpNode* layer = findSexpChild(shape, "layer");
  return layer != nullptr && layer->children().size() >= 2 && layer->children()[1].text() == "Edge.Cuts";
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
  for (const SexpNode& shape : tree.children()) {
    if (detail::onEdgeCuts(shape)) {
      detail::edgePieces(
          shape, [](double x, double y) { return std::pair<double, double>(x, y); }, out.outline);
    }
  }
  for (const SexpNode* zone : findSexpChildren(tree, "zone")) detail::keepOutBoxes(*zone, out.keepOuts);
  for (const SexpNode* footprint : findSexpChildren(tree, "footprint")) {
    // A footprint's keep-outs are written in the board's coordinates.
    for (const SexpNode* zone : findSexpChildren(*footprint, "zone")) detail::keepOutBoxes(*zone, out.keepOuts);
    if (const SexpNode* at = findSexpChild(*footprint, "at")) {
      const double fx = detail::sexpNumber(*at, 1), fy = detail::sexpNumber(*at, 2);
      const double fa = detail::sexpNumber(*at, 3);
      for (const SexpNode& shape : footprint->children()) {
        if (!detail::onEdgeCuts(shape)) continue;
        detail::edgePieces(
            shape,
            [&](double x, double y) {
              const auto [rx, ry] = rotateKicadOffset(x, y, fa);
              return std::pair<double, double>(fx + rx, fy + ry);
            },
            out.outline);
      }
    }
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
  const json project = projectFileOf(board);
  std::size_t footprintIndex = 0;
  for (const json& footprint : footprints ? *footprints : empty) {
    const std::size_t fi = footprintIndex++;
    const bool known =
        fi < padShapes.references.size() && padShapes.references[fi] == stringOr(footprint, "reference", "");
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
      if (inserted) {
        // The class's clearance only: the router keeps every clearance with
        // the largest via any net uses, so a supply class's wide vias would
        // crowd every other net (kit-dev-coldfire fell to 54 % with them,
        // interf_u left 45 conflicts); the class's track width and via are
        // not rules KiCad's DRC checks, the board's least sizes are.
        json entry = json::object();
        if (const json members = netClassMembers(project, net); members.contains("clearance_mm")) {
          entry["clearance_mm"] = members["clearance_mm"];
        }
        entry["name"] = net;
        entry["pads"] = json::array();
        nets.push_back(std::move(entry));
      }
      nets[it->second]["pads"].push_back(std::move(routePad));
    }
  }
  // The outline's bounding box as the canvas, and the outline itself when
  // it closes (every end meets another piece's within 1 um); an outline that
  // does not close leaves 0.5 mm strips kept free inside its box instead.
  double xMin = std::numeric_limits<double>::infinity(), yMin = xMin, xMax = -xMin, yMax = -xMin;
  json outlinePieces = json::array();
  std::map<std::pair<long long, long long>, int> ends;
  for (const auto& [x1, y1, x2, y2] : padShapes.outline) {
    xMin = std::min({xMin, x1, x2});
    xMax = std::max({xMax, x1, x2});
    yMin = std::min({yMin, y1, y2});
    yMax = std::max({yMax, y1, y2});
    outlinePieces.push_back({{"x1_mm", x1}, {"y1_mm", y1}, {"x2_mm", x2}, {"y2_mm", y2}});
    ++ends[{std::llround(x1 * 1000), std::llround(y1 * 1000)}];
    ++ends[{std::llround(x2 * 1000), std::llround(y2 * 1000)}];
  }
  const bool closed =
      !ends.empty() && std::all_of(ends.begin(), ends.end(), [](const auto& end) { return end.second % 2 == 0; });
  json request = {{"units", "mm"}, {"nets", std::move(nets)}, {"rules", defaultNetClassRules(board)}};
  if (!loosePads.empty()) request["pads"] = std::move(loosePads);
  json boardMember = json::object();
  if (xMax > xMin && yMax > yMin) {
    boardMember = {{"origin_x_mm", xMin}, {"origin_y_mm", yMin}, {"width_mm", xMax - xMin}, {"height_mm", yMax - yMin}};
    if (closed) {
      boardMember["outline"] = std::move(outlinePieces);
    } else {
      const double s = 0.5;
      request["keepouts"] = {
          {{"x_min", xMin}, {"x_max", xMax}, {"y_min", yMin}, {"y_max", yMin + s}},
          {{"x_min", xMin}, {"x_max", xMax}, {"y_min", yMax - s}, {"y_max", yMax}},
          {{"x_min", xMin}, {"x_max", xMin + s}, {"y_min", yMin}, {"y_max", yMax}},
          {{"x_min", xMax - s}, {"x_max", xMax}, {"y_min", yMin}, {"y_max", yMax}},
      };
    }
  }
  for (const BoardPadShapes::KeepOut& area : padShapes.keepOuts) {
    if (area.layer != "MultiLayer") noteLayer(area.layer);
    request["keepouts"].push_back({{"x_min", area.xMin},
                                   {"x_max", area.xMax},
                                   {"y_min", area.yMin},
                                   {"y_max", area.yMax},
                                   {"layer", area.layer}});
  }
  json obstacles = json::array();
  for (const json& item : copperItems.is_array() ? copperItems : empty) {
    const double x0 = numberOr(item, "x_min", 0), y0 = numberOr(item, "y_min", 0);
    const double x1 = numberOr(item, "x_max", 0), y1 = numberOr(item, "y_max", 0);
    const std::string layer = stringOr(item, "layer", "F.Cu");
    noteLayer(layer);
    obstacles.push_back({{"x_mm", (x0 + x1) / 2},
                         {"y_mm", (y0 + y1) / 2},
                         {"width_mm", x1 - x0},
                         {"height_mm", y1 - y0},
                         {"layer", layer}});
  }
  if (!obstacles.empty()) request["obstacles"] = std::move(obstacles);
  if (withExistingCopper) {
    json tracks = json::array(), vias = json::array();
    const json* boardTracks = findMember(inspection, "tracks");
    for (const json& t : boardTracks ? *boardTracks : empty) {
      const std::string layer = stringOr(t, "layer", "F.Cu");
      noteLayer(layer);
      tracks.push_back({{"x1_mm", numberOr(t, "x1", 0)},
                        {"y1_mm", numberOr(t, "y1", 0)},
                        {"x2_mm", numberOr(t, "x2", 0)},
                        {"y2_mm", numberOr(t, "y2", 0)},
                        {"width_mm", numberOr(t, "width", 0)},
                        {"layer", layer},
                        {"net", stringOr(t, "net", "")}});
    }
    const json* boardVias = findMember(inspection, "vias");
    for (const json& v : boardVias ? *boardVias : empty) {
      vias.push_back({{"x_mm", numberOr(v, "x", 0)},
                      {"y_mm", numberOr(v, "y", 0)},
                      {"size_mm", numberOr(v, "size", 0)},
                      {"drill_mm", numberOr(v, "drill", 0)},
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
    tracks.push_back({{"x1", t["x1_mm"]},
                      {"y1", t["y1_mm"]},
                      {"x2", t["x2_mm"]},
                      {"y2", t["y2_mm"]},
                      {"width_mm", t["width_mm"]},
                      {"layer", t["layer"]},
                      {"net", t["net"]}});
  }
  for (const json& v : report["vias"]) {
    vias.push_back({{"x", v["x_mm"]},
                    {"y", v["y_mm"]},
                    {"size_mm", v["size_mm"]},
                    {"drill_mm", v["drill_mm"]},
                    {"net", v["net"]}});
  }
  return {{"pcb_path", board.string()}, {"tracks", std::move(tracks)}, {"vias", std::move(vias)}};
}

}  // namespace tesvo::test_support
