/*
 * Audits a schematic given as JSON for electrical rule errors. The read methods turn wires into
 * runs of points, and component pins, flags and labels into one pin list; inferNets then joins
 * what touches through a union-find and gathers the groups with their names. The check methods
 * read those groups and the tallies by name, and add to the lists that run puts into the reply.
 * The order in run matters: wires decide how negative y values are read, and the checks need the
 * nets. The entry point at the end turns too large or too costly requests into error replies.
 */
#include "solvers/audits/erc_audit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/numbers.h"
#include "common/text.h"
#include "solvers/audits/audit_list.h"
#include "solvers/audits/box_grid.h"
#include "solvers/audits/union_find.h"

namespace tesvo {

namespace {

constexpr char kToolName[] = "eda_calc_schematic_erc_audit";
constexpr std::size_t kMaxErcComponents = 100000;
constexpr std::size_t kMaxErcWiresAndPins = 1000000;
// Repeats the two limits above in words, so they must be changed together.
constexpr char kTooLargeError[] =
    "eda_calc_schematic_erc_audit: at most 100000 components and 1000000 wires, labels and pins per call";

using PairSearch = AuditPairSearch;

struct Pt {
  double x = 0;
  double y = 0;
};

struct ErcWire {
  std::string id;
  std::string net;
  std::vector<Pt> points;
};

// Holds part pins as well as those of flags, ports and labels. yRaw is the coordinate as sent, y
// the one after folding. A component that is neither part nor symbol leaves both flags false: its
// pins still join nets and give net names, but are not counted in a group.
struct ErcPin {
  std::string id, ownerId, reference, number, name, net;
  double x = 0, yRaw = 0, y = 0;
  bool noConnect = false, isPartPin = false, isSymbolPin = false;
  std::string label;
  bool onWire = false;
  bool connectable() const { return !noConnect; }
};

struct ErcPart {
  std::string id, reference, value;
  double x = 0, yRaw = 0, y = 0;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  std::vector<std::size_t> pinIndices;
};

// labels holds the names from symbol pins and is a subset of names, which adds the nets given on
// wires and pins. Both are sorted sets, so the first name taken from them does not depend on input
// order.
struct ErcNetGroup {
  std::vector<std::size_t> wires, partPins, symbolPins;
  std::set<std::string> labels, names;
  bool hasNamedWire = false;
  std::string netName;
};

std::string upperCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// First present string member of the list of keys.
std::optional<std::string> firstString(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto v = getString(obj, key)) return v;
  }
  return std::nullopt;
}

// A pin number may arrive as an integer from hand-written input.
std::optional<std::string> textOrInteger(const json& obj, const char* key) {
  const json* m = findMember(obj, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number_integer()) return formatInt(m->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> firstNumber(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto v = getNumber(obj, key)) return v;
  }
  return std::nullopt;
}

const json* arrayMember(const json& obj, const char* key) {
  const json* m = findMember(obj, key);
  return (m != nullptr && m->is_array()) ? m : nullptr;
}

// Projects p on the segment and clamps the foot to its ends. For a segment from (0,0) to (10,0),
// the point (5,3) gives t = 0.5 and distance 3, while (12,0) gives t = 1.2, clamped to 1, and
// distance 2.
double ercPointSegmentDistance(Pt p, Pt a, Pt b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  if (len2 < 1e-12) return std::hypot(p.x - a.x, p.y - a.y);
  double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

bool pointNearRun(Pt p, const ErcWire& run, double tol) {
  for (std::size_t s = 0; s + 1 < run.points.size(); ++s) {
    if (ercPointSegmentDistance(p, run.points[s], run.points[s + 1]) <= tol) return true;
  }
  return false;
}

// Tests the vertices of one run against the segments of the other, in both directions. Two wires
// that cross in mid-segment do not touch: (0,5)-(10,5) and (5,0)-(5,10) have their vertices 5
// units from the other wire, beyond the default tolerance of 1.5.
bool runsTouch(const ErcWire& a, const ErcWire& b, double tol) {
  for (const Pt& p : a.points)
    if (pointNearRun(p, b, tol)) return true;
  for (const Pt& p : b.points)
    if (pointNearRun(p, a, tol)) return true;
  return false;
}

std::vector<Pt> readVertexList(const json& list) {
  std::vector<Pt> out;
  if (list.empty()) return out;
  // The first element decides the format: a number means a flat list, so 0, 0, 10, 0 gives the
  // points (0,0) and (10,0), and an odd last value is dropped. Otherwise the entries are pairs or
  // objects with x and y, and malformed ones are skipped.
  if (list[0].is_number()) {
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      if (list[i].is_number() && list[i + 1].is_number()) {
        out.push_back({list[i].get<double>(), list[i + 1].get<double>()});
      }
    }
    return out;
  }
  for (const json& e : list) {
    if (e.is_array() && e.size() >= 2 && e[0].is_number() && e[1].is_number()) {
      out.push_back({e[0].get<double>(), e[1].get<double>()});
    } else if (e.is_object()) {
      auto x = getNumber(e, "x");
      auto y = getNumber(e, "y");
      if (x && y) out.push_back({*x, *y});
    }
  }
  return out;
}

using UnionFind = AuditUnionFind;

std::string descriptor(const ErcPin& pin) { return pin.reference + "." + pin.number; }

json bboxJson(const ErcPart& p) {
  return json{{"min_x", p.minX}, {"min_y", p.minY}, {"max_x", p.maxX}, {"max_y", p.maxY}};
}

// A letter after the prefix fails the designator test, so RN1 does not match R, and the longer
// prefixes need their own entries.
bool isResistor(const std::string& ref) {
  for (const char* p : {"R", "RN", "RP", "RB", "RA"})
    if (hasDesignatorPrefix(ref, p)) return true;
  return false;
}
bool isCapacitor(const std::string& ref) { return hasDesignatorPrefix(ref, "C"); }
bool isIntegratedCircuit(const std::string& ref) {
  return hasDesignatorPrefix(ref, "U") || hasDesignatorPrefix(ref, "IC");
}

using Candidates = AuditCandidates;

// The request holds more items than one call reads.
struct ErcTooLarge {};

AuditBox runBox(const ErcWire& run) {
  AuditBox b{run.points[0].x, run.points[0].y, run.points[0].x, run.points[0].y};
  for (const Pt& p : run.points) {
    b.minX = std::min(b.minX, p.x), b.maxX = std::max(b.maxX, p.x);
    b.minY = std::min(b.minY, p.y), b.maxY = std::max(b.maxY, p.y);
  }
  return b;
}

// Spans both readings of y, since the net search tests a pin at either one. A pin sent at y = -5
// and folded to 5 gets a box from -5 to 5.
AuditBox pinBox(const ErcPin& pin) {
  return AuditBox{pin.x, std::min(pin.y, pin.yRaw), pin.x, std::max(pin.y, pin.yRaw)};
}

class ErcAudit {
 public:
  ErcAudit(const json& args, PairSearch search) : args_(args), search_(search) {}

  json run(std::string& summary);

 private:
  void readWires();
  void readProject();
  void readComponents();
  void readComponent(const json& c);
  void readLabels();
  void inferNets();
  void checkUnconnectedPins();
  void checkDanglingWires();
  void checkSinglePinNets();
  void checkOverlaps();
  void checkPullupsAndDecoupling();

  // Valid once inferNets has made its last join, because a later join could change the root that
  // keys a group. Runs are nodes 0 to W - 1, and pin k is node W + k.
  ErcNetGroup& groupOf(std::size_t node) { return groups_[uf_->find(node)]; }

  const json& args_;
  PairSearch search_;
  double tol_ = 1.5;
  std::vector<ErcWire> runs_;
  std::vector<ErcPin> pins_;
  std::vector<ErcPart> parts_;
  bool anyVertex_ = false, anyNegativeVertex_ = false, foldNegativeY_ = false;
  bool multiSheet_ = false, partialSubset_ = false;
  std::int64_t totalParts_ = 0, totalPins_ = 0;
  std::map<std::string, int> referenceCounts_;

  std::optional<UnionFind> uf_;
  std::map<std::size_t, ErcNetGroup> groups_;
  // These tallies go by net name, because one name can belong to several groups that no wire
  // joins, such as two ground flags at opposite ends of a sheet.
  std::map<std::string, std::int64_t> namePinTotals_, nameSymbolPins_, nameWireGroups_;
  std::map<std::string, std::vector<std::size_t>> namePartPins_;
  // Keyed by wire id, so a pin on one run also marks the other runs cut from the same wire.
  std::map<std::string, bool> touchedWireIds_;
  std::vector<std::string> pinNetNames_;
  std::int64_t shorts_ = 0;

  AuditList componentIssues_, unconnectedPins_, danglingWires_, netIssues_, voltageDomainIssues_, singlePinNets_,
      overlaps_, pullupIssues_, decouplingIssues_, inferredNets_;
};

void ErcAudit::readWires() {
  const json* wires = arrayMember(args_, "wires");
  if (wires == nullptr) return;
  if (wires->size() > kMaxErcWiresAndPins) throw ErcTooLarge();
  for (const json& w : *wires) {
    if (!w.is_object()) continue;
    const std::string id = getString(w, "id").value_or("w_" + formatInt(static_cast<std::int64_t>(runs_.size()) + 1));
    const std::string net = stringOr(w, "net", "");
    std::vector<Pt> v;
    for (const char* key : {"line", "points"}) {
      if (const json* list = arrayMember(w, key)) {
        v = readVertexList(*list);
        if (!v.empty()) break;
      }
    }
    if (v.empty()) {
      auto x1 = getNumber(w, "x1"), y1 = getNumber(w, "y1"), x2 = getNumber(w, "x2"), y2 = getNumber(w, "y2");
      if (x1 && y1 && x2 && y2) v = {{*x1, *y1}, {*x2, *y2}};
    }
    for (const Pt& p : v) {
      anyVertex_ = true;
      if (p.y < 0) anyNegativeVertex_ = true;
    }
    // A step that moves by more than the tolerance on both axes counts as a gap between pieces,
    // not as drawn wire. A list of just two points is exempt and stays one segment.
    auto diagonal = [this](Pt a, Pt b) { return std::fabs(b.x - a.x) > tol_ && std::fabs(b.y - a.y) > tol_; };
    auto store = [&](std::vector<Pt> pts) { runs_.push_back(ErcWire{id, net, std::move(pts)}); };
    const std::size_t n = v.size();
    if (n < 2) continue;
    if (n == 2) {
      store(v);
      continue;
    }
    // An even list can be one path or a row of separate segments. It is read as segments if no
    // pair is diagonal and either two vertices coincide or a step between pairs is diagonal.
    // (0,0), (10,0), (30,20), (40,20) gives two segments, as the step from (10,0) to (30,20) is
    // diagonal; (0,0), (10,0), (10,0), (10,10) does so through the repeated point.
    bool pairReading = false;
    if (n % 2 == 0) {
      bool pairDiagonal = false;
      for (std::size_t i = 0; i + 1 < n; i += 2) pairDiagonal = pairDiagonal || diagonal(v[i], v[i + 1]);
      bool close = false;
      for (std::size_t i = 0; i < n && !close; ++i)
        for (std::size_t j = i + 1; j < n && !close; ++j) close = std::hypot(v[i].x - v[j].x, v[i].y - v[j].y) <= tol_;
      bool joinDiagonal = false;
      for (std::size_t i = 1; i + 1 < n; i += 2) joinDiagonal = joinDiagonal || diagonal(v[i], v[i + 1]);
      pairReading = !pairDiagonal && (close || joinDiagonal);
    }
    if (pairReading) {
      for (std::size_t i = 0; i + 1 < n; i += 2) store({v[i], v[i + 1]});
      continue;
    }
    // Read as one path, the list is cut at diagonal steps, and a piece of a single point is
    // dropped. The pieces share the wire's id, through which inferNets joins them again unless it
    // is empty.
    std::vector<Pt> current{v[0]};
    for (std::size_t k = 1; k < n; ++k) {
      if (!diagonal(current.back(), v[k])) {
        current.push_back(v[k]);
      } else {
        if (current.size() >= 2) store(current);
        current = {v[k]};
      }
    }
    if (current.size() >= 2) store(current);
  }
  // If the wires have no negative y, a negative y on a component, pin or label is taken as the
  // same place with the sign turned: -120 becomes 120. Without a wire vertex there is nothing to
  // compare with, and the flag stays off.
  foldNegativeY_ = anyVertex_ && !anyNegativeVertex_;
}

// Looks for one fact, whether some schematic has more than one page; checkSinglePinNets then
// excuses names that may continue elsewhere.
void ErcAudit::readProject() {
  const json* project = findMember(args_, "project");
  if (project == nullptr || !project->is_object()) return;
  const json* data = arrayMember(*project, "data");
  if (data == nullptr) return;
  for (const json& d : *data) {
    if (!d.is_object()) continue;
    const json* sch = findMember(d, "schematic");
    if (sch == nullptr || !sch->is_object()) continue;
    const json* page = arrayMember(*sch, "page");
    if (page != nullptr && page->size() > 1) multiSheet_ = true;
  }
}

void ErcAudit::readComponents() {
  const json* comps = arrayMember(args_, "components");
  if (comps == nullptr) return;
  if (comps->size() > kMaxErcComponents) throw ErcTooLarge();
  for (const json& c : *comps) {
    if (c.is_object()) readComponent(c);
  }
}

void ErcAudit::readComponent(const json& c) {
  const bool onActive = boolOr(c, "on_active_sheet", true);
  // A component on another sheet proves that there is more than one. A part there is still counted
  // and checked for designator, unique id and footprint, so duplicates are found across sheets,
  // but it leaves before its pins and box are read.
  if (!onActive) multiSheet_ = true;
  const std::string id = stringOr(c, "id", "");
  const std::string reference = firstString(c, {"reference", "ref", "designator"}).value_or("");
  const std::string value = firstString(c, {"value", "name"}).value_or("");
  const std::string type = firstString(c, {"component_type", "type"}).value_or("");
  const std::string footprint = stringOr(c, "footprint", "");
  const std::string uniqueId = firstString(c, {"unique_id", "uniqueId"}).value_or("");
  const double x = numberOr(c, "x", 0);
  const double yRaw = numberOr(c, "y", 0);
  const double y = (yRaw < 0 && foldNegativeY_) ? std::fabs(yRaw) : yRaw;

  if (type == "frame" || type == "sheet" || startsWith(reference, "FRAME")) return;
  const bool symbol = type == "netflag" || type == "netport" || type == "netlabel" || type == "power" ||
                      startsWith(reference, "#") || reference == "GND" || reference == "VCC";
  // A missing type counts as a part. An unknown type is neither part nor symbol: it raises no
  // component issues and gets no box.
  const bool part = !symbol && (type == "part" || type.empty());

  if (part) {
    ++totalParts_;
    auto issue = [&](const char* what) {
      componentIssues_.push_back({{"id", id}, {"reference", reference}, {"issue", what}, {"x", x}, {"y", yRaw}});
    };
    // A question mark means that the number is still open, so two parts named R? are two
    // unannotated ones and not duplicates.
    if (!reference.empty() && reference.find('?') == std::string::npos) {
      // The first holder of a name is not reported: three parts named R1 give two issues.
      if (++referenceCounts_[reference] > 1) issue("duplicate_designator");
    } else {
      issue("unannotated_designator");
    }
    if (uniqueId.empty()) issue("missing_unique_id");
    if (footprint.empty()) issue("missing_footprint");
  }
  if (!onActive) return;

  std::vector<std::size_t> own;
  const json* pins = arrayMember(c, "pins");
  if (pins != nullptr && !pins->empty()) {
    for (const json& p : *pins) {
      if (!p.is_object()) continue;
      ErcPin pin;
      pin.id = getString(p, "id").value_or(id + "_" + textOrInteger(p, "number").value_or(""));
      pin.number = textOrInteger(p, "number").value_or(textOrInteger(p, "pin_number").value_or(""));
      pin.name = firstString(p, {"name", "pin_name"}).value_or("");
      pin.net = stringOr(p, "net", "");
      pin.x = numberOr(p, "x", x);
      pin.yRaw = numberOr(p, "y", yRaw);
      // Also folds when the component itself sits at a positive y, even if the wires did not
      // decide it: a component at 100 with a pin at -90 puts the pin at 90.
      pin.y = (pin.yRaw < 0 && (foldNegativeY_ || yRaw > 0)) ? std::fabs(pin.yRaw) : pin.yRaw;
      pin.ownerId = id;
      pin.reference = reference;
      pin.noConnect = getBool(p, "no_connected").value_or(boolOr(p, "noConnected", false));
      pin.isPartPin = part;
      pin.isSymbolPin = symbol;
      if (symbol) pin.label = !value.empty() ? value : !pin.net.empty() ? pin.net : pin.name;
      if (part) ++totalPins_;
      own.push_back(pins_.size());
      pins_.push_back(std::move(pin));
    }
  } else if (symbol) {
    // A symbol sent without pins gets one at its own position, so it can still touch a wire and
    // name it.
    ErcPin pin;
    pin.label = !value.empty() ? value : stringOr(c, "net", reference);
    pin.id = !id.empty() ? id + "_p1" : "nf_" + formatInt(static_cast<std::int64_t>(pins_.size()) + 1);
    pin.number = "1";
    pin.name = pin.label;
    pin.net = pin.label;
    pin.x = x, pin.yRaw = yRaw, pin.y = y;
    pin.ownerId = id;
    pin.reference = reference;
    pin.isSymbolPin = true;
    pins_.push_back(std::move(pin));
  }
  if (!part) return;

  ErcPart rec;
  rec.id = id, rec.reference = reference, rec.value = value;
  rec.x = x, rec.yRaw = yRaw, rec.y = y;
  rec.pinIndices = own;
  const json* bbox = findMember(c, "bbox");
  const auto width = getNumber(c, "width");
  const auto height = getNumber(c, "height");
  // The box comes from the first source that is present: bbox, width with height, then the pins. A
  // side missing from bbox falls back to 20 units from the component's position.
  if (bbox != nullptr && bbox->is_object()) {
    rec.minX = firstNumber(*bbox, {"min_x", "x1"}).value_or(x - 20);
    rec.minY = firstNumber(*bbox, {"min_y", "y1"}).value_or(y - 20);
    rec.maxX = firstNumber(*bbox, {"max_x", "x2"}).value_or(x + 20);
    rec.maxY = firstNumber(*bbox, {"max_y", "y2"}).value_or(y + 20);
  } else if (width && height) {
    const double w = *width > 0 ? *width : 0;
    const double h = *height > 0 ? *height : 0;
    const double r = std::fmod(std::fabs(numberOr(c, "rotation", 0)), 180.0);
    // Swaps the sides for rotations nearer to 90 than to 0 or 180 degrees: 270 is reduced to 90,
    // so 40 by 10 becomes 10 by 40.
    const bool turned = std::fabs(r - 90) < 45;
    const double hx = turned ? h / 2 : w / 2;
    const double hy = turned ? w / 2 : h / 2;
    rec.minX = x - hx, rec.maxX = x + hx, rec.minY = y - hy, rec.maxY = y + hy;
  } else if (own.size() >= 2) {
    rec.minX = rec.maxX = pins_[own[0]].x;
    rec.minY = rec.maxY = pins_[own[0]].y;
    for (std::size_t k : own) {
      rec.minX = std::min(rec.minX, pins_[k].x), rec.maxX = std::max(rec.maxX, pins_[k].x);
      rec.minY = std::min(rec.minY, pins_[k].y), rec.maxY = std::max(rec.maxY, pins_[k].y);
    }
    // Pins in a row span no area, and checkOverlaps would not see such a part. Pins at (0,0) and
    // (40,0) get a box from -5 to 5 in y.
    if (rec.maxX - rec.minX < 10) rec.minX -= 5, rec.maxX += 5;
    if (rec.maxY - rec.minY < 10) rec.minY -= 5, rec.maxY += 5;
  } else {
    // A part without box data and with fewer than two pins is not stored, so the overlap, pull-up
    // and decoupling checks do not visit it; its pins are already in pins_ and still take part in
    // the net checks.
    return;
  }
  parts_.push_back(std::move(rec));
}

// Top-level labels enter as symbol pins, so the net search treats them like flags sent as
// components. A label without a name is skipped, as it could not name a net.
void ErcAudit::readLabels() {
  for (const char* key : {"netflags", "labels", "net_labels"}) {
    const json* list = arrayMember(args_, key);
    if (list == nullptr) continue;
    for (const json& l : *list) {
      if (!l.is_object()) continue;
      const std::string name = firstString(l, {"net", "name", "value", "text"}).value_or("");
      if (name.empty()) continue;
      ErcPin pin;
      pin.id = getString(l, "id").value_or("nf_top_" + formatInt(static_cast<std::int64_t>(pins_.size()) + 1));
      pin.ownerId = pin.id;
      pin.reference = stringOr(l, "reference", "#NF");
      pin.number = "1";
      pin.name = pin.net = pin.label = name;
      pin.x = numberOr(l, "x", 0);
      pin.yRaw = numberOr(l, "y", 0);
      pin.y = (pin.yRaw < 0 && foldNegativeY_) ? std::fabs(pin.yRaw) : pin.yRaw;
      pin.isSymbolPin = true;
      pins_.push_back(std::move(pin));
    }
  }
}

void ErcAudit::inferNets() {
  const std::size_t W = runs_.size(), P = pins_.size();
  uf_.emplace(W + P);
  std::vector<AuditBox> runBoxes, pinBoxes;
  runBoxes.reserve(W);
  pinBoxes.reserve(P);
  // The indexed searches below keep references to these two vectors, so they must be complete by
  // now and stay unchanged.
  for (const ErcWire& r : runs_) runBoxes.push_back(runBox(r));
  for (const ErcPin& p : pins_) pinBoxes.push_back(pinBox(p));

  // Runs sharing an id are one wire: joined without geometry.
  std::map<std::string, std::vector<std::size_t>> runsById;
  for (std::size_t i = 0; i < W; ++i) {
    // Wires sent with an empty id are left out, or they would all become one net.
    if (!runs_[i].id.empty()) runsById[runs_[i].id].push_back(i);
  }
  Candidates nearRuns(search_, runBoxes);
  for (std::size_t i = 0; i < W; ++i) {
    if (!runs_[i].id.empty()) {
      for (std::size_t j : runsById[runs_[i].id])
        if (j > i) uf_->unite(i, j);
    }
    for (std::size_t j : nearRuns.near(grownBox(runBoxes[i], tol_))) {
      if (j <= i || (!runs_[i].id.empty() && runs_[i].id == runs_[j].id)) continue;
      if (runsTouch(runs_[i], runs_[j], tol_)) uf_->unite(i, j);
    }
  }
  // The id joins above come before the geometric ones of the same i; union
  // roots only depend on the order of successful joins of each (i, j) pair,
  // and for fixed i every join is i's root taking j's root, so the order
  // within one i does not change any root.
  for (std::size_t k = 0; k < P; ++k) {
    ErcPin& pin = pins_[k];
    for (std::size_t i : nearRuns.near(grownBox(pinBoxes[k], tol_))) {
      bool touch = pointNearRun({pin.x, pin.y}, runs_[i], tol_);
      if (!touch && std::fabs(pin.y - pin.yRaw) > 1e-6) {
        touch = pointNearRun({pin.x, pin.yRaw}, runs_[i], tol_);
      }
      if (!touch) continue;
      // Joins with each run in reach, so a pin at the crossing of two wires connects them. Pins
      // marked as not connected join as well.
      uf_->unite(W + k, i);
      pin.onWire = true;
      touchedWireIds_[runs_[i].id] = true;
    }
  }
  Candidates nearPins(search_, pinBoxes);
  for (std::size_t k = 0; k < P; ++k) {
    const ErcPin& a = pins_[k];
    for (std::size_t m : nearPins.near(grownBox(pinBoxes[k], tol_))) {
      if (m <= k) continue;
      const ErcPin& b = pins_[m];
      const double dx = a.x - b.x;
      // Pins on the same spot connect without a wire. Either pin may have been folded, so the four
      // combinations of y and raw y are tried.
      if (std::hypot(dx, a.y - b.y) <= tol_ || std::hypot(dx, a.yRaw - b.y) <= tol_ ||
          std::hypot(dx, a.y - b.yRaw) <= tol_ || std::hypot(dx, a.yRaw - b.yRaw) <= tol_) {
        uf_->unite(W + k, W + m);
      }
    }
  }

  for (std::size_t i = 0; i < W; ++i) {
    ErcNetGroup& g = groupOf(i);
    g.wires.push_back(i);
    if (!runs_[i].net.empty()) {
      g.names.insert(runs_[i].net);
      g.hasNamedWire = true;
    }
  }
  for (std::size_t k = 0; k < P; ++k) {
    const ErcPin& pin = pins_[k];
    ErcNetGroup& g = groupOf(W + k);
    if (pin.isPartPin) g.partPins.push_back(k);
    if (pin.isSymbolPin) {
      g.symbolPins.push_back(k);
      if (!pin.label.empty()) {
        g.labels.insert(pin.label);
        g.names.insert(pin.label);
      }
    }
    if (pin.connectable() && !pin.net.empty()) g.names.insert(pin.net);
  }

  for (auto& [key, g] : groups_) {
    for (const std::string& name : g.names) {
      // A group with two names counts under both. Two separate GND flags, each alone in its group,
      // give GND a total of 2, which later shows that the name leads to another pin.
      namePinTotals_[name] += static_cast<std::int64_t>(g.partPins.size() + g.symbolPins.size());
      nameSymbolPins_[name] += static_cast<std::int64_t>(g.symbolPins.size());
      if (g.hasNamedWire) nameWireGroups_[name] += 1;
      std::vector<std::size_t>& list = namePartPins_[name];
      for (std::size_t k : g.partPins)
        if (pins_[k].connectable()) list.push_back(k);
    }
  }

  pinNetNames_.assign(P, std::string());
  std::int64_t netCounter = 0;
  std::map<std::string, std::size_t> inferredIndex;
  for (auto& [key, g] : groups_) {
    if (g.partPins.empty() && g.symbolPins.empty()) continue;
    json pinList = json::array();
    for (std::size_t k : g.partPins) pinList.push_back(descriptor(pins_[k]));
    // Two labels on one group are a short; failing that, two different names from wires, pins and
    // labels are one as well. Labels GND and VCC give the net GND/VCC and, since both are rails, a
    // supply rail conflict in addition.
    const std::set<std::string>* compared = g.labels.size() >= 2 ? &g.labels : g.names.size() >= 2 ? &g.names : nullptr;
    if (compared != nullptr) {
      std::string joined;
      json rails = json::array();
      for (const std::string& name : *compared) {
        if (!joined.empty()) joined += "/";
        joined += name;
        const NetNameClass cls = classifyNetName(name);
        if (cls.isGround || cls.isPower) rails.push_back(name);
      }
      netIssues_.push_back({{"net", joined}, {"issue", "shorted_nets"}, {"pins", pinList}});
      ++shorts_;
      if (rails.size() >= 2) {
        voltageDomainIssues_.push_back(
            {{"net", joined}, {"issue", "supply_rail_conflict"}, {"rails", rails}, {"pins", pinList}});
      }
    }
    // A label beats a name from a wire or pin, and a number is given out when there is neither.
    // Groups without part pins do not use up a number.
    if (!g.labels.empty()) {
      g.netName = *g.labels.begin();
    } else if (!g.names.empty()) {
      g.netName = *g.names.begin();
    } else if (!g.partPins.empty()) {
      g.netName = "$NET_" + formatInt(++netCounter);
    }
    for (std::size_t k : g.partPins) {
      // The pin's own net wins over the group's name, so in a shorted group the pins can keep
      // different names.
      if (pins_[k].connectable()) pinNetNames_[k] = !pins_[k].net.empty() ? pins_[k].net : g.netName;
    }
    if (!g.partPins.empty() && !g.netName.empty()) {
      // Up to the cap, the total equals the position the new entry will get. Groups that share a
      // name add their pins to that first entry; if it came past the cap and was not kept, the
      // test below skips it.
      auto [it, created] = inferredIndex.emplace(g.netName, static_cast<std::size_t>(inferredNets_.total()));
      if (created) {
        inferredNets_.push_back({{"name", g.netName}, {"pins", pinList}});
      } else if (it->second < inferredNets_.items().size()) {
        json& pinsOut = inferredNets_.items()[it->second]["pins"];
        for (const json& d : pinList) pinsOut.push_back(d);
      }
    }
  }
}

// Reports a part pin that is alone in its group and has no name that leads elsewhere. The tests
// run through the excuses one by one, and the first that holds lets the pin pass.
void ErcAudit::checkUnconnectedPins() {
  const std::size_t W = runs_.size();
  for (std::size_t k = 0; k < pins_.size(); ++k) {
    const ErcPin& pin = pins_[k];
    if (!pin.isPartPin || !pin.connectable()) continue;
    const ErcNetGroup& g = groupOf(W + k);
    if (g.hasNamedWire || (partialSubset_ && pin.onWire)) continue;
    bool hasName = false, nameCarries = false;
    for (const std::string& name : g.names) {
      if (name.empty()) continue;
      hasName = true;
      const NetNameClass cls = classifyNetName(name);
      // A name carries if it occurs on another pin, here or in a different group, or if it names a
      // supply. A lone pin with net SIG and no other SIG has total 1 and is reported; with net GND
      // it passes.
      if (namePinTotals_[name] > 1 || cls.isGround || cls.isPower) nameCarries = true;
    }
    // In a partial subset a name is enough, as its other pins may not have been sent.
    if (hasName && (partialSubset_ || !g.symbolPins.empty() || nameCarries)) continue;
    if (g.partPins.size() + g.symbolPins.size() > 1) continue;
    unconnectedPins_.push_back({{"id", pin.id},
                                {"reference", pin.reference},
                                {"pin_number", pin.number},
                                {"pin_name", pin.name},
                                {"x", pin.x},
                                {"y", pin.y},
                                {"reason", pin.onWire ? "single_pin_net" : "unconnected_pin"}});
  }
}

void ErcAudit::checkDanglingWires() {
  if (partialSubset_) return;
  const std::size_t W = runs_.size();
  std::vector<AuditBox> runBoxes, pinBoxes;
  for (const ErcWire& r : runs_) runBoxes.push_back(runBox(r));
  for (const ErcPin& p : pins_) pinBoxes.push_back(pinBox(p));
  Candidates nearRuns(search_, runBoxes);
  Candidates nearPins(search_, pinBoxes);
  for (std::size_t i = 0; i < W; ++i) {
    const ErcWire& run = runs_[i];
    const ErcNetGroup& g = groupOf(i);
    const std::size_t n = g.partPins.size() + g.symbolPins.size();
    auto anchored = [&](Pt end) {
      const AuditBox q = grownBox(AuditBox{end.x, end.y, end.x, end.y}, tol_);
      for (std::size_t k : nearPins.near(q)) {
        const ErcPin& pin = pins_[k];
        if (std::hypot(end.x - pin.x, end.y - pin.y) <= tol_ || std::hypot(end.x - pin.x, end.y - pin.yRaw) <= tol_) {
          return true;
        }
      }
      for (std::size_t j : nearRuns.near(q)) {
        // The run itself must be left out, as its own end touches it.
        if (j != i && pointNearRun(end, runs_[j], tol_)) return true;
      }
      return false;
    };
    const Pt first = run.points.front(), last = run.points.back();
    const bool a0 = anchored(first), a1 = anchored(last);
    Pt at = first;
    if (!a0) at = first;
    // If both ends are free, the last one is reported.
    if (!a1) at = last;
    bool dangling;
    auto touched = touchedWireIds_.find(run.id);
    // A named wire with a pin on it may leave one end open, since its name carries the net on.
    // Other wires need both ends anchored and at least two pins in the group. A wire from a pin to
    // an open end passes with net SCL and is reported without a net.
    if (!run.net.empty() && touched != touchedWireIds_.end() && touched->second) {
      dangling = !(a0 || a1);
    } else {
      dangling = !(n > 1 && a0 && a1);
    }
    if (!dangling) continue;
    danglingWires_.push_back({{"wire_id", run.id},
                              {"net", run.net},
                              {"x", at.x},
                              {"y", at.y},
                              {"reason", n > 0 ? "unanchored_wire_endpoint" : "isolated_wire"}});
  }
}

// Reports names that lead to exactly one connectable part pin, after sorting out names that can
// continue in another way: supplies and names that a symbol bears too.
void ErcAudit::checkSinglePinNets() {
  if (partialSubset_) return;
  for (const auto& [name, list] : namePartPins_) {
    if (name.empty() || startsWith(name, "$NET_")) continue;
    const NetNameClass cls = classifyNetName(name);
    if (cls.isGround || cls.isPower) continue;
    if (nameSymbolPins_[name] >= 1) continue;
    // With several sheets, a wire bearing the name may lead to a pin on another one.
    if (multiSheet_ && nameWireGroups_[name] >= 1) continue;
    if (list.size() != 1) continue;
    const ErcPin& pin = pins_[list[0]];
    const json pinJson = {
        {"id", pin.id}, {"reference", pin.reference}, {"pin_number", pin.number}, {"pin_name", pin.name}, {"x", pin.x},
        {"y", pin.y}};
    singlePinNets_.push_back({{"net", name},
                              {"reference", pin.reference},
                              {"pin_number", pin.number},
                              {"pin_name", pin.name},
                              {"x", pin.x},
                              {"y", pin.y},
                              {"pin", pinJson}});
  }
}

void ErcAudit::checkOverlaps() {
  std::vector<AuditBox> boxes;
  for (const ErcPart& p : parts_) boxes.push_back(AuditBox{p.minX, p.minY, p.maxX, p.maxY});
  Candidates near(search_, boxes);
  auto pinInside = [&](const ErcPart& owner, const ErcPart& other) {
    // This loop does not go through the candidate search, so it is charged to the budget here.
    countAuditWork(owner.pinIndices.size());
    for (std::size_t k : owner.pinIndices) {
      const ErcPin& pin = pins_[k];
      if (other.minX + tol_ < pin.x && pin.x < other.maxX - tol_ && other.minY + tol_ < pin.y &&
          pin.y < other.maxY - tol_) {
        return true;
      }
    }
    return false;
  };
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const ErcPart& a = parts_[i];
    // The query needs no margin, since an overlap must be wider than the tolerance to count.
    for (std::size_t j : near.near(boxes[i])) {
      if (j <= i) continue;
      const ErcPart& b = parts_[j];
      const double ox = std::min(a.maxX, b.maxX) - std::max(a.minX, b.minX);
      const double oy = std::min(a.maxY, b.maxY) - std::max(a.minY, b.minY);
      // Boxes from 0 to 40 and from 39 to 80 share 1 unit, less than the default tolerance of 1.5,
      // and pass. If the second starts at 30, they share 10, and y decides.
      if (!(ox > tol_ && oy > tol_)) continue;
      overlaps_.add([&] {
        const bool pinIn = pinInside(a, b) || pinInside(b, a);
        return json{{"id_a", a.id},
                    {"id_b", b.id},
                    {"reference_a", a.reference},
                    {"reference_b", b.reference},
                    {"overlap_type", pinIn ? "pin_in_foreign_bbox" : "bbox_intersection"},
                    {"bbox_a", bboxJson(a)},
                    {"bbox_b", bboxJson(b)}};
      });
    }
  }
}

// Works in two passes over the parts: resistors and capacitors first mark the nets they serve,
// then nets and integrated circuits are checked against those marks. Nets go by name here, so
// groups with the same name count as one.
void ErcAudit::checkPullupsAndDecoupling() {
  std::map<std::string, std::vector<std::size_t>> netPartPins;
  for (std::size_t k = 0; k < pins_.size(); ++k) {
    if (pins_[k].isPartPin && pins_[k].connectable() && !pinNetNames_[k].empty()) {
      netPartPins[pinNetNames_[k]].push_back(k);
    }
  }
  std::set<std::string> pulledUp, decoupled;
  for (const ErcPart& part : parts_) {
    const bool resistor = isResistor(part.reference);
    const bool capacitor = !resistor && isCapacitor(part.reference);
    if (!resistor && !capacitor) continue;
    std::vector<std::string> nets;
    for (std::size_t k : part.pinIndices) {
      if (pins_[k].connectable() && !pinNetNames_[k].empty()) nets.push_back(pinNetNames_[k]);
    }
    // The rails must be known before a net is marked, because the power or ground pin may come
    // after the signal pin.
    bool anyPower = false, anyGround = false;
    for (const std::string& n : nets) {
      const NetNameClass cls = classifyNetName(n);
      anyPower = anyPower || cls.isPower;
      anyGround = anyGround || cls.isGround;
    }
    for (const std::string& n : nets) {
      const NetNameClass cls = classifyNetName(n);
      // R1 between VCC and SDA marks SDA as pulled up; between GND and SDA it marks nothing. With
      // more pins, one on power is enough to mark the part's signal nets.
      if (resistor && anyPower && !cls.isGround && !cls.isPower) pulledUp.insert(n);
      if (capacitor && anyGround && cls.isPower) decoupled.insert(n);
    }
  }
  // In a partial subset the resistor or capacitor may be among the parts not sent.
  if (partialSubset_) return;

  static const char* const kPullupWords[] = {"SDA",   "SCL",  "I2C",    "SMBUS",   "ALERT",
                                             "FAULT", "NRST", "NRESET", "RESET_N", "RST_N"};
  for (const auto& [name, list] : netPartPins) {
    if (name.empty() || list.empty() || startsWith(name, "$NET_")) continue;
    const NetNameClass cls = classifyNetName(name);
    if (cls.isGround || cls.isPower) continue;
    const std::string upper = upperCopy(name);
    bool needs = false;
    // Matches the word anywhere in the name, so sensor_sda1 counts through SDA.
    for (const char* word : kPullupWords) needs = needs || upper.find(word) != std::string::npos;
    if (!needs || pulledUp.count(name) != 0) continue;
    json pinList = json::array();
    for (std::size_t k : list) pinList.push_back(descriptor(pins_[k]));
    pullupIssues_.push_back({{"net", name}, {"issue", "missing_pullup_resistor"}, {"pins", pinList}});
  }

  static const std::set<std::string> kSupplyPinNames = {"VCC",  "VDD",  "AVCC", "DVCC", "AVDD", "DVDD", "VDDIO", "VDDA",
                                                        "VDDD", "VBAT", "VS",   "V+",   "VIN",  "VPWR", "PWR"};
  static const char* const kSupplyPinPrefixes[] = {"VCC", "VDD", "AVCC", "DVCC", "AVDD", "DVDD"};
  for (const ErcPart& part : parts_) {
    if (!isIntegratedCircuit(part.reference)) continue;
    std::string groundNet;
    std::set<std::string> powerNets, supplyNets;
    for (std::size_t k : part.pinIndices) {
      const ErcPin& pin = pins_[k];
      const std::string& n = pinNetNames_[k];
      if (!pin.connectable() || n.empty()) continue;
      const NetNameClass cls = classifyNetName(n);
      if (cls.isGround) {
        groundNet = n;
      } else if (cls.isPower) {
        powerNets.insert(n);
        const std::string pinName = upperCopy(pin.name);
        // Tells supply pins from others tied to a rail, such as an enable pin on 3V3. The pin's
        // name decides: a listed name, one that reads as a voltage, or a listed prefix as in VDD1.
        bool supplyPin = !pinName.empty() && (kSupplyPinNames.count(pinName) != 0 || classifyNetName(pinName).isPower);
        for (const char* prefix : kSupplyPinPrefixes)
          supplyPin = supplyPin || (!pinName.empty() && startsWith(pinName, prefix));
        if (supplyPin) supplyNets.insert(n);
      }
    }
    if (groundNet.empty()) continue;
    // If no pin name tells a supply, the power nets on the part are checked instead.
    for (const std::string& net : supplyNets.empty() ? powerNets : supplyNets) {
      if (decoupled.count(net) != 0) continue;
      decouplingIssues_.push_back({{"id", part.id},
                                   {"reference", part.reference},
                                   {"supply_net", net},
                                   {"ground_net", groundNet},
                                   {"issue", "missing_decoupling_capacitor"},
                                   {"x", part.x},
                                   {"y", part.y}});
    }
  }
}

json ErcAudit::run(std::string& summary) {
  // Zero and negative tolerances are raised to 0.001, so rounding alone does not part wires that
  // meet.
  tol_ = std::max(numberOr(args_, "tolerance", 1.5), 0.001);
  partialSubset_ = boolOr(args_, "_partial_component_subset", false);
  readWires();
  readProject();
  readComponents();
  readLabels();
  // Counts what reading has produced, with labels and split wires included, which the checks on
  // the input arrays could not see.
  if (parts_.size() > kMaxErcComponents || runs_.size() + pins_.size() > kMaxErcWiresAndPins) {
    throw ErcTooLarge();
  }
  // Covers the net search and the checks, and puts back the former budget on an exception as well.
  AuditWorkScope work(auditWorkLimit(runs_.size() + pins_.size() + parts_.size()));
  inferNets();
  checkUnconnectedPins();
  checkDanglingWires();
  checkSinglePinNets();
  checkOverlaps();
  checkPullupsAndDecoupling();

  // The order must match kPieces below, and the loops count on nine entries. inferredNets_ is left
  // out because it holds results, not findings.
  const AuditList* lists[] = {&unconnectedPins_, &danglingWires_,    &componentIssues_,
                              &netIssues_,       &singlePinNets_,    &overlaps_,
                              &pullupIssues_,    &decouplingIssues_, &voltageDomainIssues_};
  std::int64_t counts[9];
  for (std::size_t i = 0; i < 9; ++i) counts[i] = lists[i]->total();
  bool passed = shorts_ == 0;
  for (std::int64_t c : counts) passed = passed && c == 0;
  static const char* const kPieces[] = {" unconnected pins • ", " dangling wires • ",    " component issues • ",
                                        " net issues • ",       " single-pin nets • ",   " overlaps • ",
                                        " pull-up issues • ",   " decoupling issues • ", " voltage domain issues"};
  summary = std::string("Schematic ERC ") + (passed ? "PASSED" : "FAILED") + " • ";
  for (std::size_t i = 0; i < 9; ++i) summary += formatInt(counts[i]) + kPieces[i];

  auto count = [](const AuditList& list) { return list.total(); };
  // The counts are totals, while the arrays stop at the cap, so a count can be larger than its
  // array.
  json out{{"ok", true},
           {"passed", passed},
           {"total_part_components", totalParts_},
           {"total_pins", totalPins_},
           {"unconnected_pins_count", count(unconnectedPins_)},
           {"unconnected_pins", unconnectedPins_.items()},
           {"dangling_wires_count", count(danglingWires_)},
           {"dangling_wires", danglingWires_.items()},
           {"component_issues_count", count(componentIssues_)},
           {"component_issues", componentIssues_.items()},
           {"net_issues_count", count(netIssues_)},
           {"net_issues", netIssues_.items()},
           {"single_pin_nets_count", count(singlePinNets_)},
           {"single_pin_nets", singlePinNets_.items()},
           {"overlapping_components_count", count(overlaps_)},
           {"overlapping_components", overlaps_.items()},
           {"pullup_issues_count", count(pullupIssues_)},
           {"pullup_issues", pullupIssues_.items()},
           {"decoupling_issues_count", count(decouplingIssues_)},
           {"decoupling_issues", decouplingIssues_.items()},
           {"voltage_domain_issues_count", count(voltageDomainIssues_)},
           {"voltage_domain_issues", voltageDomainIssues_.items()},
           {"inferred_nets_count", count(inferredNets_)},
           {"inferred_nets", inferredNets_.items()},
           {"summary", summary}};
  // Here inferred nets do count, as their list can be cut too. The field is absent when nothing
  // was cut.
  bool truncated = inferredNets_.truncated();
  for (const AuditList* list : lists) truncated = truncated || list->truncated();
  if (truncated) out["truncated"] = true;
  return out;
}

}  // namespace

// Ignores case and lets a digit, a question mark, an underscore or the end follow the prefix: R12,
// r? and R match R, while RN1 and RST do not.
bool hasDesignatorPrefix(std::string_view designator, std::string_view prefix) {
  const std::string d = upperCopy(designator);
  const std::string p = upperCopy(prefix);
  if (!startsWith(d, p)) return false;
  if (d.size() == p.size()) return true;
  const char next = d[p.size()];
  return (next >= '0' && next <= '9') || next == '?' || next == '_';
}

NetNameClass classifyNetName(std::string_view name) {
  NetNameClass out;
  std::string n = upperCopy(name);
  if (n.empty()) return out;
  static const std::set<std::string> kGround = {"GND", "AGND", "DGND", "PGND", "SGND", "VSS", "AVSS", "DVSS", "0V"};
  // Ground comes first, so VCC_GND is a ground net in spite of its prefix.
  if (kGround.count(n) != 0 || startsWith(n, "GND_") || (n.size() >= 4 && endsWith(n, "_GND"))) {
    out.isGround = true;
    return out;
  }
  static const std::set<std::string> kPower = {"VCC",  "VDD", "AVCC", "AVDD", "DVCC", "DVDD", "PVCC", "PVDD",
                                               "VBUS", "VIN", "VSYS", "VBAT", "VPWR", "V+",   "VS"};
  if (kPower.count(n) != 0) {
    out.isPower = true;
    return out;
  }
  // Takes off at most one prefix, and then a plus sign, to bare the voltage: VDD_3V3 and +3V3 both
  // become 3V3.
  for (const char* prefix : {"VDD_", "VCC_", "PWR_", "V_"}) {
    if (startsWith(n, prefix)) {
      n.erase(0, std::string_view(prefix).size());
      break;
    }
  }
  if (startsWith(n, "+")) n.erase(0, 1);
  const std::size_t v = n.find('V');
  // The V stands for the decimal point and needs something before it: 3V3 reads as 3.3 and 12V as
  // 12, while V5 is neither power nor ground.
  if (v == std::string::npos || v == 0) return out;
  const std::string before = n.substr(0, v), after = n.substr(v + 1);
  for (char c : before)
    if (!((c >= '0' && c <= '9') || c == '.')) return out;
  for (char c : after)
    if (!(c >= '0' && c <= '9')) return out;
  const std::string text = after.empty() ? before : before + "." + after;
  std::size_t consumed = 0;
  const auto value = parseDoublePrefix(text, &consumed);
  if (!value || consumed == 0) return out;
  // 0V0 reads as 0.0 and is therefore not power.
  out.isPower = *value > 0;
  return out;
}

namespace erc_detail {
json auditSchematicErcWith(const json& args, AuditPairSearch search, std::string& summary) {
  ErcAudit audit(args, search);
  return audit.run(summary);
}
}  // namespace erc_detail

// On success message carries the summary, on failure the error text that the reply repeats.
// Exceptions other than the two caught here go on to the caller.
json auditSchematicErc(const AcceleratorState& state, const json& args, bool& ok, std::string& message) {
  if (!args.is_object()) {
    ok = false;
    message = std::string(kToolName) + " requires a JSON object payload";
    return json{{"ok", false}, {"error", message}};
  }
  json report;
  try {
    report = erc_detail::auditSchematicErcWith(args, PairSearch::Indexed, message);
  } catch (const ErcTooLarge&) {
    ok = false;
    message = kTooLargeError;
    return json{{"ok", false}, {"error", message}};
  } catch (const AuditWorkExceeded& e) {
    ok = false;
    message = std::string(kToolName) + ": " + e.what();
    return json{{"ok", false}, {"error", message}};
  }
  ok = true;
  state.annotateToolResult(report, kToolName);
  return report;
}

}  // namespace tesvo
