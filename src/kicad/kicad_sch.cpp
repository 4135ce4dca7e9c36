#include "kicad/kicad_sch.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "kicad/kicad_library.h"
#include "kicad/schematic_grid.h"
#include "kicad/sexp_splice.h"

namespace tesvo {

namespace {

// One pin of a library symbol as the file states it (y pointing up), with
// the unit and body style of the unit symbol that holds it (0: common).
struct LibPin {
  SchPin pin;
  int unit = 0;
  int style = 0;
  bool hidden = false;
};

// A library symbol: its pins, and whether it is a power symbol. As in KiCad,
// a power input pin of a power symbol joins the global net named by the
// placed symbol's Value, and a hidden power input pin of any other symbol
// the global net named by the pin's name.
struct LibSymbol {
  std::vector<LibPin> pins;
  bool power = false;
  const SexpNode* node = nullptr;
};

using LibTable = std::map<std::string, LibSymbol, std::less<>>;

double num(const SexpNode& list, std::size_t index) { return parseDoubleOr(list.children()[index].text(), 0.0); }

// "R_2_1" -> unit 2, style 1; anything else -> 0, 0.
void unitAndStyle(const std::string& name, int& unit, int& style) {
  unit = 0;
  style = 0;
  auto last = name.rfind('_');
  if (last == std::string::npos || last == 0) return;
  auto prev = name.rfind('_', last - 1);
  if (prev == std::string::npos) return;
  unit = parseIntOrZero(std::string_view(name).substr(prev + 1, last - prev - 1));
  style = parseIntOrZero(std::string_view(name).substr(last + 1));
}

void collectLibPin(const SexpNode& pinNode, int unit, int style, std::vector<LibPin>& out) {
  LibPin lp;
  lp.unit = unit;
  lp.style = style;
  if (pinNode.children().size() >= 2) lp.pin.type = pinNode.children()[1].text();
  if (const SexpNode* at = findSexpChild(pinNode, "at"); at && at->children().size() >= 3) {
    lp.pin.x = num(*at, 1);
    lp.pin.y = num(*at, 2);
  }
  if (const SexpNode* nm = findSexpChild(pinNode, "name"); nm && nm->children().size() >= 2)
    lp.pin.name = nm->children()[1].text();
  if (const SexpNode* nb = findSexpChild(pinNode, "number"); nb && nb->children().size() >= 2)
    lp.pin.number = nb->children()[1].text();
  // (hide yes) in current files, a bare hide word in older ones.
  for (const SexpNode& c : pinNode.children())
    if ((!c.isList() && c.text() == "hide") ||
        (c.isList() && sexpHead(c) == "hide" && (c.children().size() < 2 || c.children()[1].text() == "yes")))
      lp.hidden = true;
  out.push_back(std::move(lp));
}

LibTable readLibSymbols(const SexpNode& root) {
  LibTable table;
  const SexpNode* lib = findSexpChild(root, "lib_symbols");
  if (lib == nullptr) return table;
  for (const SexpNode* sym : findSexpChildren(*lib, "symbol")) {
    if (sym->children().size() < 2) continue;
    LibSymbol entry;
    std::vector<LibPin>& pins = entry.pins;
    entry.power = findSexpChild(*sym, "power") != nullptr;
    entry.node = sym;
    for (const SexpNode& el : sym->children()) {
      std::string_view head = sexpHead(el);
      if (head == "pin") {
        collectLibPin(el, 0, 0, pins);
      } else if (head == "symbol") {
        int unit = 0;
        int style = 0;
        if (el.children().size() >= 2) unitAndStyle(std::string(el.children()[1].text()), unit, style);
        for (const SexpNode* p : findSexpChildren(el, "pin")) collectLibPin(*p, unit, style, pins);
      }
    }
    table[std::string(sym->children()[1].text())] = std::move(entry);
  }
  return table;
}

// Positions computed from library pins are brought to KiCad's resolution
// (1 nm), so 101.6 - 3.81 reads 97.79 and not 97.78999999999999.
double toNanometre(double mm) {
  if (!std::isfinite(mm)) return mm;
  double r = std::round(mm * 1e6) / 1e6;
  return r == 0 ? 0.0 : r;  // no negative zero
}

// Placement of a symbol instance: where a library point lands on the sheet.
struct Placement {
  double x = 0;
  double y = 0;
  double rotation = 0;
  bool mirrorX = false;  // (mirror x): flips across the horizontal axis
  bool mirrorY = false;  // (mirror y): flips across the vertical axis

  // Library y points up; the sheet's y points down. KiCad negates y, turns
  // the offset by the instance angle and then mirrors it.
  std::pair<double, double> sheetPoint(double libX, double libY) const {
    auto [dx, dy] = rotateKicadOffset(libX, -libY, rotation);
    if (mirrorX) dy = -dy;
    if (mirrorY) dx = -dx;
    return {toNanometre(x + dx), toNanometre(y + dy)};
  }
};

// Whether a library pin belongs to the placed unit and body style (0: common
// to all units or styles).
bool pinOfUnit(const LibPin& lp, int unit, int style) {
  return (lp.unit == 0 || lp.unit == unit) && (lp.style == 0 || lp.style == style);
}

// The library pin of a placed symbol's pin. KiCad lists every pin of the part
// on each unit it places: a pin that exists only in other units or body
// styles is not on this instance (*otherUnit is set, nullptr returned).
const LibPin* findLibPin(const std::vector<LibPin>& pins, const std::string& number, int unit, int style,
                         bool* otherUnit) {
  *otherUnit = false;
  for (const LibPin& lp : pins) {
    if (lp.pin.number != number) continue;
    if (pinOfUnit(lp, unit, style)) return &lp;
    *otherUnit = true;
  }
  return nullptr;
}

bool samePoint(double ax, double ay, double bx, double by) {
  // Files carry four decimals; half of the last digit is the tolerance.
  return std::fabs(ax - bx) < 5e-5 && std::fabs(ay - by) < 5e-5;
}

SchLabel readLabel(const SexpNode& el, bool isPower) {
  SchLabel label;
  label.name = el.children()[1].text();
  if (const SexpNode* at = findSexpChild(el, "at"); at && at->children().size() >= 3) {
    label.x = num(*at, 1);
    label.y = num(*at, 2);
    if (at->children().size() >= 4) label.angle = num(*at, 3);
  }
  label.isPower = isPower;
  return label;
}

// The reference, unit and (when given) value of a placed symbol on the sheet
// instance at instancePath: KiCad keeps them per instance, so a sheet used
// twice numbers its symbols twice, and the Reference property is only the
// last one shown.
void applyInstanceData(const SexpNode& el, std::string_view instancePath, SchComponent& comp, int& unit) {
  if (instancePath.empty()) return;
  const SexpNode* instances = findSexpChild(el, "instances");
  if (instances == nullptr) return;
  for (const SexpNode* project : findSexpChildren(*instances, "project")) {
    for (const SexpNode* path : findSexpChildren(*project, "path")) {
      if (path->children().size() < 2 || path->children()[1].text() != instancePath) continue;
      if (const SexpNode* r = findSexpChild(*path, "reference"); r && r->children().size() >= 2)
        comp.reference = std::string(r->children()[1].text());
      if (const SexpNode* u = findSexpChild(*path, "unit"); u && u->children().size() >= 2)
        unit = parseIntOrZero(u->children()[1].text());
      if (const SexpNode* v = findSexpChild(*path, "value"); v && v->children().size() >= 2)
        comp.value = std::string(v->children()[1].text());
      if (const SexpNode* f = findSexpChild(*path, "footprint"); f && f->children().size() >= 2)
        comp.footprint = std::string(f->children()[1].text());
      return;
    }
  }
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

// Text variables expand at most this deep inside one another, as in KiCad.
constexpr int kMaxTextVariableDepth = 10;

std::string expandSymbolText(const SchComponent& comp, std::string_view text, int depth);

// The text a ${token} of a placed symbol's field stands for, by KiCad's
// rule: a mandatory field by its upper-case name, any other field by its
// name or that name in upper case; a simulation field the symbol lacks is
// empty. False for a token the symbol does not know (KiCad keeps it as
// written).
bool symbolTextVariable(const SchComponent& comp, const std::string& token, int depth, std::string& out) {
  const std::string* field = nullptr;
  if (token == "REFERENCE") field = &comp.reference;
  else if (token == "VALUE") field = &comp.value;
  else if (token == "FOOTPRINT") field = &comp.footprint;
  else if (token == "LCSC" && !comp.lcsc.empty()) field = &comp.lcsc;
  for (auto it = comp.properties.begin(); field == nullptr && it != comp.properties.end(); ++it)
    if (!it->first.empty() && (it->first == token || upperAscii(it->first) == token)) field = &it->second;
  if (field == nullptr && (token == "DATASHEET" || token == "DESCRIPTION"))
    for (const auto& [name, value] : comp.properties)
      if (upperAscii(name) == token) field = &value;
  if (field != nullptr) {
    out = expandSymbolText(comp, *field, depth + 1);
    return true;
  }
  for (const char* sim : {"SIM.DEVICE", "SIM.TYPE", "SIM.PINS", "SIM.PARAMS", "SIM.LIBRARY", "SIM.NAME"})
    if (token == sim) {
      out.clear();
      return true;
    }
  return false;
}

// A field's text as KiCad shows it (and writes it into its netlist): each
// ${token} the symbol knows replaced by its text, any other left as written.
std::string expandSymbolText(const SchComponent& comp, std::string_view text, int depth) {
  if (depth >= kMaxTextVariableDepth || text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      out += text[i];
      continue;
    }
    std::size_t end = text.find('}', i + 2);
    if (end == std::string_view::npos) end = text.size();
    const std::string token(text.substr(i + 2, end - i - 2));
    i = end;
    if (token.empty()) continue;
    std::string resolved;
    if (symbolTextVariable(comp, token, depth, resolved)) out += resolved;
    else out += "${" + token + "}";
  }
  return out;
}

// Whether a lib_symbols entry is a library's definition: the writer's own
// entries have no field but Reference and Value.
bool isLibraryDefinition(const SexpNode& entry) {
  for (const SexpNode* prop : findSexpChildren(entry, "property"))
    if (prop->children().size() >= 2 && prop->children()[1].text() != "Reference" &&
        prop->children()[1].text() != "Value")
      return true;
  return false;
}

// KiCad's own files (foreign: not written by this system) are read as KiCad
// reads them: a placed symbol has exactly the pins its library symbol has,
// so instance pin entries the library symbol lacks (left over from an older
// symbol) are not pins, and a library symbol without pins (a logo, a
// mounting hole) gives none.
// Returns true for a power symbol.
// A project whose root sheet is older than kKicadPowerValueVersion (legacy)
// has its power symbols named as KiCad 6 and 7.0 named them: KiCad sets the
// Value of a power symbol whose first pin is a hidden power input to that
// pin's name.
bool readComponent(const SexpNode& el, const LibTable& lib, std::string_view instancePath, bool foreign, bool legacy,
                   SchComponent& comp) {
  Placement place;
  std::string libKey;
  int unit = 1;
  int style = 1;
  if (const SexpNode* id = findSexpChild(el, "lib_id"); id && id->children().size() >= 2)
    comp.lib_id = id->children()[1].text();
  libKey = comp.lib_id;
  // A symbol that differs from its library copy names its own lib_symbols entry.
  if (const SexpNode* ln = findSexpChild(el, "lib_name"); ln && ln->children().size() >= 2)
    libKey = ln->children()[1].text();
  if (const SexpNode* at = findSexpChild(el, "at"); at && at->children().size() >= 3) {
    comp.x = num(*at, 1);
    comp.y = num(*at, 2);
    if (at->children().size() >= 4) comp.rotation = num(*at, 3);
  }
  if (const SexpNode* m = findSexpChild(el, "mirror"); m && m->children().size() >= 2) {
    place.mirrorX = m->children()[1].text() == "x";
    place.mirrorY = m->children()[1].text() == "y";
    if (place.mirrorX || place.mirrorY) comp.mirror = std::string(m->children()[1].text());
  }
  if (const SexpNode* u = findSexpChild(el, "unit"); u && u->children().size() >= 2)
    unit = parseIntOrZero(u->children()[1].text());
  for (const char* head : {"convert", "body_style"})
    if (const SexpNode* b = findSexpChild(el, head); b && b->children().size() >= 2)
      style = parseIntOrZero(b->children()[1].text());
  comp.unit = unit;
  place.x = comp.x;
  place.y = comp.y;
  place.rotation = comp.rotation;

  for (const SexpNode* prop : findSexpChildren(el, "property")) {
    if (prop->children().size() < 3) continue;
    const std::string_view name = prop->children()[1].text();
    const std::string_view value = prop->children()[2].text();
    if (name == "Reference") comp.reference = value;
    else if (name == "Value") comp.value = value;
    else if (name == "Footprint") comp.footprint = value;
    else if (name == "LCSC") comp.lcsc = value;
    else comp.properties[std::string(name)] = value;
  }
  applyInstanceData(el, instancePath, comp, unit);
  comp.unit = unit;

  auto libIt = lib.find(libKey);
  const std::vector<LibPin>* libPins = libIt != lib.end() ? &libIt->second.pins : nullptr;
  // The system's own sheets keep a library's definition of a symbol (the
  // writer's own entries carry no fields) for the next write.
  if (!foreign && libIt != lib.end() && libKey == comp.lib_id && isLibraryDefinition(*libIt->second.node))
    comp.library_symbol = sexpText(*libIt->second.node);
  const bool powerSymbol = libIt != lib.end() && libIt->second.power;
  if (legacy && powerSymbol && !libPins->empty() && libPins->front().pin.type == "power_in" && libPins->front().hidden)
    comp.value = libPins->front().pin.name;
  comp.value = expandSymbolText(comp, comp.value, 0);
  for (const SexpNode* p : findSexpChildren(el, "pin")) {
    if (p->children().size() < 2) continue;
    SchPin pin;
    std::string hiddenPowerNet;
    pin.number = p->children()[1].text();
    pin.name = pin.number;
    pin.type = "passive";
    pin.x = comp.x;
    pin.y = comp.y;
    if (const SexpNode* at = findSexpChild(*p, "at"); at && at->children().size() >= 3) {
      pin.x = num(*at, 1);
      pin.y = num(*at, 2);
    } else if (libPins != nullptr) {
      // KiCad's own instance pins carry no position: the library pin has it.
      bool otherUnit = false;
      if (const LibPin* lp = findLibPin(*libPins, pin.number, unit, style, &otherUnit)) {
        std::tie(pin.x, pin.y) = place.sheetPoint(lp->pin.x, lp->pin.y);
        pin.name = lp->pin.name;
        pin.type = lp->pin.type;
        if (pin.type == "power_in" && !powerSymbol && lp->hidden) hiddenPowerNet = pin.name;
      } else if (otherUnit || foreign) {
        continue;
      }
    }
    if (const SexpNode* n = findSexpChild(*p, "net"); n && n->children().size() >= 2) pin.net = n->children()[1].text();
    if (pin.net.empty()) pin.net = hiddenPowerNet;
    comp.pins.push_back(std::move(pin));
  }

  if (comp.pins.empty()) {
    if (libPins != nullptr && (!libPins->empty() || foreign)) {
      for (const LibPin& lp : *libPins) {
        if (!pinOfUnit(lp, unit, style)) continue;
        // KiCad puts the pin where the placement takes it, off the grid
        // when the symbol is.
        SchPin pin = lp.pin;
        std::tie(pin.x, pin.y) = place.sheetPoint(lp.pin.x, lp.pin.y);
        comp.pins.push_back(std::move(pin));
      }
    } else {
      comp.pins = builtinSymbolPins(comp.lib_id, comp.x, comp.y);
    }
  }

  // A power symbol's power input pin carries the net of its Value, as in
  // KiCad, where every power symbol of one value is one global net.
  if (powerSymbol && !comp.value.empty())
    for (SchPin& pin : comp.pins)
      if (pin.type == "power_in" && pin.net.empty()) pin.net = comp.value;
  return powerSymbol;
}

// The library item name of an identifier: the part after the library
// nickname. KiCad names unit symbols after it ("R" -> "R_1_1").
std::string libraryItemName(const std::string& key) {
  auto colon = key.find(':');
  return colon == std::string::npos ? key : key.substr(colon + 1);
}

bool sameLibraryPins(const std::vector<SchPin>& a, const std::vector<SchPin>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].number != b[i].number || a[i].name != b[i].name || a[i].type != b[i].type || a[i].x != b[i].x ||
        a[i].y != b[i].y)
      return false;
  return true;
}

// The uuid of every schematic sheet the system writes.
constexpr const char* kSheetUuid = "7e5c0d1a-0000-4000-8000-000000000001";

// A pin type is written as a bare word: only KiCad's own types, so no text
// can change the file's structure or make KiCad refuse it.
const std::string& pinTypeText(const std::string& type) {
  static const std::set<std::string, std::less<>> kTypes = {
      "input",       "output",   "bidirectional", "tri_state",      "passive",      "free",
      "unspecified", "power_in", "power_out",     "open_collector", "open_emitter", "no_connect"};
  static const std::string kPassive = "passive";
  return kTypes.count(type) != 0 ? type : kPassive;
}

}  // namespace

double symbolAngle(double rotation) {
  if (!std::isfinite(rotation)) return 0;
  double a = std::fmod(rotation, 360.0);
  if (a < 0) a += 360.0;
  return std::fmod(std::round(a / 90.0), 4.0) * 90.0;
}

std::string componentKey(const SchComponent& c) {
  std::string key = c.lib_id.empty() ? "Custom:" + c.reference : c.lib_id;
  const auto colon = key.find(':');
  for (std::size_t i = colon == std::string::npos ? 0 : colon + 1; i < key.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(key[i]);
    if (b < 0x20 || b == ':' || b == '"' || b == '\\' || b == '<' || b == '>') key[i] = '_';
  }
  return key;
}

SchPin libraryPin(const SchComponent& c, const SchPin& p) {
  auto [ux, uy] = rotateKicadOffset(p.x - c.x, p.y - c.y, -symbolAngle(c.rotation));
  SchPin out = p;
  out.x = snapToSchematicGrid(ux);
  out.y = snapToSchematicGrid(-uy);
  return out;
}

namespace {

// The unit a component places; KiCad counts units from 1.
int placedUnit(const SchComponent& c) { return c.unit >= 1 ? c.unit : 1; }

void at3(std::string& out, double x, double y, const std::string& third) {
  out += "(at ";
  out += formatSexpNumber(x);
  out += ' ';
  out += formatSexpNumber(y);
  out += ' ';
  out += third;
  out += ')';
}

void quoted(std::string& out, const std::string& text) {
  out += '"';
  out += escapeKicadText(text);
  out += '"';
}

// A project path of a sheet: the project's name and the path of sheet uuids.
struct InstancePath {
  std::string project;
  std::string path;
};

// A power port as KiCad places it: a power symbol (reference #PWR...) with
// one hidden power input pin at its origin, whose Value names the net.
bool isPowerPort(const SchComponent& c) {
  return c.reference.rfind("#PWR", 0) == 0 && c.pins.size() == 1 && c.pins[0].type == "power_in" &&
         c.pins[0].x == c.x && c.pins[0].y == c.y;
}

// The library entry of a power port: a stem and a bar above the pin, the
// Value shown above them.
void appendPowerLibEntry(std::string& out, const SchComponent& c, const std::string& name) {
  const std::string item = libraryItemName(name);
  const std::string font = "(effects (font (size 1.27 1.27))";
  out += "    (symbol ";
  quoted(out, name);
  out += " (power) (pin_names (offset 0)) (in_bom yes) (on_board yes)\n";
  out += "      (property \"Reference\" \"#PWR\" (at 0 -3.81 0) " + font + " (hide yes)))\n";
  out += "      (property \"Value\" ";
  quoted(out, c.value);
  out += " (at 0 3.81 0) " + font + "))\n";
  out += "      (symbol ";
  quoted(out, item + "_0_1");
  out += "\n        (polyline (pts (xy 0 0) (xy 0 1.27)) (stroke (width 0) (type default)) (fill (type none)))\n";
  out +=
      "        (polyline (pts (xy -1.27 1.27) (xy 1.27 1.27)) (stroke (width 0) (type default)) (fill (type none)))\n";
  out += "      )\n      (symbol ";
  quoted(out, item + "_1_1");
  out += "\n        (pin power_in line (at 0 0 90) (length 0) (hide yes)\n          (name ";
  quoted(out, c.pins[0].name);
  out += " " + font + "))\n          (number ";
  quoted(out, c.pins[0].number);
  out += " " + font + "))\n        )\n      )\n    )\n";
}

// The power symbol written for a power port record.
SchComponent powerPortSymbol(const SchLabel& l, const std::string& reference) {
  SchComponent c;
  c.reference = reference;
  c.value = l.name;
  c.lib_id = "power:" + l.name;
  c.footprint.clear();
  c.x = l.x;
  c.y = l.y;
  c.rotation = l.angle;
  SchPin pin;
  pin.number = "1";
  pin.name = l.name;
  pin.type = "power_in";
  pin.x = l.x;
  pin.y = l.y;
  c.pins.push_back(std::move(pin));
  return c;
}

// Power symbols for the power ports among labels that no placed symbol
// holds yet, numbered on from the highest #PWR reference of components.
std::vector<SchComponent> newPowerPortSymbols(const std::vector<SchComponent>& components,
                                              const std::vector<SchLabel>& labels) {
  long long highest = 0;
  for (const SchComponent& c : components) {
    if (c.reference.rfind("#PWR", 0) != 0 || c.reference.size() > 20) continue;
    const std::string digits = c.reference.substr(4);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
      highest = std::max(highest, std::stoll(digits));
  }
  std::vector<SchComponent> out;
  for (const SchLabel& l : labels) {
    if (!l.isPower || l.fromSymbol) continue;
    std::string number = std::to_string(++highest);
    if (number.size() < 2) number.insert(0, "0");
    out.push_back(powerPortSymbol(l, "#PWR" + number));
  }
  return out;
}

// A library entry in the writer's form: the pins of one unit, placed at the
// library coordinates given.
void appendLibEntry(std::string& out, const SchComponent& c, const std::string& name, int unit,
                    const std::vector<SchPin>& pins) {
  if (isPowerPort(c)) {
    appendPowerLibEntry(out, c, name);
    return;
  }
  out += "    (symbol ";
  quoted(out, name);
  // KiCad's power symbols and power flags (references #PWR..., #FLG...)
  // join their nets by value only when their library entry says so.
  if (c.reference.rfind("#PWR", 0) == 0 || c.reference.rfind("#FLG", 0) == 0) out += " (power)";
  out += " (in_bom yes) (on_board yes)\n";
  out += "      (symbol ";
  // The pins sit in the unit the component places, so KiCad keeps the
  // units of one part apart.
  quoted(out, libraryItemName(name) + "_" + std::to_string(unit) + "_1");
  out += "\n";
  for (const SchPin& lp : pins) {
    out += "        (pin ";
    out += lp.type;
    out += " line ";
    at3(out, lp.x, lp.y, "0");
    out += " (length 2.54)\n";
    out += "          (name ";
    quoted(out, lp.name);
    out += ")\n";
    out += "          (number ";
    quoted(out, lp.number);
    out += ")\n";
    out += "        )\n";
  }
  out += "      )\n";
  out += "    )\n";
}

// Whether c has a library's definition named name whose pins of the unit
// (body style 1, with the common ones) are exactly pins (library
// coordinates), so KiCad puts every pin where the records have it.
bool libraryDefinitionFits(const SchComponent& c, const std::string& name, int unit, const std::vector<SchPin>& pins) {
  if (c.library_symbol.empty() || name != c.lib_id) return false;
  SexpTree tree;
  std::string error;
  if (!parseSexp("(kicad_sch (lib_symbols " + c.library_symbol + "))", tree, error)) return false;
  const LibTable table = readLibSymbols(tree);
  auto it = table.find(name);
  if (it == table.end() || table.size() != 1) return false;
  std::vector<const SchPin*> own;
  for (const LibPin& lp : it->second.pins)
    if (pinOfUnit(lp, unit, 1)) own.push_back(&lp.pin);
  if (own.size() != pins.size()) return false;
  for (const SchPin& p : pins) {
    const bool found = std::any_of(own.begin(), own.end(), [&](const SchPin* lp) {
      return lp->number == p.number && samePoint(lp->x, lp->y, p.x, p.y);
    });
    if (!found) return false;
  }
  return true;
}

// Writes the library's definition of c as the entry name when it fits the
// unit's pins (libraryDefinitionFits); false, writing nothing, otherwise.
bool appendLibraryDefinition(std::string& out, const SchComponent& c, const std::string& name, int unit,
                             const std::vector<SchPin>& pins) {
  if (!libraryDefinitionFits(c, name, unit, pins)) return false;
  out += "    ";
  out += c.library_symbol;
  out += '\n';
  return true;
}

// A placed component in the writer's form, preceded by a label for each pin
// net. entryPins are the library pins of its entry (nullptr: the pins' own
// positions take the labels); paths are the sheet's project paths.
void appendComponent(std::string& out, const SchComponent& c, const std::string& entryName, int unit,
                     const std::vector<SchPin>* entryPins, const std::vector<InstancePath>& paths) {
  const std::string key = componentKey(c);
  struct {
    const std::string& name;
    int unit;
    const std::vector<SchPin>& pins;
  } entry{entryName, unit, entryPins != nullptr ? *entryPins : c.pins};
  Placement place;
  place.x = c.x;
  place.y = c.y;
  place.rotation = symbolAngle(c.rotation);
  const bool powerPort = isPowerPort(c);
  // Pin nets become labels on the pin ends, where KiCad will put the pins;
  // a power port's pin has the net of its Value without one.
  for (std::size_t pi = 0; pi < c.pins.size(); ++pi) {
    const SchPin& p = c.pins[pi];
    if (p.net.empty() || (powerPort && p.net == c.value)) continue;
    auto [px, py] = entryPins != nullptr && pi < entryPins->size()
                        ? place.sheetPoint(entry.pins[pi].x, entry.pins[pi].y)
                        : std::pair<double, double>(p.x, p.y);
    out += "  (label ";
    quoted(out, p.net);
    out += ' ';
    at3(out, px, py, "0");
    out += ")\n";
  }
  out += "  (symbol ";
  if (entry.name != key) {
    out += "(lib_name ";
    quoted(out, entry.name);
    out += ") ";
  }
  out += "(lib_id ";
  quoted(out, key);
  out += ") ";
  at3(out, c.x, c.y, formatSexpNumber(place.rotation));
  out += " (unit " + std::to_string(entry.unit) + ")\n";
  auto property = [&](const std::string& name, const std::string& value, double dy = 0, bool hide = false) {
    out += "    (property ";
    quoted(out, name);
    out += ' ';
    quoted(out, value);
    out += ' ';
    at3(out, c.x, c.y + dy, "0");
    if (hide) out += " (effects (font (size 1.27 1.27)) (hide yes))";
    out += ")\n";
  };
  // A power port shows its Value above it, not its reference.
  property("Reference", c.reference, powerPort ? 3.81 : 0, powerPort);
  property("Value", c.value, powerPort ? -3.81 : 0);
  property("Footprint", c.footprint, 0, powerPort);
  if (!c.lcsc.empty()) property("LCSC", c.lcsc);
  // KiCad refuses a property without a name: such an entry is left out.
  for (const auto& [name, value] : c.properties)
    if (!name.empty()) property(name, value);
  for (const SchPin& p : c.pins) {
    out += "    (pin ";
    quoted(out, p.number);
    out += ")\n";
  }
  out += "    (instances";
  for (const InstancePath& ip : paths) {
    out += " (project ";
    quoted(out, ip.project);
    out += " (path ";
    quoted(out, ip.path);
    out += " (reference ";
    quoted(out, c.reference);
    out += ") (unit " + std::to_string(entry.unit) + ")))";
  }
  out += ")\n";
  out += "  )\n";
}

}  // namespace

bool definitionUnitPins(const std::string& definition, int unit, std::vector<SchPin>& pins, int& units) {
  SexpTree tree;
  std::string error;
  if (!parseSexp("(kicad_sch (lib_symbols " + definition + "))", tree, error)) return false;
  const LibTable table = readLibSymbols(tree);
  if (table.size() != 1) return false;
  units = 1;
  for (const SexpNode* body : findSexpChildren(*table.begin()->second.node, "symbol")) {
    int u = 0;
    int style = 0;
    if (body->children().size() >= 2) unitAndStyle(std::string(body->children()[1].text()), u, style);
    units = std::max(units, u);
  }
  pins.clear();
  std::set<std::string> numbers;
  for (const LibPin& lp : table.begin()->second.pins)
    if (pinOfUnit(lp, unit, 1) && numbers.insert(lp.pin.number).second) pins.push_back(lp.pin);
  return true;
}

bool isOwnKicadFile(const SexpNode& root) {
  const SexpNode* gen = findSexpChild(root, "generator");
  return gen != nullptr && gen->children().size() >= 2 && gen->children()[1].text() == kKicadGenerator;
}

std::string kicadSchRootInstancePath(const SexpNode& root) {
  const SexpNode* uuid = findSexpChild(root, "uuid");
  if (uuid == nullptr || uuid->children().size() < 2) return std::string();
  return "/" + std::string(uuid->children()[1].text());
}

long kicadSchVersion(const SexpNode& root) {
  const SexpNode* v = findSexpChild(root, "version");
  if (v == nullptr || v->children().size() < 2) return 0;
  return static_cast<long>(parseDoubleOr(v->children()[1].text(), 0.0));
}

void readKicadSch(const SexpNode& root, std::vector<SchComponent>& components, std::vector<SchWire>& wires,
                  std::vector<SchLabel>& labels) {
  readKicadSch(root, kicadSchRootInstancePath(root), components, wires, labels);
}

void readKicadSch(const SexpNode& root, std::string_view instancePath, std::vector<SchComponent>& components,
                  std::vector<SchWire>& wires, std::vector<SchLabel>& labels, long projectVersion) {
  if (!root.isList() || sexpHead(root) != "kicad_sch") return;
  const LibTable lib = readLibSymbols(root);
  const bool own = isOwnKicadFile(root);
  if (projectVersion == 0) projectVersion = kicadSchVersion(root);
  const bool legacy = !own && projectVersion > 0 && projectVersion < kKicadPowerValueVersion;
  const std::size_t n = root.children().size();

  // In the system's own files, labels right before a symbol instance carry
  // the nets of its pins, a label right after a wire at its first point is
  // the wire's label, and a global label is a power port.
  std::vector<bool> pinNetLabel(n, false);
  if (own) {
    bool beforeSymbol = false;
    for (std::size_t i = n; i-- > 0;) {
      std::string_view head = sexpHead(root.children()[i]);
      if (head == "symbol") beforeSymbol = true;
      else if (head == "label") pinNetLabel[i] = beforeSymbol;
      else beforeSymbol = false;
    }
  }
  std::vector<SchLabel> pendingPinNets;
  SchWire* lastWire = nullptr;

  for (std::size_t i = 0; i < n; ++i) {
    const SexpNode& el = root.children()[i];
    if (!el.isList()) continue;
    const std::string_view head = sexpHead(el);
    SchWire* previousWire = lastWire;
    lastWire = nullptr;
    if (head == "symbol") {
      SchComponent comp;
      comp.node = static_cast<std::int32_t>(i);
      const bool power = readComponent(el, lib, instancePath, !own, legacy, comp);
      for (SchLabel& l : pendingPinNets) {
        bool used = false;
        for (SchPin& pin : comp.pins) {
          // A power pin already carries its net: its label is the same name.
          if ((pin.net.empty() || pin.net == l.name) && samePoint(pin.x, pin.y, l.x, l.y)) {
            pin.net = l.name;
            used = true;
            break;
          }
        }
        if (!used) labels.push_back(std::move(l));
      }
      pendingPinNets.clear();
      // A power symbol is a power port of the net its Value names, where
      // its power input pin is.
      if (power && !comp.reference.empty())
        for (const SchPin& pin : comp.pins)
          if (pin.type == "power_in" && pin.net == comp.value) {
            SchLabel port;
            port.name = comp.value;
            port.x = pin.x;
            port.y = pin.y;
            port.angle = comp.rotation;
            port.isPower = true;
            port.node = static_cast<std::int32_t>(i);
            port.fromSymbol = true;
            labels.push_back(std::move(port));
            break;
          }
      if (!comp.reference.empty()) components.push_back(std::move(comp));
    } else if (head == "wire") {
      const SexpNode* pts = findSexpChild(el, "pts");
      if (pts == nullptr) continue;
      auto xy = findSexpChildren(*pts, "xy");
      if (xy.size() < 2 || xy[0]->children().size() < 3 || xy[1]->children().size() < 3) continue;
      SchWire w;
      w.node = static_cast<std::int32_t>(i);
      w.x1 = num(*xy[0], 1);
      w.y1 = num(*xy[0], 2);
      w.x2 = num(*xy[1], 1);
      w.y2 = num(*xy[1], 2);
      wires.push_back(std::move(w));
      lastWire = &wires.back();
    } else if (head == "label" || head == "global_label" || head == "power_port") {
      if (el.children().size() < 2) continue;
      bool isPower = head == "power_port" || (own && head == "global_label");
      SchLabel label = readLabel(el, isPower);
      label.node = static_cast<std::int32_t>(i);
      if (pinNetLabel[i]) {
        pendingPinNets.push_back(std::move(label));
      } else if (own && head == "label" && previousWire != nullptr && previousWire->label.empty() &&
                 samePoint(previousWire->x1, previousWire->y1, label.x, label.y)) {
        previousWire->label = label.name;
      } else {
        labels.push_back(std::move(label));
      }
    }
  }
  for (SchLabel& l : pendingPinNets) labels.push_back(std::move(l));
}

std::string writeKicadSch(const std::vector<SchComponent>& components, const std::vector<SchWire>& wires,
                          const std::vector<SchLabel>& labels) {
  std::string out;
  out += "(kicad_sch (version 20231120) (generator \"tesvo-kicad-editor\")\n";
  // KiCad takes a symbol's pins into its netlist only through the symbol's
  // instance path, which names the sheet by its uuid: one fixed uuid, so the
  // text still depends on nothing but the records.
  out += "  (uuid \"";
  out += kSheetUuid;
  out += "\")\n";
  out += "  (paper \"A4\")\n";
  out += "  (lib_symbols\n";
  // One library entry per key and pin layout, in order of first use. A
  // component whose pins differ from the entry of its key (another pin set,
  // or pins mirrored on the sheet) gets an entry of its own, named like
  // KiCad names such copies and referred to by lib_name.
  struct LibEntry {
    std::string name;
    int unit = 1;
    std::vector<SchPin> pins;  // library coordinates, on the grid
    // The library's definition written as the entry: it draws every unit.
    const std::string* definition = nullptr;
  };
  std::vector<LibEntry> entries;
  std::map<std::string, std::vector<std::size_t>> entriesOfKey;
  std::set<std::string> usedNames;
  // Power ports are power symbols, after the other components.
  std::vector<SchComponent> powerPorts = newPowerPortSymbols(components, labels);
  std::vector<const SchComponent*> placed;
  placed.reserve(components.size() + powerPorts.size());
  for (const SchComponent& c : components) placed.push_back(&c);
  for (const SchComponent& c : powerPorts) placed.push_back(&c);
  std::vector<std::size_t> entryOf;
  entryOf.reserve(placed.size());
  std::vector<std::vector<SchPin>> placedPins;
  placedPins.reserve(placed.size());
  for (const SchComponent* placedComponent : placed) {
    const SchComponent& c = *placedComponent;
    const std::string key = componentKey(c);
    std::vector<SchPin> pins;
    for (const SchPin& p : c.pins) {
      SchPin lp = libraryPin(c, p);
      lp.type = pinTypeText(lp.type);
      lp.net.clear();
      pins.push_back(std::move(lp));
    }
    std::vector<std::size_t>& candidates = entriesOfKey[key];
    std::size_t found = entries.size();
    const int unit = placedUnit(c);
    for (std::size_t e : candidates)
      if (entries[e].unit == unit && sameLibraryPins(entries[e].pins, pins)) found = e;
    // Another unit of a part whose library definition is written already.
    for (std::size_t e : candidates)
      if (found == entries.size() && entries[e].definition != nullptr && *entries[e].definition == c.library_symbol &&
          libraryDefinitionFits(c, entries[e].name, unit, pins))
        found = e;
    if (found == entries.size()) {
      std::string name = key;
      if (!candidates.empty()) {
        const std::string base = libraryItemName(key);
        for (int n = 1;; ++n) {
          name = base + "_" + std::to_string(n);
          if (usedNames.count(name) == 0 && entriesOfKey.count(name) == 0) break;
        }
      }
      usedNames.insert(name);
      candidates.push_back(entries.size());
      entries.push_back({name, unit, pins});
      LibEntry& entry = entries.back();
      if (appendLibraryDefinition(out, c, entry.name, entry.unit, entry.pins)) entry.definition = &c.library_symbol;
      else appendLibEntry(out, c, entry.name, entry.unit, entry.pins);
    }
    entryOf.push_back(found);
    placedPins.push_back(std::move(pins));
  }
  out += "  )\n";

  const std::vector<InstancePath> paths = {{"", std::string("/") + kSheetUuid}};
  for (std::size_t ci = 0; ci < placed.size(); ++ci) {
    appendComponent(out, *placed[ci], entries[entryOf[ci]].name, placedUnit(*placed[ci]), &placedPins[ci], paths);
  }

  for (const SchLabel& l : labels) {
    if (l.isPower || l.fromSymbol) continue;  // written as power symbols
    out += "  (label ";
    quoted(out, l.name);
    out += ' ';
    at3(out, l.x, l.y, formatSexpNumber(kicadAngle(l.angle)));
    out += ")\n";
  }

  for (const SchWire& w : wires) {
    out += "  (wire (pts (xy ";
    out += formatSexpNumber(w.x1);
    out += ' ';
    out += formatSexpNumber(w.y1);
    out += ") (xy ";
    out += formatSexpNumber(w.x2);
    out += ' ';
    out += formatSexpNumber(w.y2);
    out += ")))\n";
    if (!w.label.empty()) {
      out += "  (label ";
      quoted(out, w.label);
      out += ' ';
      at3(out, w.x1, w.y1, "0");
      out += ")\n";
    }
  }
  out += ")\n";
  return out;
}

namespace {

// The project paths of a sheet file: those its symbols are placed under
// (every project, every use of the sheet), else the root sheet's own path.
std::vector<InstancePath> sheetInstancePaths(const SexpNode& root) {
  std::vector<InstancePath> paths;
  for (const SexpNode* sym : findSexpChildren(root, "symbol")) {
    const SexpNode* instances = findSexpChild(*sym, "instances");
    if (instances == nullptr) continue;
    for (const SexpNode* project : findSexpChildren(*instances, "project")) {
      const std::string name =
          project->children().size() >= 2 ? std::string(project->children()[1].text()) : std::string();
      for (const SexpNode* path : findSexpChildren(*project, "path"))
        if (path->children().size() >= 2) paths.push_back({name, std::string(path->children()[1].text())});
    }
    if (!paths.empty()) return paths;
  }
  const SexpNode* uuid = findSexpChild(root, "uuid");
  paths.push_back({"", "/" + (uuid != nullptr && uuid->children().size() >= 2 ? std::string(uuid->children()[1].text())
                                                                              : std::string())});
  return paths;
}

bool sameLabel(const SchLabel& a, const SchLabel& b) {
  return a.name == b.name && a.x == b.x && a.y == b.y && a.angle == b.angle && a.isPower == b.isPower;
}

bool sameWire(const SchWire& a, const SchWire& b) {
  return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2 && a.label == b.label;
}

void appendLabel(std::string& out, const SchLabel& l) {
  out += l.isPower ? "  (global_label " : "  (label ";
  quoted(out, l.name);
  out += l.isPower ? " (shape passive) " : " ";
  at3(out, l.x, l.y, formatSexpNumber(kicadAngle(l.angle)));
  out += ")\n";
}

// The label records a label element stands for: power ports of power
// symbols are kept with their symbols, new power ports become symbols.
std::vector<SchLabel> labelElements(const std::vector<SchLabel>& labels) {
  std::vector<SchLabel> out;
  for (const SchLabel& l : labels)
    if (!l.fromSymbol && !(l.isPower && l.node < 0)) out.push_back(l);
  return out;
}

void appendWire(std::string& out, const SchWire& w) {
  out += "  (wire (pts (xy ";
  out += formatSexpNumber(w.x1);
  out += ' ';
  out += formatSexpNumber(w.y1);
  out += ") (xy ";
  out += formatSexpNumber(w.x2);
  out += ' ';
  out += formatSexpNumber(w.y2);
  out += ")))\n";
  if (!w.label.empty()) {
    out += "  (label ";
    quoted(out, w.label);
    out += ' ';
    at3(out, w.x1, w.y1, "0");
    out += ")\n";
  }
}

// Moves an (at x y ...) member by (dx, dy), keeping its other words.
void shiftAt(SexpTextEdit& edit, const SexpNode& el, double dx, double dy) {
  const SexpNode* at = findSexpChild(el, "at");
  if (at == nullptr || at->children().size() < 3) return;
  edit.replace(at->children()[1], formatKicadNumber(num(*at, 1) + dx));
  edit.replace(at->children()[2], formatKicadNumber(num(*at, 2) + dy));
}

// Changes only what differs between the component as read and as edited:
// its position (its fields move with it), angle, properties, and a label on
// each pin whose net the edit set.
void spliceComponent(SexpTextEdit& edit, const SexpNode& root, const SexpNode& el, const SchComponent& before,
                     const SchComponent& after) {
  const bool moved = after.x != before.x || after.y != before.y;
  if (moved || after.rotation != before.rotation) {
    if (const SexpNode* at = findSexpChild(el, "at"); at != nullptr && at->children().size() >= 3) {
      edit.replace(at->children()[1], formatKicadNumber(after.x));
      edit.replace(at->children()[2], formatKicadNumber(after.y));
      const std::string angle = formatKicadNumber(symbolAngle(after.rotation));
      if (at->children().size() >= 4) edit.replace(at->children()[3], angle);
      else edit.insert(edit.end(at->children()[2]), " " + angle);
    }
    if (moved)
      for (const SexpNode* prop : findSexpChildren(el, "property"))
        shiftAt(edit, *prop, after.x - before.x, after.y - before.y);
  }
  auto setProperty = [&](const std::string& name, const std::string& oldValue, const std::string& value) {
    if (value == oldValue || name.empty()) return;
    for (const SexpNode* prop : findSexpChildren(el, "property")) {
      if (prop->children().size() >= 3 && prop->children()[1].text() == name) {
        edit.replace(prop->children()[2], quotedSexp(value));
        return;
      }
    }
    std::string item = "(property ";
    quoted(item, name);
    item += ' ';
    quoted(item, value);
    item += ' ';
    at3(item, after.x, after.y, "0");
    item += " (effects (font (size 1.27 1.27)) (hide yes)))";
    edit.append(el, item);
  };
  if (after.reference != before.reference && !after.reference.empty()) {
    setProperty("Reference", before.reference, after.reference);
    // KiCad takes the reference from the symbol's instances: each instance
    // that carried the old reference (the only one, when there is one) gets
    // the new one.
    std::vector<const SexpNode*> refs;
    if (const SexpNode* instances = findSexpChild(el, "instances"))
      for (const SexpNode* project : findSexpChildren(*instances, "project"))
        for (const SexpNode* path : findSexpChildren(*project, "path"))
          if (const SexpNode* r = findSexpChild(*path, "reference"); r && r->children().size() >= 2) refs.push_back(r);
    for (const SexpNode* r : refs)
      if (refs.size() == 1 || r->children()[1].text() == before.reference)
        edit.replace(r->children()[1], quotedSexp(after.reference));
  }
  setProperty("Value", before.value, after.value);
  setProperty("Footprint", before.footprint, after.footprint);
  // A root sheet in KiCad 6's layout keeps the reference, value and
  // footprint of each of its symbols without instance data of their own in
  // its list symbol_instances (path "/<symbol uuid>"), where KiCad reads
  // them: the list changes with the properties.
  const SexpNode* legacyList = findSexpChild(root, "symbol_instances");
  const SexpNode* uuid = findSexpChild(el, "uuid");
  if (legacyList != nullptr && uuid != nullptr && uuid->children().size() >= 2 &&
      findSexpChild(el, "instances") == nullptr) {
    const std::string path = "/" + std::string(uuid->children()[1].text());
    for (const SexpNode* entry : findSexpChildren(*legacyList, "path")) {
      if (entry->children().size() < 2 || entry->children()[1].text() != path) continue;
      const std::pair<const char*, std::pair<const std::string*, const std::string*>> members[] = {
          {"reference", {&before.reference, &after.reference}},
          {"value", {&before.value, &after.value}},
          {"footprint", {&before.footprint, &after.footprint}}};
      for (const auto& [head, change] : members) {
        if (*change.first == *change.second || (head == std::string_view("reference") && change.second->empty()))
          continue;
        if (const SexpNode* m = findSexpChild(*entry, head); m != nullptr && m->children().size() >= 2)
          edit.replace(m->children()[1], quotedSexp(*change.second));
        else edit.append(*entry, "(" + std::string(head) + " " + quotedSexp(*change.second) + ")");
      }
    }
  }
  setProperty("LCSC", before.lcsc, after.lcsc);
  for (const auto& [name, value] : after.properties) {
    auto it = before.properties.find(name);
    setProperty(name, it != before.properties.end() ? it->second : std::string(), value);
  }
  for (const SchPin& pin : after.pins) {
    if (pin.net.empty()) continue;
    bool same = false;
    for (const SchPin& old : before.pins)
      if (old.number == pin.number) same = old.net == pin.net;
    if (same) continue;
    std::string label = "(label ";
    quoted(label, pin.net);
    label += ' ';
    at3(label, pin.x, pin.y, "0");
    label += ')';
    edit.append(root, label);
  }
}

// Keeps, replaces or cuts the root elements of one kind of record and
// appends the records made here.
template <typename Record, typename Same, typename Write>
void spliceSchRecords(SexpTextEdit& edit, const SexpNode& root, const std::vector<Record>& before,
                      const std::vector<Record>& after, Same same, Write write) {
  std::map<std::int32_t, const Record*> old;
  for (const Record& r : before) old.emplace(r.node, &r);
  std::set<std::int32_t> kept;
  for (const Record& r : after) {
    auto it = r.node >= 0 ? old.find(r.node) : old.end();
    std::string text;
    if (it == old.end() || kept.count(r.node) != 0) {
      write(text, r);
      edit.append(root, spliceItemText(std::move(text)));
      continue;
    }
    kept.insert(r.node);
    if (same(*it->second, r)) continue;
    write(text, r);
    edit.replace(root.children()[static_cast<std::size_t>(r.node)], spliceItemText(std::move(text)));
  }
  for (const auto& [node, record] : old)
    if (kept.count(node) == 0) edit.remove(root.children()[static_cast<std::size_t>(node)]);
}

}  // namespace

std::string writeKicadSchOver(std::string_view source, const SexpNode& root,
                              const std::vector<SchComponent>& components, const std::vector<SchWire>& wires,
                              const std::vector<SchLabel>& labels, std::vector<SexpKeptElement>* untouched) {
  std::vector<SchComponent> readComponents;
  std::vector<SchWire> readWires;
  std::vector<SchLabel> readLabels;
  readKicadSch(root, readComponents, readWires, readLabels);
  SexpTextEdit edit(source);

  std::map<std::int32_t, const SchComponent*> old;
  for (const SchComponent& c : readComponents) old.emplace(c.node, &c);
  std::set<std::int32_t> kept;
  const SexpNode* lib = findSexpChild(root, "lib_symbols");
  std::set<std::string> libNames;
  if (lib != nullptr)
    for (const SexpNode* sym : findSexpChildren(*lib, "symbol"))
      if (sym->children().size() >= 2) libNames.insert(std::string(sym->children()[1].text()));
  std::string newEntries;
  std::vector<InstancePath> paths;
  // Power ports this edit adds become power symbols.
  std::vector<SchLabel> newLabels;
  for (const SchLabel& l : labels)
    if (l.node < 0) newLabels.push_back(l);
  const std::vector<SchComponent> powerPorts = newPowerPortSymbols(components, newLabels);
  std::vector<const SchComponent*> placed;
  for (const SchComponent& c : components) placed.push_back(&c);
  for (const SchComponent& c : powerPorts) placed.push_back(&c);
  for (const SchComponent* placedComponent : placed) {
    const SchComponent& c = *placedComponent;
    auto it = c.node >= 0 ? old.find(c.node) : old.end();
    if (it != old.end() && kept.count(c.node) == 0 && it->second->lib_id == c.lib_id) {
      kept.insert(c.node);
      spliceComponent(edit, root, root.children()[static_cast<std::size_t>(c.node)], *it->second, c);
      continue;
    }
    // A new symbol: its library entry unless the file has one of that name,
    // and an instance under every project path of the sheet.
    const std::string key = componentKey(c);
    std::vector<SchPin> entryPins;
    for (const SchPin& p : c.pins) {
      SchPin lp = libraryPin(c, p);
      lp.type = pinTypeText(lp.type);
      lp.net.clear();
      entryPins.push_back(std::move(lp));
    }
    if (libNames.insert(key).second && !appendLibraryDefinition(newEntries, c, key, placedUnit(c), entryPins))
      appendLibEntry(newEntries, c, key, placedUnit(c), entryPins);
    if (paths.empty()) paths = sheetInstancePaths(root);
    std::string text;
    appendComponent(text, c, key, placedUnit(c), nullptr, paths);
    edit.append(root, spliceItemText(std::move(text)));
  }
  for (const auto& [node, c] : old)
    if (kept.count(node) == 0) edit.remove(root.children()[static_cast<std::size_t>(node)]);
  if (!newEntries.empty()) {
    if (lib != nullptr) {
      // Entry by entry, each in the writer's form.
      std::size_t pos = 0;
      while (pos < newEntries.size()) {
        std::size_t next = newEntries.find("\n    (symbol ", pos);
        std::string one = newEntries.substr(pos, next == std::string::npos ? std::string::npos : next + 1 - pos);
        edit.append(*lib, spliceItemText(std::move(one)));
        if (next == std::string::npos) break;
        pos = next + 1;
      }
    } else {
      edit.append(root, "(lib_symbols\n" + newEntries + "  )");
    }
  }
  spliceSchRecords(edit, root, labelElements(readLabels), labelElements(labels), sameLabel, appendLabel);
  spliceSchRecords(edit, root, readWires, wires, sameWire, appendWire);
  if (untouched != nullptr) *untouched = edit.keptElements(root);
  return edit.result();
}

}  // namespace tesvo
