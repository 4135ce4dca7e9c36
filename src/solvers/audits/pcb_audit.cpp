/*
 * Checks whether the copper of a board joins the pads that share a net, and lists what is loose or
 * far apart. The JSON is first read into one AuditBoard in a single length unit, so every later
 * distance test compares like with like. An accelerator may then decide which track ends are
 * anchored; without its answer the same question is settled on the processor. PcbAudit finally
 * sorts the items by net, merges touching ones into islands with a union-find, and tests track
 * ends, schematic references and capacitor distances. Box searches only propose pairs there, and
 * exact geometry decides. The public entry point wraps this with an item limit, a work budget and
 * error replies.
 */
#include "solvers/audits/pcb_audit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "common/call_control.h"
#include "common/numbers.h"
#include "common/text.h"
#include "solvers/audits/audit_list.h"
#include "solvers/board_input/board_items.h"
#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/contact_geometry.h"
#include "solvers/audits/union_find.h"

namespace tesvo {

namespace {

constexpr char kToolName[] = "eda_calc_pcb_connectivity_audit";
// One mil is 0.0254 mm, so this is 1 / 0.0254. It becomes unitPerMm for boards given in mil.
constexpr double kMilPerMm = 39.37007874015748;
constexpr double kDegToRad = 0.017453292519943295;

// The order of the keys is their priority: the first one that getNumber can read wins, and a key
// it cannot read is passed over rather than ending the search.
std::optional<double> firstNumber(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto v = getNumber(obj, key)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> firstString(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto v = getString(obj, key)) return v;
  }
  return std::nullopt;
}

bool has(const json& obj, const char* key) { return findMember(obj, key) != nullptr; }

// Gives null both for an absent key and for a value of another type, so callers need one test
// before they loop.
const json* arrayMember(const json& obj, const char* key) {
  const json* m = findMember(obj, key);
  return (m != nullptr && m->is_array()) ? m : nullptr;
}

// Changes the letters a to z only and leaves other bytes alone, so the result does not depend on
// the locale.
std::string upperCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The caller must have checked that the value is an integer. Unsigned values take their own path
// because those above the signed 64-bit range would not survive the signed conversion.
std::string integerText(const json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return formatInt(v.get<std::int64_t>());
}

// Accepts several spellings of an outline, even mixed in one list: flat numbers taken two at a
// time, [x, y] pairs, and objects with x and y or x_mm and y_mm. For example [0, 0, "L", 10, 0,
// "ARC", 90, 10, 10] gives (0,0), (10,0) and (10,10). Only the _mm form is scaled; the others are
// already in the board's unit.
void parsePourPoints(const json& list, double unitPerMm, std::vector<std::pair<double, double>>& out) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& e = list[i];
    if (e.is_string()) {
      if (upperCopy(e.get<std::string>()) == "ARC" && i + 1 < list.size() && list[i + 1].is_number()) {
        // The number after ARC is not a coordinate here. Left in place it would pair with the next
        // x and shift the points that follow.
        ++i;
      }
    } else if (e.is_object()) {
      auto x = getNumber(e, "x"), y = getNumber(e, "y");
      if (x && y) {
        out.emplace_back(*x, *y);
      } else {
        auto xm = getNumber(e, "x_mm"), ym = getNumber(e, "y_mm");
        if (xm && ym) out.emplace_back(*xm * unitPerMm, *ym * unitPerMm);
      }
    } else if (e.is_array()) {
      if (e.size() > 1 && e[0].is_number() && e[1].is_number()) {
        out.emplace_back(e[0].get<double>(), e[1].get<double>());
      }
    } else if (e.is_number()) {
      // A number with no number right after it is dropped, so a point is never built from half a
      // pair.
      if (i + 1 < list.size() && list[i + 1].is_number()) {
        out.emplace_back(e.get<double>(), list[i + 1].get<double>());
        ++i;
      }
    }
  }
}

// All or nothing: out stays untouched unless the four values are there, which lets callers chain
// alternative spellings with || on the same buffer.
bool fourNumbers(const json& obj, const char* a, const char* b, const char* c, const char* d, double out[4]) {
  auto va = getNumber(obj, a), vb = getNumber(obj, b), vc = getNumber(obj, c), vd = getNumber(obj, d);
  if (!(va && vb && vc && vd)) return false;
  out[0] = *va, out[1] = *vb, out[2] = *vc, out[3] = *vd;
  return true;
}

// Collects an outline and a bounding box independently, then derives whichever is missing from the
// other. Call it after the pads are read, because a pour with a net but no geometry may take its
// extent from them. A pour is stored only if it has a net and some geometry.
void readPour(AuditBoard& board, const json& p, const json& args) {
  AuditPour pour;
  // Numbering follows the pours already stored, so a rejected pour uses up no number while layer
  // copies do: with two entries stored, the next default is pour_3.
  pour.id = getString(p, "id").value_or("pour_" + formatInt(static_cast<std::int64_t>(board.pours.size()) + 1));
  pour.net = stringOr(p, "net", "");
  pour.layer = normalizeLayerName(p, "TopLayer");

  // The first key that holds an array ends the search, even if no point could be read from it. An
  // object without an inner array lets the search go on to the next key.
  for (const char* key : {"polygon", "points", "complexPolygon", "complex_polygon", "outline", "source", "Source"}) {
    const json* m = findMember(p, key);
    if (m == nullptr) continue;
    if (m->is_array()) {
      parsePourPoints(*m, board.unitPerMm, pour.vertices);
      break;
    }
    if (m->is_object()) {
      const json* inner = nullptr;
      for (const char* sub : {"polygon", "points", "outline", "source", "Source"}) {
        if ((inner = arrayMember(*m, sub)) != nullptr) break;
      }
      if (inner != nullptr) {
        parsePourPoints(*inner, board.unitPerMm, pour.vertices);
        break;
      }
    }
  }

  // Explicit corners win, first on the pour itself and then in its bbox object. The x, y, width,
  // height form is looked at only when there is no bbox object.
  double box[4];
  bool found = fourNumbers(p, "x_min", "y_min", "x_max", "y_max", box) ||
               fourNumbers(p, "min_x", "min_y", "max_x", "max_y", box);
  if (!found) {
    const json* bbox = findMember(p, "bbox");
    if (bbox != nullptr && bbox->is_object()) {
      found = fourNumbers(*bbox, "x_min", "y_min", "x_max", "y_max", box) ||
              fourNumbers(*bbox, "min_x", "min_y", "max_x", "max_y", box);
    } else if (has(p, "x") && has(p, "y") && (has(p, "width") || has(p, "w")) && (has(p, "height") || has(p, "h"))) {
      const double x = numberOr(p, "x", 0), y = numberOr(p, "y", 0);
      const double w = has(p, "width") ? numberOr(p, "width", 0) : numberOr(p, "w", 0);
      const double h = has(p, "height") ? numberOr(p, "height", 0) : numberOr(p, "h", 0);
      // Here x and y are the lower corner. A zero or negative size counts as no box, so the later
      // fallbacks still get their turn.
      if (w > 0 && h > 0) {
        box[0] = x, box[1] = y, box[2] = x + w, box[3] = y + h;
        found = true;
      }
    }
  }
  if (found) {
    // Sorting the corners accepts a box given the wrong way round: x_min 10 with x_max 4 becomes 4
    // to 10. The early rejection in pointInOrNearPolygon relies on this order.
    pour.minX = std::min(box[0], box[2]), pour.maxX = std::max(box[0], box[2]);
    pour.minY = std::min(box[1], box[3]), pour.maxY = std::max(box[1], box[3]);
    pour.bboxValid = true;
  }
  auto corners = [&pour] {
    // The corners go round the rectangle, since consecutive vertices are read as edges; another
    // order would make it cross itself.
    pour.vertices = {{pour.minX, pour.minY}, {pour.maxX, pour.minY}, {pour.maxX, pour.maxY}, {pour.minX, pour.maxY}};
  };
  if (found && pour.vertices.empty()) corners();
  // With an outline but no stated box, the box is measured from the vertices. When both are given,
  // the stated box is kept as it is.
  if (!found && !pour.vertices.empty()) {
    pour.minX = pour.maxX = pour.vertices[0].first;
    pour.minY = pour.maxY = pour.vertices[0].second;
    for (const auto& [x, y] : pour.vertices) {
      pour.minX = std::min(pour.minX, x), pour.maxX = std::max(pour.maxX, x);
      pour.minY = std::min(pour.minY, y), pour.maxY = std::max(pour.maxY, y);
    }
    pour.bboxValid = true;
  }
  if (!found && pour.vertices.empty() && !pour.net.empty()) {
    // A pour without geometry covers the board.
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    bool any = false;
    if (const json* outline = arrayMember(args, "board_outline")) {
      for (const json& e : *outline) {
        if (!e.is_object()) continue;
        double s[4];
        if (!fourNumbers(e, "x1", "y1", "x2", "y2", s)) continue;
        any = true;
        minX = std::min({minX, s[0], s[2]}), maxX = std::max({maxX, s[0], s[2]});
        minY = std::min({minY, s[1], s[3]}), maxY = std::max({maxY, s[1], s[3]});
      }
    }
    // Pads stand in only when the outline gave no usable segment. Each one extends the box by its
    // full size on both sides: a pad at x 10 with sizeX 2 covers 8 to 12.
    if (!any) {
      for (const AuditPad& pad : board.pads) {
        minX = std::min(minX, pad.x - pad.sizeX), maxX = std::max(maxX, pad.x + pad.sizeX);
        minY = std::min(minY, pad.y - pad.sizeY), maxY = std::max(maxY, pad.y + pad.sizeY);
      }
    }
    // Fails when neither outline nor pads gave a coordinate, because the infinities are still
    // inverted; the pour then has no geometry and is dropped below.
    if (maxX >= minX && maxY >= minY) {
      pour.minX = minX, pour.minY = minY, pour.maxX = maxX, pour.maxY = maxY;
      pour.bboxValid = true;
      corners();
    }
  }
  // Connectivity is worked out net by net, so a pour without a net could join nothing.
  if (pour.net.empty() || !(pour.vertices.size() > 2 || pour.bboxValid)) return;
  // A zone on several layers ("layers") is a pour on each of them.
  std::vector<std::string> more;
  if (const json* layers = arrayMember(p, "layers"); layers != nullptr && layers->size() > 1)
    for (const json& name : *layers) {
      if (!name.is_string()) continue;
      // The name is wrapped in an object so that it passes through the same alias table as a plain
      // layer member.
      std::string layer = normalizeLayerName(json{{"layer", name}}, "TopLayer");
      // Duplicates are compared after normalising: F.Cu and Top are both TopLayer and give one
      // entry.
      if (layer != pour.layer && std::find(more.begin(), more.end(), layer) == more.end())
        more.push_back(std::move(layer));
    }
  board.pours.push_back(std::move(pour));
  for (std::string& layer : more) {
    // The copy is taken before push_back, which may move the vector's storage and would invalidate
    // a reference into it.
    AuditPour copy = board.pours.back();
    copy.layer = std::move(layer);
    // Marks the extra entries so that pours_count in the report counts a zone on three layers
    // once.
    copy.layerCopy = true;
    board.pours.push_back(std::move(copy));
  }
}

}  // namespace

// Zero stands for no usable value: absent, zero, negative and not-a-number inputs all end there,
// since the comparison fails for each.
double jsonPositiveNumber(const json& obj, std::string_view key) {
  const auto v = getNumber(obj, key);
  return (v && *v > 0) ? *v : 0.0;
}

// Brings the layer spellings of different tools to one name, because shareLayer compares plain
// strings. The integer 15 becomes "15" and then InnerLayer1. A layer member that is neither a
// string nor an integer leaves the default in place.
std::string normalizeLayerName(const json& item, const std::string& defaultLayer) {
  std::string name = defaultLayer;
  if (const json* layer = findMember(item, "layer")) {
    if (layer->is_string()) {
      name = layer->get<std::string>();
    } else if (layer->is_number_integer()) {
      name = integerText(*layer);
    }
  }
  static const std::map<std::string, std::string> kNames = {
      {"TopLayer", "TopLayer"},       {"1", "TopLayer"},
      {"F.Cu", "TopLayer"},           {"Top", "TopLayer"},
      {"BottomLayer", "BottomLayer"}, {"2", "BottomLayer"},
      {"B.Cu", "BottomLayer"},        {"Bottom", "BottomLayer"},
      {"InnerLayer1", "InnerLayer1"}, {"15", "InnerLayer1"},
      {"In1.Cu", "InnerLayer1"},      {"InnerLayer2", "InnerLayer2"},
      {"16", "InnerLayer2"},          {"In2.Cu", "InnerLayer2"},
      {"InnerLayer3", "InnerLayer3"}, {"17", "InnerLayer3"},
      {"In3.Cu", "InnerLayer3"},      {"InnerLayer4", "InnerLayer4"},
      {"18", "InnerLayer4"},          {"In4.Cu", "InnerLayer4"},
      {"MultiLayer", "MultiLayer"},   {"12", "MultiLayer"},
      {"*.Cu", "MultiLayer"},         {"Multi-Layer", "MultiLayer"},
      {"PTH", "MultiLayer"},          {"thru_hole", "MultiLayer"}};
  auto it = kNames.find(name);
  // An unlisted name is kept as it stands, so two items with the same unlisted layer still match
  // each other. The lookup is case-sensitive.
  return it == kNames.end() ? name : it->second;
}

// The layer as a number for the device pass, which takes floats and not strings. MultiLayer is -1,
// apart from the real layers, and names outside this list get 6.
int auditLayerIndex(const std::string& layer) {
  if (layer == "TopLayer") return 0;
  if (layer == "BottomLayer") return 1;
  if (layer == "InnerLayer1") return 2;
  if (layer == "InnerLayer2") return 3;
  if (layer == "InnerLayer3") return 4;
  if (layer == "InnerLayer4") return 5;
  if (layer == "MultiLayer") return -1;
  return 6;
}

// Hands out ids from 1 in order of first use: GND, VCC, GND gives 1, 2, 1. Zero is never given
// out, and runDevicePass uses it for items without a net.
int auditNetId(std::map<std::string, int>& table, const std::string& name) {
  auto it = table.find(name);
  if (it != table.end()) return it->second;
  const int id = static_cast<int>(table.size()) + 1;
  table.emplace(name, id);
  return id;
}

// Combines an even-odd crossing count with the distance to each edge, so a point counts when it is
// inside or within tolerance of the border. In a square from 0 to 10, the point (5,5) lies left of
// the right-hand edge only, giving one crossing and therefore inside.
bool pointInOrNearPolygon(const AuditPour& pour, double x, double y, double tolerance) {
  // Cheap rejection before the walk over the edges. It depends on the box enclosing the outline.
  if (pour.bboxValid && (x < pour.minX - tolerance || x > pour.maxX + tolerance || y < pour.minY - tolerance ||
                         y > pour.maxY + tolerance)) {
    return false;
  }
  const auto& v = pour.vertices;
  // Fewer than three vertices enclose no area, so the box alone decides, and the point has already
  // passed the box test.
  if (v.size() < 3) return pour.bboxValid;
  bool inside = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto& prev = v[i == 0 ? v.size() - 1 : i - 1];
    const auto& cur = v[i];
    // Comparing strictly on both ends counts a vertex lying exactly at height y for one side only,
    // so a shared corner is not counted twice. Horizontal edges never pass this test.
    if ((cur.second > y) != (prev.second > y)) {
      // The tiny term has the same sign as the height difference it is added to, so it moves the
      // divisor away from zero and never towards it.
      const double e = cur.second <= prev.second ? 1e-15 : -1e-15;
      const double xc = cur.first + (prev.first - cur.first) * (y - cur.second) / ((prev.second - cur.second) + e);
      if (x < xc) inside = !inside;
    }
    const double ex = cur.first - prev.first, ey = cur.second - prev.second;
    const double len2 = ex * ex + ey * ey;
    double d;
    // Repeated vertices form an edge of no length. Projecting onto it would divide by nearly zero,
    // so the distance to the vertex is used.
    if (len2 < 1e-12) {
      d = std::hypot(x - prev.first, y - prev.second);
    } else {
      const double t = std::clamp(((x - prev.first) * ex + (y - prev.second) * ey) / len2, 0.0, 1.0);
      d = std::hypot(x - (prev.first + t * ex), y - (prev.second + t * ey));
    }
    // Being near any edge settles the answer at once, whatever the crossing count is so far.
    if (tolerance >= d) return true;
  }
  return inside;
}

// Turns one JSON pad into an AuditPad with a usable size, rotation and layer, and appends it. The
// inherited frame is given only for pads that belong to a footprint, and it also selects which way
// an angle turns.
void parseAuditPad(AuditBoard& board, const json& pad, const std::string& defaultReference,
                   const AuditPadFrame* inherited) {
  if (!pad.is_object()) return;
  BoardInputFaults faults;  // the audit sets no limit: never any
  const PadItem item = readPadItem(LengthFrame::inputUnits(board.unitPerMm), pad, {"pads", board.pads.size()}, faults);
  AuditPad p;
  p.id = item.id.value_or("pad_" + formatInt(static_cast<std::int64_t>(board.pads.size()) + 1));
  p.reference = item.reference.value_or(defaultReference);
  p.number = item.number;
  p.net = item.net;
  p.x = item.x.value_or(0);
  p.y = item.y.value_or(0);
  double w = item.width, h = item.height;
  const double d = item.drill;
  // The pad is made at least as large as its hole: width 1.0 with drill 1.2 becomes 1.2. This
  // comes before the zero test, so a drilled pad without a size takes the drill and not the
  // default.
  if (d > 0) {
    w = std::max(w, d);
    h = std::max(h, d);
  }
  if (w == 0) w = board.defaultPadSize;
  if (h == 0) h = board.defaultPadSize;
  // The floor comes last, so it applies to given, drilled and default sizes alike.
  p.sizeX = std::max(w, board.minPadSize);
  p.sizeY = std::max(h, board.minPadSize);

  if (const auto a = item.rotation; a && inherited != nullptr) {
    // A footprint's pad: its angle turns as its footprint's does.
    const auto [c, negS] = rotateKicadOffset(1, 0, *a);
    p.cosRot = c;
    p.sinRot = negS;
  } else if (a) {
    // A pad listed on its own turns the plain way, with a positive sine for a positive angle.
    p.cosRot = std::cos(*a * kDegToRad);
    p.sinRot = std::sin(*a * kDegToRad);
  } else if (inherited != nullptr) {
    // A footprint pad without an angle of its own takes the footprint's. With neither, the frame
    // keeps the defaults of AuditPad.
    p.cosRot = inherited->cosRot;
    p.sinRot = inherited->sinRot;
  }
  // A hole goes through the board, so a drilled pad counts on all layers whatever layer it names.
  p.layer = d > 0 ? "MultiLayer" : normalizeLayerName(pad, "TopLayer");
  // A reference seen on a pad is enough for the schematic comparison to treat the part as placed.
  if (!p.reference.empty()) board.pcbReferences.insert(p.reference);
  board.pads.push_back(std::move(p));
}

// Reads the whole request in an order that matters: the unit first, since all defaults and lengths
// are scaled by it, then pads, tracks and vias, and pours after the pads they may be measured
// from.
AuditBoard readAuditBoard(const json& args) {
  AuditBoard board;
  const std::string units = stringOr(args, "units", "");
  board.milMode = units == "mil";
  // Without a stated unit, one shape of request is judged by size: any pad coordinate beyond 300
  // means mil. A value of 1200 would be 1.2 m in millimetres but is 30.48 mm in mil.
  if (units.empty() && has(args, "components") && has(args, "pads") && !has(args, "footprints") &&
      !has(args, "pcb_components")) {
    if (const json* pads = arrayMember(args, "pads")) {
      for (const json& p : *pads) {
        if (!p.is_object()) continue;
        if (std::fabs(numberOr(p, "x", 0)) > 300 || std::fabs(numberOr(p, "y", 0)) > 300) {
          board.milMode = true;
          break;
        }
      }
    }
  }
  const double k = board.milMode ? kMilPerMm : 1.0;
  board.unitPerMm = k;
  // Limits and defaults are written in millimetres and scaled once here: 0.08 mm stays 0.08, or
  // becomes about 3.15 on a mil board.
  board.touchTolerance = 0.08 * k;
  board.defaultTrackWidth = 0.25 * k;
  board.minTrackWidth = 0.05 * k;
  board.defaultViaDiameter = 0.6 * k;
  board.minViaDiameter = 0.2 * k;
  board.defaultPadSize = 0.6 * k;
  board.minPadSize = 0.1 * k;
  const LengthFrame lengthFrame = LengthFrame::inputUnits(k);

  if (const json* pads = arrayMember(args, "pads")) {
    for (const json& p : *pads) parseAuditPad(board, p, "");
  }
  // If the request lists pads at the top level, footprints add only their references. Reading
  // their pads too could enter the same copper twice.
  const bool topLevelPads = !board.pads.empty();
  if (const json* footprints = arrayMember(args, "footprints")) {
    for (std::size_t index = 0; index < footprints->size(); ++index) {
      const json& f = (*footprints)[index];
      if (!f.is_object()) continue;
      const std::string ref = firstString(f, {"reference", "ref"}).value_or("");
      if (!ref.empty()) board.pcbReferences.insert(ref);
      if (topLevelPads) continue;
      const json* pads = arrayMember(f, "pads");
      if (pads == nullptr) continue;
      BoardInputFaults faults;
      const ItemPlace place{"footprints", index};
      const double fx = readLength(lengthFrame, f, {"x_mm"}, {"x"}, place, faults).value_or(0);
      const double fy = readLength(lengthFrame, f, {"y_mm"}, {"y"}, place, faults).value_or(0);
      const double theta = firstNumber(f, {"rotation_deg", "rotation"}).value_or(0);
      // The audit's frame turns the other way from KiCad's offset rule.
      const auto [c, negS] = rotateKicadOffset(1, 0, theta);
      // The pair is stored as cosine and sine of the audit's own frame; the sign change is already
      // in the second value.
      const AuditPadFrame frame{c, negS};
      const json* footprintLayer = findMember(f, "layer");
      for (const json& pad : *pads) {
        if (!pad.is_object()) continue;
        // The input is const and may leave out what the footprint supplies, so the gaps are filled
        // in a copy that then goes through parseAuditPad like any other pad.
        json copy = pad;
        if (!has(copy, "ref") && !has(copy, "reference")) copy["ref"] = ref;
        // A pad with its own x or x_mm is taken as already placed. Otherwise its offset is turned
        // by the footprint's angle and added to the origin: rel_x 2 on an unrotated footprint at
        // (10,20) lands at (12,20).
        if (!has(copy, "x") && !has(copy, "x_mm")) {
          const double dx = firstNumber(pad, {"rel_x", "dx"}).value_or(0);
          const double dy = firstNumber(pad, {"rel_y", "dy"}).value_or(0);
          const auto [rx, ry] = rotateKicadOffset(dx, dy, theta);
          copy["x"] = fx + rx;
          copy["y"] = fy + ry;
        }
        // The layer is copied as written; parseAuditPad normalises it, and overrides it if the pad
        // is drilled.
        if (!has(copy, "layer") && footprintLayer != nullptr) copy["layer"] = *footprintLayer;
        parseAuditPad(board, copy, ref, &frame);
      }
    }
  }

  BoardInputFaults faults;
  if (const json* tracks = arrayMember(args, "tracks")) {
    for (std::size_t i = 0; i < tracks->size(); ++i) {
      const json& t = (*tracks)[i];
      if (!t.is_object()) continue;
      TrackItem item = readTrackItem(lengthFrame, t, {"tracks", i}, faults);
      AuditTrack base;
      // The default counts stored segments, and the segments of one track share its id. After a
      // first track of three segments, the next unnamed one is trk_4.
      base.id = item.id.value_or("trk_" + formatInt(static_cast<std::int64_t>(board.tracks.size()) + 1));
      base.net = std::move(item.net);
      base.layer = normalizeLayerName(t, "TopLayer");
      base.width = std::max(item.width.value_or(board.defaultTrackWidth), board.minTrackWidth);
      // Each straight piece becomes a track of its own, so the later geometry handles only single
      // segments. Where pieces meet, their shared ends anchor each other.
      for (const TrackSegment& s : item.segments) {
        AuditTrack seg = base;
        seg.x1 = s.x1, seg.y1 = s.y1;
        seg.x2 = s.x2, seg.y2 = s.y2;
        board.tracks.push_back(std::move(seg));
      }
    }
  }

  if (const json* vias = arrayMember(args, "vias")) {
    for (std::size_t i = 0; i < vias->size(); ++i) {
      const json& v = (*vias)[i];
      if (!v.is_object()) continue;
      ViaItem item = readViaItem(lengthFrame, v, {"vias", i}, faults);
      AuditVia via;
      via.id = item.id.value_or("via_" + formatInt(static_cast<std::int64_t>(board.vias.size()) + 1));
      via.net = std::move(item.net);
      via.x = item.x.value_or(0);
      via.y = item.y.value_or(0);
      // The floor keeps a via with a zero or tiny diameter from becoming a bare point in the
      // contact tests.
      via.diameter = std::max(item.diameter.value_or(board.defaultViaDiameter), board.minViaDiameter);
      board.vias.push_back(std::move(via));
    }
  }

  // The lists under all three keys are read and added together; they are not alternatives. This
  // must stay below the pad reading, because readPour may measure board.pads.
  for (const char* key : {"pours", "zones", "copper_pours"}) {
    if (const json* list = arrayMember(args, key)) {
      for (const json& p : *list) {
        if (p.is_object()) readPour(board, p, args);
      }
    }
  }

  // Both lists add to the set of placed parts, in which a repeated reference has no effect.
  for (const char* key : {"pcb_components", "components"}) {
    if (const json* list = arrayMember(args, key)) {
      for (const json& c : *list) {
        if (!c.is_object()) continue;
        const std::string ref = firstString(c, {"reference", "ref", "designator"}).value_or("");
        if (!ref.empty()) board.pcbReferences.insert(ref);
      }
    }
  }

  if (const json* list = arrayMember(args, "schematic_components")) {
    std::set<std::string> taken;
    for (const json& c : *list) {
      if (!c.is_object()) continue;
      const std::string r = firstString(c, {"reference", "ref", "designator"}).value_or("");
      const std::string kind = firstString(c, {"component_type", "type"}).value_or("");
      const std::string f = stringOr(c, "footprint", "");
      // Ports, frames and power symbols have no body on a board, so reporting them as unsynced
      // would be noise.
      if (r.empty() || kind == "netport" || kind == "frame" || kind == "power" || kind == "netflag") continue;
      // Catches the same kinds of symbol by reference when the type does not tell, for instance
      // #PWR01.
      if (startsWith(r, "FRAME") || startsWith(r, "#") || r == "GND" || r == "VCC") continue;
      // Keeps an entry that names a footprint, has no type, or has the type part. A symbol of
      // another type without a footprint is left out.
      if (!(!f.empty() || kind.empty() || kind == "part")) continue;
      // The first entry for a reference wins, so a part drawn as several units, such as U1 twice,
      // is checked once.
      if (!taken.insert(r).second) continue;
      board.schematicComponents.push_back({r, stringOr(c, "value", ""), f});
    }
  }

  // This limit is in millimetres whatever the board's unit; decoupling() converts its distances to
  // match. Missing, zero and negative values fall back to 5.
  const double limit = numberOr(args, "max_decoupling_distance_mm", 0);
  board.decouplingLimitMm = limit > 0 ? limit : 5.0;
  return board;
}

namespace {

// Projects the point onto the segment and clamps the position to its ends. For the point (12,0)
// and a segment from (0,0) to (10,0), t is 1.2, cut to 1, and the distance is 2.
double segmentPointDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  if (len2 < 1e-12) return std::hypot(px - ax, py - ay);
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Turns the point back into the pad's own frame, where the pad is an upright rectangle about the
// origin and its half sizes describe it.
double pointPadDistance(const AuditPad& pad, double px, double py) {
  const double dx = px - pad.x, dy = py - pad.y;
  const double lx = dx * pad.cosRot + dy * pad.sinRot;
  const double ly = dy * pad.cosRot - dx * pad.sinRot;
  return pointRectDistance(lx, ly, pad.sizeX / 2, pad.sizeY / 2);
}

// The centre and the four corners of the pad in board coordinates.
std::array<std::pair<double, double>, 5> padSamples(const AuditPad& pad) {
  std::array<std::pair<double, double>, 5> out;
  out[0] = {pad.x, pad.y};
  const double hx = pad.sizeX / 2, hy = pad.sizeY / 2;
  const double corners[4][2] = {{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}};
  for (int i = 0; i < 4; ++i) {
    const double lx = corners[i][0], ly = corners[i][1];
    // The forward rotation, opposite to the one in pointPadDistance. Index 0 is already the
    // centre, hence the shift by one.
    out[static_cast<std::size_t>(i) + 1] = {pad.x + lx * pad.cosRot - ly * pad.sinRot,
                                            pad.y + lx * pad.sinRot + ly * pad.cosRot};
  }
  return out;
}

// Measures to the track's centre line, so callers must add half the track width to their limit.
// Both ends go into the pad's frame, which keeps the segment straight and its length unchanged.
double padTrackDistance(const AuditPad& pad, const AuditTrack& t) {
  auto local = [&pad](double px, double py) {
    const double dx = px - pad.x, dy = py - pad.y;
    return std::pair<double, double>{dx * pad.cosRot + dy * pad.sinRot, dy * pad.cosRot - dx * pad.sinRot};
  };
  const auto [ax, ay] = local(t.x1, t.y1);
  const auto [bx, by] = local(t.x2, t.y2);
  return padSegmentDistance(ax, ay, bx, by, pad.sizeX / 2, pad.sizeY / 2);
}

// Works on normalised names only. MultiLayer on either side matches every layer.
bool shareLayer(const std::string& a, const std::string& b) { return a == b || a == "MultiLayer" || b == "MultiLayer"; }
// An item without a net is compatible with anything, so in danglingEnds unnamed copper can still
// anchor a track end.
bool compatibleNets(const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; }

AuditBox padBox(const AuditPad& p) {
  // Half the diagonal covers the pad at any rotation: a 3 by 4 pad gets a radius of 2.5. The box
  // may be too large but must never be too small, or real contacts would not be proposed.
  const double r = 0.5 * std::hypot(p.sizeX, p.sizeY);
  return AuditBox{p.x - r, p.y - r, p.x + r, p.y + r};
}
AuditBox trackBox(const AuditTrack& t) {
  const double r = t.width / 2;
  return AuditBox{std::min(t.x1, t.x2) - r, std::min(t.y1, t.y2) - r, std::max(t.x1, t.x2) + r,
                  std::max(t.y1, t.y2) + r};
}
AuditBox viaBox(const AuditVia& v) {
  const double r = v.diameter / 2;
  return AuditBox{v.x - r, v.y - r, v.x + r, v.y + r};
}
// Uses the box unchecked, because readPour stores no pour without one.
AuditBox pourBox(const AuditPour& p) { return AuditBox{p.minX, p.minY, p.maxX, p.maxY}; }
AuditBox pointBox(double x, double y) { return AuditBox{x, y, x, y}; }

using UnionFind = AuditUnionFind;

// The request holds more items than one call reads.
struct BoardTooLarge {};
// The text of kTooLargeError spells this number out, so the two must change together.
constexpr std::size_t kMaxAuditItems = 1000000;
constexpr char kTooLargeError[] =
    "eda_calc_pcb_connectivity_audit: at most 1000000 pads, tracks, vias and pours per call";

// Counts plain loops of the audit against its work budget, polling the call's
// cancellation now and then.
void pollWork(std::size_t steps) {
  // Kept per thread and across calls, so many short loops add up to a check as well. With 1000
  // steps a call, each adds 1001 and the cancellation is polled on the 66th call.
  static thread_local std::size_t sinceCheck = 0;
  sinceCheck += steps + 1;
  if (sinceCheck >= 65536) {
    sinceCheck = 0;
    throwIfCallCancelled();
  }
  countAuditWork(steps + 1);
}

// Pads that normally carry no net, such as mounting holes. They are kept off the unassigned list,
// which would otherwise report them on sound boards.
bool isMountingFeature(const AuditPad& p) {
  return startsWith(p.reference, "H") || startsWith(p.reference, "MH") || p.number == "MP" || p.number == "MH" ||
         startsWith(p.id, "mh");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Requires a digit right after the prefix: U1 and IC3 match, USB1 does not.
bool isIcReference(const std::string& r) {
  if (r.size() >= 2 && (r[0] == 'U' || r[0] == 'u') && isDigit(r[1])) return true;
  return r.size() > 2 && (r[0] == 'I' || r[0] == 'i') && (r[1] == 'C' || r[1] == 'c') && isDigit(r[2]);
}
// The digit keeps out other prefixes that begin with C, such as CN1.
bool isCapacitorReference(const std::string& r) {
  return r.size() >= 2 && (r[0] == 'C' || r[0] == 'c') && isDigit(r[1]);
}
// Ground is ruled out before the supply names are searched as substrings; otherwise GND_5V would
// count as a supply because it contains 5V. A name such as VCC_CORE matches through VCC.
bool isSupplyNet(const std::string& net) {
  const std::string n = upperCopy(net);
  static const char* const kGround[] = {"GND", "AGND", "PGND", "DGND", "VSS", "VSSA", "GNDA"};
  for (const char* g : kGround)
    if (n == g) return false;
  if (startsWith(n, "GND") || startsWith(n, "VSS")) return false;
  if (startsWith(n, "+")) return true;
  static const char* const kSupply[] = {"VCC",  "VDD", "VBUS", "VBAT", "VSYS", "VIN", "3V3",
                                        "3.3V", "5V",  "12V",  "1V8",  "1.8V", "2V5", "2.5V"};
  for (const char* s : kSupply)
    if (n.find(s) != std::string::npos) return true;
  return false;
}

// The scale sets the decimals kept: 100 turns 1.2345 into 1.23.
double roundTo(double value, double scale) { return std::round(value * scale) / scale; }

// The default value means that no device ran, and danglingEnds then does all the work itself. In
// anchored, entry i belongs to track i, with bit 0 for its first end and bit 1 for its second.
struct GpuAnchoring {
  bool executed = false;
  std::string reportPrefix;  // kernelReportPrefix of the device that ran
  std::vector<int> anchored;
  int violations = 0;
};

// Packs the board into flat float arrays and asks the device which track ends are anchored.
// Without tracks or a ready device it returns the empty result. Tracks must be packed in board
// order, since the answer is read back by track index.
GpuAnchoring runDevicePass(const AcceleratorState& state, const AuditBoard& board) {
  GpuAnchoring out;
  if (board.tracks.empty() || !state.status.opencl_ready || !computeBackendReady()) return out;
  std::map<std::string, int> netIds;
  // The ids live only for this call and serve to compare nets; 0 marks an item without one.
  auto netId = [&netIds](const std::string& net) { return net.empty() ? 0 : auditNetId(netIds, net); };
  std::vector<ClFloat4> segEnds, segProps, padGeom, padProps, viaGeom;
  segEnds.reserve(board.tracks.size());
  segProps.reserve(board.tracks.size());
  for (const AuditTrack& t : board.tracks) {
    segEnds.push_back(
        {static_cast<float>(t.x1), static_cast<float>(t.y1), static_cast<float>(t.x2), static_cast<float>(t.y2)});
    segProps.push_back({static_cast<float>(t.width), static_cast<float>(auditLayerIndex(t.layer)),
                        static_cast<float>(netId(t.net)), static_cast<float>(board.touchTolerance)});
  }
  for (const AuditPad& p : board.pads) {
    // Pads are passed with half sizes and vias with radii, while tracks keep their full width.
    padGeom.push_back({static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.sizeX / 2),
                       static_cast<float>(p.sizeY / 2)});
    padProps.push_back({static_cast<float>(p.cosRot), static_cast<float>(p.sinRot),
                        static_cast<float>(auditLayerIndex(p.layer)), static_cast<float>(netId(p.net))});
  }
  for (const AuditVia& v : board.vias) {
    viaGeom.push_back({static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.diameter / 2),
                       static_cast<float>(netId(v.net))});
  }
  std::vector<int> pairs;
  // A false answer (refused, failed launch or read) leaves the processor path
  // in charge, silently.
  out.executed = computeBackend().launchAuditSegmentClearance(
      static_cast<int>(board.tracks.size()), static_cast<int>(board.pads.size()), static_cast<int>(board.vias.size()),
      static_cast<float>(0.15 * board.unitPerMm), segEnds, segProps, padGeom, padProps, viaGeom, out.anchored,
      out.violations, pairs);
  if (out.executed) out.reportPrefix = kernelReportPrefix(state.status);
  return out;
}

// Holds the state of a single audit. The board is kept by reference and must outlive the object,
// and run() should be called once per object, because the lists and counters only grow.
class PcbAudit {
 public:
  PcbAudit(const AuditBoard& board, AuditPairSearch search) : b_(board), search_(search) {}

  json run(const GpuAnchoring& gpu, std::string& summary);

 private:
  void netsAndIslands();
  void analyseNet(const std::string& name, const std::vector<std::size_t>& padIdx);
  void danglingEnds(const GpuAnchoring& gpu);
  void decoupling();

  const AuditBoard& b_;
  AuditPairSearch search_;
  // Indices into the board's vectors, grouped by net name. Pads without a net are left out here,
  // whereas the other three maps file such items under the empty name, which is never looked up.
  std::map<std::string, std::vector<std::size_t>> netPads_;
  std::map<std::string, std::vector<std::size_t>> netTracks_, netVias_, netPours_;
  // Counts only nets with at least two pads, so the fully routed figure can reach the total.
  std::int64_t totalNets_ = 0, fullyRouted_ = 0;
  AuditList unrouted_, dangling_, unassigned_, unsynced_, warnings_;
};

// Groups the items by net and then examines each net. The grouping must be complete before the
// first analyseNet call, which reads all four maps.
void PcbAudit::netsAndIslands() {
  for (std::size_t i = 0; i < b_.pads.size(); ++i) {
    const AuditPad& p = b_.pads[i];
    if (!p.net.empty()) {
      netPads_[p.net].push_back(i);
    } else if (!isMountingFeature(p)) {
      unassigned_.push_back(
          {{"id", p.id}, {"ref", p.reference}, {"pad", p.number}, {"x", p.x}, {"y", p.y}, {"layer", p.layer}});
    }
  }
  for (std::size_t i = 0; i < b_.tracks.size(); ++i) netTracks_[b_.tracks[i].net].push_back(i);
  for (std::size_t i = 0; i < b_.vias.size(); ++i) netVias_[b_.vias[i].net].push_back(i);
  for (std::size_t i = 0; i < b_.pours.size(); ++i) netPours_[b_.pours[i].net].push_back(i);
  for (const auto& [name, pads] : netPads_) {
    // One pad alone has nothing to be connected to, so its net counts neither as routed nor as
    // broken.
    if (pads.size() < 2) continue;
    ++totalNets_;
    analyseNet(name, pads);
  }
}

// Treats the items of one net as nodes, unites those that touch, and counts the groups that
// contain pads. If there is more than one, it reports the shortest gap between two groups as an
// airwire.
void PcbAudit::analyseNet(const std::string& name, const std::vector<std::size_t>& padIdx) {
  // Static, because listOf returns a reference that must stay valid for nets without tracks, vias
  // or pours.
  static const std::vector<std::size_t> kNone;
  auto listOf = [&name](const std::map<std::string, std::vector<std::size_t>>& m) -> const std::vector<std::size_t>& {
    auto it = m.find(name);
    return it == m.end() ? kNone : it->second;
  };
  const std::vector<std::size_t>& trk = listOf(netTracks_);
  const std::vector<std::size_t>& via = listOf(netVias_);
  const std::vector<std::size_t>& pour = listOf(netPours_);
  const std::size_t P = padIdx.size(), T = trk.size(), V = via.size(), Q = pour.size();
  // Nodes are numbered pads, tracks, vias, pours. With 3 pads, 2 tracks, 1 via and 1 pour, tracks
  // start at 3, vias at 5, the pour is 6 and n is 7. The range tests below tell the kinds apart by
  // these limits.
  const std::size_t t0 = P, v0 = P + T, q0 = P + T + V, n = q0 + Q;
  const double tol = b_.touchTolerance;

  std::vector<AuditBox> boxes;
  boxes.reserve(n);
  // The boxes must be pushed in node order, since the search answers with positions in this list.
  for (std::size_t i : padIdx) boxes.push_back(padBox(b_.pads[i]));
  for (std::size_t i : trk) boxes.push_back(trackBox(b_.tracks[i]));
  for (std::size_t i : via) boxes.push_back(viaBox(b_.vias[i]));
  for (std::size_t i : pour) boxes.push_back(pourBox(b_.pours[i]));
  AuditCandidates near(search_, boxes);
  UnionFind uf(n);
  // Each accessor is valid only for nodes of its own range; the loops check the range first.
  auto padAt = [&](std::size_t node) -> const AuditPad& { return b_.pads[padIdx[node]]; };
  auto trackAt = [&](std::size_t node) -> const AuditTrack& { return b_.tracks[trk[node - t0]]; };
  auto viaAt = [&](std::size_t node) -> const AuditVia& { return b_.vias[via[node - v0]]; };

  // 1. pad with pad
  for (std::size_t i = 0; i < P; ++i) {
    const AuditPad& a = padAt(i);
    const auto sa = padSamples(a);
    for (std::size_t j : near.near(grownBox(boxes[i], tol))) {
      // Taking only higher nodes tests each pair once and skips the pad itself.
      if (j <= i || j >= t0) continue;
      const AuditPad& c = padAt(j);
      if (!shareLayer(a.layer, c.layer)) continue;
      bool touch = false;
      for (const auto& [x, y] : sa) touch = touch || pointPadDistance(c, x, y) <= tol;
      // The second direction is needed when a small pad lies within a large one: the centre and
      // corners of the large pad may all miss it, while those of the small pad lie inside.
      if (!touch) {
        for (const auto& [x, y] : padSamples(c)) touch = touch || pointPadDistance(a, x, y) <= tol;
      }
      if (touch) uf.unite(i, j);
    }
  }
  // 2. pad with track
  for (std::size_t i = 0; i < P; ++i) {
    const AuditPad& a = padAt(i);
    for (std::size_t j : near.near(grownBox(boxes[i], tol))) {
      if (j < t0 || j >= v0) continue;
      const AuditTrack& t = trackAt(j);
      // The distance runs to the centre line, so half the width is added to the tolerance.
      if (shareLayer(a.layer, t.layer) && padTrackDistance(a, t) <= t.width / 2 + tol) uf.unite(i, j);
    }
  }
  // 3. pad with via
  for (std::size_t i = 0; i < P; ++i) {
    const AuditPad& a = padAt(i);
    for (std::size_t j : near.near(grownBox(boxes[i], tol))) {
      if (j < v0 || j >= q0) continue;
      const AuditVia& v = viaAt(j);
      // Vias take part without a layer test, here and in the other via steps, because they count
      // as joining every layer.
      if (pointPadDistance(a, v.x, v.y) <= v.diameter / 2 + tol) uf.unite(i, j);
    }
  }
  // 4. track with via
  for (std::size_t i = t0; i < v0; ++i) {
    const AuditTrack& t = trackAt(i);
    for (std::size_t j : near.near(grownBox(boxes[i], tol))) {
      if (j < v0 || j >= q0) continue;
      const AuditVia& v = viaAt(j);
      if (segmentPointDistance(v.x, v.y, t.x1, t.y1, t.x2, t.y2) <= v.diameter / 2 + t.width / 2 + tol) {
        uf.unite(i, j);
      }
    }
  }
  // 5. track with track
  for (std::size_t i = t0; i < v0; ++i) {
    const AuditTrack& a = trackAt(i);
    for (std::size_t j : near.near(grownBox(boxes[i], tol))) {
      if (j <= i || j >= v0) continue;
      const AuditTrack& c = trackAt(j);
      if (!shareLayer(a.layer, c.layer)) continue;
      const double d = std::min({segmentPointDistance(a.x1, a.y1, c.x1, c.y1, c.x2, c.y2),
                                 segmentPointDistance(a.x2, a.y2, c.x1, c.y1, c.x2, c.y2),
                                 segmentPointDistance(c.x1, c.y1, a.x1, a.y1, a.x2, a.y2),
                                 segmentPointDistance(c.x2, c.y2, a.x1, a.y1, a.x2, a.y2)});
      // Half of each width, plus the tolerance: two tracks of 0.25 mm touch when their centre
      // lines are within 0.33 mm.
      if (d <= (a.width + c.width) / 2 + tol) uf.unite(i, j);
    }
  }
  // 6. via with via
  for (std::size_t i = v0; i < q0; ++i) {
    const AuditVia& a = viaAt(i);
    for (std::size_t j : near.near(grownBox(boxes[i], tol))) {
      if (j <= i || j >= q0) continue;
      const AuditVia& c = viaAt(j);
      if (std::hypot(a.x - c.x, a.y - c.y) <= (a.diameter + c.diameter) / 2 + tol) uf.unite(i, j);
    }
  }
  // 7. pours: pads, then tracks, then vias (node order)
  for (std::size_t q = q0; q < n; ++q) {
    const AuditPour& pr = b_.pours[pour[q - q0]];
    for (std::size_t j : near.near(grownBox(boxes[q], tol))) {
      // Pours are not tested against each other; two of them join only through a pad, track or via
      // that touches both.
      if (j >= q0) continue;
      bool touch = false;
      if (j < t0) {
        const AuditPad& a = padAt(j);
        // The pad is treated as a circle with half its longer side as radius, so its rotation does
        // not matter here.
        touch =
            shareLayer(a.layer, pr.layer) && pointInOrNearPolygon(pr, a.x, a.y, std::max(a.sizeX, a.sizeY) / 2 + tol);
      } else if (j < v0) {
        const AuditTrack& t = trackAt(j);
        touch = shareLayer(t.layer, pr.layer) && (pointInOrNearPolygon(pr, t.x1, t.y1, t.width / 2 + tol) ||
                                                  pointInOrNearPolygon(pr, t.x2, t.y2, t.width / 2 + tol));
      } else {
        const AuditVia& v = viaAt(j);
        touch = pointInOrNearPolygon(pr, v.x, v.y, v.diameter / 2 + tol);
      }
      if (touch) uf.unite(j, q);
    }
  }

  std::map<std::size_t, std::vector<std::size_t>> islands;  // representative -> pad nodes
  // Only pads are sorted into islands. A stray track or pour that touches no pad therefore does
  // not make the net broken.
  for (std::size_t i = 0; i < P; ++i) islands[uf.find(i)].push_back(i);
  if (islands.size() == 1) {
    ++fullyRouted_;
    return;
  }
  std::vector<const std::vector<std::size_t>*> ordered;
  for (const auto& [root, pads] : islands) ordered.push_back(&pads);
  double best = std::numeric_limits<double>::infinity();
  std::size_t bestA = 0, bestB = 0;
  for (std::size_t I = 0; I < ordered.size(); ++I) {
    for (std::size_t J = I + 1; J < ordered.size(); ++J) {
      for (std::size_t a : *ordered[I]) {
        // Comparing every pad pair across the islands grows fast on large nets, so each inner loop
        // is charged to the work budget before it runs.
        pollWork(ordered[J]->size());
        for (std::size_t c : *ordered[J]) {
          const double d = std::hypot(padAt(a).x - padAt(c).x, padAt(a).y - padAt(c).y);
          // The strict comparison keeps the first of equally long gaps, which makes the reported
          // airwire depend only on the order of islands and pads.
          if (d < best) best = d, bestA = a, bestB = c;
        }
      }
    }
  }
  const AuditPad& from = padAt(bestA);
  const AuditPad& to = padAt(bestB);
  // Only the distance is converted: a gap of 100 mil is given as 2.54 mm, while the airwire's
  // coordinates stay in the board's unit.
  const double mm = b_.milMode ? best * 0.0254 : best;
  unrouted_.push_back({{"net", name},
                       {"island_count", static_cast<std::int64_t>(islands.size())},
                       {"pad_count", static_cast<std::int64_t>(P)},
                       {"airwire",
                        {{"from_ref", from.reference},
                         {"from_pad", from.number},
                         {"from_x", from.x},
                         {"from_y", from.y},
                         {"to_ref", to.reference},
                         {"to_pad", to.number},
                         {"to_x", to.x},
                         {"to_y", to.y},
                         {"distance_mm", roundTo(mm, 100)}}}});
}

// Tests both ends of each track for contact with some other item on a compatible net. A device
// answer replaces the searches over pads, vias and tracks; pours are tested here in either case.
void PcbAudit::danglingEnds(const GpuAnchoring& gpu) {
  const double tol = b_.touchTolerance;
  std::vector<AuditBox> padBoxes, viaBoxes, trackBoxes, pourBoxes;
  for (const AuditPad& p : b_.pads) padBoxes.push_back(padBox(p));
  for (const AuditVia& v : b_.vias) viaBoxes.push_back(viaBox(v));
  for (const AuditTrack& t : b_.tracks) trackBoxes.push_back(trackBox(t));
  for (const AuditPour& p : b_.pours) pourBoxes.push_back(pourBox(p));
  const bool onDevice = gpu.executed;
  // Optional, so that these three searches are not built when the device has already answered.
  std::optional<AuditCandidates> nearPads, nearVias, nearTracks;
  if (!onDevice) {
    nearPads.emplace(search_, padBoxes);
    nearVias.emplace(search_, viaBoxes);
    nearTracks.emplace(search_, trackBoxes);
  }
  AuditCandidates nearPours(search_, pourBoxes);
  for (std::size_t i = 0; i < b_.tracks.size(); ++i) {
    const AuditTrack& t = b_.tracks[i];
    for (int end = 0; end < 2; ++end) {
      const double x = end == 0 ? t.x1 : t.x2;
      const double y = end == 0 ? t.y1 : t.y2;
      // Grown by the track's share of the contact distance; the item's own radius is already in
      // its box.
      const AuditBox q = grownBox(pointBox(x, y), t.width / 2 + tol);
      bool anchored = false;
      if (onDevice) {
        // The size check guards against an answer shorter than the track list; such an end counts
        // as not anchored yet. A value of 3 means both ends are held.
        anchored = i < gpu.anchored.size() && (gpu.anchored[i] & (1 << end)) != 0;
      } else {
        // One touching item anchors the end: each search stops at the first.
        anchored = nearPads->any(q, [&](std::size_t k) {
          const AuditPad& p = b_.pads[k];
          return compatibleNets(p.net, t.net) && shareLayer(p.layer, t.layer) &&
                 pointPadDistance(p, x, y) <= t.width / 2 + tol;
        });
        anchored = anchored || nearVias->any(q, [&](std::size_t k) {
          const AuditVia& v = b_.vias[k];
          return compatibleNets(v.net, t.net) && std::hypot(v.x - x, v.y - y) <= v.diameter / 2 + t.width / 2 + tol;
        });
        anchored = anchored || nearTracks->any(q, [&](std::size_t k) {
          // A track contains its own ends, so without this line no end would ever be loose.
          if (k == i) return false;
          const AuditTrack& o = b_.tracks[k];
          return compatibleNets(o.net, t.net) && shareLayer(o.layer, t.layer) &&
                 segmentPointDistance(x, y, o.x1, o.y1, o.x2, o.y2) <= (t.width + o.width) / 2 + tol;
        });
      }
      // The device receives no pours, so an end it left open still gets this last chance.
      anchored = anchored || nearPours.any(q, [&](std::size_t k) {
        const AuditPour& p = b_.pours[k];
        return compatibleNets(p.net, t.net) && shareLayer(p.layer, t.layer) &&
               pointInOrNearPolygon(p, x, y, t.width / 2 + tol);
      });
      if (!anchored) {
        // One entry per loose end, so a track free at both ends appears twice and counts twice.
        dangling_.push_back({{"id", t.id}, {"net", t.net}, {"layer", t.layer}, {"x", x}, {"y", y}});
      }
    }
  }
}

// For each pair of IC and supply net, finds the capacitor pad on that net nearest to any of the
// IC's pads on it, and warns when even this one is beyond the limit.
void PcbAudit::decoupling() {
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> byRefNet;
  std::map<std::string, std::vector<std::size_t>> capsByNet;
  for (std::size_t i = 0; i < b_.pads.size(); ++i) {
    const AuditPad& p = b_.pads[i];
    byRefNet[{p.reference, p.net}].push_back(i);
    if (isCapacitorReference(p.reference)) capsByNet[p.net].push_back(i);
  }
  std::set<std::pair<std::string, std::string>> considered;
  for (const AuditPad& p : b_.pads) {
    if (!isIcReference(p.reference) || p.net.empty() || !isSupplyNet(p.net)) continue;
    // An IC often has several pads on one supply; the pair is judged once, over all of them.
    if (!considered.insert({p.reference, p.net}).second) continue;
    auto caps = capsByNet.find(p.net);
    // A net without any capacitor gives no warning, since this check measures distance only.
    if (caps == capsByNet.end()) continue;
    double best = std::numeric_limits<double>::infinity();
    const std::string* capRef = nullptr;
    for (std::size_t q : byRefNet[{p.reference, p.net}]) {
      pollWork(caps->second.size());
      for (std::size_t c : caps->second) {
        // Converted to millimetres to match the limit: 393.7 on a mil board is 10 mm.
        const double d = std::hypot(b_.pads[q].x - b_.pads[c].x, b_.pads[q].y - b_.pads[c].y) / b_.unitPerMm;
        if (d < best) best = d, capRef = &b_.pads[c].reference;
      }
    }
    // A distance equal to the limit is accepted.
    if (capRef == nullptr || !(best > b_.decouplingLimitMm)) continue;
    warnings_.push_back({{"ic_reference", p.reference},
                         {"cap_reference", *capRef},
                         {"net", p.net},
                         {"distance_mm", roundTo(best, 1000)},
                         {"limit_mm", b_.decouplingLimitMm}});
  }
}

// Runs the checks first and builds the report afterwards, because summary and counts are read from
// the lists that the checks fill.
json PcbAudit::run(const GpuAnchoring& gpu, std::string& summary) {
  netsAndIslands();
  danglingEnds(gpu);
  for (const AuditSchematicComponent& c : b_.schematicComponents) {
    if (b_.pcbReferences.count(c.reference) == 0) {
      unsynced_.push_back({{"reference", c.reference}, {"value", c.value}, {"footprint", c.footprint}});
    }
  }
  decoupling();
  // The reported numbers come from total() and not from the length of items(), as a list may be
  // truncated.
  auto count = [](const AuditList& list) { return list.total(); };
  summary = "Nets " + formatInt(fullyRouted_) + "/" + formatInt(totalNets_) + " connected • " +
            formatInt(count(unrouted_)) + " broken • " + formatInt(count(dangling_)) + " dangling • " +
            formatInt(count(unassigned_)) + " unassigned pads • " + formatInt(count(unsynced_)) +
            " unsynced components";
  // Here ok means that the audit ran, not that the board passed. Connection faults show in
  // all_connected, which looks at broken nets and loose ends but not at pads without a net.
  json out = {{"ok", true},
              {"all_connected", unrouted_.empty() && dangling_.empty()},
              {"schematic_pcb_synced", unsynced_.empty()},
              {"total_nets", totalNets_},
              {"fully_routed_nets", fullyRouted_},
              {"unrouted_nets_count", count(unrouted_)},
              {"unrouted_nets", unrouted_.items()},
              {"dangling_tracks_count", count(dangling_)},
              {"dangling_tracks", dangling_.items()},
              {"pours_count", static_cast<std::int64_t>(std::count_if(
                                  b_.pours.begin(), b_.pours.end(), [](const AuditPour& p) { return !p.layerCopy; }))},
              {"unassigned_pads_count", count(unassigned_)},
              {"unassigned_pads", unassigned_.items()},
              {"unsynced_schematic_components_count", count(unsynced_)},
              {"unsynced_schematic_components", unsynced_.items()},
              {"decoupling_distance_warnings_count", count(warnings_)},
              {"decoupling_distance_warnings", warnings_.items()},
              {"summary", summary}};
  // The truncated key appears only when some list was cut, so its absence means the lists are
  // complete.
  for (const AuditList* list : {&unrouted_, &dangling_, &unassigned_, &unsynced_, &warnings_}) {
    if (list->truncated()) out["truncated"] = true;
  }
  // These keys exist only after a device run, so a reader must not expect them in every report.
  if (gpu.executed) {
    out[gpu.reportPrefix + "kernel_executed"] = true;
    out[gpu.reportPrefix + "audited_tracks"] = static_cast<std::int64_t>(b_.tracks.size());
    out["track_clearance_violations_count"] = gpu.violations;
  }
  return out;
}

}  // namespace

namespace pcb_audit_detail {
// Passes an empty GpuAnchoring, so the processor path does all the work with the chosen search.
// The argument type, item limit and work budget are left to the caller.
json auditPcbConnectivityWith(const json& args, AuditPairSearch search, std::string& summary) {
  const AuditBoard board = readAuditBoard(args);
  return PcbAudit(board, search).run(GpuAnchoring{}, summary);
}
}  // namespace pcb_audit_detail

// Checks the argument type, reads the board, applies the limits and runs the audit. Exceeding
// either limit becomes an error reply with ok false; exceptions of other types pass through to the
// caller.
json auditPcbConnectivity(const AcceleratorState& state, const json& args, bool& ok, std::string& message) {
  if (!args.is_object()) {
    ok = false;
    message = std::string(kToolName) + " requires JSON object arguments";
    return json{{"ok", false}, {"error", message}};
  }
  json report;
  try {
    const AuditBoard board = readAuditBoard(args);
    const std::size_t items = board.pads.size() + board.tracks.size() + board.vias.size() + board.pours.size();
    // Checked once the board is read, since only then are track segments and layer copies counted,
    // and before the costly passes begin.
    if (items > kMaxAuditItems) throw BoardTooLarge();
    // Must stay alive until run() returns, because the steps counted during the audit are charged
    // against the budget it sets from the item count.
    AuditWorkScope work(auditWorkLimit(items));
    const GpuAnchoring gpu = runDevicePass(state, board);
    // On success message receives the one-line summary; the handlers below replace it with the
    // error text.
    report = PcbAudit(board, AuditPairSearch::Indexed).run(gpu, message);
  } catch (const BoardTooLarge&) {
    ok = false;
    message = kTooLargeError;
    return json{{"ok", false}, {"error", message}};
  } catch (const AuditWorkExceeded& e) {
    ok = false;
    message = std::string(kToolName) + ": " + e.what();
    return json{{"ok", false}, {"error", message}};
  }
  ok = true;
  // Reached only after a completed audit, so error replies go out undecorated.
  state.annotateToolResult(report, kToolName);
  return report;
}

}  // namespace tesvo
