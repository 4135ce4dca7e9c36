#include "bridge/kicad/schematic_edit_records.h"

#include <algorithm>
#include <cmath>

#include "bridge/kicad/edit_args.h"
#include "kicad/sexp_splice.h"
#include "kicad/kicad_sch.h"
#include "kicad/schematic_grid.h"

namespace tesvo {

namespace ea = edit_args;

bool isPlainKicadToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The most units a part may name (KiCad's own symbols have at most a few
// dozen).
constexpr int kMaxSymbolUnits = 1024;

// The unit a component places; KiCad counts units from 1.
int placedUnitOf(const SchComponent& c) { return c.unit >= 1 ? c.unit : 1; }

SchPin pinFromItem(const json& item, double componentX, double componentY) {
  SchPin pin;
  pin.number = ea::text(item, {"number"}, "1");
  pin.name = ea::text(item, {"name"}, pin.number);
  // The type is written bare into the file: only a plain token may pass.
  std::string type = ea::text(item, {"type"}, "passive");
  pin.type = isPlainKicadToken(type) ? type : "passive";
  if (findMember(item, "x") != nullptr && findMember(item, "y") != nullptr) {
    pin.x = snapToSchematicGrid(ea::number(item, {"x"}, 0));
    pin.y = snapToSchematicGrid(ea::number(item, {"y"}, 0));
  } else {
    pin.x = snapToSchematicGrid(componentX + ea::number(item, {"dx"}, -2.54));
    pin.y = snapToSchematicGrid(componentY + ea::number(item, {"dy"}, 0));
  }
  pin.net = ea::text(item, {"net"}, "");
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
bool giveNewSymbolPins(SchComponent& c, const json* items, const LibraryPlaces* libraries, json* notFound,
                       std::string& error) {
  std::vector<SchPin> pins;
  c.library_symbol.clear();
  if (items != nullptr)
    for (const json& p : *items)
      if (p.is_object()) pins.push_back(pinFromItem(p, c.x, c.y));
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

// An existing component changed by an item: only the members the item gives.
// A new symbol (another "lib_id") or new "pins" replace the pins; a move or
// turn carries the pins along.
bool updateComponent(SchComponent& c, const json& item, const LibraryPlaces* libraries, json* notFound,
                     std::string& error) {
  const json* lib = ea::firstPresent(item, {"lib_id", "symbol"});
  const bool newSymbol = lib != nullptr && ea::text(item, {"lib_id", "symbol"}, c.lib_id) != c.lib_id;
  if (newSymbol) c.lib_id = ea::text(item, {"lib_id", "symbol"}, c.lib_id);
  if (findMember(item, "value") != nullptr) c.value = ea::text(item, {"value"}, c.value);
  if (findMember(item, "footprint") != nullptr) c.footprint = ea::text(item, {"footprint"}, c.footprint);
  if (findMember(item, "lcsc") != nullptr) c.lcsc = ea::text(item, {"lcsc"}, c.lcsc);
  const double oldX = c.x, oldY = c.y, oldRotation = c.rotation;
  if (findMember(item, "x") != nullptr) c.x = snapToSchematicGrid(ea::number(item, {"x"}, c.x));
  if (findMember(item, "y") != nullptr) c.y = snapToSchematicGrid(ea::number(item, {"y"}, c.y));
  if (ea::firstPresent(item, {"rotation", "angle"}) != nullptr) c.rotation = kicadAngle(ea::number(item, {"rotation", "angle"}, c.rotation));
  // Another symbol is placed anew, unmirrored.
  if (newSymbol) c.mirror.clear();
  if (const json* pins = ea::array(item, "pins");
      pins != nullptr && std::any_of(pins->begin(), pins->end(), [](const json& p) { return p.is_object(); })) {
    return giveNewSymbolPins(c, pins, libraries, notFound, error);
  }
  if (newSymbol) return giveNewSymbolPins(c, nullptr, libraries, notFound, error);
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

}  // namespace

bool parseComponentEdits(std::vector<SchComponent>& components, const json& items, const LibraryPlaces* libraries,
                         json* notFound, std::string* error) {
  if (!items.is_array()) return true;
  std::string ignored;
  std::string& failure = error != nullptr ? *error : ignored;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    const std::string reference = ea::text(item, {"reference", "ref"}, "U1");
    // "unit" names one unit of a part of several (KiCad's U1A, U1B, ...):
    // the component of that reference and unit, or a new one.
    const json* unitMember = findMember(item, "unit");
    const bool unitGiven = unitMember != nullptr;
    const double unitNumber = !unitGiven ? 1.0 : unitMember->is_number() ? unitMember->get<double>() : 0.0;
    if (unitGiven && !(unitNumber >= 1 && unitNumber <= kMaxSymbolUnits && unitNumber == std::floor(unitNumber))) {
      failure = "unit of " + reference + ": a whole number from 1 to " + std::to_string(kMaxSymbolUnits) +
                " is needed; nothing was written";
      return false;
    }
    const int unit = static_cast<int>(unitNumber);
    bool updated = false;
    for (SchComponent& existing : components) {
      if (existing.reference == reference && (!unitGiven || placedUnitOf(existing) == unit)) {
        if (!updateComponent(existing, item, libraries, notFound, failure)) return false;
        updated = true;
        break;
      }
    }
    if (updated) continue;
    SchComponent c;
    c.reference = reference;
    c.value = ea::text(item, {"value"}, c.reference);
    c.lib_id = ea::text(item, {"lib_id", "symbol"}, "Device:R");
    c.footprint = ea::text(item, {"footprint"}, "Resistor_SMD:R_0603_1608Metric");
    c.lcsc = ea::text(item, {"lcsc"}, "");
    c.x = snapToSchematicGrid(ea::number(item, {"x"}, 25.4));
    c.y = snapToSchematicGrid(ea::number(item, {"y"}, 25.4));
    c.rotation = kicadAngle(ea::number(item, {"rotation", "angle"}, 0));
    c.unit = unit;
    if (!giveNewSymbolPins(c, ea::array(item, "pins"), libraries, notFound, failure)) return false;
    components.push_back(std::move(c));
  }
  return true;
}

void parseLabelEdits(std::vector<SchLabel>& labels, const json& items, bool defaultPower) {
  if (!items.is_array()) return;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    SchLabel l;
    l.name = ea::text(item, {"name", "net"}, "");
    if (l.name.empty()) continue;
    l.x = snapToSchematicGrid(ea::number(item, {"x"}, 0));
    l.y = snapToSchematicGrid(ea::number(item, {"y"}, 0));
    l.angle = kicadAngle(ea::number(item, {"angle"}, 0));
    l.isPower = boolOr(item, "is_power", defaultPower);
    labels.push_back(std::move(l));
  }
}

void parseWireEdits(std::vector<SchWire>& wires, const json& items) {
  if (!items.is_array()) return;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    SchWire w;
    w.x1 = snapToSchematicGrid(ea::number(item, {"x1"}, 0));
    w.y1 = snapToSchematicGrid(ea::number(item, {"y1"}, 0));
    w.x2 = snapToSchematicGrid(ea::number(item, {"x2"}, 0));
    w.y2 = snapToSchematicGrid(ea::number(item, {"y2"}, 0));
    w.label = ea::text(item, {"net"}, "");
    wires.push_back(std::move(w));
  }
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
