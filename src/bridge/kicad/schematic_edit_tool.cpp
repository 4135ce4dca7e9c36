#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/kicad/kicad_edit_io.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "kicad/kicad_sch.h"
#include "kicad/schematic_connectivity.h"
#include "kicad/schematic_hierarchy.h"
#include "kicad/sexp_splice.h"
#include "bridge/kicad/project_inspection.h"
#include "bridge/kicad/schematic_edit_records.h"
#include "common/call_control.h"

namespace tesvo {

namespace {

json failure(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

// The libraries new symbols take their pins from, during this thread's edit.
thread_local const LibraryPlaces* tLibraries = nullptr;

// ------------------------------------------------------------ pin-to-pin wires
//
// A wire drawn between two pins joins those two pins and nothing else: it
// passes through no other connection point (pin, wire end, label, junction,
// no-connect mark, sheet pin, bus entry), shares no length with another wire
// or bus, and none of its corners lies on one. KiCad joins what touches at
// such points, and splits a wire at a junction on it, so a wire that touched
// anything else would join other nets (or lose its own connection).

// KiCad's schematic unit, 100 nm.
using Coord = std::int64_t;
constexpr Coord kGridStep = 12700;  // 1.27 mm

Coord toCoord(double mm) { return static_cast<Coord>(std::llround(mm * 1e4)); }
double toMm(Coord c) { return static_cast<double>(c) / 1e4; }

struct Pt {
  Coord x = 0;
  Coord y = 0;
  bool operator==(const Pt& o) const { return x == o.x && y == o.y; }
  bool operator<(const Pt& o) const { return x != o.x ? x < o.x : y < o.y; }
};

class WireObstacles {
 public:
  void point(double x, double y) { points_.insert(Pt{toCoord(x), toCoord(y)}); }

  void segment(double x1, double y1, double x2, double y2) {
    Pt a{toCoord(x1), toCoord(y1)}, b{toCoord(x2), toCoord(y2)};
    points_.insert(a);
    points_.insert(b);
    if (a == b) return;
    if (a.y == b.y) horizontal_[a.y].push_back({std::min(a.x, b.x), std::max(a.x, b.x)});
    else if (a.x == b.x) vertical_[a.x].push_back({std::min(a.y, b.y), std::max(a.y, b.y)});
    else slanted_.push_back({a, b});
  }

  // The points the new wire starts and ends at are its own.
  void freeEnds(Pt a, Pt b) {
    points_.erase(a);
    points_.erase(b);
    byRow_.clear();
    byColumn_.clear();
    for (const Pt& p : points_) {
      byRow_[p.y].push_back(p.x);
      byColumn_[p.x].push_back(p.y);
    }
    for (auto& [k, v] : byRow_) std::sort(v.begin(), v.end());
    for (auto& [k, v] : byColumn_) std::sort(v.begin(), v.end());
  }

  // A straight run from a to b (same row or column) that touches no point
  // and shares no length with another wire or bus.
  bool runClear(Pt a, Pt b) const {
    if (a.y == b.y) {
      const Coord lo = std::min(a.x, b.x), hi = std::max(a.x, b.x);
      return !anyIn(byRow_, a.y, lo, hi) && !overlaps(horizontal_, a.y, lo, hi);
    }
    const Coord lo = std::min(a.y, b.y), hi = std::max(a.y, b.y);
    return !anyIn(byColumn_, a.x, lo, hi) && !overlaps(vertical_, a.x, lo, hi);
  }

  // Whether p lies on another wire or bus (a corner there would join it).
  bool onSegment(Pt p) const {
    if (auto it = horizontal_.find(p.y); it != horizontal_.end())
      for (const auto& [lo, hi] : it->second)
        if (p.x >= lo && p.x <= hi) return true;
    if (auto it = vertical_.find(p.x); it != vertical_.end())
      for (const auto& [lo, hi] : it->second)
        if (p.y >= lo && p.y <= hi) return true;
    for (const auto& [a, b] : slanted_) {
      if (p.x < std::min(a.x, b.x) || p.x > std::max(a.x, b.x) || p.y < std::min(a.y, b.y) || p.y > std::max(a.y, b.y))
        continue;
      const long double cross = static_cast<long double>(b.x - a.x) * static_cast<long double>(p.y - a.y) -
                                static_cast<long double>(b.y - a.y) * static_cast<long double>(p.x - a.x);
      if (cross == 0) return true;
    }
    return false;
  }

  // A path of straight runs whose corners are free.
  bool pathClear(const std::vector<Pt>& path) const {
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
      if (!runClear(path[i], path[i + 1])) return false;
    for (std::size_t i = 1; i + 1 < path.size(); ++i)
      if (points_.count(path[i]) != 0 || onSegment(path[i])) return false;
    return true;
  }

 private:
  using Lines = std::map<Coord, std::vector<Coord>>;
  using Spans = std::map<Coord, std::vector<std::pair<Coord, Coord>>>;
  static bool anyIn(const Lines& lines, Coord line, Coord lo, Coord hi) {
    auto it = lines.find(line);
    if (it == lines.end()) return false;
    auto p = std::lower_bound(it->second.begin(), it->second.end(), lo);
    return p != it->second.end() && *p <= hi;
  }
  static bool overlaps(const Spans& spans, Coord line, Coord lo, Coord hi) {
    auto it = spans.find(line);
    if (it == spans.end()) return false;
    for (const auto& [a, b] : it->second)
      if (std::max(a, lo) < std::min(b, hi)) return true;
    return false;
  }
  std::set<Pt> points_;
  Lines byRow_;
  Lines byColumn_;
  Spans horizontal_;
  Spans vertical_;
  std::vector<std::pair<Pt, Pt>> slanted_;
};

// Connection points and segments of the sheet that the records do not hold.
void addSheetObstacles(const SexpNode& root, WireObstacles& obstacles) {
  auto atOf = [](const SexpNode& el, double& x, double& y) {
    const SexpNode* at = findSexpChild(el, "at");
    if (at == nullptr || at->children().size() < 3) return false;
    x = parseDoubleOr(at->children()[1].text(), 0.0);
    y = parseDoubleOr(at->children()[2].text(), 0.0);
    return true;
  };
  for (const SexpNode& el : root.children()) {
    if (!el.isList()) continue;
    const std::string_view head = sexpHead(el);
    double x = 0, y = 0;
    if (head == "junction" || head == "no_connect" || head == "hierarchical_label" || head == "global_label" ||
        head == "label" || head == "directive_label" || head == "netclass_flag") {
      if (atOf(el, x, y)) obstacles.point(x, y);
    } else if (head == "bus_entry") {
      const SexpNode* size = findSexpChild(el, "size");
      if (atOf(el, x, y) && size != nullptr && size->children().size() >= 3)
        obstacles.segment(x, y, x + parseDoubleOr(size->children()[1].text(), 0.0),
                          y + parseDoubleOr(size->children()[2].text(), 0.0));
    } else if (head == "bus" || head == "wire") {
      const SexpNode* pts = findSexpChild(el, "pts");
      if (pts == nullptr) continue;
      auto xy = findSexpChildren(*pts, "xy");
      for (std::size_t k = 1; k < xy.size(); ++k)
        if (xy[k - 1]->children().size() >= 3 && xy[k]->children().size() >= 3)
          obstacles.segment(
              parseDoubleOr(xy[k - 1]->children()[1].text(), 0.0), parseDoubleOr(xy[k - 1]->children()[2].text(), 0.0),
              parseDoubleOr(xy[k]->children()[1].text(), 0.0), parseDoubleOr(xy[k]->children()[2].text(), 0.0));
    } else if (head == "sheet") {
      for (const SexpNode* pin : findSexpChildren(el, "pin"))
        if (atOf(*pin, x, y)) obstacles.point(x, y);
    }
  }
}

// Shortest path of horizontal and vertical runs from a to b over the lines
// through a, b and the 1.27 mm grid around them, a bend costing as much as
// 5.08 mm of wire; its corners, or empty when there is none.
std::vector<Pt> searchWirePath(Pt a, Pt b, const WireObstacles& obstacles) {
  constexpr Coord kMargin = 20 * kGridStep;
  constexpr std::size_t kMaxNodes = 400000;
  constexpr Coord kBend = 4 * kGridStep;
  auto lines = [](Coord p, Coord q) {
    std::vector<Coord> out{p, q};
    const Coord lo = std::min(p, q) - kMargin, hi = std::max(p, q) + kMargin;
    const Coord first = static_cast<Coord>(std::ceil(static_cast<double>(lo) / kGridStep)) * kGridStep;
    for (Coord c = first; c <= hi && out.size() < 4000; c += kGridStep) out.push_back(c);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  const std::vector<Coord> xs = lines(a.x, b.x), ys = lines(a.y, b.y);
  const std::size_t nx = xs.size(), ny = ys.size();
  if (nx * ny > kMaxNodes) return {};
  auto indexOf = [](const std::vector<Coord>& v, Coord c) {
    return static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), c) - v.begin());
  };
  const std::size_t start = indexOf(ys, a.y) * nx + indexOf(xs, a.x);
  const std::size_t goal = indexOf(ys, b.y) * nx + indexOf(xs, b.x);
  const int dx[4] = {1, -1, 0, 0};
  const int dy[4] = {0, 0, 1, -1};
  const std::size_t states = nx * ny * 4;
  constexpr Coord kUnreached = std::numeric_limits<Coord>::max();
  std::vector<Coord> cost(states, kUnreached);
  std::vector<std::uint32_t> from(states, std::numeric_limits<std::uint32_t>::max());
  std::vector<std::int8_t> turnable(nx * ny, -1);  // -1 unknown, 0 no, 1 yes
  using Item = std::pair<Coord, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
  for (int d = 0; d < 4; ++d) {
    cost[start * 4 + static_cast<std::size_t>(d)] = 0;
    open.push({0, static_cast<std::uint32_t>(start * 4 + static_cast<std::size_t>(d))});
  }
  std::size_t popped = 0;
  std::uint32_t reached = std::numeric_limits<std::uint32_t>::max();
  while (!open.empty()) {
    auto [c, s] = open.top();
    open.pop();
    if (c != cost[s]) continue;
    if ((++popped & 0xffff) == 0) throwIfCallCancelled();
    const std::size_t node = s / 4;
    const int dir = static_cast<int>(s % 4);
    if (node == goal) {
      reached = s;
      break;
    }
    const std::size_t ix = node % nx, iy = node / nx;
    const Pt here{xs[ix], ys[iy]};
    for (int d = 0; d < 4; ++d) {
      const bool bend = d != dir && node != start;
      if (bend) {
        std::int8_t& t = turnable[node];
        if (t < 0) t = obstacles.onSegment(here) ? 0 : 1;
        if (t == 0) continue;
      }
      const long jx = static_cast<long>(ix) + dx[d], jy = static_cast<long>(iy) + dy[d];
      if (jx < 0 || jy < 0 || jx >= static_cast<long>(nx) || jy >= static_cast<long>(ny)) continue;
      const std::size_t next = static_cast<std::size_t>(jy) * nx + static_cast<std::size_t>(jx);
      const Pt there{xs[static_cast<std::size_t>(jx)], ys[static_cast<std::size_t>(jy)]};
      const Coord step = std::abs(there.x - here.x) + std::abs(there.y - here.y);
      const Coord nc = c + step + (bend ? kBend : 0);
      const std::size_t ns = next * 4 + static_cast<std::size_t>(d);
      if (nc >= cost[ns]) continue;
      if (!obstacles.runClear(here, there)) continue;
      cost[ns] = nc;
      from[ns] = s;
      open.push({nc, static_cast<std::uint32_t>(ns)});
    }
  }
  if (reached == std::numeric_limits<std::uint32_t>::max()) return {};
  std::vector<Pt> nodes;
  for (std::uint32_t s = reached;; s = from[s]) {
    const std::size_t node = s / 4;
    nodes.push_back({xs[node % nx], ys[node / nx]});
    if (from[s] == std::numeric_limits<std::uint32_t>::max()) break;
  }
  std::reverse(nodes.begin(), nodes.end());
  // Corners only.
  std::vector<Pt> path{nodes.front()};
  for (std::size_t i = 1; i + 1 < nodes.size(); ++i) {
    const Pt& p = path.back();
    const Pt& n = nodes[i + 1];
    if (!((p.x == nodes[i].x && n.x == nodes[i].x) || (p.y == nodes[i].y && n.y == nodes[i].y)))
      path.push_back(nodes[i]);
  }
  path.push_back(nodes.back());
  return path;
}

// The corners of a wire path from a to b: straight when they share a row or
// column, else an L running horizontally first, else vertically first, else
// the shortest detour; empty when every path touches something else.
std::vector<Pt> wirePath(Pt a, Pt b, const WireObstacles& obstacles) {
  std::vector<std::vector<Pt>> shapes;
  if (a.x == b.x || a.y == b.y) shapes.push_back({a, b});
  else shapes = {{a, Pt{b.x, a.y}, b}, {a, Pt{a.x, b.y}, b}};
  for (const std::vector<Pt>& s : shapes)
    if (obstacles.pathClear(s)) return s;
  return searchWirePath(a, b, obstacles);
}

// ------------------------------------------------- joins KiCad resolves by its own order
//
// A net of a sheet named by a member of a bus that leaves the sheet (a bus
// hierarchical label or bus sheet pin) reaches the other sheets through that
// bus, by the member's name. Joined to a net that leaves the sheet through a
// hierarchical label or sheet pin of another name, the wire carries two
// names: KiCad keeps one of them by the order in which it meets the sheet's
// items, and the bus member's pins on other sheets then either follow the
// join or stay apart (video's muxdata: VRAM0 joined to CLAMP leaves the eight
// RAM pins of TVRAM0 out of the joined net, DPC0 joined to CLAMP takes all
// of DQ0 in). Such a connect is refused: no answer could tell KiCad's nets.

// The nets of a sheet on its own, and the names by which it reaches other
// sheets.
struct SheetLinks {
  json nets = json::array();
  std::set<std::string> busMembers;  // members of the buses that leave the sheet
  std::set<std::string> ports;       // names of single nets that leave it
};

bool readSheetLinks(const SexpNode& sheet, SheetLinks& out) {
  SchematicProject project;
  std::string error;
  if (!loadSchematicProject(sheet, std::filesystem::path(), project, error) || project.instances.empty()) return false;
  const SchSheetInstance& inst = project.instances.front();
  bool busLeaves = false;
  std::set<std::string> busNames;
  for (const SchNetLabel& l : inst.labels) {
    const std::vector<std::string> members = busMemberNames(l.name, project.busAliases);
    if (members.empty()) {
      if (l.kind == SchNetLabelKind::Hierarchical) out.ports.insert(l.name);
      continue;
    }
    busNames.insert(l.name);
    busLeaves = busLeaves || l.kind == SchNetLabelKind::Hierarchical;
  }
  for (const SchSheetPin& p : inst.sheetPins) {
    if (busMemberNames(p.name, project.busAliases).empty()) {
      out.ports.insert(p.name);
      continue;
    }
    busNames.insert(p.name);
    busLeaves = true;
  }
  if (busLeaves)
    for (const std::string& name : busNames)
      for (std::string& m : busMemberNames(name, project.busAliases)) out.busMembers.insert(std::move(m));
  out.nets = buildProjectNetlist(project.instances, project.busAliases);
  return true;
}

// The name of the sheet's net holding the pin REF.PIN (by number, else by
// name), without the sheet's "/"; empty when none holds it.
std::string sheetNetOf(const json& nets, const std::string& token) {
  const std::size_t dot = token.find('.');
  if (dot == std::string::npos) return std::string();
  const std::string ref = token.substr(0, dot);
  const std::string pin = token.substr(dot + 1);
  for (const char* key : {"pin", "pin_name"})
    for (const json& n : nets)
      for (const json& node : n["nodes"])
        if (node.value("ref", "") == ref && node.value(key, "") == pin) {
          std::string name = n.value("name", "");
          if (!name.empty() && name.front() == '/') name.erase(0, 1);
          return name;
        }
  return std::string();
}

// Why joining the pins from and to makes a net whose pins KiCad's netlist
// cannot be told ahead; empty when it can.
std::string unresolvedJoin(const SheetLinks& links, const std::string& from, const std::string& to) {
  const std::string a = sheetNetOf(links.nets, from);
  const std::string b = sheetNetOf(links.nets, to);
  if (a.empty() || b.empty() || a == b) return std::string();
  auto why = [&](const std::string& memberPin, const std::string& member, const std::string& portPin,
                 const std::string& port) {
    return "connect_pins: " + memberPin + " is on " + member + ", a member of a bus that leaves the sheet, and " +
           portPin + " on " + port + ", which leaves it through a hierarchical label or sheet pin: KiCad names " +
           "such a joined net by the order in which it meets the sheet's items and may keep the pins of " + member +
           " on other sheets out of it, so the nets after such an edit cannot be told; nothing was written";
  };
  if (links.busMembers.count(a) != 0 && links.ports.count(b) != 0) return why(from, a, to, b);
  if (links.busMembers.count(b) != 0 && links.ports.count(a) != 0) return why(to, b, from, a);
  return std::string();
}

// The edits of a request applied to the records of a sheet (sheet: its parsed
// text, nullptr for a new one); false with error set when one cannot be made.
// New symbols whose lib_id no library holds are appended to symbolNotFound;
// removals and property edits that name no symbol of the sheet, to warnings.
bool applyEdits(const SchematicEditRequest& request, const SexpNode* sheet, std::vector<SchComponent>& components,
                std::vector<SchWire>& wires, std::vector<SchLabel>& labels, json& symbolNotFound, json& warnings,
                std::string& error) {
  auto onSheet = [&components](const std::string& reference) {
    return std::any_of(components.begin(), components.end(),
                       [&reference](const SchComponent& c) { return c.reference == reference; });
  };
  if (!request.removals.empty()) {
    for (const std::string& r : request.removals)
      if (!onSheet(r))
        warnings.push_back("remove_references: no symbol " + r + " on the sheet; nothing was removed for it");
    const std::set<std::string> gone(request.removals.begin(), request.removals.end());
    std::erase_if(components, [&](const SchComponent& c) { return gone.count(c.reference) != 0; });
  }
  if (!applySymbolEdits(components, request.symbols, tLibraries, &symbolNotFound, error)) return false;
  for (const PropertyEdit& edit : request.properties) {
    if (edit.name.empty()) continue;
    if (!onSheet(edit.reference))
      warnings.push_back("set_properties: no symbol " + edit.reference + " on the sheet; its " + edit.name +
                         " was not set");
    for (SchComponent& c : components) {
      if (c.reference != edit.reference) continue;
      // The reference is kept by the symbol and by each of its instances.
      if (edit.name == "Reference") c.reference = edit.value;
      else if (edit.name == "Value") c.value = edit.value;
      else if (edit.name == "Footprint") c.footprint = edit.value;
      else if (edit.name == "LCSC") c.lcsc = edit.value;
      else c.properties[edit.name] = edit.value;
    }
  }
  // The new labels' records, whose edits say where each was asked to stand.
  const std::size_t firstNewLabel = labels.size();
  applyLabelEdits(labels, request.labels);
  applyWireEdits(wires, request.wires);
  if (!request.joins.empty()) {
    std::unique_ptr<SheetLinks> links;
    if (sheet != nullptr) {
      links = std::make_unique<SheetLinks>();
      if (!readSheetLinks(*sheet, *links)) links.reset();
    }
    for (const PinJoinEdit& join : request.joins) {
      const std::string& from = join.from;
      const std::string& to = join.to;
      if (links != nullptr) {
        error = unresolvedJoin(*links, from, to);
        if (!error.empty()) return false;
      }
      double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      // A pin that is not there makes the pair impossible: the call fails.
      const bool fromFound = findPinPosition(components, from, x1, y1);
      if (!fromFound || !findPinPosition(components, to, x2, y2)) {
        const std::string& token = fromFound ? to : from;
        error = "connect_pins: no pin " + (token.empty() ? std::string("(none given)") : token) +
                " on the sheet (pins are named REF.PIN, by number or name); nothing was written";
        return false;
      }
      const Pt a{toCoord(x1), toCoord(y1)}, b{toCoord(x2), toCoord(y2)};
      if (a == b) continue;  // one point: already joined
      // Everything on the sheet as it now stands, this call's wires included.
      WireObstacles obstacles;
      if (sheet != nullptr) addSheetObstacles(*sheet, obstacles);
      for (const SchComponent& c : components)
        for (const SchPin& p : c.pins) obstacles.point(p.x, p.y);
      for (const SchWire& w : wires) obstacles.segment(w.x1, w.y1, w.x2, w.y2);
      for (const SchLabel& l : labels) obstacles.point(l.x, l.y);
      obstacles.freeEnds(a, b);
      const std::vector<Pt> path = wirePath(a, b, obstacles);
      if (path.empty()) {
        error = "connect_pins: no wire from " + from + " to " + to +
                " avoids every other pin, wire, label and junction; nothing was written";
        return false;
      }
      for (std::size_t i = 0; i + 1 < path.size(); ++i)
        wires.push_back(SchWire{toMm(path[i].x), toMm(path[i].y), toMm(path[i + 1].x), toMm(path[i + 1].y),
                                i == 0 ? join.net : std::string()});
    }
  }
  // A label asked at the end of a wire or at a pin that is off the grid
  // stays there: snapped, it would no longer touch it.
  auto same = [](double ax, double ay, double bx, double by) {
    return std::abs(ax - bx) < 5e-5 && std::abs(ay - by) < 5e-5;
  };
  for (std::size_t k = 0; k < request.labels.size(); ++k) {
    const LabelEdit& a = request.labels[k];
    SchLabel& l = labels[firstNewLabel + k];
    if (same(l.x, l.y, a.x, a.y)) continue;
    bool onEnd = false;
    for (const SchWire& w : wires) onEnd = onEnd || same(w.x1, w.y1, a.x, a.y) || same(w.x2, w.y2, a.x, a.y);
    for (const SchComponent& c : components)
      for (const SchPin& p : c.pins) onEnd = onEnd || same(p.x, p.y, a.x, a.y);
    if (onEnd) {
      l.x = a.x;
      l.y = a.y;
    }
  }
  return true;
}

// ------------------------------------------------- symbols of other sheet instances
//
// A sheet file opened several times holds each of its symbols once, with a
// reference per sheet instance (R201 in one, R301 in the other). The record
// of a symbol carries one of them; KiCad keeps only the reference (and the
// unit) per instance: the place, pins, value and fields are the symbol's,
// shared by every instance.

struct InstanceReference {
  std::string reference;        // the reference on that instance (R301)
  std::string recordReference;  // the reference of the symbol's record (R201)
  std::string uuid;             // the symbol's uuid
  std::string path;             // the instance path
};

// The references of the sheet's symbols on instances other than the one
// their records carry, when no record carries them.
std::vector<InstanceReference> otherInstanceReferences(const SexpNode& root,
                                                       const std::vector<SchComponent>& components) {
  std::set<std::string> recordReferences;
  for (const SchComponent& c : components) recordReferences.insert(c.reference);
  std::vector<InstanceReference> out;
  for (const SchComponent& c : components) {
    if (c.node < 0 || static_cast<std::size_t>(c.node) >= root.children().size()) continue;
    const SexpNode& el = root.children()[static_cast<std::size_t>(c.node)];
    const SexpNode* uuid = findSexpChild(el, "uuid");
    const SexpNode* instances = findSexpChild(el, "instances");
    if (uuid == nullptr || uuid->children().size() < 2 || instances == nullptr) continue;
    for (const SexpNode* project : findSexpChildren(*instances, "project"))
      for (const SexpNode* path : findSexpChildren(*project, "path")) {
        const SexpNode* r = findSexpChild(*path, "reference");
        if (path->children().size() < 2 || r == nullptr || r->children().size() < 2) continue;
        std::string reference(r->children()[1].text());
        if (recordReferences.count(reference) != 0) continue;
        out.push_back({std::move(reference), c.reference, std::string(uuid->children()[1].text()),
                       std::string(path->children()[1].text())});
      }
  }
  return out;
}

const InstanceReference* instanceReferenceNamed(const std::vector<InstanceReference>& refs,
                                                const std::string& reference) {
  for (const InstanceReference& r : refs)
    if (r.reference == reference) return &r;
  return nullptr;
}

std::string sharedInstanceError(const std::string& what, const InstanceReference& r) {
  return what + ": " + r.reference + " is symbol " + r.recordReference + " of this sheet as its instance " + r.path +
         " numbers it; the sheet's instances share the symbol's place, pins, value and fields, so the edit would "
         "change " +
         r.recordReference + " too (name " + r.recordReference +
         " for that); only the reference is kept per instance (set_properties \"Reference\"); nothing was written";
}

// The edits of a request that name a symbol by its reference on another sheet
// instance: a new reference for that instance is taken out of the request into
// renames; any other edit of such a symbol fails the call.
bool takeInstanceEdits(SchematicEditRequest& request, const std::vector<InstanceReference>& refs,
                       std::vector<std::pair<const InstanceReference*, std::string>>& renames, std::string& error) {
  if (refs.empty()) return true;
  for (const std::string& r : request.removals)
    if (const InstanceReference* ir = instanceReferenceNamed(refs, r)) {
      error = sharedInstanceError("remove_references", *ir);
      return false;
    }
  for (const SymbolEdit& edit : request.symbols)
    if (const InstanceReference* ir = instanceReferenceNamed(refs, edit.reference)) {
      error = sharedInstanceError(edit.source.substr(0, edit.source.find('[')), *ir);
      return false;
    }
  for (const PinJoinEdit& join : request.joins)
    for (const std::string* token : {&join.from, &join.to})
      if (const InstanceReference* ir = instanceReferenceNamed(refs, token->substr(0, token->find('.')))) {
        error = sharedInstanceError("connect_pins", *ir);
        return false;
      }
  std::vector<PropertyEdit> rest;
  for (PropertyEdit& edit : request.properties) {
    const InstanceReference* ir = instanceReferenceNamed(refs, edit.reference);
    if (ir == nullptr) {
      rest.push_back(std::move(edit));
      continue;
    }
    if (edit.name != "Reference" || edit.value.empty()) {
      error = sharedInstanceError("set_properties " + (edit.name.empty() ? std::string("(no name)") : edit.name), *ir);
      return false;
    }
    renames.emplace_back(ir, edit.value);
  }
  request.properties = std::move(rest);
  return true;
}

// The text with the instance references of renames set.
bool renameInstanceReferences(std::string& text,
                              const std::vector<std::pair<const InstanceReference*, std::string>>& renames,
                              std::string& error) {
  SexpTree tree;
  if (!parseSexp(text, tree, error)) return false;
  SexpTextEdit edit(text);
  for (const SexpNode* sym : findSexpChildren(tree, "symbol")) {
    const SexpNode* uuid = findSexpChild(*sym, "uuid");
    const SexpNode* instances = findSexpChild(*sym, "instances");
    if (uuid == nullptr || uuid->children().size() < 2 || instances == nullptr) continue;
    for (const auto& [ir, reference] : renames) {
      if (uuid->children()[1].text() != ir->uuid) continue;
      for (const SexpNode* project : findSexpChildren(*instances, "project"))
        for (const SexpNode* path : findSexpChildren(*project, "path"))
          if (path->children().size() >= 2 && path->children()[1].text() == ir->path)
            if (const SexpNode* r = findSexpChild(*path, "reference"); r != nullptr && r->children().size() >= 2)
              edit.replace(r->children()[1], quotedSexp(reference));
    }
  }
  text = edit.result();
  return true;
}

// ------------------------------------------------- what an edit changed
//
// The answer of a written edit names what changed (the sheet is on disk):
// symbols by reference, wires, labels and power ports by count.

// What a symbol's record says of it: an edit that changes any of it has
// changed the symbol.
struct SymbolState {
  std::string reference, value, libId, footprint, lcsc, mirror;
  double x = 0, y = 0, rotation = 0;
  int unit = 1;
  std::map<std::string, std::string> properties;
  std::vector<std::tuple<std::string, double, double>> pins;
  bool operator==(const SymbolState&) const = default;
};

SymbolState symbolState(const SchComponent& c) {
  SymbolState s{c.reference, c.value, c.lib_id,   c.footprint, c.lcsc,       c.mirror,
                c.x,         c.y,     c.rotation, c.unit,      c.properties, {}};
  s.pins.reserve(c.pins.size());
  for (const SchPin& p : c.pins) s.pins.emplace_back(p.number, p.x, p.y);
  return s;
}

// The sheet as it was before the edit, as far as the answer names changes:
// the symbols read from the file by their source element.
struct SheetBefore {
  std::map<std::int32_t, SymbolState> symbols;
  std::size_t wires = 0, labels = 0, powerPorts = 0;
};

SheetBefore sheetBefore(const std::vector<SchComponent>& components, const std::vector<SchWire>& wires,
                        const std::vector<SchLabel>& labels) {
  SheetBefore b;
  for (const SchComponent& c : components)
    if (c.node >= 0) b.symbols.emplace(c.node, symbolState(c));
  b.wires = wires.size();
  for (const SchLabel& l : labels) ++(l.isPower ? b.powerPorts : b.labels);
  return b;
}

// References in the order met, each once (the units of a part share one).
void addReference(json& list, std::set<std::string>& named, const std::string& reference) {
  if (named.insert(reference).second) list.push_back(reference);
}

json sheetChanges(const SheetBefore& before, const std::vector<SchComponent>& components,
                  const std::vector<SchWire>& wires, const std::vector<SchLabel>& labels,
                  const std::vector<std::pair<const InstanceReference*, std::string>>& renames) {
  json added = json::array(), changed = json::array(), removed = json::array();
  std::set<std::string> addedNamed, changedNamed, removedNamed;
  std::set<std::int32_t> kept;
  for (const SchComponent& c : components) {
    const auto was = c.node >= 0 ? before.symbols.find(c.node) : before.symbols.end();
    if (was == before.symbols.end()) {
      addReference(added, addedNamed, c.reference);
      continue;
    }
    kept.insert(c.node);
    if (!(symbolState(c) == was->second)) addReference(changed, changedNamed, c.reference);
  }
  // A symbol renamed on another instance of the sheet is named by its new reference there.
  for (const auto& rename : renames) addReference(changed, changedNamed, rename.second);
  for (const auto& [node, state] : before.symbols)
    if (kept.count(node) == 0) addReference(removed, removedNamed, state.reference);
  std::size_t labelCount = 0, powerCount = 0;
  for (const SchLabel& l : labels) ++(l.isPower ? powerCount : labelCount);
  auto grown = [](std::size_t now, std::size_t was) { return now > was ? now - was : 0; };
  return json{{"symbols_added", std::move(added)},
              {"symbols_changed", std::move(changed)},
              {"symbols_removed", std::move(removed)},
              {"wires_added", grown(wires.size(), before.wires)},
              {"labels_added", grown(labelCount, before.labels)},
              {"power_ports_added", grown(powerCount, before.powerPorts)}};
}

json editSchematic(const json& args) {
  SchematicEditRequest request;
  if (std::string error; !readSchematicEditRequest(args, request, error)) return failure(error);
  const std::string& path = request.path;
  std::vector<SchComponent> components;
  std::vector<SchWire> wires;
  std::vector<SchLabel> labels;
  std::unique_ptr<KicadPathLock> lock;
  SexpTree root;
  bool loaded = false;
  {
    std::string error;
    if (!loadEditStart(args, path, "kicad_sch", "schematic", lock, root, loaded, error)) return failure(error);
    if (loaded) readKicadSch(root, components, wires, labels);
  }
  const SheetBefore before = sheetBefore(components, wires, labels);

  const bool foreign = loaded && !isOwnKicadFile(root);
  // Edits naming a symbol by its reference on another instance of the sheet.
  const std::vector<InstanceReference> instanceRefs =
      foreign ? otherInstanceReferences(root, components) : std::vector<InstanceReference>();
  std::vector<std::pair<const InstanceReference*, std::string>> renames;
  json symbolNotFound = json::array();
  json warnings = json::array();
  {
    std::string error;
    if (!takeInstanceEdits(request, instanceRefs, renames, error)) return failure(error);
    if (!applyEdits(request, loaded ? &root : nullptr, components, wires, labels, symbolNotFound, warnings, error))
      return failure(error);
  }
  // A schematic another program wrote keeps everything the edit did not
  // touch; the system's own schematics are written whole from the records.
  std::vector<SexpKeptElement> kept;
  std::string text = foreign ? writeKicadSchOver(root.source(), root, components, wires, labels, &kept)
                             : writeKicadSch(components, wires, labels);
  if (!renames.empty()) {
    std::string error;
    if (!renameInstanceReferences(text, renames, error)) return failure("schematic edit: " + error);
    kept.clear();  // the text changed after the elements were kept
  }
  json changes = sheetChanges(before, components, wires, labels, renames);
  json result = writeAndInspectEdit(path, std::move(text), "schematic", "schematic_path", &root, kept);
  if (result.contains("sexp")) {  // not on a failed write
    result["grid_snapped_50mil"] = true;
    // Named only when there are any: an answer without them stays as it was.
    if (!symbolNotFound.empty()) result["symbol_not_found"] = std::move(symbolNotFound);
    if (!warnings.empty()) result["warnings"] = std::move(warnings);
    result["changed"] = std::move(changes);
    // The sheet's text goes back only when it is nowhere else (an edit of
    // text given as "sexp"); a written file is on disk.
    if (!path.empty()) result.erase("sexp");
  }
  return result;
}

}  // namespace

json KiCadSchematicEditor::applySchematicEdits(const json& arguments) {
  return runKicadEditTool("kicad_edit_schematic", arguments, &editSchematic);
}

json KiCadSchematicEditor::applySchematicEdits(const json& arguments, const LibraryPlaces& libraries) {
  struct Scope {
    const LibraryPlaces* saved;
    explicit Scope(const LibraryPlaces& places) : saved(tLibraries) { tLibraries = &places; }
    ~Scope() { tLibraries = saved; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  } scope(libraries);
  return runKicadEditTool("kicad_edit_schematic", arguments, &editSchematic);
}

}  // namespace tesvo
