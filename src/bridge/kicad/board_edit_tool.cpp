#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/kicad/board_edit_request.h"
#include "kicad/board_edits.h"
#include "kicad/board_net_codes.h"
#include "bridge/kicad/kicad_edit_io.h"
#include "kicad/kicad_file.h"
#include "kicad/kicad_pcb.h"
#include "kicad/library_footprint.h"
#include "kicad/kicad_sch.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/project_inspection.h"
#include "kicad/specctra_session.h"
#include "solvers/audits/box_grid.h"

namespace tesvo {

namespace {

json failure(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

// The copper layers of a board: those of its layer table, F.Cu and B.Cu
// when it has none (as KiCad reads such a board).
std::set<std::string> copperLayersOf(const SexpNode& root, bool loaded) {
  std::set<std::string> out;
  if (loaded)
    if (const SexpNode* table = findSexpChild(root, "layers"))
      for (const SexpNode& layer : table->children()) {
        if (!layer.isList() || layer.children().size() < 2) continue;
        const std::string_view name = layer.children()[1].text();
        if (name.size() > 3 && name.substr(name.size() - 3) == ".Cu") out.emplace(name);
      }
  if (out.empty()) out = {"F.Cu", "B.Cu"};
  return out;
}

// A track or zone on a layer the board has no copper on is refused: KiCad
// would move it elsewhere or drop it.
bool checkItemLayers(const BoardEditRequest& request, const std::set<std::string>& copper, std::string& error) {
  auto check = [&](const std::string& source, const std::string& layer, bool given) {
    if (!given || copper.count(layer) != 0) return true;
    error = "'" + source + ".layer' " + json(layer).dump() + " is not a copper layer of the board";
    return false;
  };
  for (const TrackEdit& t : request.tracks)
    if (!check(t.source, t.layer, t.layerGiven)) return false;
  for (const ZoneEdit& z : request.zones)
    if (!check(z.source, z.layer, z.layerGiven)) return false;
  return true;
}

// A part of a pad's copper in the pad's own frame (centre at the origin,
// axes along the pad's sides): a rectangle of half sizes (x2, y2) around
// (x1, y1) with its corners rounded by r, a segment (x1, y1)-(x2, y2) of half
// width r (a round pad or end is a segment of no length), or a polygon
// (filled unless `outline`) with its edges r wide on each side.
struct PadPart {
  enum class Kind { Box, Stroke, Polygon } kind = Kind::Box;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double r = 0;
  std::vector<std::pair<double, double>> points;
  bool outline = false;
};

// A piece of copper for the contact check: a segment (a point for vias) of
// half width r, an arc track of half width r, or a pad turned by `angle`
// around (x1, y1) made of parts.
struct Copper {
  enum class Kind { Stroke, Arc, Pad } kind = Kind::Stroke;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double r = 0;
  // Arc: centre, radius, and the turn it sweeps counter-clockwise (atan2's
  // sense) from `from`.
  double cx = 0, cy = 0, radius = 0, from = 0, sweep = 0;
  double angle = 0;
  std::vector<PadPart> parts;
  std::string layer;  // "*" on every copper layer
  std::int32_t net = 0;
  std::string netName;
  std::string what;
  std::ptrdiff_t footprint = -1;  // a pad's footprint, by its place in the board's list
};

bool sharesLayer(const Copper& a, const Copper& b) { return a.layer == "*" || b.layer == "*" || a.layer == b.layer; }

constexpr double kTwoPi = 6.283185307179586;

double turnFrom(double from, double angle) {
  double t = std::fmod(angle - from, kTwoPi);
  return t < 0 ? t + kTwoPi : t;
}

bool arcSpans(const Copper& arc, double x, double y) {
  return turnFrom(arc.from, std::atan2(y - arc.cy, x - arc.cx)) <= arc.sweep + 1e-12;
}

// The arc's ends and, when the three points make no circle, a straight track.
void setArc(Copper& c, double midX, double midY) {
  const double ax = c.x1, ay = c.y1, bx = midX, by = midY, ex = c.x2, ey = c.y2;
  const double d = 2 * (ax * (by - ey) + bx * (ey - ay) + ex * (ay - by));
  if (std::fabs(d) < 1e-12) return;  // a straight track
  const double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by, e2 = ex * ex + ey * ey;
  c.cx = (a2 * (by - ey) + b2 * (ey - ay) + e2 * (ay - by)) / d;
  c.cy = (a2 * (ex - bx) + b2 * (ax - ex) + e2 * (bx - ax)) / d;
  c.radius = std::hypot(ax - c.cx, ay - c.cy);
  const double start = std::atan2(ay - c.cy, ax - c.cx), mid = std::atan2(by - c.cy, bx - c.cx),
               stop = std::atan2(ey - c.cy, ex - c.cx);
  const double toStop = turnFrom(start, stop);
  if (turnFrom(start, mid) <= toStop) {
    c.from = start;
    c.sweep = toStop;
  } else {
    c.from = stop;
    c.sweep = kTwoPi - toStop;
  }
  c.kind = Copper::Kind::Arc;
}

double pointArcDistance(const Copper& arc, double x, double y) {
  if (arcSpans(arc, x, y)) return std::fabs(std::hypot(x - arc.cx, y - arc.cy) - arc.radius);
  return std::min(std::hypot(x - arc.x1, y - arc.y1), std::hypot(x - arc.x2, y - arc.y2));
}

// Distance between the segment a-b and the arc's centre line: its ends, the
// ends of the arc, the points where the segment crosses the circle and the
// segment's point nearest the centre are where the least distance lies.
double segmentArcDistance(const Copper& arc, double ax, double ay, double bx, double by) {
  double best = std::min({pointArcDistance(arc, ax, ay), pointArcDistance(arc, bx, by),
                          pointSegmentDistance(arc.x1, arc.y1, ax, ay, bx, by),
                          pointSegmentDistance(arc.x2, arc.y2, ax, ay, bx, by)});
  const double dx = bx - ax, dy = by - ay, fx = ax - arc.cx, fy = ay - arc.cy;
  const double a = dx * dx + dy * dy;
  if (a <= kDegenerateSegmentLength2) return best;
  const double b = 2 * (fx * dx + fy * dy), c = fx * fx + fy * fy - arc.radius * arc.radius;
  if (const double disc = b * b - 4 * a * c; disc >= 0)
    for (const double t : {(-b - std::sqrt(disc)) / (2 * a), (-b + std::sqrt(disc)) / (2 * a)})
      if (t >= 0 && t <= 1 && arcSpans(arc, ax + t * dx, ay + t * dy)) return 0;
  if (const double t = -(fx * dx + fy * dy) / a; t > 0 && t < 1) {
    const double px = ax + t * dx, py = ay + t * dy;
    if (arcSpans(arc, px, py)) best = std::min(best, std::fabs(std::hypot(px - arc.cx, py - arc.cy) - arc.radius));
  }
  return best;
}

bool insidePolygon(const std::vector<std::pair<double, double>>& points, double x, double y) {
  bool inside = false;
  for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
    const auto [xi, yi] = points[i];
    const auto [xj, yj] = points[j];
    if ((yi > y) != (yj > y) && x < xi + (xj - xi) * (y - yi) / (yj - yi)) inside = !inside;
  }
  return inside;
}

double segmentsDistance(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
  if (segmentsCrossProperly(ax, ay, bx, by, cx, cy, dx, dy)) return 0;
  return segmentSegmentDistance(ax, ay, bx, by, cx, cy, dx, dy);
}

// Whether the segment a-b (in the pad's frame) comes within `reach` of the part.
bool partTouches(const PadPart& part, double ax, double ay, double bx, double by, double reach) {
  switch (part.kind) {
    case PadPart::Kind::Box:
      return padSegmentDistance(ax - part.x1, ay - part.y1, bx - part.x1, by - part.y1, part.x2, part.y2) <=
             reach + part.r;
    case PadPart::Kind::Stroke:
      return segmentsDistance(ax, ay, bx, by, part.x1, part.y1, part.x2, part.y2) <= reach + part.r;
    case PadPart::Kind::Polygon: {
      const auto& pts = part.points;
      if (pts.empty()) return false;
      if (!part.outline && pts.size() >= 3 && insidePolygon(pts, ax, ay)) return true;
      for (std::size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++)
        if (segmentsDistance(ax, ay, bx, by, pts[j].first, pts[j].second, pts[i].first, pts[i].second) <=
            reach + part.r)
          return true;
      return false;
    }
  }
  return false;
}

// Whether the new item (a segment of half width r) touches the other copper.
bool touches(const Copper& item, const Copper& other) {
  if (!sharesLayer(item, other)) return false;
  switch (other.kind) {
    case Copper::Kind::Pad: {
      // The item's segment in the pad's frame.
      auto [ax, ay] = rotateKicadOffset(item.x1 - other.x1, item.y1 - other.y1, -other.angle);
      auto [bx, by] = rotateKicadOffset(item.x2 - other.x1, item.y2 - other.y1, -other.angle);
      for (const PadPart& part : other.parts)
        if (partTouches(part, ax, ay, bx, by, item.r)) return true;
      return false;
    }
    case Copper::Kind::Arc:
      return segmentArcDistance(other, item.x1, item.y1, item.x2, item.y2) <= item.r + other.r;
    case Copper::Kind::Stroke:
      return segmentsDistance(item.x1, item.y1, item.x2, item.y2, other.x1, other.y1, other.x2, other.y2) <=
             item.r + other.r;
  }
  return false;
}

// The outline of a pad's copper as segments with their half widths, on the
// board: every part's edges (a box's four sides, a stroke itself, a
// polygon's edges). Each lies within the pad and together they cover its
// border, so two pads touch exactly when a segment of one touches the other.
std::vector<Copper> padOutline(const Copper& pad) {
  std::vector<Copper> out;
  auto add = [&](double ax, double ay, double bx, double by, double r) {
    Copper c;
    std::tie(c.x1, c.y1) = rotateKicadOffset(ax, ay, pad.angle);
    std::tie(c.x2, c.y2) = rotateKicadOffset(bx, by, pad.angle);
    c.x1 += pad.x1, c.y1 += pad.y1, c.x2 += pad.x1, c.y2 += pad.y1;
    c.r = r;
    c.layer = pad.layer;
    out.push_back(std::move(c));
  };
  for (const PadPart& part : pad.parts) {
    switch (part.kind) {
      case PadPart::Kind::Box: {
        const double l = part.x1 - part.x2, r = part.x1 + part.x2, t = part.y1 - part.y2, b = part.y1 + part.y2;
        add(l, t, r, t, part.r);
        add(r, t, r, b, part.r);
        add(r, b, l, b, part.r);
        add(l, b, l, t, part.r);
        break;
      }
      case PadPart::Kind::Stroke:
        add(part.x1, part.y1, part.x2, part.y2, part.r);
        break;
      case PadPart::Kind::Polygon:
        if (part.points.empty()) break;
        for (std::size_t i = 0, j = part.points.size() - 1; i < part.points.size(); j = i++)
          add(part.points[j].first, part.points[j].second, part.points[i].first, part.points[i].second, part.r);
        break;
    }
  }
  return out;
}

// Whether a pad touches another piece of copper on a layer they share.
bool padTouches(const Copper& pad, const Copper& other) {
  if (!sharesLayer(pad, other)) return false;
  switch (other.kind) {
    case Copper::Kind::Stroke:
      return touches(other, pad);
    case Copper::Kind::Arc: {
      for (const Copper& edge : padOutline(pad))
        if (touches(edge, other)) return true;
      Copper end;  // an arc wholly inside the pad
      end.x1 = end.x2 = other.x1;
      end.y1 = end.y2 = other.y1;
      end.r = other.r;
      end.layer = other.layer;
      return touches(end, pad);
    }
    case Copper::Kind::Pad:
      for (const Copper& edge : padOutline(pad))
        if (touches(edge, other)) return true;
      for (const Copper& edge : padOutline(other))
        if (touches(edge, pad)) return true;
      return false;
  }
  return false;
}

// The angle of a pad as the file holds it, relative to its footprint's.
double padTurn(const SexpNode& root, const KiCadFootprint& fp, const KiCadPad& pad) {
  if (fp.node < 0 || pad.node < 0 || static_cast<std::size_t>(fp.node) >= root.children().size()) return 0;
  const SexpNode& el = root.children()[static_cast<std::size_t>(fp.node)];
  if (static_cast<std::size_t>(pad.node) >= el.children().size()) return 0;
  auto angleOf = [](const SexpNode* at) {
    return at != nullptr && at->children().size() >= 4 ? parseDoubleOr(at->children()[3].text(), 0) : 0.0;
  };
  return angleOf(findSexpChild(el.children()[static_cast<std::size_t>(pad.node)], "at")) -
         angleOf(findSexpChild(el, "at"));
}

// The pad's element in the file, when it was read from one.
const SexpNode* padElement(const SexpNode& root, const KiCadFootprint& fp, const KiCadPad& pad) {
  if (fp.node < 0 || pad.node < 0 || static_cast<std::size_t>(fp.node) >= root.children().size()) return nullptr;
  const SexpNode& el = root.children()[static_cast<std::size_t>(fp.node)];
  if (static_cast<std::size_t>(pad.node) >= el.children().size()) return nullptr;
  return &el.children()[static_cast<std::size_t>(pad.node)];
}

double numberAt(const SexpNode& node, std::size_t i, double fallback = 0) {
  return node.children().size() > i ? parseDoubleOr(node.children()[i].text(), fallback) : fallback;
}

bool pointOf(const SexpNode& el, std::string_view key, double& x, double& y) {
  const SexpNode* p = findSexpChild(el, key);
  if (p == nullptr || p->children().size() < 3) return false;
  x = numberAt(*p, 1);
  y = numberAt(*p, 2);
  return true;
}

// The copper of a pad of the given shape and size around its centre: a
// circle, an oval (a segment as long as the difference of its sides), a
// rectangle (rounded for "roundrect"); other shapes count as their rectangle.
void addShapeParts(std::vector<PadPart>& parts, std::string_view shape, double w, double h, double cornerRatio) {
  PadPart part;
  if (shape == "circle") {
    part.kind = PadPart::Kind::Stroke;
    part.r = std::min(w, h) / 2;
  } else if (shape == "oval") {
    part.kind = PadPart::Kind::Stroke;
    part.r = std::min(w, h) / 2;
    const double half = std::fabs(w - h) / 2;
    if (w >= h) {
      part.x1 = -half;
      part.x2 = half;
    } else {
      part.y1 = -half;
      part.y2 = half;
    }
  } else {
    const double corner = shape == "roundrect" ? std::clamp(cornerRatio, 0.0, 0.5) * std::min(w, h) : 0;
    part.x2 = w / 2 - corner;
    part.y2 = h / 2 - corner;
    part.r = corner;
  }
  parts.push_back(std::move(part));
}

// The drawings of a custom pad (its `primitives`), in the pad's frame.
void addCustomParts(std::vector<PadPart>& parts, const SexpNode& primitives) {
  for (const SexpNode& g : primitives.children()) {
    if (!g.isList()) continue;
    const std::string_view head = sexpHead(g);
    double width = 0;
    if (const SexpNode* w = findSexpChild(g, "width"); w != nullptr) width = numberAt(*w, 1);
    bool filled = head == "gr_poly";  // a custom pad's polygon is filled unless it says otherwise
    if (const SexpNode* f = findSexpChild(g, "fill"); f != nullptr && f->children().size() >= 2) {
      const std::string_view v = f->children()[1].text();
      filled = v == "yes" || v == "solid";
    }
    PadPart part;
    part.r = width / 2;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0, mx = 0, my = 0;
    if (head == "gr_poly") {
      part.kind = PadPart::Kind::Polygon;
      part.outline = !filled;
      if (const SexpNode* pts = findSexpChild(g, "pts"))
        for (const SexpNode* xy : findSexpChildren(*pts, "xy"))
          if (xy->children().size() >= 3) part.points.emplace_back(numberAt(*xy, 1), numberAt(*xy, 2));
      if (!part.points.empty()) parts.push_back(std::move(part));
    } else if (head == "gr_line" && pointOf(g, "start", x1, y1) && pointOf(g, "end", x2, y2)) {
      part.kind = PadPart::Kind::Stroke;
      part.x1 = x1, part.y1 = y1, part.x2 = x2, part.y2 = y2;
      parts.push_back(std::move(part));
    } else if (head == "gr_circle" && pointOf(g, "center", x1, y1) && pointOf(g, "end", x2, y2)) {
      // An open circle counts as a filled one: a reading on the safe side.
      part.kind = PadPart::Kind::Stroke;
      part.x1 = part.x2 = x1;
      part.y1 = part.y2 = y1;
      part.r += std::hypot(x2 - x1, y2 - y1);
      parts.push_back(std::move(part));
    } else if (head == "gr_rect" && pointOf(g, "start", x1, y1) && pointOf(g, "end", x2, y2)) {
      part.kind = PadPart::Kind::Polygon;
      part.outline = !filled;
      part.points = {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
      parts.push_back(std::move(part));
    } else if (head == "gr_arc" && pointOf(g, "start", x1, y1) && pointOf(g, "mid", mx, my) &&
               pointOf(g, "end", x2, y2)) {
      // The arc as the outline of its chords, bowed out by their sagitta.
      Copper arc;
      arc.x1 = x1, arc.y1 = y1, arc.x2 = x2, arc.y2 = y2;
      setArc(arc, mx, my);
      part.kind = PadPart::Kind::Polygon;
      part.outline = true;
      if (arc.kind != Copper::Kind::Arc) {
        part.points = {{x1, y1}, {x2, y2}};
      } else {
        const int steps = std::clamp(static_cast<int>(std::ceil(arc.sweep / 0.05)), 1, 128);
        for (int i = 0; i <= steps; ++i) {
          const double t = arc.from + arc.sweep * i / steps;
          part.points.emplace_back(arc.cx + arc.radius * std::cos(t), arc.cy + arc.radius * std::sin(t));
        }
        part.r += arc.radius * (1 - std::cos(arc.sweep / steps / 2));
        // An outline polygon closes on itself: walk back along the chords.
        for (int i = steps - 1; i > 0; --i) part.points.push_back(part.points[static_cast<std::size_t>(i)]);
      }
      parts.push_back(std::move(part));
    }
  }
}

// The pad's copper parts as the file draws it (or as the edit made it).
std::vector<PadPart> padParts(const SexpNode* el, const KiCadPad& pad) {
  std::vector<PadPart> parts;
  if (el == nullptr) {
    addShapeParts(parts, pad.shape, pad.size_x, pad.size_y, 0.25);
    return parts;
  }
  double cornerRatio = 0.25;
  if (const SexpNode* r = findSexpChild(*el, "roundrect_rratio")) cornerRatio = numberAt(*r, 1, 0.25);
  if (pad.shape != "custom") {
    addShapeParts(parts, pad.shape, pad.size_x, pad.size_y, cornerRatio);
    return parts;
  }
  // A custom pad: its anchor (a circle or a rectangle of the pad's size) and
  // its drawings.
  std::string_view anchor = "rect";
  if (const SexpNode* options = findSexpChild(*el, "options"))
    if (const SexpNode* a = findSexpChild(*options, "anchor"); a != nullptr && a->children().size() >= 2)
      anchor = a->children()[1].text();
  addShapeParts(parts, anchor == "circle" ? "circle" : "rect", pad.size_x, pad.size_y, 0);
  if (const SexpNode* primitives = findSexpChild(*el, "primitives")) addCustomParts(parts, *primitives);
  return parts;
}

// How far the pad's copper reaches from its centre.
double padReach(const std::vector<PadPart>& parts) {
  double reach = 0;
  for (const PadPart& p : parts) {
    if (p.kind == PadPart::Kind::Box) {
      reach = std::max(reach, std::hypot(std::fabs(p.x1) + p.x2, std::fabs(p.y1) + p.y2) + p.r);
    } else if (p.kind == PadPart::Kind::Stroke) {
      reach = std::max({reach, std::hypot(p.x1, p.y1) + p.r, std::hypot(p.x2, p.y2) + p.r});
    } else {
      for (const auto& [x, y] : p.points) reach = std::max(reach, std::hypot(x, y) + p.r);
    }
  }
  return reach;
}

// The tracks and vias this edit adds that touch copper of another net (or
// netted copper, when they have no net): pcbnew would give them that net
// when it loads the board, so the edit is refused and names the contact.
// The pads with a net of the footprints it adds or moves (`placed`, by their
// place in the board's list) are held to the same test against the copper
// of other nets, other footprints' pads included: such a placement joins two
// nets (a pad of no net takes none from the copper it lies on). pcbnew makes
// such a move as asked (its DRC then reports the short), so the edit does
// too, and each such pad is named once in `placedContacts` for the answer's
// warnings (at most kPlacedContactsNamed of them).
// Pads count by their real shapes, arc tracks along their arcs.
constexpr std::size_t kPlacedContactsNamed = 50;

std::string newCopperContacts(const SexpNode& root, bool loaded, const KiCadDocument& board,
                              const std::vector<bool>& placed, std::vector<std::string>& placedContacts) {
  std::vector<Copper> copper;
  std::vector<double> reaches;  // from each piece's ends (a pad's centre)
  std::vector<std::size_t> added, placedPads;
  for (std::size_t f = 0; f < board.footprints.size(); ++f) {
    const KiCadFootprint& fp = board.footprints[f];
    for (const KiCadPad& pad : fp.pads) {
      if (pad.type == "np_thru_hole") continue;
      Copper c;
      c.kind = Copper::Kind::Pad;
      std::tie(c.x1, c.y1) = padBoardPosition(fp, pad);
      const double padAngle = fp.rotation + (loaded ? padTurn(root, fp, pad) : 0);
      if (pad.offset_x != 0 || pad.offset_y != 0) {
        // The copper stands off the hole by the drill's offset, turned with the pad.
        auto [ox, oy] = rotateKicadOffset(pad.offset_x, pad.offset_y, padAngle);
        c.x1 += ox;
        c.y1 += oy;
      }
      c.x2 = c.x1;
      c.y2 = c.y1;
      const std::string& layer = pad.layers.empty() ? fp.layer : pad.layers;
      c.layer = layer == "*.Cu" ? "*" : layer;
      for (const std::string& l : pad.otherLayers)
        if (l == "*.Cu" || (l.size() > 3 && l.compare(l.size() - 3, 3, ".Cu") == 0 && l != layer)) c.layer = "*";
      c.angle = padAngle;
      c.parts = padParts(loaded ? padElement(root, fp, pad) : nullptr, pad);
      c.net = pad.net;
      c.netName = pad.netName;
      c.what = "pad " + fp.reference + "." + pad.number;
      c.footprint = static_cast<std::ptrdiff_t>(f);
      if (f < placed.size() && placed[f] && c.net != 0) placedPads.push_back(copper.size());
      reaches.push_back(padReach(c.parts));
      copper.push_back(std::move(c));
    }
  }
  for (const KiCadTrack& t : board.tracks) {
    if (t.arc) continue;
    Copper c;
    c.x1 = t.x1, c.y1 = t.y1, c.x2 = t.x2, c.y2 = t.y2;
    c.r = t.width / 2;
    c.layer = t.layer;
    c.net = t.net;
    c.netName = t.netName;
    c.what = "track (" + formatKicadNumber(t.x1) + ", " + formatKicadNumber(t.y1) + ")-(" + formatKicadNumber(t.x2) +
             ", " + formatKicadNumber(t.y2) + ") on " + t.layer;
    if (t.node < 0) added.push_back(copper.size());
    reaches.push_back(c.r);
    copper.push_back(std::move(c));
  }
  if (added.empty() && placedPads.empty() &&
      std::none_of(board.vias.begin(), board.vias.end(), [](const KiCadVia& v) { return v.node < 0; }))
    return {};
  if (loaded) {
    // The board's arc tracks, which the edit keeps as they stand.
    std::vector<KiCadTrack> arcs;
    readKicadPcbArcTracks(root, board.netNames, arcs);
    for (const KiCadTrack& t : arcs) {
      Copper c;
      c.x1 = t.x1, c.y1 = t.y1, c.x2 = t.x2, c.y2 = t.y2;
      c.r = t.width / 2;
      setArc(c, t.midX, t.midY);
      c.layer = t.layer;
      c.net = t.net;
      c.netName = t.netName;
      c.what = "arc track (" + formatKicadNumber(t.x1) + ", " + formatKicadNumber(t.y1) + ")-(" +
               formatKicadNumber(t.x2) + ", " + formatKicadNumber(t.y2) + ") on " + t.layer;
      reaches.push_back(c.kind == Copper::Kind::Arc ? c.r + 2 * c.radius : c.r);
      copper.push_back(std::move(c));
    }
  }
  for (const KiCadVia& v : board.vias) {
    Copper c;
    c.x1 = c.x2 = v.x;
    c.y1 = c.y2 = v.y;
    c.r = v.size / 2;
    c.layer = "*";
    c.net = v.net;
    c.netName = v.netName;
    c.what = "via at (" + formatKicadNumber(v.x) + ", " + formatKicadNumber(v.y) + ")";
    if (v.node < 0) added.push_back(copper.size());
    reaches.push_back(c.r);
    copper.push_back(std::move(c));
  }
  if (added.empty() && placedPads.empty()) return {};
  // Each piece's box grown by its reach; copper of no net gets an empty box,
  // which the grid never returns. The grid answers in the board's order, so
  // the contact named is the first one.
  std::vector<AuditBox> boxes;
  boxes.reserve(copper.size());
  for (std::size_t i = 0; i < copper.size(); ++i) {
    const Copper& c = copper[i];
    const double reach = reaches[i];
    boxes.push_back(c.net == 0 ? AuditBox{1, 1, 0, 0}
                               : AuditBox{std::min(c.x1, c.x2) - reach, std::min(c.y1, c.y2) - reach,
                                          std::max(c.x1, c.x2) + reach, std::max(c.y1, c.y2) + reach});
  }
  const AuditBoxGrid grid(boxes);
  std::vector<std::size_t> near;
  for (std::size_t i : added) {
    const Copper& item = copper[i];
    const double reach = item.r + 1e-6;
    grid.query({std::min(item.x1, item.x2) - reach, std::min(item.y1, item.y2) - reach,
                std::max(item.x1, item.x2) + reach, std::max(item.y1, item.y2) + reach},
               near);
    for (const std::size_t j : near) {
      const Copper& other = copper[j];
      if (j == i || other.net == item.net) continue;
      if (touches(item, other))
        return "the " + item.what + " (net \"" + item.netName + "\") touches " + other.what + " of net \"" +
               other.netName + "\"; pcbnew would put it on that net";
    }
  }
  for (std::size_t i : placedPads) {
    const Copper& pad = copper[i];
    const double reach = reaches[i] + 1e-6;
    grid.query({pad.x1 - reach, pad.y1 - reach, pad.x1 + reach, pad.y1 + reach}, near);
    for (const std::size_t j : near) {
      const Copper& other = copper[j];
      if (other.net == pad.net || (other.footprint >= 0 && other.footprint == pad.footprint)) continue;
      if (padTouches(pad, other)) {
        if (placedContacts.size() < kPlacedContactsNamed)
          placedContacts.push_back("the " + pad.what + " (net \"" + pad.netName + "\") touches " + other.what +
                                   " of net \"" + other.netName +
                                   "\": the footprint placed there joins the two nets (kicad_run_drc reports it)");
        break;
      }
    }
    if (placedContacts.size() >= kPlacedContactsNamed) break;
  }
  return {};
}

// KiCad holds board coordinates as signed 32-bit nanometres.
constexpr double kKicadBoardRangeMm = 2147.483647;

bool inKicadRange(double v) { return std::fabs(v) <= kKicadBoardRangeMm; }

std::string mm(double v) { return formatKicadNumber(v); }

std::string boxText(const BoardBox& box) {
  return "x " + mm(box.minX) + " to " + mm(box.maxX) + " mm, y " + mm(box.minY) + " to " + mm(box.maxY) + " mm";
}

// The box around the outline an edit gives, when its lines close (every end
// meets another) around an area.
std::optional<BoardBox> boxOfLines(const std::vector<BoardEdgeLine>& lines) {
  if (lines.empty()) return std::nullopt;
  BoardBox box{lines[0].x1, lines[0].y1, lines[0].x1, lines[0].y1};
  std::map<std::pair<long long, long long>, int> ends;
  for (const BoardEdgeLine& l : lines) {
    box.minX = std::min({box.minX, l.x1, l.x2});
    box.minY = std::min({box.minY, l.y1, l.y2});
    box.maxX = std::max({box.maxX, l.x1, l.x2});
    box.maxY = std::max({box.maxY, l.y1, l.y2});
    ++ends[{std::llround(l.x1 * 1000), std::llround(l.y1 * 1000)}];
    ++ends[{std::llround(l.x2 * 1000), std::llround(l.y2 * 1000)}];
  }
  for (const auto& [point, count] : ends)
    if (count % 2 != 0) return std::nullopt;
  if (!(box.minX < box.maxX && box.minY < box.maxY)) return std::nullopt;
  return box;
}

// The tracks and vias an edit adds must lie where KiCad can hold them and
// not wholly outside the board's outline box (with their half width): such
// an item is nearly always a unit mistake, such as an autoroute answer's
// bare mil keys read as mm.
bool checkNewCopperPlaces(const BoardEditRequest& request, const std::optional<BoardBox>& box, std::string& error) {
  auto outside = [&](double x1, double y1, double x2, double y2, double reach) {
    return box && (std::max(x1, x2) + reach < box->minX || std::min(x1, x2) - reach > box->maxX ||
                   std::max(y1, y2) + reach < box->minY || std::min(y1, y2) - reach > box->maxY);
  };
  const char* const kUnits = "; coordinates are in mm (the \"_mm\" keys are read first)";
  for (const TrackEdit& e : request.tracks) {
    const std::string place =
        "'" + e.source + "' (" + mm(e.x1) + ", " + mm(e.y1) + ")-(" + mm(e.x2) + ", " + mm(e.y2) + ")";
    if (!inKicadRange(e.x1) || !inKicadRange(e.y1) || !inKicadRange(e.x2) || !inKicadRange(e.y2)) {
      error = place + " is outside KiCad's board range of +/-2147.48 mm" + kUnits;
      return false;
    }
    if (outside(e.x1, e.y1, e.x2, e.y2, e.width / 2)) {
      error = place + " lies wholly outside the board outline (" + boxText(*box) + ")" + kUnits;
      return false;
    }
  }
  for (const ViaEdit& v : request.vias) {
    const std::string place = "'" + v.source + "' at (" + mm(v.x) + ", " + mm(v.y) + ")";
    if (!inKicadRange(v.x) || !inKicadRange(v.y)) {
      error = place + " is outside KiCad's board range of +/-2147.48 mm" + kUnits;
      return false;
    }
    if (outside(v.x, v.y, v.x, v.y, v.size / 2)) {
      error = place + " lies wholly outside the board outline (" + boxText(*box) + ")" + kUnits;
      return false;
    }
    // A drill as wide as the via leaves it no copper ring.
    if (!(v.drill < v.size)) {
      error = place + " has a drill of " + mm(v.drill) + " mm, not smaller than its size of " + mm(v.size) + " mm";
      return false;
    }
  }
  return true;
}

// Every footprint, zone corner and outline point of the edited board within
// KiCad's range.
bool checkBoardRange(const KiCadDocument& board, std::string& error) {
  for (const KiCadFootprint& fp : board.footprints) {
    if (inKicadRange(fp.x) && inKicadRange(fp.y)) continue;
    error = "footprint " + fp.reference + " at (" + mm(fp.x) + ", " + mm(fp.y) +
            ") is outside KiCad's board range of +/-2147.48 mm";
    return false;
  }
  for (const KiCadZone& z : board.zones)
    for (const auto& [x, y] : z.points) {
      if (inKicadRange(x) && inKicadRange(y)) continue;
      error = "a zone corner at (" + mm(x) + ", " + mm(y) + ") is outside KiCad's board range of +/-2147.48 mm";
      return false;
    }
  for (const BoardEdgeLine& l : board.edgeLines) {
    if (inKicadRange(l.x1) && inKicadRange(l.y1) && inKicadRange(l.x2) && inKicadRange(l.y2)) continue;
    error = "the board outline line (" + mm(l.x1) + ", " + mm(l.y1) + ")-(" + mm(l.x2) + ", " + mm(l.y2) +
            ") is outside KiCad's board range of +/-2147.48 mm";
    return false;
  }
  return true;
}

// What a footprint's record says of where it lies and what its pads join:
// an edit that changes any of it has changed the footprint.
struct FootprintState {
  double x = 0, y = 0, rotation = 0;
  std::string layer;
  std::vector<std::tuple<std::string, double, double, std::int32_t, std::string>> pads;
  bool operator==(const FootprintState&) const = default;
};

FootprintState footprintState(const KiCadFootprint& fp) {
  FootprintState s{fp.x, fp.y, fp.rotation, fp.layer, {}};
  s.pads.reserve(fp.pads.size());
  for (const KiCadPad& pad : fp.pads) s.pads.emplace_back(pad.number, pad.x, pad.y, pad.net, pad.layers);
  return s;
}

// The board as it was before the edit, as far as the answer names changes.
struct BoardBefore {
  std::vector<FootprintState> footprints;
  std::size_t tracks = 0, vias = 0, zones = 0;
  NetCodeTable nets;
};

BoardBefore boardBefore(const KiCadDocument& board) {
  BoardBefore b;
  b.footprints.reserve(board.footprints.size());
  for (const KiCadFootprint& fp : board.footprints) b.footprints.push_back(footprintState(fp));
  b.tracks = board.tracks.size();
  b.vias = board.vias.size();
  b.zones = board.zones.size();
  b.nets = board.netCodes;
  return b;
}

// What the edit changed, named for the answer (the board itself is on disk):
// footprints added and footprints moved, turned, flipped or given other pad
// nets (by reference), the counts of tracks, vias and zones added, the nets
// the edit made and whether the outline was replaced.
json boardChanges(const BoardBefore& before, const KiCadDocument& board, bool outlineReplaced) {
  json added = json::array();
  json changed = json::array();
  for (std::size_t i = 0; i < board.footprints.size(); ++i) {
    const KiCadFootprint& fp = board.footprints[i];
    if (i >= before.footprints.size()) added.push_back(fp.reference);
    else if (!(footprintState(fp) == before.footprints[i])) changed.push_back(fp.reference);
  }
  json nets = json::array();
  for (const auto& [name, code] : board.netCodes)
    if (!name.empty() && before.nets.count(name) == 0) nets.push_back(name);
  return json{{"board_outline", outlineReplaced},
              {"footprints_added", std::move(added)},
              {"footprints_changed", std::move(changed)},
              {"tracks_added", board.tracks.size() - before.tracks},
              {"vias_added", board.vias.size() - before.vias},
              {"zones_added", board.zones.size() - before.zones},
              {"nets_added", std::move(nets)}};
}

// The answer of a written edit: the inspection of the written board and
// what the edit changed. The board's text goes back only when it is
// nowhere else (an edit of text given as "sexp"); a file is on disk.
json editAnswer(json result, const std::string& path, json changes) {
  if (!result.is_object() || !result.value("ok", false)) return result;
  result["changed"] = std::move(changes);
  if (!path.empty()) result.erase("sexp");
  return result;
}

json editBoard(const json& args) {
  BoardEditRequest request;
  if (std::string error; !readBoardEditRequest(args, request, error)) return failure(error);
  const std::string& path = request.path;
  KiCadDocument board;
  board.boardWidth = 50;
  board.boardHeight = 40;
  std::unique_ptr<KicadPathLock> lock;
  SexpTree root;
  bool loaded = false;
  {
    std::string error;
    if (!loadEditStart(args, path, "kicad_pcb", "board", lock, root, loaded, error)) return failure(error);
    if (loaded)
      readKicadPcb(root, board.netNames, board.netCodes, board.edgeLines, board.boardWidth, board.boardHeight,
                   board.footprints, board.tracks, board.vias, board.zones, board.mountingHoles);
  }

  {
    std::string error;
    if (!checkItemLayers(request, copperLayersOf(root, loaded), error)) return failure(error);
  }

  std::int32_t nextCode = prepareNetTables(board.netNames, board.netCodes);
  BoardNetCodes nets(board.netNames, board.netCodes, nextCode);
  const BoardBefore before = boardBefore(board);
  bool outlineReplaced = false;

  std::optional<BoardBox> box;
  if (request.outline) {
    applyOutlineEdit(*request.outline, board.edgeLines, board.boardWidth, board.boardHeight);
    outlineReplaced = true;
    box = boxOfLines(board.edgeLines);
  } else if (BoardBox fileBox; loaded && kicadPcbOutlineBox(root, fileBox)) {
    box = fileBox;
  }
  // A zone given without points or place covers the board where its
  // outline is: a board KiCad drew rarely starts at the origin.
  if (box && box->maxX > box->minX && box->maxY > box->minY) {
    for (ZoneEdit& z : request.zones) {
      if (!z.points.empty() || z.placeGiven) continue;
      z.x = box->minX;
      z.y = box->minY;
      if (!z.width) z.width = box->maxX - box->minX;
      if (!z.height) z.height = box->maxY - box->minY;
    }
  }
  {
    std::string error;
    if (!checkNewCopperPlaces(request, box, error)) return failure(error);
  }
  applyPlacementEdits(board.footprints, request.placements, nets);
  addMountingHoles(board.footprints, request.mountingHoles);
  // The footprints the edit adds or moves (from where they stood before) are
  // held to the contact check.
  std::vector<bool> placed(board.footprints.size(), true);
  for (std::size_t i = 0; i < before.footprints.size(); ++i) {
    const FootprintState& was = before.footprints[i];
    const KiCadFootprint& fp = board.footprints[i];
    placed[i] = std::tie(was.x, was.y, was.rotation, was.layer) != std::tie(fp.x, fp.y, fp.rotation, fp.layer);
  }
  applyZoneEdits(board.zones, request.zones, nets, board.boardWidth, board.boardHeight);
  // The records are read into blocks of their exact size: room for the new
  // tracks first, so that a large board's tracks are not moved for them.
  board.tracks.reserve(board.tracks.size() + request.tracks.size());
  applyTrackEdits(board.tracks, request.tracks, nets);
  applyViaEdits(board.vias, request.vias, nets);

  // A session that cannot be read or parsed adds nothing, and the answer
  // says so: the edit's other items are still made.
  std::vector<std::string> sessionWarnings;
  std::string session = std::move(request.session);
  if (session.empty() && !request.sessionPath.empty()) {
    std::string error;
    if (!readKicadTextFile(request.sessionPath, session, error)) {
      session.clear();
      sessionWarnings.push_back("the Specctra session was not read (" + error + "): no routes were imported");
    } else if (session.empty()) {
      sessionWarnings.push_back("the Specctra session " + request.sessionPath + " is empty: no routes were imported");
    }
  }
  if (!session.empty()) {
    SexpTree sessionRoot;
    std::string error;
    if (parseSexp(std::move(session), sessionRoot, error)) {
      SessionRouteImporter(nets, board.tracks).importSesNode(sessionRoot, "");
    } else {
      sessionWarnings.push_back("the Specctra session does not parse (" + error + "): no routes were imported");
    }
  }

  if (!nets.error().empty()) return failure(nets.error());
  if (std::string error; !checkBoardRange(board, error)) return failure(error);
  std::vector<std::string> placedContacts;
  if (std::string contact = newCopperContacts(root, loaded, board, placed, placedContacts); !contact.empty())
    return failure(contact);
  // The answer of the written edit, with the placements that joined nets named.
  auto warned = [&placedContacts, &sessionWarnings](json result) {
    if ((placedContacts.empty() && sessionWarnings.empty()) || !result.is_object() || !result.value("ok", false))
      return result;
    json& warnings = result["warnings"];
    if (!warnings.is_array()) warnings = json::array();
    for (std::string& w : placedContacts) warnings.push_back(std::move(w));
    for (std::string& w : sessionWarnings) warnings.push_back(std::move(w));
    return result;
  };

  // A board another program wrote keeps everything the edit did not touch;
  // the system's own boards are written whole from the records (but for
  // library footprints, which the records do not hold whole).
  if (loaded && (!isOwnKicadFile(root) || boardHoldsLibraryFootprints(root))) {
    const SexpTextEdit edit = spliceKicadPcbOver(root.source(), root, board.netNames, board.edgeLines, board.footprints,
                                                 board.tracks, board.vias, board.zones);
    json changes = boardChanges(before, board, outlineReplaced);
    board = KiCadDocument();  // not needed for the answer, which reads the written text
    return warned(
        editAnswer(writeAndInspectSplicedEdit(path, root, edit, "PCB", "pcb_path"), path, std::move(changes)));
  }
  std::string text = writeKicadPcb(board.netNames, board.boardWidth, board.boardHeight, board.edgeLines,
                                   board.footprints, board.tracks, board.vias, board.zones);
  json changes = boardChanges(before, board, outlineReplaced);
  return warned(editAnswer(writeAndInspectEdit(path, std::move(text), "PCB", "pcb_path"), path, std::move(changes)));
}

}  // namespace

json KiCadSchematicEditor::applyPcbEdits(const json& arguments) {
  return runKicadEditTool("kicad_edit_pcb", arguments, &editBoard);
}

}  // namespace tesvo
