#include "kicad/schematic_connectivity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/call_control.h"

namespace tesvo {

namespace {

using json = nlohmann::json;

// KiCad's schematic resolution is 100 nm; points are compared in it.
using Coord = std::int64_t;

struct Pt {
  Coord x = 0;
  Coord y = 0;
  bool operator<(const Pt& o) const { return x != o.x ? x < o.x : y < o.y; }
  bool operator==(const Pt& o) const { return x == o.x && y == o.y; }
};

Coord toCoord(double mm) {
  if (!std::isfinite(mm)) return std::numeric_limits<Coord>::min();
  const double v = std::round(mm * 1e4);
  if (v > 1e15) return static_cast<Coord>(1e15);
  if (v < -1e15) return static_cast<Coord>(-1e15);
  return static_cast<Coord>(v);
}

Pt point(double x, double y) { return {toCoord(x), toCoord(y)}; }

class UnionFind {
 public:
  std::size_t add() {
    parent_.push_back(parent_.size());
    return parent_.size() - 1;
  }
  std::size_t size() const { return parent_.size(); }
  std::size_t find(std::size_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  // The smaller root stays, so roots follow the order items were added.
  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent_[b] = a;
  }

 private:
  std::vector<std::size_t> parent_;
};

// Segments of one layer (wires or buses), indexed for "which segments pass
// through this point": horizontal ones by y, vertical ones by x.
class SegmentIndex {
 public:
  void add(std::size_t id, Pt a, Pt b) {
    segs_.push_back({id, a, b});
    const std::size_t k = segs_.size() - 1;
    if (a.x == b.x) byX_[a.x].push_back(k);
    else if (a.y == b.y) byY_[a.y].push_back(k);
    else other_.push_back(k);
  }

  // Calls f(id) for every segment whose inside (ends excluded when
  // interiorOnly) holds p.
  template <typename F>
  void forEachThrough(Pt p, bool interiorOnly, F&& f) const {
    auto test = [&](std::size_t k) {
      const Seg& s = segs_[k];
      if (interiorOnly && (p == s.a || p == s.b)) return;
      if (contains(s.a, s.b, p)) f(s.id);
    };
    if (auto it = byX_.find(p.x); it != byX_.end())
      for (std::size_t k : it->second) test(k);
    if (auto it = byY_.find(p.y); it != byY_.end())
      for (std::size_t k : it->second) test(k);
    for (std::size_t k : other_) test(k);
  }

 private:
  struct Seg {
    std::size_t id;
    Pt a;
    Pt b;
  };
  static bool contains(Pt a, Pt b, Pt p) {
    if (p.x < std::min(a.x, b.x) || p.x > std::max(a.x, b.x) || p.y < std::min(a.y, b.y) || p.y > std::max(a.y, b.y))
      return false;
    const long double cross = static_cast<long double>(b.x - a.x) * static_cast<long double>(p.y - a.y) -
                              static_cast<long double>(b.y - a.y) * static_cast<long double>(p.x - a.x);
    return cross == 0;
  }
  std::vector<Seg> segs_;
  std::unordered_map<Coord, std::vector<std::size_t>> byX_;
  std::unordered_map<Coord, std::vector<std::size_t>> byY_;
  std::vector<std::size_t> other_;
};

// KiCad's order of the items that can name a net, weakest first.
enum Priority : int {
  kPin = 1,
  kSheetPin = 2,
  kHierLabel = 3,
  kLocalLabel = 4,
  kPowerPin = 6,
  kGlobalLabel = 7,
};

struct Driver {
  int priority = 0;
  std::size_t depth = 0;
  std::string fullName;  // KiCad's name: sheet path + name for local names
};

// A label's text as a net name: KiCad writes '/' (the sheet path separator)
// as "{slash}" and a line break as "{return}".
std::string netNameText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/') out += "{slash}";
    else if (c == '\n') out += "{return}";
    else if (c != '\r') out += c;
  }
  return out;
}

// Better driver first: higher priority, then higher in the hierarchy, then
// the smaller name.
bool betterDriver(const Driver& a, const Driver& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.depth != b.depth) return a.depth < b.depth;
  return a.fullName < b.fullName;
}

std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// "D[0..7]" -> D0..D7 (or down when the first bound is larger).
bool vectorMembers(const std::string& name, std::vector<std::string>& out) {
  const auto open = name.find('[');
  if (open == std::string::npos || name.empty() || name.back() != ']') return false;
  const std::string inner = name.substr(open + 1, name.size() - open - 2);
  const auto dots = inner.find("..");
  if (dots == std::string::npos) return false;
  const std::string prefix = name.substr(0, open);
  auto parse = [](const std::string& t, long& v) {
    if (t.empty() || t.size() > 9) return false;
    for (char c : t)
      if (c < '0' || c > '9') return false;
    v = std::stol(t);
    return true;
  };
  long lo = 0;
  long hi = 0;
  if (!parse(trim(inner.substr(0, dots)), lo) || !parse(trim(inner.substr(dots + 2)), hi)) return false;
  if (std::labs(hi - lo) > 4096) return false;
  const long step = lo <= hi ? 1 : -1;
  for (long i = lo;; i += step) {
    out.push_back(prefix + std::to_string(i));
    if (i == hi) break;
  }
  return true;
}

// Position of the brace that opens a bus group ("I2C{SDA SCL}"), skipping
// text markup such as "~{RESET}" (overbar), "^{2}" and "_{n}"; npos for none.
std::size_t groupOpenBrace(const std::string& name) {
  int markup = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '{') {
      if (i > 0 && (name[i - 1] == '~' || name[i - 1] == '^' || name[i - 1] == '_')) ++markup;
      else if (markup == 0) return i;
      else ++markup;
    } else if (c == '}' && markup > 0) {
      --markup;
    }
  }
  return std::string::npos;
}

bool isMarkupChar(char c) { return c == '~' || c == '^' || c == '_'; }

// Splits a bus group "PREFIX{A B,C}" as KiCad does: text markup ("~{...}")
// is dropped from the prefix and the members, members are separated by
// blanks or commas.
bool splitBusGroup(const std::string& name, std::string& prefix, std::vector<std::string>& members) {
  const std::size_t open = groupOpenBrace(name);
  if (open == std::string::npos || name.back() != '}') return false;
  int nesting = 0;
  for (std::size_t i = 0; i < open; ++i) {
    if (isMarkupChar(name[i]) && i + 1 < open && name[i + 1] == '{') {
      ++nesting;
      ++i;
    } else if (name[i] == '}' && nesting > 0) {
      --nesting;
    } else {
      prefix += name[i];
    }
  }
  std::string member;
  nesting = 0;
  for (std::size_t i = open + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (isMarkupChar(c) && i + 1 < name.size() && name[i + 1] == '{') {
      ++nesting;
      ++i;
      continue;
    }
    if (c == '}') {
      if (nesting > 0) {
        --nesting;
        continue;
      }
      if (!member.empty()) members.push_back(member);
      return true;
    }
    if (c == ' ' || c == ',') {
      if (!member.empty()) members.push_back(member);
      member.clear();
      continue;
    }
    member += c;
  }
  return false;
}

void expandMembers(const std::string& name, const SchBusAliases& aliases, std::vector<std::string>& out, int depth);

// One member of a group or alias: a vector's members, an alias's members,
// or the member itself.
void expandMember(const std::string& member, const SchBusAliases& aliases, std::vector<std::string>& out, int depth) {
  if (vectorMembers(member, out)) return;
  if (auto a = aliases.find(member); a != aliases.end() && depth < 8) {
    for (const std::string& m : a->second) expandMember(m, aliases, out, depth + 1);
    return;
  }
  out.push_back(member);
}

void expandMembers(const std::string& name, const SchBusAliases& aliases, std::vector<std::string>& out, int depth) {
  std::string prefix;
  std::vector<std::string> members;
  if (splitBusGroup(name, prefix, members)) {
    for (const std::string& member : members) {
      std::vector<std::string> sub;
      expandMember(member, aliases, sub, depth + 1);
      for (std::string& m : sub) out.push_back(prefix.empty() ? std::move(m) : prefix + "." + m);
    }
    return;
  }
  if (vectorMembers(name, out)) return;
  if (auto a = aliases.find(name); a != aliases.end())
    for (const std::string& m : a->second) expandMember(m, aliases, out, depth + 1);
}

bool isGroupBus(const std::string& name, const SchBusAliases& aliases) {
  return (groupOpenBrace(name) != std::string::npos && name.back() == '}') || aliases.count(name) != 0;
}

// The short name of a group member ("I2C.SDA" -> "SDA").
std::string memberShortName(const std::string& member) {
  const auto dot = member.rfind('.');
  return dot == std::string::npos ? member : member.substr(dot + 1);
}

// Names that join what they touch, as keys of the project-wide union-find:
// global names once for the project, local ones per sheet instance.
// Names join as KiCad writes them: "A/B" and "A{slash}B" are one name.
std::string globalKey(const std::string& name) { return "G" + netNameText(name); }
std::string localKey(std::size_t instance, const std::string& name) {
  return "L" + std::to_string(instance) + '\x1f' + netNameText(name);
}

struct PinRef {
  std::size_t instance;
  std::size_t component;
  std::size_t pin;
};

class ProjectGraph {
 public:
  ProjectGraph(const std::vector<SchSheetInstance>& instances, const SchBusAliases& aliases)
      : instances_(instances), aliases_(aliases) {}

  json build() {
    for (std::size_t i = 0; i < instances_.size(); ++i) {
      throwIfCallCancelled();
      addInstance(i);
    }
    return nets();
  }

 private:
  std::size_t keyNode(const std::string& key) {
    auto [it, inserted] = keys_.try_emplace(key, 0);
    if (inserted) {
      it->second = graph_.add();
      drivers_.emplace_back();
    }
    return it->second;
  }

  std::size_t newNode() {
    drivers_.emplace_back();
    return graph_.add();
  }

  void addDriver(std::size_t node, Driver d) {
    std::vector<Driver>& list = drivers_[node];
    list.push_back(std::move(d));
  }

  Driver labelDriver(const SchSheetInstance& inst, const std::string& text, SchNetLabelKind kind) const {
    const std::string name = netNameText(text);
    Driver d;
    d.depth = inst.depth;
    if (kind == SchNetLabelKind::Global) {
      d.priority = kGlobalLabel;
      d.fullName = name;
      return d;
    }
    d.priority = kind == SchNetLabelKind::Local ? kLocalLabel : kHierLabel;
    d.fullName = inst.namePath + name;
    return d;
  }

  void addInstance(std::size_t ii) {
    const SchSheetInstance& inst = instances_[ii];
    const std::string& path = inst.namePath;
    (void)path;

    // Items of the net layer: wires, pins, net labels, junctions and sheet
    // pins of single nets. Items of the bus layer: buses, bus labels and
    // bus sheet pins.
    UnionFind net;
    UnionFind bus;
    std::map<Pt, std::vector<std::size_t>> netPoints;
    std::map<Pt, std::vector<std::size_t>> busPoints;
    SegmentIndex wireIndex;
    SegmentIndex busIndex;

    for (std::size_t w = 0; w < inst.wires.size(); ++w) {
      poll_.step();
      const SchWire& wire = inst.wires[w];
      const std::size_t id = net.add();
      const Pt a = point(wire.x1, wire.y1);
      const Pt b = point(wire.x2, wire.y2);
      netPoints[a].push_back(id);
      netPoints[b].push_back(id);
      wireIndex.add(id, a, b);
    }
    for (const SchSegment& s : inst.buses) {
      const std::size_t id = bus.add();
      const Pt a = point(s.x1, s.y1);
      const Pt b = point(s.x2, s.y2);
      busPoints[a].push_back(id);
      busPoints[b].push_back(id);
      busIndex.add(id, a, b);
    }

    std::vector<PinRef> pins;
    std::vector<std::size_t> pinItem;
    for (std::size_t c = 0; c < inst.components.size(); ++c) {
      poll_.step();
      const SchComponent& comp = inst.components[c];
      for (std::size_t p = 0; p < comp.pins.size(); ++p) {
        const std::size_t id = net.add();
        netPoints[point(comp.pins[p].x, comp.pins[p].y)].push_back(id);
        pins.push_back({ii, c, p});
        pinItem.push_back(id);
      }
    }

    // A junction joins every wire (and bus) ending at it or passing through it.
    for (const auto& [jx, jy] : inst.junctions) {
      const Pt p = point(jx, jy);
      const std::size_t id = net.add();
      netPoints[p].push_back(id);
      wireIndex.forEachThrough(p, true, [&](std::size_t w) { net.join(id, w); });
      const std::size_t bid = bus.add();
      busPoints[p].push_back(bid);
      busIndex.forEachThrough(p, true, [&](std::size_t b) { bus.join(bid, b); });
    }

    struct Named {
      std::size_t item;
      std::size_t index;  // into labels or sheetPins
    };
    std::vector<Named> netLabels;
    std::vector<Named> busLabels;
    std::vector<std::vector<std::string>> labelMembers(inst.labels.size());
    for (std::size_t l = 0; l < inst.labels.size(); ++l) {
      const SchNetLabel& label = inst.labels[l];
      const Pt p = point(label.x, label.y);
      labelMembers[l] = busMemberNames(label.name, aliases_);
      if (!labelMembers[l].empty()) {
        const std::size_t id = bus.add();
        busPoints[p].push_back(id);
        busIndex.forEachThrough(p, true, [&](std::size_t b) { bus.join(id, b); });
        busLabels.push_back({id, l});
      } else {
        // A label names the wire it stands on, at an end or anywhere along it.
        const std::size_t id = net.add();
        netPoints[p].push_back(id);
        wireIndex.forEachThrough(p, true, [&](std::size_t w) { net.join(id, w); });
        netLabels.push_back({id, l});
      }
    }
    std::vector<Named> netSheetPins;
    std::vector<Named> busSheetPins;
    std::vector<std::vector<std::string>> sheetPinMembers(inst.sheetPins.size());
    for (std::size_t s = 0; s < inst.sheetPins.size(); ++s) {
      const SchSheetPin& pin = inst.sheetPins[s];
      const Pt p = point(pin.x, pin.y);
      sheetPinMembers[s] = busMemberNames(pin.name, aliases_);
      if (!sheetPinMembers[s].empty()) {
        const std::size_t id = bus.add();
        busPoints[p].push_back(id);
        busSheetPins.push_back({id, s});
      } else {
        const std::size_t id = net.add();
        netPoints[p].push_back(id);
        netSheetPins.push_back({id, s});
      }
    }

    // Everything with a connection point at the same place is joined:
    // wire ends, pins on pins, pins on wire ends, labels, junctions.
    for (const auto& [p, items] : netPoints)
      for (std::size_t k = 1; k < items.size(); ++k) net.join(items[0], items[k]);
    for (const auto& [p, items] : busPoints)
      for (std::size_t k = 1; k < items.size(); ++k) bus.join(items[0], items[k]);

    // One project-wide node per net of this sheet instance.
    std::unordered_map<std::size_t, std::size_t> nodeOfRoot;
    auto nodeOf = [&](std::size_t item) {
      const std::size_t root = net.find(item);
      auto [it, inserted] = nodeOfRoot.try_emplace(root, 0);
      if (inserted) it->second = newNode();
      return it->second;
    };

    for (const Named& n : netLabels) {
      const SchNetLabel& label = inst.labels[n.index];
      const std::size_t node = nodeOf(n.item);
      addDriver(node, labelDriver(inst, label.name, label.kind));
      graph_.join(node,
                  keyNode(label.kind == SchNetLabelKind::Global ? globalKey(label.name) : localKey(ii, label.name)));
    }
    for (const Named& n : netSheetPins) {
      const SchSheetPin& pin = inst.sheetPins[n.index];
      const std::size_t node = nodeOf(n.item);
      Driver d;
      d.priority = kSheetPin;
      d.depth = inst.depth;
      d.fullName = inst.namePath + netNameText(pin.name);
      addDriver(node, std::move(d));
      if (pin.childInstance != SchSheetPin::kNoSheetInstance)
        graph_.join(node, keyNode(localKey(pin.childInstance, pin.name)));
    }
    for (std::size_t k = 0; k < pins.size(); ++k) {
      const SchComponent& comp = inst.components[pins[k].component];
      const SchPin& pin = comp.pins[pins[k].pin];
      const std::size_t node = nodeOf(pinItem[k]);
      if (!pin.net.empty()) {
        // A power pin (or a pin net of the system's own files): a name of
        // the whole project.
        Driver d;
        d.priority = kPowerPin;
        d.depth = inst.depth;
        d.fullName = netNameText(pin.net);
        addDriver(node, std::move(d));
        graph_.join(node, keyNode(globalKey(pin.net)));
      }
      pinNodes_.push_back({pins[k], node});
    }

    // Buses: the members of every name on one bus are the members of the
    // bus's driving name, matched by position (by member name between two
    // groups).
    std::map<std::size_t, std::vector<const Named*>> busNames;
    for (const Named& n : busLabels) busNames[bus.find(n.item)].push_back(&n);
    std::map<std::size_t, std::vector<const Named*>> busPinsOf;
    for (const Named& n : busSheetPins) busPinsOf[bus.find(n.item)].push_back(&n);
    std::set<std::size_t> busRoots;
    for (const auto& [r, list] : busNames) busRoots.insert(r);
    for (const auto& [r, list] : busPinsOf) busRoots.insert(r);

    struct BusName {
      std::string name;
      int priority;
      bool global;
      std::size_t scope;  // instance whose names the members are
      const std::vector<std::string>* members;
    };
    for (std::size_t root : busRoots) {
      std::vector<BusName> names;
      for (const Named* n : busNames[root]) {
        const SchNetLabel& label = inst.labels[n->index];
        const int pr = label.kind == SchNetLabelKind::Global  ? kGlobalLabel
                       : label.kind == SchNetLabelKind::Local ? kLocalLabel
                                                              : kHierLabel;
        names.push_back({label.name, pr, label.kind == SchNetLabelKind::Global, ii, &labelMembers[n->index]});
      }
      std::vector<BusName> pinNames;
      for (const Named* n : busPinsOf[root]) {
        const SchSheetPin& pin = inst.sheetPins[n->index];
        pinNames.push_back({pin.name, kSheetPin, false, ii, &sheetPinMembers[n->index]});
        if (pin.childInstance != SchSheetPin::kNoSheetInstance)
          pinNames.push_back({pin.name, 0, false, pin.childInstance, &sheetPinMembers[n->index]});
      }
      std::vector<BusName> all = names;
      all.insert(all.end(), pinNames.begin(), pinNames.end());
      if (all.empty()) continue;
      const BusName* driver = &all[0];
      for (const BusName& b : all)
        if (b.priority > driver->priority || (b.priority == driver->priority && b.name < driver->name)) driver = &b;
      auto memberKey = [&](const BusName& b, const std::string& member) {
        return b.global ? globalKey(member) : localKey(b.scope, member);
      };
      // The members of every name on the bus are names of their nets, with
      // that name's rank (a bus label, or a sheet pin).
      // A sheet pin names the members of this sheet only when it drives
      // the bus (no label on it); otherwise it only leads into its sheet.
      for (const BusName& b : all) {
        if (b.priority == 0 || (b.priority == kSheetPin && &b != driver)) continue;
        for (const std::string& m : *b.members) {
          Driver d;
          d.priority = b.priority;
          d.depth = inst.depth;
          const std::string text = netNameText(m);
          d.fullName = b.global ? text : inst.namePath + text;
          addDriver(keyNode(memberKey(b, m)), std::move(d));
        }
      }
      const bool driverGroup = isGroupBus(driver->name, aliases_);
      for (const BusName& b : all) {
        if (&b == driver || b.priority == kSheetPin) continue;
        const bool group = driverGroup && isGroupBus(b.name, aliases_);
        for (std::size_t k = 0; k < b.members->size(); ++k) {
          const std::string& m = (*b.members)[k];
          const std::string* target = nullptr;
          if (group) {
            for (const std::string& dm : *driver->members)
              if (memberShortName(dm) == memberShortName(m)) target = &dm;
          } else if (k < driver->members->size()) {
            target = &(*driver->members)[k];
          }
          if (target != nullptr) graph_.join(keyNode(memberKey(b, m)), keyNode(memberKey(*driver, *target)));
        }
      }
    }
  }

  json nets() {
    // The best driver of every joined net.
    std::vector<const Driver*> best(graph_.size(), nullptr);
    for (std::size_t n = 0; n < drivers_.size(); ++n) {
      const std::size_t r = graph_.find(n);
      for (const Driver& d : drivers_[n])
        if (best[r] == nullptr || betterDriver(d, *best[r])) best[r] = &d;
    }

    // Names, in the order pins are met; nets named by no label take their
    // first pin's automatic name.
    std::vector<std::string> name(graph_.size());
    std::vector<bool> named(graph_.size(), false);
    long long autoCounter = 1;
    struct Entry {
      std::size_t root;
      const SchComponent* comp;
      const SchPin* pin;
    };
    std::vector<Entry> entries;
    for (const auto& [ref, node] : pinNodes_) {
      const SchComponent& comp = instances_[ref.instance].components[ref.component];
      if (!comp.reference.empty() && comp.reference.front() == '#') continue;
      const SchPin& pin = comp.pins[ref.pin];
      const std::size_t r = graph_.find(node);
      if (!named[r]) {
        named[r] = true;
        if (best[r] != nullptr) {
          name[r] = best[r]->fullName;
        } else {
          name[r] = "Net-(" + comp.reference + "-Pad" + pin.number + "_" + std::to_string(autoCounter) + ")";
          ++autoCounter;
        }
      }
      entries.push_back({r, &comp, &pin});
    }

    // A pin that several units of one symbol share (a power pin common to
    // all units) is one node of its net.
    std::map<std::string, json> byName;
    std::set<std::tuple<std::size_t, std::string, std::string>> listed;
    for (const Entry& e : entries) {
      if (!listed.emplace(e.root, e.comp->reference, e.pin->number).second) continue;
      json node = json::object();
      node["ref"] = e.comp->reference;
      // KiCad reads a pin number "~" as no number.
      node["pin"] = e.pin->number == "~" ? std::string() : e.pin->number;
      node["pin_name"] = e.pin->name;
      node["x"] = e.pin->x;
      node["y"] = e.pin->y;
      auto [it, inserted] = byName.try_emplace(name[e.root], json::array());
      it->second.push_back(std::move(node));
    }
    json out = json::array();
    long long code = 1;
    for (auto& [text, nodes] : byName) {
      json net = json::object();
      net["code"] = code++;
      net["name"] = text;
      net["nodes"] = std::move(nodes);
      out.push_back(std::move(net));
    }
    return out;
  }

  const std::vector<SchSheetInstance>& instances_;
  const SchBusAliases& aliases_;
  UnionFind graph_;
  std::vector<std::vector<Driver>> drivers_;
  std::unordered_map<std::string, std::size_t> keys_;
  std::vector<std::pair<PinRef, std::size_t>> pinNodes_;
  CancellationPoll poll_;  // a large sheet's records end soon after the call
};

}  // namespace

std::vector<std::string> busMemberNames(const std::string& name, const SchBusAliases& aliases) {
  std::vector<std::string> out;
  expandMembers(name, aliases, out, 0);
  return out;
}

json buildProjectNetlist(const std::vector<SchSheetInstance>& instances, const SchBusAliases& aliases) {
  ProjectGraph graph(instances, aliases);
  return graph.build();
}

}  // namespace tesvo
