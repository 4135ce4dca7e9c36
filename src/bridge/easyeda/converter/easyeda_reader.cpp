// Reading an EasyEDA document into the converter model: the shape-string
// form ("shape": '~'-separated item strings) and the plain JSON form
// ("components", "wires", "labels", "tracks", "vias", "board_outline").

#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/easyeda/converter/easyeda_conversion.h"
#include "kicad/schematic_grid.h"
#include "kicad/sexp.h"
#include "kicad/sexp_splice.h"
#include "common/numbers.h"

namespace tesvo {

using json = nlohmann::json;

namespace {

// Document unit in millimetres (10 mil).
constexpr double kUnitMm = 0.254;

// Where each shape-string record keeps its values, and how many fields a
// record needs (more than `minFields`) to be read at all. The texts, pad nets
// and numbers and via holes sit where the public document format puts them.
namespace fields {
// The test is "more than minFields", so a minimum of 1 means at least two fields and makes index 1
// valid. Raising an index that is read without its own check means raising the minimum with it.
struct Wire {
  static constexpr std::size_t minFields = 1, points = 1;
};
struct NetLabel {
  static constexpr std::size_t minFields = 5, x = 1, y = 2, name = 5;
};
// Only the position is covered by the minimum. The properties and rotation lie beyond it, so
// readLib checks the field count again before it uses either.
struct Lib {
  static constexpr std::size_t minFields = 2, x = 1, y = 2, properties = 3, rotation = 4;
};
struct Track {
  static constexpr std::size_t minFields = 4, width = 1, layer = 2, net = 3, points = 4;
};
struct Via {
  static constexpr std::size_t minFields = 5, x = 1, y = 2, diameter = 3, net = 4, holeRadius = 5;
};
// The name sits far beyond the minimum: a pin record of six fields is accepted and is then named
// after its number.
struct Pin {
  static constexpr std::size_t minFields = 5, number = 3, x = 4, y = 5, name = 14;
};
struct Pad {
  static constexpr std::size_t minFields = 8, x = 2, y = 3, net = 7, number = 8;
};
struct Text {
  static constexpr std::size_t minFields = 12, kind = 1, text = 12;
};
}  // namespace fields

// splitEasyEdaFields over views of text, into a reused vector.
void splitFieldViews(std::string_view text, char delimiter, std::vector<std::string_view>& out) {
  // The views point into text and own nothing, so the caller's string has to outlive them.
  out.clear();
  std::size_t start = 0;
  // A trailing delimiter adds no empty last field: "a~b~" gives two fields, while "a~~b" gives
  // three with an empty one in the middle. Empty text gives none, so callers test for an empty
  // result before they take field 0.
  while (start < text.size()) {
    const std::size_t pos = text.find(delimiter, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// The records of one shape item, split at "#@$"; the text after the last
// separator is a record even when empty.
void splitRecords(std::string_view item, std::vector<std::string_view>& out) {
  static constexpr std::string_view kSeparator = "#@$";
  out.clear();
  std::size_t start = 0;
  // Each way out of this loop adds a record first, so the result holds at least one. readItem
  // relies on that when it takes records_[0], and readLib when it subtracts one from the count.
  while (true) {
    const std::size_t pos = item.find(kSeparator, start);
    if (pos == std::string_view::npos) {
      out.push_back(item.substr(start));
      return;
    }
    out.push_back(item.substr(start, pos - start));
    start = pos + kSeparator.size();
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "x y x y ..." read as points until the first piece that is not a number;
// a lone last x is dropped.
void readPoints(std::string_view text, double scale, bool snap, std::vector<std::pair<double, double>>& points) {
  // The text "10 20 30 40 50" gives the points (10, 20) and (30, 40). With "10 20 x 40" only the
  // first point is kept, since reading stops at the bad piece instead of skipping it and pairing
  // the wrong numbers.
  points.clear();
  std::size_t i = 0;
  bool haveX = false;
  double x = 0;
  while (true) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i >= text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !isBlank(text[end])) ++end;
    const std::optional<double> value = parseDouble(text.substr(i, end - i));
    if (!value) break;
    i = end;
    // With snap set, scale is not used: easyEdaToSchematicMm applies the document unit itself
    // before rounding to the grid.
    const double mm = snap ? easyEdaToSchematicMm(*value) : *value * scale;
    if (!haveX) {
      x = mm;
      haveX = true;
    } else {
      points.emplace_back(x, mm);
      haveX = false;
    }
  }
}

// A field that is absent and one that does not parse are treated alike, so callers need no
// separate length check for optional numbers.
double fieldNumber(const std::vector<std::string_view>& f, std::size_t index, double fallback) {
  return index < f.size() ? parseConverterDouble(f[index], fallback) : fallback;
}

// Reads the shape strings. Scratch vectors are reused across items.
class ShapeReader {
 public:
  // The reader keeps a reference to c, which has to outlive it. One reader serves a whole
  // document, because the numbering of unnamed components runs on from item to item.
  ShapeReader(EasyEdaConversion& c, bool schematic) : c_(c), schematic_(schematic) {}

  // The item's text has to stay alive for the whole call, as every field is a view into it. The
  // size checks here are what let the read methods index their required fields directly; an item
  // of another kind, or one that is too short, adds nothing.
  void readItem(std::string_view item) {
    splitRecords(item, records_);
    splitFieldViews(records_[0], '~', f_);
    // An item that starts with the record separator has an empty first record and so no kind to go
    // by.
    if (f_.empty()) return;
    const std::string_view kind = f_[0];
    if (kind == "W") {
      if (f_.size() > fields::Wire::minFields) readWire();
    } else if (kind == "N") {
      if (f_.size() > fields::NetLabel::minFields) readLabel();
    } else if (kind == "LIB") {
      if (f_.size() > fields::Lib::minFields) readLib();
    } else if (kind == "TRACK") {
      if (f_.size() > fields::Track::minFields) readTrack();
    } else if (kind == "VIA") {
      if (f_.size() > fields::Via::minFields) readVia();
    }
  }

 private:
  void readWire() {
    readPoints(f_[fields::Wire::points], kUnitMm, true, points_);
    // Neighbouring points are joined, so three points give two wires, and a list of one or none
    // gives no wire at all.
    for (std::size_t i = 1; i < points_.size(); ++i) {
      EasyEdaWire w;
      w.x1 = points_[i - 1].first;
      w.y1 = points_[i - 1].second;
      w.x2 = points_[i].first;
      w.y2 = points_[i].second;
      c_.wires.push_back(std::move(w));
    }
  }

  void readLabel() {
    EasyEdaLabel l;
    l.name = std::string(f_[fields::NetLabel::name]);
    // Besides dropping labels without a name, this makes the front() call below valid.
    if (l.name.empty()) return;
    l.x = easyEdaToSchematicMm(fieldNumber(f_, fields::NetLabel::x, 0));
    l.y = easyEdaToSchematicMm(fieldNumber(f_, fields::NetLabel::y, 0));
    // This form has no power flag, so the name decides: "GND", "VCC" and "+5V" count as power,
    // "VDD" does not. The schematic writer gives a power label a global label next to the local
    // one.
    l.is_power = l.name == "GND" || l.name == "VCC" || l.name.front() == '+';
    c_.labels.push_back(std::move(l));
  }

  void readLib() {
    EasyEdaComponent comp;
    const double x = fieldNumber(f_, fields::Lib::x, 0);
    const double y = fieldNumber(f_, fields::Lib::y, 0);
    comp.x = schematic_ ? easyEdaToSchematicMm(x) : x * kUnitMm;
    comp.y = schematic_ ? easyEdaToSchematicMm(y) : y * kUnitMm;
    // The counter moves on for each LIB item, even if a name found below replaces the made-up one.
    // After a first part named "R1", an unnamed second part is therefore "U2".
    comp.reference = "U" + std::to_string(++libCounter_);
    comp.value = "Component";
    comp.footprint = "Package_SO:SOIC-8_3.9x4.9mm_P1.27mm";
    if (f_.size() > fields::Lib::properties) {
      splitFieldViews(f_[fields::Lib::properties], '`', pieces_);
      // Keys and values alternate, and a last key without a value is ignored. Within a group of
      // equivalent keys the later one wins: "Value`10k`Comment`spare" ends with the value "spare".
      for (std::size_t i = 0; i + 1 < pieces_.size(); i += 2) {
        const std::string_view key = pieces_[i];
        std::string value(pieces_[i + 1]);
        if (key == "package" || key == "Footprint") {
          comp.footprint = std::move(value);
        } else if (key == "Supplier Part" || key == "LCSC" || key == "lcsc") {
          comp.lcsc = std::move(value);
        } else if (key == "Reference" || key == "spicePre") {
          comp.reference = std::move(value);
        } else if (key == "Value" || key == "Comment" || key == "Manufacturer Part") {
          comp.value = std::move(value);
        }
      }
    }
    // An empty field leaves the component's default rotation in place instead of being parsed.
    if (f_.size() > fields::Lib::rotation && !f_[fields::Lib::rotation].empty())
      comp.rotation = kicadAngle(parseConverterDouble(f_[fields::Lib::rotation], 0));
    comp.pins.reserve(records_.size() - 1);
    // The remaining records are read after the properties, so a reference or value found in a T
    // record replaces the one from the property list.
    for (std::size_t r = 1; r < records_.size(); ++r) {
      splitFieldViews(records_[r], '~', sub_);
      if (sub_.empty()) continue;
      const std::string_view kind = sub_[0];
      if (kind == "P" && sub_.size() > fields::Pin::minFields) {
        EasyEdaPin pin;
        pin.number = std::string(sub_[fields::Pin::number]);
        // A pin without a number gets its position among the pins kept so far: with two already
        // stored it becomes "3". Skipped records do not count.
        if (pin.number.empty()) pin.number = std::to_string(comp.pins.size() + 1);
        pin.name = sub_.size() > fields::Pin::name && !sub_[fields::Pin::name].empty()
                       ? std::string(sub_[fields::Pin::name])
                       : pin.number;
        // A P pin is rounded to the schematic grid, while a PAD further down is only scaled,
        // whichever target was chosen.
        pin.x = easyEdaToSchematicMm(fieldNumber(sub_, fields::Pin::x, 0));
        pin.y = easyEdaToSchematicMm(fieldNumber(sub_, fields::Pin::y, 0));
        comp.pins.push_back(std::move(pin));
      } else if (kind == "PAD" && sub_.size() > fields::Pad::minFields) {
        EasyEdaPin pin;
        pin.number = std::string(sub_[fields::Pad::number]);
        if (pin.number.empty()) pin.number = std::to_string(comp.pins.size() + 1);
        // The pad's net goes into the name because the board writer takes a pad's net from the pin
        // name. An empty one ends up as net 0.
        pin.name = std::string(sub_[fields::Pad::net]);
        pin.x = fieldNumber(sub_, fields::Pad::x, 0) * kUnitMm;
        pin.y = fieldNumber(sub_, fields::Pad::y, 0) * kUnitMm;
        comp.pins.push_back(std::move(pin));
      } else if (kind == "T" && sub_.size() > fields::Text::minFields) {
        // Kind "P" carries the reference and "N" the value; other texts of the part are ignored.
        const std::string_view textKind = sub_[fields::Text::kind];
        if (textKind == "P") {
          comp.reference = std::string(sub_[fields::Text::text]);
        } else if (textKind == "N") {
          comp.value = std::string(sub_[fields::Text::text]);
        }
      }
    }
    c_.components.push_back(std::move(comp));
  }

  void readTrack() {
    const double w = fieldNumber(f_, fields::Track::width, 1);
    std::string layer = kicadLayerForEasyEda(f_[fields::Track::layer]);
    readPoints(f_[fields::Track::points], kUnitMm, false, points_);
    // An outline track is reduced to its size and not stored as a track. The points "0 0 200 0 200
    // 100" give 50.8 by 25.4 mm, which the board writer then draws as a rectangle from the origin
    // if no stored track lies on Edge.Cuts.
    if (layer == "Edge.Cuts") {
      if (points_.size() < 2) return;
      double minX = points_[0].first, maxX = minX, minY = points_[0].second, maxY = minY;
      for (const auto& [x, y] : points_) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
      // Width and height grow independently over several outline tracks: one of 50 by 10 and one
      // of 20 by 40 give 50 by 40. Where the tracks lie relative to each other plays no part.
      c_.outline_width_mm = std::max(c_.outline_width_mm, maxX - minX);
      c_.outline_height_mm = std::max(c_.outline_height_mm, maxY - minY);
      return;
    }
    // The comparison is false for NaN, so a width that is not a number also gets the 0.1 mm
    // minimum. A width of 1 gives 0.254 mm, and 0.3 would give 0.0762 mm and is raised.
    const double width = kUnitMm * w > 0.1 ? kUnitMm * w : 0.1;
    for (std::size_t i = 1; i < points_.size(); ++i) {
      EasyEdaTrack t;
      t.x1 = points_[i - 1].first;
      t.y1 = points_[i - 1].second;
      t.x2 = points_[i].first;
      t.y2 = points_[i].second;
      t.width = width;
      t.layer = layer;
      t.net = std::string(f_[fields::Track::net]);
      c_.tracks.push_back(std::move(t));
    }
  }

  void readVia() {
    EasyEdaVia v;
    v.x = fieldNumber(f_, fields::Via::x, 0) * kUnitMm;
    v.y = fieldNumber(f_, fields::Via::y, 0) * kUnitMm;
    v.size = fieldNumber(f_, fields::Via::diameter, 2.4) * kUnitMm;
    // The negated test also catches NaN, which "size <= 0.3" would let through. The fallback of
    // 2.4 units comes to 0.6096 mm.
    if (!(v.size > 0.3)) v.size = 0.3;
    v.net = std::string(f_[fields::Via::net]);
    // The document gives the hole's radius; KiCad wants its diameter.
    v.drill = 2 * fieldNumber(f_, fields::Via::holeRadius, 0.6) * kUnitMm;
    // The fallback radius of 0.6 units gives 2 * 0.6 * 0.254 = 0.3048 mm, above this minimum.
    if (!(v.drill > 0.15)) v.drill = 0.15;
    c_.vias.push_back(std::move(v));
  }

  EasyEdaConversion& c_;
  bool schematic_;
  int libCounter_ = 0;
  std::vector<std::string_view> records_;
  // Kept apart from sub_ and pieces_, because readLib still needs the item's own fields after it
  // has split the properties, and walks records_ while it refills sub_.
  std::vector<std::string_view> f_;
  std::vector<std::string_view> sub_;
  std::vector<std::string_view> pieces_;
  std::vector<std::pair<double, double>> points_;
};

// The first of names that obj holds with a value of the wanted kind; a
// member of another type counts as absent.
template <typename Pred>
const json* firstMember(const json& obj, std::initializer_list<const char*> names, Pred wanted) {
  // Earlier names take precedence. The pointer returned leads into obj, so it holds only while
  // that value lives and is not changed.
  for (const char* name : names) {
    auto it = obj.find(name);
    if (it != obj.end() && wanted(*it)) return &*it;
  }
  return nullptr;
}

const auto isString = [](const json& v) { return v.is_string(); };
const auto isNumber = [](const json& v) { return v.is_number(); };

std::string textOf(const json& obj, std::initializer_list<const char*> names, const char* fallback) {
  const json* v = firstMember(obj, names, isString);
  return v != nullptr ? v->get_ref<const std::string&>() : std::string(fallback);
}

double numberOf(const json& obj, std::initializer_list<const char*> names, double fallback) {
  const json* v = firstMember(obj, names, isNumber);
  return v != nullptr ? v->get<double>() : fallback;
}

// Rounding an extreme length can overflow into infinity; the grid then gives 0.
double snapIf(bool snap, double mm) { return snap ? snapToSchematicGrid(mm) : mm; }

void readPlainComponents(const json& list, double u, bool schematic, EasyEdaConversion& c) {
  for (const json& o : list) {
    if (!o.is_object()) continue;
    EasyEdaComponent comp;
    comp.reference = textOf(o, {"reference", "designator"}, "U1");
    comp.value = textOf(o, {"value", "name"}, "Component");
    comp.footprint = textOf(o, {"footprint", "package"}, "Resistor_SMD:R_0603_1608Metric");
    comp.lcsc = textOf(o, {"lcsc"}, "");
    // The value is scaled to millimetres first and rounded second, since the grid is one of
    // millimetres; a board keeps the exact position.
    comp.x = snapIf(schematic, numberOf(o, {"x"}, 0) * u);
    comp.y = snapIf(schematic, numberOf(o, {"y"}, 0) * u);
    comp.rotation = kicadAngle(numberOf(o, {"rotation"}, 0));
    comp.layer = textOf(o, {"layer"}, "F.Cu");
    if (const json* pins = firstMember(o, {"pins"}, [](const json& v) { return v.is_array(); })) {
      for (const json& p : *pins) {
        if (!p.is_object()) continue;
        EasyEdaPin pin;
        pin.number = textOf(p, {"number"}, "1");
        // The number has to be read first, as it is the fallback for the name.
        pin.name = textOf(p, {"name"}, pin.number.c_str());
        const json* px = firstMember(p, {"x"}, isNumber);
        const json* py = firstMember(p, {"y"}, isNumber);
        // An absolute position needs both numbers. If either is missing, the other is ignored and
        // both coordinates come from dx and dy, with 0 for an absent offset.
        if (px != nullptr && py != nullptr) {
          pin.x = snapIf(schematic, px->get<double>() * u);
          pin.y = snapIf(schematic, py->get<double>() * u);
        } else {
          const double dx = numberOf(p, {"dx"}, 0) * u;
          const double dy = numberOf(p, {"dy"}, 0) * u;
          // For a schematic the offset is rounded on its own before it is added to the already
          // rounded component position, so the sum is built from two grid values. The offset is
          // not turned by the component's rotation.
          pin.x = schematic ? snapToSchematicGrid(comp.x + snapToSchematicGrid(dx)) : comp.x + dx;
          pin.y = schematic ? snapToSchematicGrid(comp.y + snapToSchematicGrid(dy)) : comp.y + dy;
        }
        comp.pins.push_back(std::move(pin));
      }
    }
    c.components.push_back(std::move(comp));
  }
}

void readPlainWires(const json& list, double u, EasyEdaConversion& c) {
  for (const json& o : list) {
    if (!o.is_object()) continue;
    EasyEdaWire w;
    // Wires are rounded whatever the target, as are labels: the board writer uses neither, so no
    // exact board position is lost.
    w.x1 = snapToSchematicGrid(numberOf(o, {"x1"}, 0) * u);
    w.y1 = snapToSchematicGrid(numberOf(o, {"y1"}, 0) * u);
    w.x2 = snapToSchematicGrid(numberOf(o, {"x2"}, 0) * u);
    w.y2 = snapToSchematicGrid(numberOf(o, {"y2"}, 0) * u);
    w.net = textOf(o, {"net"}, "");
    c.wires.push_back(std::move(w));
  }
}

void readPlainLabels(const json& list, double u, EasyEdaConversion& c) {
  for (const json& o : list) {
    if (!o.is_object()) continue;
    EasyEdaLabel l;
    l.name = textOf(o, {"name", "net"}, "");
    // An empty "name" is still a string and hides "net", so such a label is dropped even if its
    // net is filled in.
    if (l.name.empty()) continue;
    l.x = snapToSchematicGrid(numberOf(o, {"x"}, 0) * u);
    l.y = snapToSchematicGrid(numberOf(o, {"y"}, 0) * u);
    // Nothing is derived from the name here, unlike in readLabel: "GND" is a power label only if
    // is_power is true.
    const json* power = firstMember(o, {"is_power"}, [](const json& v) { return v.is_boolean(); });
    l.is_power = power != nullptr && power->get<bool>();
    c.labels.push_back(std::move(l));
  }
}

void readPlainTracks(const json& list, double u, EasyEdaConversion& c) {
  for (const json& o : list) {
    if (!o.is_object()) continue;
    EasyEdaTrack t;
    t.x1 = numberOf(o, {"x1"}, 0) * u;
    t.y1 = numberOf(o, {"y1"}, 0) * u;
    t.x2 = numberOf(o, {"x2"}, 0) * u;
    t.y2 = numberOf(o, {"y2"}, 0) * u;
    // The width is taken as millimetres whatever the document's units, so it is not multiplied by
    // u as the coordinates are.
    t.width = numberOf(o, {"width", "width_mm"}, 0.25);
    if (!(t.width > 0.05)) t.width = 0.05;
    // A track that maps to Edge.Cuts stays in the list, unlike in readTrack. The board writer then
    // draws it as it is, takes the board size from such lines and leaves out its own rectangle.
    t.layer = kicadLayerForEasyEda(textOf(o, {"layer"}, "F.Cu"));
    t.net = textOf(o, {"net"}, "");
    c.tracks.push_back(std::move(t));
  }
}

void readPlainVias(const json& list, double u, EasyEdaConversion& c) {
  for (const json& o : list) {
    if (!o.is_object()) continue;
    EasyEdaVia v;
    v.x = numberOf(o, {"x"}, 0) * u;
    v.y = numberOf(o, {"y"}, 0) * u;
    // Size and drill are millimetres as well; only the centre is scaled by u.
    v.size = numberOf(o, {"size", "size_mm"}, 0.6);
    if (!(v.size > 0.2)) v.size = 0.2;
    v.drill = numberOf(o, {"drill", "drill_mm"}, 0.3);
    if (!(v.drill > 0.1)) v.drill = 0.1;
    v.net = textOf(o, {"net"}, "");
    c.vias.push_back(std::move(v));
  }
}

// The document type that decides "auto": head.docType hides the top-level one.
std::string documentType(const json& doc) {
  auto head = doc.find("head");
  if (head != doc.end() && head->is_object()) {
    auto type = head->find("docType");
    // Once head is an object the top-level docType is not consulted, even if head has none.
    if (type == head->end()) return "";
    if (type->is_string()) return type->get<std::string>();
    // Integers become text so that 3 and "3" compare equal in resolveTarget. The unsigned test
    // comes first because the library counts unsigned values as integers too, and a large one
    // would not fit the signed type.
    if (type->is_number_unsigned()) return std::to_string(type->get<std::uint64_t>());
    if (type->is_number_integer()) return std::to_string(type->get<std::int64_t>());
    return "";
  }
  auto type = doc.find("docType");
  return type != doc.end() && type->is_string() ? type->get<std::string>() : "";
}

std::string resolveTarget(const json& doc, const std::string& requested) {
  // An explicit target is passed on unchecked; the writer refuses one it does not know and names
  // it in the error.
  if (!requested.empty() && requested != "auto") return requested;
  const std::string type = documentType(doc);
  // For "tracks" and "board_outline" their presence is enough: an empty tracks array already makes
  // the document a board, whatever its type says.
  if (type == "3" || type == "4" || type == "pcb" || doc.contains("tracks") || doc.contains("board_outline"))
    return "kicad_pcb";
  return "kicad_sch";
}

}  // namespace

double parseConverterDouble(std::string_view text, double fallback) { return parseDoubleOr(text, fallback); }

double easyEdaToSchematicMm(double value) { return snapToSchematicGrid(value * kUnitMm); }

// KiCad's own names for these layers map to themselves, so a layer already translated can be
// passed through again, as the board writer does for footprints. An unknown layer becomes front
// copper.
std::string kicadLayerForEasyEda(std::string_view layer) {
  if (layer == "1" || layer == "F.Cu" || layer == "TopLayer") return "F.Cu";
  if (layer == "2" || layer == "B.Cu" || layer == "BottomLayer") return "B.Cu";
  if (layer == "3" || layer == "F.SilkS") return "F.SilkS";
  if (layer == "4" || layer == "B.SilkS") return "B.SilkS";
  if (layer == "10" || layer == "11" || layer == "Edge.Cuts" || layer == "BoardOutLine") return "Edge.Cuts";
  return "F.Cu";
}

std::vector<std::string> splitEasyEdaFields(std::string_view text, char delimiter) {
  std::vector<std::string_view> views;
  splitFieldViews(text, delimiter, views);
  // The pieces are copied into strings, so unlike the views they may outlive the text.
  return std::vector<std::string>(views.begin(), views.end());
}

// Insertion fails for a known name, which then keeps its number and leaves nextNumber alone: from
// 1, the names "GND", "VCC", "GND" give 1, 2, 1. The caller has to keep the table and the counter
// together.
int netNumberFor(const std::string& name, std::map<std::string, int>& table, int& nextNumber) {
  auto [it, inserted] = table.emplace(name, nextNumber);
  if (inserted) ++nextNumber;
  return it->second;
}

void readEasyEdaDocument(const json& doc, const std::string& targetFormat, EasyEdaConversion& c) {
  if (!doc.is_object()) {
    c.error = "EasyEDA input must be a JSON object";
    return;
  }
  // The format comes first, because it decides whether the positions read below are rounded to the
  // schematic grid.
  c.format = resolveTarget(doc, targetFormat);
  const bool schematic = c.format == "kicad_sch";
  auto units = doc.find("units");
  // This factor applies to the plain sections only; shape strings use the document unit. Only the
  // exact text "mm" selects millimetres.
  const double u =
      units != doc.end() && units->is_string() && units->get_ref<const std::string&>() == "mm" ? 1.0 : kUnitMm;

  // The two forms do not exclude each other: a document with both has its shape items first in
  // each list, followed by the plain ones.
  if (auto shape = doc.find("shape"); shape != doc.end() && shape->is_array()) {
    ShapeReader reader(c, schematic);
    for (const json& item : *shape)
      if (item.is_string() && !item.get_ref<const std::string&>().empty())
        reader.readItem(item.get_ref<const std::string&>());
  }
  auto section = [&doc](const char* name) -> const json* {
    auto it = doc.find(name);
    return it != doc.end() && it->is_array() ? &*it : nullptr;
  };
  if (const json* list = section("components")) readPlainComponents(*list, u, schematic, c);
  if (const json* list = section("wires")) readPlainWires(*list, u, c);
  if (const json* list = section("labels")) readPlainLabels(*list, u, c);
  if (const json* list = section("tracks")) readPlainTracks(*list, u, c);
  if (const json* list = section("vias")) readPlainVias(*list, u, c);
  if (auto outline = doc.find("board_outline"); outline != doc.end() && outline->is_object()) {
    // The current size is the fallback, so a member that is absent or not a number keeps what the
    // outline tracks gave: 50.8 by 25.4 with {"width": 60} becomes 60 by 25.4. This has to run
    // after the shape items, and the values are taken as millimetres.
    c.outline_width_mm = numberOf(*outline, {"width_mm", "width"}, c.outline_width_mm);
    c.outline_height_mm = numberOf(*outline, {"height_mm", "height"}, c.outline_height_mm);
  }
}

}  // namespace tesvo
