#include "kicad/kicad_pcb.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "kicad/kicad_sch.h"
#include "kicad/library_footprint.h"
#include "kicad/sexp_splice.h"

namespace tesvo {

namespace {

double num(const SexpNode& list, std::size_t index, double fallback = 0.0) {
  return parseDoubleOr(list.children()[index].text(), fallback);
}

// Smallest box around every Edge.Cuts point of one board.
struct Extent {
  double minX = std::numeric_limits<double>::infinity();
  double minY = std::numeric_limits<double>::infinity();
  double maxX = -std::numeric_limits<double>::infinity();
  double maxY = -std::numeric_limits<double>::infinity();
  void add(double x, double y) {
    minX = std::min(minX, x);
    minY = std::min(minY, y);
    maxX = std::max(maxX, x);
    maxY = std::max(maxY, y);
  }
  bool empty() const { return !(minX <= maxX); }
};

// Start and end points of a gr_line or gr_rect on Edge.Cuts (a missing layer
// counts as Edge.Cuts).
bool edgeCutsPoints(const SexpNode& el, double& x1, double& y1, double& x2, double& y2) {
  const SexpNode* start = findSexpChild(el, "start");
  const SexpNode* end = findSexpChild(el, "end");
  if (start == nullptr || end == nullptr || start->children().size() < 3 || end->children().size() < 3) return false;
  const SexpNode* layer = findSexpChild(el, "layer");
  std::string layerName =
      layer != nullptr && layer->children().size() >= 2 ? std::string(layer->children()[1].text()) : "Edge.Cuts";
  if (layerName != "Edge.Cuts") return false;
  x1 = num(*start, 1);
  y1 = num(*start, 2);
  x2 = num(*end, 1);
  y2 = num(*end, 2);
  return true;
}

bool pointOf(const SexpNode& el, const char* head, double& x, double& y) {
  const SexpNode* p = findSexpChild(el, head);
  if (p == nullptr || p->children().size() < 3) return false;
  x = num(*p, 1);
  y = num(*p, 2);
  return true;
}

// A point of a shape in its owner's frame: the board itself, or a footprint
// at (x, y) turned by its angle (KiCad's turn: positive is counter-clockwise
// on the screen, whose y axis points down).
struct Frame {
  double x = 0;
  double y = 0;
  double cosA = 1;
  double sinA = 0;
  void add(Extent& e, double px, double py) const { e.add(x + px * cosA + py * sinA, y - px * sinA + py * cosA); }
};

// The box of one shape's geometry (line widths left out), as pcbnew's
// board-edge box takes it: lines and rectangles by their corners, circles by
// their radius, polygons by their points, arcs by their ends and every axis
// extreme the arc passes.
void addShapeExtent(const SexpNode& el, std::string_view kind, const Frame& frame, Extent& extent) {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  if (kind == "line" || kind == "rect") {
    if (!pointOf(el, "start", x1, y1) || !pointOf(el, "end", x2, y2)) return;
    frame.add(extent, x1, y1);
    frame.add(extent, x2, y2);
    if (kind == "rect") {
      frame.add(extent, x1, y2);
      frame.add(extent, x2, y1);
    }
  } else if (kind == "circle") {
    if (!pointOf(el, "center", x1, y1) || !pointOf(el, "end", x2, y2)) return;
    const double r = std::hypot(x2 - x1, y2 - y1);
    Extent local;
    frame.add(local, x1, y1);
    extent.add(local.minX - r, local.minY - r);
    extent.add(local.maxX + r, local.maxY + r);
  } else if (kind == "poly") {
    if (const SexpNode* pts = findSexpChild(el, "pts"))
      for (const SexpNode* xy : findSexpChildren(*pts, "xy"))
        if (xy->children().size() >= 3) frame.add(extent, num(*xy, 1), num(*xy, 2));
  } else if (kind == "arc") {
    double mx = 0, my = 0;
    if (!pointOf(el, "start", x1, y1) || !pointOf(el, "mid", mx, my) || !pointOf(el, "end", x2, y2)) return;
    // Board coordinates first: the extremes are those of the board's axes.
    Extent a, m, b;
    frame.add(a, x1, y1);
    frame.add(m, mx, my);
    frame.add(b, x2, y2);
    const double ax = a.minX, ay = a.minY, bx = m.minX, by = m.minY, cx = b.minX, cy = b.minY;
    extent.add(ax, ay);
    extent.add(cx, cy);
    const double d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    if (std::fabs(d) < 1e-12) {
      extent.add(bx, by);  // the three points are on one line
      return;
    }
    const double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
    const double ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
    const double uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
    const double r = std::hypot(ax - ux, ay - uy);
    constexpr double kTwoPi = 6.283185307179586;
    auto angle = [&](double px, double py) {
      double t = std::atan2(py - uy, px - ux);
      return t < 0 ? t + kTwoPi : t;
    };
    // Sweep from the start through the middle to the end, in either sense.
    const double t0 = angle(ax, ay), tm = angle(bx, by), t1 = angle(cx, cy);
    auto ccw = [&](double from, double to) { return std::fmod(to - from + kTwoPi, kTwoPi); };
    const bool positive = ccw(t0, tm) <= ccw(t0, t1);
    const double sweep = positive ? ccw(t0, t1) : ccw(t1, t0);
    const double from = positive ? t0 : t1;
    for (int k = 0; k < 4; ++k) {
      const double t = k * kTwoPi / 4;
      if (ccw(from, t) <= sweep) extent.add(ux + r * std::cos(t), uy + r * std::sin(t));
    }
  }
}

// A drawing on Edge.Cuts: gr_* of the board, fp_* of a footprint; its kind
// ("line", "arc", ...) without the prefix.
bool edgeCutsShape(const SexpNode& el, std::string_view prefix, std::string_view& kind) {
  const std::string_view head = sexpHead(el);
  if (head.size() <= prefix.size() || head.compare(0, prefix.size(), prefix) != 0) return false;
  kind = head.substr(prefix.size());
  if (kind != "line" && kind != "rect" && kind != "arc" && kind != "circle" && kind != "poly") return false;
  const SexpNode* layer = findSexpChild(el, "layer");
  return layer != nullptr && layer->children().size() >= 2 && layer->children()[1].text() == "Edge.Cuts";
}

// The Edge.Cuts drawings inside a footprint, in board coordinates.
void addFootprintEdgeExtent(const SexpNode& fp, Extent& extent) {
  Frame frame;
  if (const SexpNode* at = findSexpChild(fp, "at"); at && at->children().size() >= 3) {
    frame.x = num(*at, 1);
    frame.y = num(*at, 2);
    if (at->children().size() >= 4) {
      const double a = num(*at, 3) * 3.141592653589793 / 180.0;
      frame.cosA = std::cos(a);
      frame.sinA = std::sin(a);
    }
  }
  for (const SexpNode& el : fp.children()) {
    std::string_view kind;
    if (el.isList() && edgeCutsShape(el, "fp_", kind)) addShapeExtent(el, kind, frame, extent);
  }
}

void readNetRef(const SexpNode& el, const NetNameTable& netNames, std::int32_t& net, std::string& netName) {
  const SexpNode* n = findSexpChild(el, "net");
  if (n == nullptr || n->children().size() < 2) return;
  net = parseIntOrZero(n->children()[1].text());
  if (n->children().size() >= 3) {
    netName = n->children()[2].text();
  } else if (auto it = netNames.find(net); it != netNames.end()) {
    netName = it->second;
  }
}

// The copper layer of a pad's layer list ("*.Cu", "F.Cu", "B.Cu", ...), or
// its first layer when it has no copper; the other layers in their order.
bool padCopperLayer(const SexpNode& pad, std::string& out, std::vector<std::string>& others) {
  const SexpNode* layers = findSexpChild(pad, "layers");
  if (layers == nullptr || layers->children().size() < 2) return false;
  std::size_t chosen = 1;
  for (std::size_t i = 1; i < layers->children().size(); ++i) {
    const std::string_view t = layers->children()[i].text();
    if (t.size() >= 3 && t.compare(t.size() - 3, 3, ".Cu") == 0) {
      chosen = i;
      break;
    }
  }
  out = layers->children()[chosen].text();
  for (std::size_t i = 1; i < layers->children().size(); ++i)
    if (i != chosen && !layers->children()[i].text().empty()) others.emplace_back(layers->children()[i].text());
  return true;
}

KiCadPad readPad(const SexpNode& el, const NetNameTable& netNames) {
  KiCadPad pad;
  pad.number = el.children()[1].text();
  pad.type = el.children()[2].text();
  pad.shape = el.children()[3].text();
  if (const SexpNode* at = findSexpChild(el, "at"); at && at->children().size() >= 3) {
    pad.x = num(*at, 1);
    pad.y = num(*at, 2);
    pad.angle = at->children().size() >= 4 ? num(*at, 3) : 0.0;
  }
  if (const SexpNode* size = findSexpChild(el, "size"); size && size->children().size() >= 3) {
    pad.size_x = num(*size, 1, 0.8);
    pad.size_y = num(*size, 2, 0.8);
  }
  if (const SexpNode* drill = findSexpChild(el, "drill"); drill && drill->children().size() >= 2) {
    // (drill oval 1.0 2.0): the first size follows the word.
    std::size_t i = drill->children()[1].text() == "oval" ? 2 : 1;
    if (i < drill->children().size()) pad.drill = num(*drill, i);
    if (const SexpNode* offset = findSexpChild(*drill, "offset"); offset && offset->children().size() >= 3) {
      pad.offset_x = num(*offset, 1);
      pad.offset_y = num(*offset, 2);
    }
  }
  padCopperLayer(el, pad.layers, pad.otherLayers);
  readNetRef(el, netNames, pad.net, pad.netName);
  return pad;
}

void readFootprint(const SexpNode& el, std::int32_t node, const NetNameTable& netNames,
                   std::vector<KiCadFootprint>& footprints, std::vector<KiCadMountingHole>& mountingHoles) {
  KiCadFootprint fp;
  fp.node = node;
  fp.footprint = el.children()[1].text();
  if (const SexpNode* layer = findSexpChild(el, "layer"); layer && layer->children().size() >= 2)
    fp.layer = layer->children()[1].text();
  if (const SexpNode* at = findSexpChild(el, "at"); at && at->children().size() >= 3) {
    fp.x = num(*at, 1);
    fp.y = num(*at, 2);
    if (at->children().size() >= 4) fp.rotation = num(*at, 3);
  }
  for (const SexpNode* prop : findSexpChildren(el, "property")) {
    if (prop->children().size() < 3) continue;
    const std::string_view name = prop->children()[1].text();
    if (name == "Reference") fp.reference = prop->children()[2].text();
    else if (name == "Value") fp.value = prop->children()[2].text();
    else if (name == "LCSC") fp.lcsc = prop->children()[2].text();
    else if (name == "Datasheet") fp.datasheet = prop->children()[2].text();
    else if (name == "Description") fp.description = prop->children()[2].text();
  }
  for (const SexpNode* text : findSexpChildren(el, "fp_text")) {
    if (text->children().size() < 3) continue;
    if (text->children()[1].text() == "reference") fp.reference = text->children()[2].text();
    else if (text->children()[1].text() == "value") fp.value = text->children()[2].text();
  }
  for (const SexpNode& p : el.children()) {
    if (p.children().size() < 4 || sexpHead(p) != "pad") continue;
    fp.pads.push_back(readPad(p, netNames));
    fp.pads.back().node = static_cast<std::int32_t>(&p - el.children().data());
  }
  if (fp.footprint.find("MountingHole") != std::string::npos) {
    KiCadMountingHole hole;
    hole.x = fp.x;
    hole.y = fp.y;
    if (!fp.pads.empty()) {
      hole.drill = fp.pads.front().drill > 0 ? fp.pads.front().drill : 3.2;
      hole.padSize = fp.pads.front().size_x;
    }
    mountingHoles.push_back(hole);
  }
  footprints.push_back(std::move(fp));
}

// Words and layers KiCad accepts; anything else would make it refuse the
// file (and a bare word could change the file's structure), so the writer
// puts the record default in its place.
const std::string& oneOf(const std::string& text, std::initializer_list<const char*> allowed,
                         const std::string& fallback) {
  for (const char* a : allowed)
    if (text == a) return text;
  return fallback;
}

bool isCopperLayer(const std::string& layer) {
  if (layer == "F.Cu" || layer == "B.Cu") return true;
  if (layer.size() < 6 || layer.compare(0, 2, "In") != 0 || layer.compare(layer.size() - 3, 3, ".Cu") != 0)
    return false;
  int n = parseIntOrZero(std::string_view(layer).substr(2, layer.size() - 5));
  return n >= 1 && n <= 30 && std::to_string(n) == layer.substr(2, layer.size() - 5);
}

const std::string& copperLayer(const std::string& layer) {
  static const std::string kFront = "F.Cu";
  return isCopperLayer(layer) ? layer : kFront;
}

void quoted(std::string& out, const std::string& text) {
  out += '"';
  out += escapeKicadText(text);
  out += '"';
}

void xy(std::string& out, const char* head, double x, double y) {
  out += '(';
  out += head;
  out += ' ';
  out += formatSexpNumber(x);
  out += ' ';
  out += formatSexpNumber(y);
  out += ')';
}

void edgeLine(std::string& out, const std::string& x1, const std::string& y1, const std::string& x2,
              const std::string& y2) {
  out += "  (gr_line (start " + x1 + " " + y1 + ") (end " + x2 + " " + y2 + ") (layer \"Edge.Cuts\") (width 0.15))\n";
}

// Where a field of a footprint made here stands: the reference above it on
// the silkscreen, the value below it on the fabrication layer, other fields
// hidden on the fabrication layer, as pcbnew lays out a new footprint's
// fields.
enum class FieldPlace { Above, Below, Hidden };

// A footprint field in KiCad's form: its place in the footprint's frame,
// its angle (the footprint's, as the file holds text angles), its layer on
// the footprint's side and, on the back, mirrored.
std::string footprintFieldText(const KiCadFootprint& fp, const std::string& name, const std::string& value,
                               FieldPlace place) {
  const bool back = fp.layer == "B.Cu";
  const double y = place == FieldPlace::Above ? -1.5 : place == FieldPlace::Below ? 1.5 : 0;
  std::string out = "(property ";
  quoted(out, name);
  out += ' ';
  quoted(out, value);
  out +=
      " (at 0 " + formatKicadNumber(back ? -y : y) + ' ' + formatKicadNumber(kicadAngle(fp.rotation)) + ") (layer \"";
  out += back ? 'B' : 'F';
  out += place == FieldPlace::Above ? ".SilkS\")" : ".Fab\")";
  if (place == FieldPlace::Hidden) out += " (hide yes)";
  out += " (effects (font (size 1 1) (thickness 0.15))";
  if (back) out += " (justify mirror)";
  out += "))";
  return out;
}

// One pad in the writer's form (no indentation, no line end).
void appendPad(std::string& out, const KiCadFootprint& fp, const KiCadPad& p) {
  const std::string rotation = formatSexpNumber(kicadAngle(fp.rotation));
  out += "(pad ";
  quoted(out, p.number);
  static const std::string kSmd = "smd";
  static const std::string kRect = "rect";
  out += ' ' + oneOf(p.type, {"smd", "thru_hole", "np_thru_hole", "connect"}, kSmd) + ' ' +
         oneOf(p.shape, {"rect", "circle", "oval", "roundrect", "trapezoid", "custom"}, kRect) + " (at " +
         formatSexpNumber(p.x) + ' ' + formatSexpNumber(p.y);
  // A pad's angle in the file is absolute: pads turn with their footprint.
  if (rotation != "0.0") out += ' ' + rotation;
  out += ") ";
  xy(out, "size", p.size_x, p.size_y);
  if (p.drill > 0) out += " (drill " + formatSexpNumber(p.drill) + ")";
  out += " (layers ";
  quoted(out, p.layers.empty() ? fp.layer : p.layers);
  for (const std::string& layer : p.otherLayers) {
    out += ' ';
    quoted(out, layer);
  }
  out += ") (net " + std::to_string(p.net) + " ";
  quoted(out, p.netName);
  out += "))";
}

}  // namespace

bool kicadPcbOutlineBox(const SexpNode& root, BoardBox& box) {
  if (!root.isList() || sexpHead(root) != "kicad_pcb") return false;
  Extent extent;
  // The outline must close: every end of its lines and arcs meets another
  // end (to a micrometre); rectangles, circles and polygons close by
  // themselves. Loose drawings on Edge.Cuts are no outline.
  std::map<std::pair<long long, long long>, int> ends;
  bool anyPiece = false;
  auto addEnd = [&ends](double x, double y) { ++ends[{std::llround(x * 1000), std::llround(y * 1000)}]; };
  for (const SexpNode& el : root.children()) {
    if (!el.isList()) continue;
    const std::string_view head = sexpHead(el);
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    std::string_view kind;
    if ((head == "gr_rect" || head == "gr_line") && edgeCutsPoints(el, x1, y1, x2, y2)) {
      extent.add(x1, y1);
      extent.add(x2, y2);
      anyPiece = true;
      if (head == "gr_line") {
        addEnd(x1, y1);
        addEnd(x2, y2);
      }
    } else if ((head == "gr_arc" || head == "gr_circle" || head == "gr_poly") && edgeCutsShape(el, "gr_", kind)) {
      addShapeExtent(el, kind, Frame{}, extent);
      anyPiece = true;
      if (kind == "arc" && pointOf(el, "start", x1, y1) && pointOf(el, "end", x2, y2)) {
        addEnd(x1, y1);
        addEnd(x2, y2);
      }
    } else if (head == "footprint") {
      addFootprintEdgeExtent(el, extent);
    }
  }
  if (!anyPiece || extent.empty()) return false;
  for (const auto& [point, count] : ends)
    if (count % 2 != 0) return false;
  if (!(extent.minX < extent.maxX && extent.minY < extent.maxY)) return false;
  box = BoardBox{extent.minX, extent.minY, extent.maxX, extent.maxY};
  return true;
}

namespace {

// The copper layers a zone names: its `layer`, or every name of its
// `layers`, with KiCad's short forms "F&B.Cu" (both sides) and "*.Cu" (every
// copper layer of the board's layer table) written out.
void readZoneLayers(const SexpNode& zone, const SexpNode& root, std::vector<std::string>& copperLayers,
                    std::vector<std::string>& out) {
  const SexpNode* names = findSexpChild(zone, "layers");
  if (names == nullptr) names = findSexpChild(zone, "layer");
  if (names == nullptr) return;
  for (std::size_t i = 1; i < names->children().size(); ++i) {
    const std::string_view name = names->children()[i].text();
    if (name == "F&B.Cu") {
      out.emplace_back("F.Cu");
      out.emplace_back("B.Cu");
    } else if (name == "*.Cu") {
      if (copperLayers.empty()) {
        if (const SexpNode* table = findSexpChild(root, "layers"))
          for (const SexpNode& layer : table->children()) {
            if (!layer.isList() || layer.children().size() < 2) continue;
            const std::string_view n = layer.children()[1].text();
            if (n.size() > 3 && n.substr(n.size() - 3) == ".Cu") copperLayers.emplace_back(n);
          }
        if (copperLayers.empty()) copperLayers = {"F.Cu", "B.Cu"};
      }
      out.insert(out.end(), copperLayers.begin(), copperLayers.end());
    } else {
      out.emplace_back(name);
    }
  }
}

// The corners of an outline's `pts`: its points, and its arcs as chords
// that stray from the arc by at most 0.005 mm (pcbnew's own arc accuracy),
// from the arc's start to its end.
void readOutlinePoints(const SexpNode& pts, std::vector<std::pair<double, double>>& out) {
  constexpr double kMaxError = 0.005;
  constexpr double kTwoPi = 6.283185307179586;
  for (const SexpNode& p : pts.children()) {
    const std::string_view head = sexpHead(p);
    if (head == "xy") {
      if (p.children().size() >= 3) out.emplace_back(num(p, 1), num(p, 2));
      continue;
    }
    double ax = 0, ay = 0, bx = 0, by = 0, cx = 0, cy = 0;
    if (head != "arc" || !pointOf(p, "start", ax, ay) || !pointOf(p, "mid", bx, by) || !pointOf(p, "end", cx, cy))
      continue;
    out.emplace_back(ax, ay);
    const double d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    if (std::fabs(d) >= 1e-12) {
      const double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
      const double ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
      const double uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
      const double r = std::hypot(ax - ux, ay - uy);
      auto ccw = [](double from, double to) { return std::fmod(to - from + 2 * kTwoPi, kTwoPi); };
      const double t0 = std::atan2(ay - uy, ax - ux), tm = std::atan2(by - uy, bx - ux),
                   t1 = std::atan2(cy - uy, cx - ux);
      // Signed sweep from the start through the middle to the end.
      const double sweep = ccw(t0, tm) <= ccw(t0, t1) ? ccw(t0, t1) : ccw(t0, t1) - kTwoPi;
      const double step = r > kMaxError ? 2 * std::acos(1 - kMaxError / r) : kTwoPi;
      const int n = std::clamp(static_cast<int>(std::ceil(std::fabs(sweep) / step)), 1, 1024);
      for (int k = 1; k < n; ++k) {
        const double t = t0 + sweep * k / n;
        out.emplace_back(ux + r * std::cos(t), uy + r * std::sin(t));
      }
    }
    out.emplace_back(cx, cy);
  }
}

}  // namespace

void readKicadPcb(const SexpNode& root, NetNameTable& netNames, NetCodeTable& netCodes,
                  std::vector<BoardEdgeLine>& edgeLines, double& boardWidth, double& boardHeight,
                  std::vector<KiCadFootprint>& footprints, std::vector<KiCadTrack>& tracks, std::vector<KiCadVia>& vias,
                  std::vector<KiCadZone>& zones, std::vector<KiCadMountingHole>& mountingHoles) {
  if (!root.isList() || sexpHead(root) != "kicad_pcb") return;
  netNames[0] = "";
  netCodes[""] = 0;
  Extent extent;
  std::vector<std::string> copperLayers;  // the layer table's, read when a zone names "*.Cu"
  std::size_t segments = 0, viaCount = 0, footprintCount = 0;
  for (const SexpNode& el : root.children()) {
    const std::string_view head = sexpHead(el);
    if (head == "segment") ++segments;
    else if (head == "via") ++viaCount;
    else if (head == "footprint") ++footprintCount;
  }
  tracks.reserve(tracks.size() + segments);
  vias.reserve(vias.size() + viaCount);
  footprints.reserve(footprints.size() + footprintCount);
  for (const SexpNode& el : root.children()) {
    if (!el.isList()) continue;
    const std::string_view head = sexpHead(el);
    const auto node = static_cast<std::int32_t>(&el - root.children().data());
    if (head == "net") {
      if (el.children().size() < 3) continue;
      std::int32_t code = parseIntOrZero(el.children()[1].text());
      netNames[code] = el.children()[2].text();
      netCodes[std::string(el.children()[2].text())] = code;
    } else if (head == "gr_rect") {
      double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      if (!edgeCutsPoints(el, x1, y1, x2, y2)) continue;
      // The rectangle stays where it is, as its four sides.
      edgeLines.push_back({x1, y1, x2, y1, node});
      edgeLines.push_back({x2, y1, x2, y2, node});
      edgeLines.push_back({x2, y2, x1, y2, node});
      edgeLines.push_back({x1, y2, x1, y1, node});
      extent.add(x1, y1);
      extent.add(x2, y2);
    } else if (head == "gr_line") {
      double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      if (!edgeCutsPoints(el, x1, y1, x2, y2)) continue;
      edgeLines.push_back({x1, y1, x2, y2, node});
      extent.add(x1, y1);
      extent.add(x2, y2);
    } else if (head == "gr_arc" || head == "gr_circle" || head == "gr_poly") {
      std::string_view kind;
      if (edgeCutsShape(el, "gr_", kind)) addShapeExtent(el, kind, Frame{}, extent);
    } else if (head == "footprint") {
      if (el.children().size() < 2) continue;
      readFootprint(el, node, netNames, footprints, mountingHoles);
      addFootprintEdgeExtent(el, extent);
    } else if (head == "segment") {
      KiCadTrack t;
      t.node = node;
      if (const SexpNode* s = findSexpChild(el, "start"); s && s->children().size() >= 3) {
        t.x1 = num(*s, 1);
        t.y1 = num(*s, 2);
      }
      if (const SexpNode* e = findSexpChild(el, "end"); e && e->children().size() >= 3) {
        t.x2 = num(*e, 1);
        t.y2 = num(*e, 2);
      }
      if (const SexpNode* w = findSexpChild(el, "width"); w && w->children().size() >= 2) t.width = num(*w, 1, 0.25);
      if (const SexpNode* l = findSexpChild(el, "layer"); l && l->children().size() >= 2)
        t.layer = l->children()[1].text();
      readNetRef(el, netNames, t.net, t.netName);
      tracks.push_back(std::move(t));
    } else if (head == "via") {
      KiCadVia v;
      v.node = node;
      if (const SexpNode* at = findSexpChild(el, "at"); at && at->children().size() >= 3) {
        v.x = num(*at, 1);
        v.y = num(*at, 2);
      }
      if (const SexpNode* s = findSexpChild(el, "size"); s && s->children().size() >= 2) v.size = num(*s, 1, 0.6);
      if (const SexpNode* d = findSexpChild(el, "drill"); d && d->children().size() >= 2) v.drill = num(*d, 1, 0.3);
      readNetRef(el, netNames, v.net, v.netName);
      vias.push_back(std::move(v));
    } else if (head == "zone") {
      KiCadZone z;
      z.node = node;
      if (const SexpNode* n = findSexpChild(el, "net"); n && n->children().size() >= 2)
        z.net = parseIntOrZero(n->children()[1].text());
      if (const SexpNode* nn = findSexpChild(el, "net_name")) {
        if (nn->children().size() >= 2) z.netName = nn->children()[1].text();
      } else if (auto it = netNames.find(z.net); it != netNames.end()) {
        z.netName = it->second;
      }
      readZoneLayers(el, root, copperLayers, z.layers);
      if (!z.layers.empty()) z.layer = z.layers.front();
      if (const SexpNode* cp = findSexpChild(el, "connect_pads")) {
        if (const SexpNode* c = findSexpChild(*cp, "clearance"); c && c->children().size() >= 2)
          z.clearance = num(*c, 1, z.clearance);
      }
      if (const SexpNode* poly = findSexpChild(el, "polygon")) {
        if (const SexpNode* pts = findSexpChild(*poly, "pts")) readOutlinePoints(*pts, z.points);
      }
      zones.push_back(std::move(z));
    }
  }
  if (!extent.empty()) {
    boardWidth = std::max(boardWidth, extent.maxX - extent.minX);
    boardHeight = std::max(boardHeight, extent.maxY - extent.minY);
  }
}

namespace {

void appendNet(std::string& out, std::int32_t code, const std::string& name) {
  out += "  (net " + std::to_string(code) + " ";
  quoted(out, name);
  out += ")\n";
}

void appendFootprint(std::string& out, const KiCadFootprint& fp) {
  if (!fp.libraryText.empty() && appendLibraryFootprint(out, fp)) return;
  const std::string rotation = formatSexpNumber(kicadAngle(fp.rotation));
  out += "  (footprint ";
  quoted(out, fp.footprint);
  static const std::string kFront = "F.Cu";
  out += " (layer ";
  quoted(out, oneOf(fp.layer, {"F.Cu", "B.Cu"}, kFront));
  out += ") (at " + formatSexpNumber(fp.x) + " " + formatSexpNumber(fp.y) + " " + rotation + ")\n";
  out += "    ";
  out += footprintFieldText(fp, "Reference", fp.reference, FieldPlace::Above);
  out += "\n    ";
  out += footprintFieldText(fp, "Value", fp.value, FieldPlace::Below);
  out += "\n";
  if (!fp.lcsc.empty()) {
    out += "    ";
    out += footprintFieldText(fp, "LCSC", fp.lcsc, FieldPlace::Hidden);
    out += "\n";
  }
  out += "    " + footprintHiddenField(fp, "Datasheet", fp.datasheet) + "\n";
  out += "    " + footprintHiddenField(fp, "Description", fp.description) + "\n";
  if (const std::string courtyard = footprintCourtyard(fp); !courtyard.empty()) out += "    " + courtyard + "\n";
  for (const KiCadPad& p : fp.pads) {
    out += "    ";
    appendPad(out, fp, p);
    out += "\n";
  }
  out += "  )\n";
}

void appendZone(std::string& out, const KiCadZone& z) {
  out += "  (zone (net " + std::to_string(z.net) + ") (net_name ";
  quoted(out, z.netName);
  if (z.layers.size() > 1) {
    out += ") (layers";
    for (const std::string& layer : z.layers) {
      out += ' ';
      quoted(out, copperLayer(layer));
    }
  } else {
    out += ") (layer ";
    quoted(out, copperLayer(z.layer));
  }
  out += ")\n";
  out += "    (connect_pads (clearance " + formatSexpNumber(z.clearance) + "))\n";
  out += "    (polygon (pts";
  for (const auto& [x, y] : z.points) {
    out += ' ';
    xy(out, "xy", x, y);
  }
  out += "))\n  )\n";
}

void appendTrack(std::string& out, const KiCadTrack& t) {
  out += "  (segment ";
  xy(out, "start", t.x1, t.y1);
  out += ' ';
  xy(out, "end", t.x2, t.y2);
  out += " (width " + formatSexpNumber(t.width) + ") (layer ";
  quoted(out, copperLayer(t.layer));
  out += ") (net " + std::to_string(t.net) + "))\n";
}

void appendVia(std::string& out, const KiCadVia& v) {
  out += "  (via ";
  xy(out, "at", v.x, v.y);
  out += " (size " + formatSexpNumber(v.size) + ") (drill " + formatSexpNumber(v.drill) +
         ") (layers \"F.Cu\" \"B.Cu\") (net " + std::to_string(v.net) + "))\n";
}

}  // namespace

std::string writeKicadPcb(const NetNameTable& netNames, double boardWidth, double boardHeight,
                          const std::vector<BoardEdgeLine>& edgeLines, const std::vector<KiCadFootprint>& footprints,
                          const std::vector<KiCadTrack>& tracks, const std::vector<KiCadVia>& vias,
                          const std::vector<KiCadZone>& zones) {
  std::string out;
  out += "(kicad_pcb (version 20240108) (generator \"tesvo-kicad-editor\")\n";
  out += "  (net 0 \"\")\n";
  for (const auto& [code, name] : netNames) {
    if (code <= 0 || name.empty()) continue;
    appendNet(out, code, name);
  }
  if (!edgeLines.empty()) {
    for (const BoardEdgeLine& e : edgeLines)
      edgeLine(out, formatSexpNumber(e.x1), formatSexpNumber(e.y1), formatSexpNumber(e.x2), formatSexpNumber(e.y2));
  } else if (boardWidth > 0 && boardHeight > 0) {
    const std::string w = formatSexpNumber(boardWidth);
    const std::string h = formatSexpNumber(boardHeight);
    edgeLine(out, "0", "0", w, "0");
    edgeLine(out, w, "0", w, h);
    edgeLine(out, w, h, "0", h);
    edgeLine(out, "0", h, "0", "0");
  }
  for (const KiCadFootprint& fp : footprints) appendFootprint(out, fp);
  for (const KiCadZone& z : zones) appendZone(out, z);
  for (const KiCadTrack& t : tracks) appendTrack(out, t);
  for (const KiCadVia& v : vias) appendVia(out, v);
  out += ")\n";
  return out;
}

namespace {

bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// An (at x y [angle]) element with the numbers that change: an unchanged
// coordinate keeps its original text.
std::string atText(const SexpNode* at, double x, double y, bool moved, double angle) {
  std::string out = "(at ";
  if (!moved && at != nullptr && at->children().size() >= 3) {
    out += at->children()[1].text();
    out += ' ';
    out += at->children()[2].text();
  } else {
    out += formatKicadNumber(x);
    out += ' ';
    out += formatKicadNumber(y);
  }
  if (angle != 0) {
    out += ' ';
    out += formatKicadNumber(angle);
  }
  // Words after the numbers (an old "unlocked") stay.
  if (at != nullptr)
    for (std::size_t i = 3; i < at->children().size(); ++i)
      if (!at->children()[i].isList() &&
          parseDoubleOr(at->children()[i].text(), NAN) != parseDoubleOr(at->children()[i].text(), NAN)) {
        out += ' ';
        out += at->children()[i].text();
      }
  out += ')';
  return out;
}

// The angle of an (at x y angle) element; 0 when it has none.
double atAngle(const SexpNode* at) {
  if (at == nullptr || at->children().size() < 4 || at->children()[3].isList()) return 0;
  return parseDoubleOr(at->children()[3].text(), 0);
}

// Turns a text or pad element by turn degrees: only its angle changes.
void turnElement(SexpTextEdit& edit, const SexpNode& el, double turn) {
  const SexpNode* at = findSexpChild(el, "at");
  if (at == nullptr || at->children().size() < 3) return;
  edit.replace(*at, atText(at, 0, 0, false, normalizeDegrees(atAngle(at) + turn)));
}

std::string layersText(const KiCadFootprint& fp, const KiCadPad& p) {
  std::string out = "(layers ";
  quoted(out, p.layers.empty() ? fp.layer : p.layers);
  for (const std::string& layer : p.otherLayers) {
    out += ' ';
    quoted(out, layer);
  }
  out += ')';
  return out;
}

bool sameLayers(const KiCadPad& a, const KiCadPad& b) { return a.layers == b.layers && a.otherLayers == b.otherLayers; }

// Sets a property's value (the atom after its name), or adds the property.
void setFootprintProperty(SexpTextEdit& edit, const SexpNode& fp, const KiCadFootprint& record, const std::string& name,
                          const char* oldTextKind, const std::string& value) {
  for (const SexpNode& c : fp.children()) {
    const std::string_view head = sexpHead(c);
    if (c.children().size() < 3) continue;
    if ((head == "property" && c.children()[1].text() == name) ||
        (head == "fp_text" && oldTextKind != nullptr && c.children()[1].text() == oldTextKind)) {
      edit.replace(c.children()[2], quotedSexp(value));
      return;
    }
  }
  edit.append(fp, footprintFieldText(record, name, value, FieldPlace::Hidden));
}

// The other side's name of a sided layer ("F.SilkS" <-> "B.SilkS"); inner
// and both-sided layers keep theirs.
std::string flippedLayer(const std::string& layer) {
  if (layer.rfind("F.", 0) == 0) return "B" + layer.substr(1);
  if (layer.rfind("B.", 0) == 0) return "F" + layer.substr(1);
  return layer;
}

// An atom with new text, quoted when the original was.
void replaceAtom(SexpTextEdit& edit, const SexpNode& atom, const std::string& text) {
  const bool wasQuoted = edit.source().size() > atom.begin() && edit.source()[atom.begin()] == '"';
  edit.replace(atom, wasQuoted ? quotedSexp(text) : text);
}

void swapLayerAtoms(SexpTextEdit& edit, const SexpNode& list) {
  for (std::size_t i = 1; i < list.children().size(); ++i) {
    const SexpNode& atom = list.children()[i];
    if (atom.isList()) continue;
    const std::string other = flippedLayer(std::string(atom.text()));
    if (other != atom.text()) replaceAtom(edit, atom, other);
  }
}

void negateY(SexpTextEdit& edit, const SexpNode& point) {
  if (point.children().size() >= 3 && !point.children()[2].isList())
    edit.replace(point.children()[2], formatKicadNumber(-parseDoubleOr(point.children()[2].text(), 0)));
}

// Whether a layer belongs to one side of the board (copper, adhesive,
// paste, silkscreen, mask, courtyard, fabrication), as pcbnew tells the
// items it mirrors when they change sides; user and inner layers do not.
bool sideSpecificLayer(std::string_view layer) {
  if (layer.size() < 3 || (layer[0] != 'F' && layer[0] != 'B') || layer[1] != '.') return false;
  const std::string_view kind = layer.substr(2);
  return kind == "Cu" || kind == "Adhes" || kind == "Paste" || kind == "SilkS" || kind == "Mask" || kind == "CrtYd" ||
         kind == "Fab";
}

// A text turned over with its footprint: its (justify ...) gains or loses
// "mirror" when it stands on a side's layer, as pcbnew's flip toggles it;
// texts on other layers keep theirs.
void flipTextMirror(SexpTextEdit& edit, const SexpNode& text) {
  const SexpNode* layer = findSexpChild(text, "layer");
  if (layer == nullptr || layer->children().size() < 2 || !sideSpecificLayer(layer->children()[1].text())) return;
  const SexpNode* effects = findSexpChild(text, "effects");
  const SexpNode* justify = effects != nullptr ? findSexpChild(*effects, "justify") : nullptr;
  const SexpNode* mirror = nullptr;
  if (justify != nullptr)
    for (const SexpNode& a : justify->children())
      if (!a.isList() && a.text() == "mirror") mirror = &a;
  if (mirror != nullptr) {
    if (justify->children().size() == 2) edit.remove(*justify);
    else edit.remove(*mirror);
  } else if (justify != nullptr) {
    edit.insert(edit.end(*justify) - 1, " mirror");
  } else if (effects != nullptr) {
    edit.append(*effects, "(justify mirror)");
  } else {
    edit.append(text, "(effects (justify mirror))");
  }
}

// A point of the board (inside a footprint, a dimension's points are the
// board's) carried along with its footprint: turned over about the
// footprint's old place when it changes sides, turned by turn degrees and
// moved to the new place.
std::pair<double, double> carriedPoint(double x, double y, const KiCadFootprint& before, const KiCadFootprint& after,
                                       bool flipped, double turn) {
  double dx = x - before.x;
  double dy = y - before.y;
  if (flipped) dy = -dy;
  std::tie(dx, dy) = rotateKicadOffset(dx, dy, turn);
  return {after.x + dx, after.y + dy};
}

void carryPoint(SexpTextEdit& edit, const SexpNode& point, const KiCadFootprint& before, const KiCadFootprint& after,
                bool flipped, double turn) {
  if (point.children().size() < 3 || point.children()[1].isList() || point.children()[2].isList()) return;
  auto [x, y] = carriedPoint(parseDoubleOr(point.children()[1].text(), 0), parseDoubleOr(point.children()[2].text(), 0),
                             before, after, flipped, turn);
  edit.replace(point.children()[1], formatKicadNumber(x));
  edit.replace(point.children()[2], formatKicadNumber(y));
}

// A dimension inside a footprint moves, turns and changes sides with it as
// pcbnew's footprint edits carry it: its points and its text's place and
// angle; turned over, its layer and text change sides and an aligned
// dimension's height changes sign.
void carryDimension(SexpTextEdit& edit, const SexpNode& dim, const KiCadFootprint& before, const KiCadFootprint& after,
                    bool flipped, double turn) {
  if (const SexpNode* pts = findSexpChild(dim, "pts"))
    for (const SexpNode* xy : findSexpChildren(*pts, "xy")) carryPoint(edit, *xy, before, after, flipped, turn);
  for (const char* name : {"start", "end", "center"})
    if (const SexpNode* p = findSexpChild(dim, name)) carryPoint(edit, *p, before, after, flipped, turn);
  if (flipped) {
    if (const SexpNode* layer = findSexpChild(dim, "layer")) swapLayerAtoms(edit, *layer);
    if (const SexpNode* height = findSexpChild(dim, "height"); height && height->children().size() >= 2)
      edit.replace(height->children()[1], formatKicadNumber(-parseDoubleOr(height->children()[1].text(), 0)));
  }
  if (const SexpNode* text = findSexpChild(dim, "gr_text")) {
    if (const SexpNode* at = findSexpChild(*text, "at"); at && at->children().size() >= 3) {
      auto [x, y] = carriedPoint(parseDoubleOr(at->children()[1].text(), 0), parseDoubleOr(at->children()[2].text(), 0),
                                 before, after, flipped, turn);
      edit.replace(*at, atText(at, x, y, true, normalizeDegrees((flipped ? 180 - atAngle(at) : atAngle(at)) + turn)));
    }
    if (flipped) {
      if (const SexpNode* layer = findSexpChild(*text, "layer")) swapLayerAtoms(edit, *layer);
      flipTextMirror(edit, *text);
    }
  }
}

// Mirrors the graphics of a footprint element (or a pad's primitives) top to
// bottom in the footprint's frame: points' y negated, layers to the other
// side, arcs keep their direction by swapping their ends.
void flipGraphic(SexpTextEdit& edit, const SexpNode& g) {
  const std::string_view head = sexpHead(g);
  const SexpNode* start = findSexpChild(g, "start");
  const SexpNode* end = findSexpChild(g, "end");
  if (head.size() >= 3 && head.compare(head.size() - 3, 3, "arc") == 0 && start != nullptr && end != nullptr &&
      start->children().size() >= 3 && end->children().size() >= 3) {
    auto point = [](const SexpNode& from, const char* name) {
      return std::string("(") + name + " " + std::string(from.children()[1].text()) + " " +
             formatKicadNumber(-parseDoubleOr(from.children()[2].text(), 0)) + ")";
    };
    edit.replace(*start, point(*end, "start"));
    edit.replace(*end, point(*start, "end"));
    if (const SexpNode* mid = findSexpChild(g, "mid")) negateY(edit, *mid);
  } else {
    for (const char* name : {"start", "end", "center", "mid"})
      if (const SexpNode* p = findSexpChild(g, name)) negateY(edit, *p);
  }
  if (const SexpNode* pts = findSexpChild(g, "pts"))
    for (const SexpNode* xy : findSexpChildren(*pts, "xy")) negateY(edit, *xy);
  for (const char* name : {"layer", "layers"})
    if (const SexpNode* l = findSexpChild(g, name)) swapLayerAtoms(edit, *l);
}

// Turns the footprint element el over to the other side the way pcbnew's
// flip (top to bottom) writes it, then by turn degrees: pads' y and angles
// negated, texts' y negated and angles 180 - a, mirrored when on a side's layer,
// graphics mirrored, every sided layer to the other side (dimensions and
// zones, whose points are the board's, are carried by spliceFootprint).
void flipFootprintElements(SexpTextEdit& edit, const SexpNode& el, double turn) {
  for (const SexpNode& c : el.children()) {
    if (!c.isList()) continue;
    const std::string_view head = sexpHead(c);
    if (head == "pad") {
      if (const SexpNode* at = findSexpChild(c, "at"); at && at->children().size() >= 3)
        edit.replace(*at,
                     atText(at, parseDoubleOr(at->children()[1].text(), 0), -parseDoubleOr(at->children()[2].text(), 0),
                            true, normalizeDegrees(-atAngle(at) + turn)));
      if (const SexpNode* layers = findSexpChild(c, "layers")) swapLayerAtoms(edit, *layers);
      if (const SexpNode* drill = findSexpChild(c, "drill"))
        if (const SexpNode* offset = findSexpChild(*drill, "offset")) negateY(edit, *offset);
      if (const SexpNode* prims = findSexpChild(c, "primitives"))
        for (const SexpNode& g : prims->children())
          if (g.isList()) flipGraphic(edit, g);
    } else if (head == "property" || head == "fp_text") {
      if (const SexpNode* at = findSexpChild(c, "at"); at && at->children().size() >= 3)
        edit.replace(*at,
                     atText(at, parseDoubleOr(at->children()[1].text(), 0), -parseDoubleOr(at->children()[2].text(), 0),
                            true, normalizeDegrees(180 - atAngle(at) + turn)));
      if (const SexpNode* layer = findSexpChild(c, "layer")) swapLayerAtoms(edit, *layer);
      flipTextMirror(edit, c);
    } else if (head.rfind("fp_", 0) == 0) {
      flipGraphic(edit, c);
      if (head == "fp_text_box") flipTextMirror(edit, c);
    }
  }
}

// A zone inside a footprint (a keep-out, a local pour) moves, turns and
// changes sides with it: its outline and fill points are the board's.
void carryZone(SexpTextEdit& edit, const SexpNode& zone, const KiCadFootprint& before, const KiCadFootprint& after,
               bool flipped, double turn) {
  for (const SexpNode& c : zone.children()) {
    const std::string_view head = sexpHead(c);
    if (head == "polygon" || head == "filled_polygon") {
      if (const SexpNode* pts = findSexpChild(c, "pts"))
        for (const SexpNode* xy : findSexpChildren(*pts, "xy")) carryPoint(edit, *xy, before, after, flipped, turn);
      if (flipped)
        if (const SexpNode* layer = findSexpChild(c, "layer")) swapLayerAtoms(edit, *layer);
    } else if (flipped && (head == "layer" || head == "layers")) {
      swapLayerAtoms(edit, c);
    }
  }
}

void spliceFootprint(SexpTextEdit& edit, const SexpNode& el, const KiCadFootprint& before,
                     const KiCadFootprint& after) {
  const bool flipped = (after.layer == "B.Cu") != (before.layer == "B.Cu");
  // pcbnew's flip negates the footprint's angle; the edit's angle follows.
  const double startAngle = flipped ? -before.rotation : before.rotation;
  const double turn = sameNumber(after.rotation, startAngle) ? 0 : after.rotation - startAngle;
  const bool moved = !sameNumber(after.x, before.x) || !sameNumber(after.y, before.y);
  if (moved || turn != 0 || flipped) {
    const SexpNode* at = findSexpChild(el, "at");
    edit.setMember(el, "at", atText(at, after.x, after.y, moved, kicadAngle(after.rotation)));
  }
  if (after.footprint != before.footprint && el.children().size() >= 2)
    edit.replace(el.children()[1], quotedSexp(after.footprint));
  if (after.value != before.value) setFootprintProperty(edit, el, after, "Value", "value", after.value);
  if (after.lcsc != before.lcsc) setFootprintProperty(edit, el, after, "LCSC", nullptr, after.lcsc);
  if (after.layer != before.layer) {
    std::string layer = "(layer ";
    quoted(layer, after.layer);
    layer += ')';
    edit.setMember(el, "layer", layer);
  }
  if (flipped) flipFootprintElements(edit, el, turn);
  if (moved || turn != 0 || flipped)
    for (const SexpNode& c : el.children()) {
      if (sexpHead(c) == "dimension") carryDimension(edit, c, before, after, flipped, turn);
      else if (sexpHead(c) == "zone") carryZone(edit, c, before, after, flipped, turn);
    }

  std::map<std::int32_t, const KiCadPad*> oldPads;
  for (const KiCadPad& p : before.pads) oldPads[p.node] = &p;
  for (const KiCadPad& pad : after.pads) {
    auto it = oldPads.find(pad.node);
    if (pad.node < 0 || it == oldPads.end() || pad.node >= static_cast<std::int32_t>(el.children().size())) {
      std::string text;
      appendPad(text, after, pad);
      edit.append(el, text);
      continue;
    }
    const KiCadPad& old = *it->second;
    const SexpNode& padNode = el.children()[static_cast<std::size_t>(pad.node)];
    if (!flipped) {
      // (A flipped pad has its place, angle and layers from the flip.)
      const bool padMoved = !sameNumber(pad.x, old.x) || !sameNumber(pad.y, old.y);
      if (padMoved || turn != 0) {
        const SexpNode* at = findSexpChild(padNode, "at");
        edit.setMember(padNode, "at", atText(at, pad.x, pad.y, padMoved, normalizeDegrees(atAngle(at) + turn)));
      }
      if (!sameLayers(pad, old)) edit.setMember(padNode, "layers", layersText(after, pad));
    }
    if (pad.net != old.net || pad.netName != old.netName) {
      if (pad.net == 0 && pad.netName.empty()) {
        if (const SexpNode* net = findSexpChild(padNode, "net")) edit.remove(*net);
      } else {
        std::string net = "(net " + std::to_string(pad.net) + " ";
        quoted(net, pad.netName);
        net += ')';
        edit.setMember(padNode, "net", net);
      }
    }
  }
  if (turn != 0 && !flipped) {
    for (const SexpNode& c : el.children()) {
      const std::string_view head = sexpHead(c);
      if (head == "property" || head == "fp_text") turnElement(edit, c, turn);
    }
  }
}

bool sameTrack(const KiCadTrack& a, const KiCadTrack& b) {
  return sameNumber(a.x1, b.x1) && sameNumber(a.y1, b.y1) && sameNumber(a.x2, b.x2) && sameNumber(a.y2, b.y2) &&
         sameNumber(a.width, b.width) && a.layer == b.layer && a.net == b.net;
}

bool sameVia(const KiCadVia& a, const KiCadVia& b) {
  return sameNumber(a.x, b.x) && sameNumber(a.y, b.y) && sameNumber(a.size, b.size) && sameNumber(a.drill, b.drill) &&
         a.net == b.net;
}

bool sameZone(const KiCadZone& a, const KiCadZone& b) {
  return a.net == b.net && a.netName == b.netName && a.layer == b.layer && a.layers == b.layers &&
         sameNumber(a.clearance, b.clearance) && a.points == b.points;
}

// Keeps, replaces or cuts the root elements one kind of record came from,
// and adds the new records: an element whose record is gone is cut, an
// element whose record changed gets the writer's text (same) or a splice
// (splice), a record made here is appended in the writer's form.
template <typename Record, typename Same, typename Write>
void spliceRecords(SexpTextEdit& edit, const SexpNode& root, const std::vector<Record>& before,
                   const std::vector<Record>& after, Same same, Write write) {
  // By the root element they were read from.
  const std::size_t elements = root.children().size();
  std::vector<const Record*> old(elements, nullptr);
  for (const Record& r : before)
    if (r.node >= 0 && static_cast<std::size_t>(r.node) < elements && old[static_cast<std::size_t>(r.node)] == nullptr)
      old[static_cast<std::size_t>(r.node)] = &r;
  std::vector<bool> kept(elements, false);
  for (const Record& r : after) {
    const auto node = static_cast<std::size_t>(r.node);
    if (r.node < 0 || node >= elements || old[node] == nullptr || kept[node]) {
      std::string text;
      write(text, r);
      edit.append(root, spliceItemText(std::move(text)));
      continue;
    }
    kept[node] = true;
    if (!same(*old[node], r)) {
      std::string text;
      write(text, r);
      edit.replace(root.children()[node], spliceItemText(std::move(text)));
    }
  }
  for (std::size_t node = 0; node < elements; ++node)
    if (old[node] != nullptr && !kept[node]) edit.remove(root.children()[node]);
}

}  // namespace

SexpTextEdit spliceKicadPcbOver(std::string_view source, const SexpNode& root, const NetNameTable& netNames,
                                const std::vector<BoardEdgeLine>& edgeLines,
                                const std::vector<KiCadFootprint>& footprints, const std::vector<KiCadTrack>& tracks,
                                const std::vector<KiCadVia>& vias, const std::vector<KiCadZone>& zones) {
  // The records as the file holds them, to tell what the edit changed.
  KiCadBoardRecords read;
  NetCodeTable codes;
  double width = 0;
  double height = 0;
  std::vector<KiCadMountingHole> holes;
  readKicadPcb(root, read.netNames, codes, read.edgeLines, width, height, read.footprints, read.tracks, read.vias,
               read.zones, holes);
  SexpTextEdit edit(source);

  // New nets go after the file's last net.
  const SexpNode* lastNet = nullptr;
  for (const SexpNode& c : root.children())
    if (sexpHead(c) == "net") lastNet = &c;
  for (const auto& [code, name] : netNames) {
    if (code <= 0 || name.empty() || read.netNames.count(code) != 0) continue;
    std::string text;
    appendNet(text, code, name);
    if (lastNet != nullptr) edit.insertAfter(*lastNet, spliceItemText(std::move(text)));
    else edit.append(root, spliceItemText(std::move(text)));
  }

  // Outline lines: an element stays while any line read from it is kept.
  std::set<std::int32_t> keptEdges;
  for (const BoardEdgeLine& e : edgeLines) {
    if (e.node >= 0) {
      keptEdges.insert(e.node);
      continue;
    }
    std::string text;
    edgeLine(text, formatSexpNumber(e.x1), formatSexpNumber(e.y1), formatSexpNumber(e.x2), formatSexpNumber(e.y2));
    edit.append(root, spliceItemText(std::move(text)));
  }
  std::set<std::int32_t> readEdges;
  for (const BoardEdgeLine& e : read.edgeLines) readEdges.insert(e.node);
  for (std::int32_t node : readEdges)
    if (keptEdges.count(node) == 0) edit.remove(root.children()[static_cast<std::size_t>(node)]);
  // An outline replaced as a whole (nothing read kept, something new or cut)
  // takes the old outline's other drawings (arcs, circles, polygons,
  // curves) with it.
  bool outlineChanged = readEdges.size() != keptEdges.size();
  for (const BoardEdgeLine& e : edgeLines) outlineChanged = outlineChanged || e.node < 0;
  if (outlineChanged && keptEdges.empty()) {
    for (const SexpNode& c : root.children()) {
      const auto node = static_cast<std::int32_t>(&c - root.children().data());
      const std::string_view head = sexpHead(c);
      if (readEdges.count(node) != 0 || (head != "gr_arc" && head != "gr_circle" && head != "gr_poly" &&
                                         head != "gr_curve" && head != "gr_line" && head != "gr_rect"))
        continue;
      const SexpNode* layer = findSexpChild(c, "layer");
      if (layer != nullptr && layer->children().size() >= 2 && layer->children()[1].text() == "Edge.Cuts")
        edit.remove(c);
    }
  }

  std::map<std::int32_t, const KiCadFootprint*> oldFootprints;
  for (const KiCadFootprint& fp : read.footprints) oldFootprints.emplace(fp.node, &fp);
  std::set<std::int32_t> keptFootprints;
  for (const KiCadFootprint& fp : footprints) {
    auto it = fp.node >= 0 ? oldFootprints.find(fp.node) : oldFootprints.end();
    if (it == oldFootprints.end() || keptFootprints.count(fp.node) != 0) {
      std::string text;
      appendFootprint(text, fp);
      edit.append(root, spliceItemText(std::move(text)));
      continue;
    }
    keptFootprints.insert(fp.node);
    spliceFootprint(edit, root.children()[static_cast<std::size_t>(fp.node)], *it->second, fp);
  }
  for (const auto& [node, fp] : oldFootprints)
    if (keptFootprints.count(node) == 0) edit.remove(root.children()[static_cast<std::size_t>(node)]);

  spliceRecords(edit, root, read.zones, zones, sameZone, appendZone);
  spliceRecords(edit, root, read.tracks, tracks, sameTrack, appendTrack);
  spliceRecords(edit, root, read.vias, vias, sameVia, appendVia);
  return edit;
}

std::string writeKicadPcbOver(std::string_view source, const SexpNode& root, const NetNameTable& netNames,
                              const std::vector<BoardEdgeLine>& edgeLines,
                              const std::vector<KiCadFootprint>& footprints, const std::vector<KiCadTrack>& tracks,
                              const std::vector<KiCadVia>& vias, const std::vector<KiCadZone>& zones,
                              std::vector<SexpKeptElement>* kept) {
  const SexpTextEdit edit = spliceKicadPcbOver(source, root, netNames, edgeLines, footprints, tracks, vias, zones);
  if (kept != nullptr) *kept = edit.keptElements(root);
  return edit.result();
}

void readKicadPcbArcTracks(const SexpNode& root, const NetNameTable& netNames, std::vector<KiCadTrack>& tracks) {
  if (!root.isList() || sexpHead(root) != "kicad_pcb") return;
  for (const SexpNode* el : findSexpChildren(root, "arc")) {
    const SexpNode* s = findSexpChild(*el, "start");
    const SexpNode* m = findSexpChild(*el, "mid");
    const SexpNode* e = findSexpChild(*el, "end");
    if (s == nullptr || m == nullptr || e == nullptr || s->children().size() < 3 || m->children().size() < 3 ||
        e->children().size() < 3)
      continue;
    KiCadTrack t;
    t.arc = true;
    t.x1 = num(*s, 1);
    t.y1 = num(*s, 2);
    t.midX = num(*m, 1);
    t.midY = num(*m, 2);
    t.x2 = num(*e, 1);
    t.y2 = num(*e, 2);
    if (const SexpNode* w = findSexpChild(*el, "width"); w && w->children().size() >= 2) t.width = num(*w, 1, 0.25);
    if (const SexpNode* l = findSexpChild(*el, "layer"); l && l->children().size() >= 2)
      t.layer = std::string(l->children()[1].text());
    readNetRef(*el, netNames, t.net, t.netName);
    tracks.push_back(std::move(t));
  }
}

bool loadKicadDocument(std::string_view text, KiCadDocumentTargets& targets, std::string& error) {
  SexpTree root;
  if (!parseSexp(std::string(text), root, error)) return false;
  const std::string_view head = sexpHead(root);
  if (head == "kicad_sch") {
    readKicadSch(root, targets.components, targets.wires, targets.labels);
    return true;
  }
  if (head == "kicad_pcb") {
    readKicadPcb(root, targets.netNames, targets.netCodes, targets.edgeLines, targets.boardWidth, targets.boardHeight,
                 targets.footprints, targets.tracks, targets.vias, targets.zones, targets.mountingHoles);
    return true;
  }
  error = "Unrecognized KiCad root node '" + std::string(head) + "'";
  return false;
}

}  // namespace tesvo
