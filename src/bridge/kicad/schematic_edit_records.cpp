#include "bridge/kicad/schematic_edit_records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bridge/kicad/edit_args.h"
#include "kicad/sexp_splice.h"
#include "kicad/kicad_sch.h"
#include "kicad/schematic_grid.h"

namespace tesvo {

namespace ea = edit_args;

bool isPlainKicadToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The unit a component places; KiCad counts units from 1.
int placedUnitOf(const SchComponent& c) { return c.unit >= 1 ? c.unit : 1; }

// A given number, or the fallback when none was given or it was no number.
double givenOr(const std::optional<double>& given, double fallback) {
  return given && !std::isnan(*given) ? *given : fallback;
}

// The member when given (of any type): its number, NaN when it is none.
std::optional<double> givenNumber(const json& item, std::initializer_list<std::string_view> keys) {
  if (ea::firstPresent(item, keys) == nullptr) return std::nullopt;
  return ea::number(item, keys, std::numeric_limits<double>::quiet_NaN());
}

// The member when it is text.
std::optional<std::string> givenText(const json& item, std::initializer_list<std::string_view> keys) {
  const json* v = ea::firstPresent(item, keys);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

SymbolPinEdit readPinEdit(const json& item) {
  SymbolPinEdit pin;
  pin.number = ea::text(item, {"number"}, "1");
  pin.name = ea::text(item, {"name"}, pin.number);
  // The type is written bare into the file: only a plain token may pass.
  std::string type = ea::text(item, {"type"}, "passive");
  pin.type = isPlainKicadToken(type) ? type : "passive";
  pin.placed = findMember(item, "x") != nullptr && findMember(item, "y") != nullptr;
  pin.x = ea::number(item, {"x"}, 0);
  pin.y = ea::number(item, {"y"}, 0);
  pin.dx = ea::number(item, {"dx"}, -2.54);
  pin.dy = ea::number(item, {"dy"}, 0);
  pin.net = ea::text(item, {"net"}, "");
  return pin;
}

SchPin pinOf(const SymbolPinEdit& edit, double componentX, double componentY) {
  SchPin pin;
  pin.number = edit.number;
  pin.name = edit.name;
  pin.type = edit.type;
  if (edit.placed) {
    pin.x = snapToSchematicGrid(edit.x);
    pin.y = snapToSchematicGrid(edit.y);
  } else {
    pin.x = snapToSchematicGrid(componentX + edit.dx);
    pin.y = snapToSchematicGrid(componentY + edit.dy);
  }
  pin.net = edit.net;
  return pin;
}

// Puts a pin given around the symbol's place as the symbol stands unturned
// (y down) where KiCad puts it: turned by the symbol's written angle, then
// mirrored as the symbol is.
void placeSymbolPin(const SchComponent& c, SchPin& p) {
  auto [dx, dy] = rotateKicadOffset(p.x - c.x, p.y - c.y, symbolAngle(c.rotation));
  if (c.mirror == "x") dy = -dy;
  if (c.mirror == "y") dx = -dx;
  p.x = c.x + dx;
  p.y = c.y + dy;
}

// Gives c the pins of a symbol newly given to it: the item's pins where it
// puts them on the sheet, else the library symbol's pins (y up in its frame,
// its definition kept for the sheet), else the built-in pins of its lib_id,
// turned and mirrored with the symbol. A lib_id that neither a library nor
// the built-in catalogue holds is added to notFound (when libraries are
// given): it keeps the built-in stand-in pins. A symbol of several units
// shows the pins of the placed unit (and those common to all units), as
// KiCad does; false, with error set, for a unit the library symbol lacks.
bool giveNewSymbolPins(SchComponent& c, const std::vector<SymbolPinEdit>& given, const LibraryPlaces* libraries,
                       json* notFound, std::string& error) {
  std::vector<SchPin> pins;
  c.library_symbol.clear();
  for (const SymbolPinEdit& p : given) pins.push_back(pinOf(p, c.x, c.y));
  if (!pins.empty()) {
    c.pins = std::move(pins);
    return true;
  }
  if (libraries != nullptr && findLibrarySymbolPins(libraries->symbols, c.lib_id, pins, &c.library_symbol)) {
    std::vector<SchPin> unitPins;
    int units = 1;
    if (!c.library_symbol.empty() && definitionUnitPins(c.library_symbol, placedUnitOf(c), unitPins, units)) {
      if (placedUnitOf(c) > units) {
        error = "unit " + std::to_string(c.unit) + " of " + c.reference + ": " + c.lib_id + " has " +
                std::to_string(units) + (units == 1 ? " unit" : " units") + "; nothing was written";
        return false;
      }
      pins = std::move(unitPins);
    }
    for (SchPin& pin : pins) {
      pin.x = c.x + pin.x;
      pin.y = c.y - pin.y;
      if (!isPlainKicadToken(pin.type)) pin.type = "passive";
    }
  } else {
    pins = builtinSymbolPins(c.lib_id, c.x, c.y);
    if (libraries != nullptr && notFound != nullptr && !isBuiltinSymbol(c.lib_id))
      notFound->push_back(json{{"reference", c.reference}, {"value", c.value}, {"lib_id", c.lib_id}});
  }
  for (SchPin& p : pins) placeSymbolPin(c, p);
  c.pins = std::move(pins);
  return true;
}

}  // namespace

namespace {

// An existing component changed by an edit: only the members the edit gives.
// A new symbol (another lib_id) or new pins replace the pins; a move or
// turn carries the pins along.
bool updateComponent(SchComponent& c, const SymbolEdit& edit, const LibraryPlaces* libraries, json* notFound,
                     std::string& error) {
  const bool newSymbol = edit.libId && *edit.libId != c.lib_id;
  if (newSymbol) c.lib_id = *edit.libId;
  if (edit.value) c.value = *edit.value;
  if (edit.footprint) c.footprint = *edit.footprint;
  if (edit.lcsc) c.lcsc = *edit.lcsc;
  const double oldX = c.x, oldY = c.y, oldRotation = c.rotation;
  if (edit.x) c.x = snapToSchematicGrid(givenOr(edit.x, c.x));
  if (edit.y) c.y = snapToSchematicGrid(givenOr(edit.y, c.y));
  if (edit.rotation) c.rotation = kicadAngle(givenOr(edit.rotation, c.rotation));
  // Another symbol is placed anew, unmirrored.
  if (newSymbol) c.mirror.clear();
  if (!edit.pins.empty() || newSymbol) return giveNewSymbolPins(c, edit.pins, libraries, notFound, error);
  // Pins turn about the symbol's place by the change of angle (y down, as
  // KiCad turns a placed symbol) and move with it. KiCad turns the library
  // symbol before it mirrors it: a mirrored symbol's pins turn the other way.
  double turn = symbolAngle(c.rotation) - symbolAngle(oldRotation);
  if (!c.mirror.empty()) turn = -turn;
  for (SchPin& p : c.pins) {
    auto [dx, dy] = rotateKicadOffset(p.x - oldX, p.y - oldY, turn);
    p.x = c.x + dx;
    p.y = c.y + dy;
  }
  return true;
}

// Calls read(item, place) for each object element of the array under key.
template <typename Read>
bool forEachItem(const json& args, std::string_view key, Read read) {
  const json* items = ea::array(args, key);
  if (items == nullptr) return true;
  for (std::size_t i = 0; i < items->size(); ++i)
    if ((*items)[i].is_object() && !read((*items)[i], std::string(key) + "[" + std::to_string(i) + "]")) return false;
  return true;
}

LabelEdit readLabelEdit(const json& item, bool defaultPower) {
  LabelEdit l;
  l.name = ea::text(item, {"name", "net"}, "");
  l.x = ea::number(item, {"x"}, 0);
  l.y = ea::number(item, {"y"}, 0);
  l.angle = ea::number(item, {"angle"}, 0);
  l.isPower = boolOr(item, "is_power", defaultPower);
  return l;
}

WireEdit readWireEdit(const json& item) {
  return WireEdit{ea::number(item, {"x1"}, 0), ea::number(item, {"y1"}, 0), ea::number(item, {"x2"}, 0),
                  ea::number(item, {"y2"}, 0), ea::text(item, {"net"}, "")};
}

}  // namespace

bool readSymbolEdits(const json& items, std::string_view key, std::vector<SymbolEdit>& out, std::string& error) {
  if (!items.is_array()) return true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json& item = items[i];
    if (!item.is_object()) continue;
    SymbolEdit edit;
    edit.source = std::string(key) + "[" + std::to_string(i) + "]";
    edit.reference = ea::text(item, {"reference", "ref"}, "U1");
    // "unit" names one unit of a part of several (KiCad's U1A, U1B, ...).
    if (const json* unit = findMember(item, "unit")) {
      const double number = unit->is_number() ? unit->get<double>() : 0.0;
      if (!(number >= 1 && number <= kMaxSymbolUnits && number == std::floor(number))) {
        error = "'" + edit.source + ".unit' " + unit->dump() + " is not a unit: a whole number from 1 to " +
                std::to_string(kMaxSymbolUnits) + " is needed";
        return false;
      }
      edit.unit = static_cast<int>(number);
    }
    edit.libId = givenText(item, {"lib_id", "symbol"});
    edit.value = givenText(item, {"value"});
    edit.footprint = givenText(item, {"footprint"});
    edit.lcsc = givenText(item, {"lcsc"});
    edit.x = givenNumber(item, {"x"});
    edit.y = givenNumber(item, {"y"});
    edit.rotation = givenNumber(item, {"rotation", "angle"});
    if (const json* pins = ea::array(item, "pins"))
      for (const json& p : *pins)
        if (p.is_object()) edit.pins.push_back(readPinEdit(p));
    out.push_back(std::move(edit));
  }
  return true;
}

bool readSchematicEditRequest(const json& args, SchematicEditRequest& request, std::string& error) {
  request = SchematicEditRequest();
  request.path = ea::text(args, {"schematic_path", "file_path", "path"}, "");
  if (const json* removals = ea::array(args, "remove_references"))
    for (const json& r : *removals)
      if (r.is_string()) request.removals.push_back(r.get<std::string>());
  for (const char* key : {"add_components", "components", "symbols"})
    if (const json* items = ea::array(args, key);
        items != nullptr && !readSymbolEdits(*items, key, request.symbols, error))
      return false;
  forEachItem(args, "set_properties", [&](const json& item, const std::string&) {
    request.properties.push_back(
        {ea::text(item, {"reference"}, ""), ea::text(item, {"name", "key"}, ""), ea::text(item, {"value"}, "")});
    return true;
  });
  for (const auto& [key, power] : {std::pair{"add_power_ports", true}, std::pair{"power_ports", true},
                                   std::pair{"add_labels", false}, std::pair{"labels", false}})
    forEachItem(args, key, [&, power = power](const json& item, const std::string&) {
      if (LabelEdit l = readLabelEdit(item, power); !l.name.empty()) request.labels.push_back(std::move(l));
      return true;
    });
  for (const char* key : {"add_wires", "wires"})
    forEachItem(args, key, [&](const json& item, const std::string&) {
      request.wires.push_back(readWireEdit(item));
      return true;
    });
  forEachItem(args, "connect_pins", [&](const json& item, const std::string&) {
    request.joins.push_back(
        {ea::text(item, {"from", "from_pin"}, ""), ea::text(item, {"to", "to_pin"}, ""), ea::text(item, {"net"}, "")});
    return true;
  });
  return true;
}

bool applySymbolEdits(std::vector<SchComponent>& components, const std::vector<SymbolEdit>& edits,
                      const LibraryPlaces* libraries, json* notFound, std::string& error) {
  for (const SymbolEdit& edit : edits) {
    // The component of that reference and unit, or a new one.
    const int unit = edit.unit.value_or(1);
    bool updated = false;
    for (SchComponent& existing : components) {
      if (existing.reference == edit.reference && (!edit.unit || placedUnitOf(existing) == unit)) {
        if (!updateComponent(existing, edit, libraries, notFound, error)) return false;
        updated = true;
        break;
      }
    }
    if (updated) continue;
    SchComponent c;
    c.reference = edit.reference;
    c.value = edit.value.value_or(c.reference);
    c.lib_id = edit.libId.value_or("Device:R");
    c.footprint = edit.footprint.value_or("Resistor_SMD:R_0603_1608Metric");
    c.lcsc = edit.lcsc.value_or("");
    c.x = snapToSchematicGrid(givenOr(edit.x, 25.4));
    c.y = snapToSchematicGrid(givenOr(edit.y, 25.4));
    c.rotation = kicadAngle(givenOr(edit.rotation, 0));
    c.unit = unit;
    if (!giveNewSymbolPins(c, edit.pins, libraries, notFound, error)) return false;
    components.push_back(std::move(c));
  }
  return true;
}

bool parseComponentEdits(std::vector<SchComponent>& components, const json& items, const LibraryPlaces* libraries,
                         json* notFound, std::string* error) {
  std::string ignored;
  std::string& failure = error != nullptr ? *error : ignored;
  std::vector<SymbolEdit> edits;
  return readSymbolEdits(items, "components", edits, failure) &&
         applySymbolEdits(components, edits, libraries, notFound, failure);
}

void applyLabelEdits(std::vector<SchLabel>& labels, const std::vector<LabelEdit>& edits) {
  for (const LabelEdit& edit : edits) {
    SchLabel l;
    l.name = edit.name;
    l.x = snapToSchematicGrid(edit.x);
    l.y = snapToSchematicGrid(edit.y);
    l.angle = kicadAngle(edit.angle);
    l.isPower = edit.isPower;
    labels.push_back(std::move(l));
  }
}

void applyWireEdits(std::vector<SchWire>& wires, const std::vector<WireEdit>& edits) {
  for (const WireEdit& edit : edits) {
    SchWire w;
    w.x1 = snapToSchematicGrid(edit.x1);
    w.y1 = snapToSchematicGrid(edit.y1);
    w.x2 = snapToSchematicGrid(edit.x2);
    w.y2 = snapToSchematicGrid(edit.y2);
    w.label = edit.net;
    wires.push_back(std::move(w));
  }
}

void parseLabelEdits(std::vector<SchLabel>& labels, const json& items, bool defaultPower) {
  if (!items.is_array()) return;
  std::vector<LabelEdit> edits;
  for (const json& item : items)
    if (item.is_object())
      if (LabelEdit l = readLabelEdit(item, defaultPower); !l.name.empty()) edits.push_back(std::move(l));
  applyLabelEdits(labels, edits);
}

void parseWireEdits(std::vector<SchWire>& wires, const json& items) {
  if (!items.is_array()) return;
  std::vector<WireEdit> edits;
  for (const json& item : items)
    if (item.is_object()) edits.push_back(readWireEdit(item));
  applyWireEdits(wires, edits);
}

bool findPinPosition(const std::vector<SchComponent>& components, const std::string& token, double& x, double& y) {
  std::size_t dot = token.find('.');
  if (dot == std::string::npos) return false;
  const std::string ref = token.substr(0, dot);
  const std::string pinText = token.substr(dot + 1);
  for (const SchComponent& c : components) {
    if (c.reference != ref) continue;
    for (const SchPin& p : c.pins) {
      if (p.number == pinText || p.name == pinText) {
        // Where KiCad has the pin, on the grid or not: a wire end anywhere
        // else would not reach it.
        x = p.x;
        y = p.y;
        return true;
      }
    }
  }
  return false;
}

}  // namespace tesvo
