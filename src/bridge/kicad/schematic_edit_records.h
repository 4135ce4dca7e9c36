#pragma once

// The schematic edit tool's arguments read into typed edit records, and
// those records applied to a sheet's records. Every coordinate produced here
// lies on the 1.27 mm grid; a pin position looked up is where the pin is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/kicad/library_search.h"
#include "kicad/kicad_models.h"
#include "common/json_util.h"

namespace tesvo {

// True when text is a plain KiCad token (letters, digits, '_', '.', '-',
// at least one character): only such text may be written bare into a file.
bool isPlainKicadToken(const std::string& text);

// A pin an edit gives a symbol: at (x, y) on the sheet when both are
// given, else at (dx, dy) from the symbol's place. Lengths as given (they
// are snapped to the grid when applied).
struct SymbolPinEdit {
  std::string number = "1";
  std::string name;              // default: the number
  std::string type = "passive";  // a plain token
  bool placed = false;
  double x = 0, y = 0;
  double dx = -2.54, dy = 0;
  std::string net;
};

// A symbol to add or change. A member left empty is not given; a number
// given that is no number is NaN (a changed symbol keeps its value, snapped).
struct SymbolEdit {
  std::string source;  // where the edit gave it, e.g. "add_components[0]"
  std::string reference = "U1";
  std::optional<int> unit;  // 1 to kMaxSymbolUnits
  std::optional<std::string> libId, value, footprint, lcsc;
  std::optional<double> x, y, rotation;
  std::vector<SymbolPinEdit> pins;
};

struct PropertyEdit {
  std::string reference;
  std::string name;  // empty: nothing to set
  std::string value;
};

// A label or power port; place and angle as given.
struct LabelEdit {
  std::string name;  // never empty
  double x = 0, y = 0;
  double angle = 0;
  bool isPower = false;
};

struct WireEdit {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // as given
  std::string net;
};

// A wire to draw from pin to pin ("REF.PIN").
struct PinJoinEdit {
  std::string from, to, net;
};

// The schematic edit tool's arguments, read once, in the order they apply.
struct SchematicEditRequest {
  std::string path;                      // "schematic_path", "file_path" or "path"
  std::vector<std::string> removals;     // "remove_references"
  std::vector<SymbolEdit> symbols;       // "add_components", "components", "symbols"
  std::vector<PropertyEdit> properties;  // "set_properties"
  std::vector<LabelEdit> labels;         // "add_power_ports", "power_ports", then "add_labels", "labels"
  std::vector<WireEdit> wires;           // "add_wires", "wires"
  std::vector<PinJoinEdit> joins;        // "connect_pins"
};

// Reads the arguments of kicad_edit_schematic (whose numbers
// validateEditNumbers has checked). Items that are not objects are skipped, a
// member of the wrong type takes its default. False with error for the first
// member the edit cannot take, named by its place in the arguments: a "unit"
// that is not a whole number from 1 to kMaxSymbolUnits.
bool readSchematicEditRequest(const json& args, SchematicEditRequest& request, std::string& error);

// The symbols of the object elements of items, given under key.
bool readSymbolEdits(const json& items, std::string_view key, std::vector<SymbolEdit>& out, std::string& error);

// The most units a part may name (KiCad's own symbols have at most a few
// dozen).
inline constexpr int kMaxSymbolUnits = 1024;

// Adds one component per edit, or replaces every field of the first
// component with the same reference. A new symbol given no pins
// takes its library symbol's pins from the first of libraries' symbol places
// that holds it (when libraries is given), else the built-in ones. With
// libraries given, each new symbol whose lib_id neither they nor the built-in
// catalogue hold is appended to notFound (when given) as {"reference",
// "value", "lib_id"}; it is still added, with stand-in pins. An edit's
// unit (1 when absent) picks the unit of a part of several: the component
// of that reference and unit is changed, else one is added showing that
// unit's pins. False, with error set, for a unit the library symbol does not have.
bool applySymbolEdits(std::vector<SchComponent>& components, const std::vector<SymbolEdit>& edits,
                      const LibraryPlaces* libraries, json* notFound, std::string& error);

// readSymbolEdits of items (under "components"), then applySymbolEdits.
bool parseComponentEdits(std::vector<SchComponent>& components, const json& items,
                         const LibraryPlaces* libraries = nullptr, json* notFound = nullptr,
                         std::string* error = nullptr);

void applyLabelEdits(std::vector<SchLabel>& labels, const std::vector<LabelEdit>& edits);
void applyWireEdits(std::vector<SchWire>& wires, const std::vector<WireEdit>& edits);

// Appends one label (or power port) per object element with a non-empty name.
void parseLabelEdits(std::vector<SchLabel>& labels, const json& items, bool defaultPower);

// Appends one wire per object element.
void parseWireEdits(std::vector<SchWire>& wires, const json& items);

// Position of the pin named by "REF.PIN" (number or name), exactly as the
// records hold it; false when absent.
bool findPinPosition(const std::vector<SchComponent>& components, const std::string& token, double& x, double& y);

}  // namespace tesvo
