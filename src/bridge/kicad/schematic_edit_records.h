#pragma once

// Turning the JSON edit items of the schematic edit tool into schematic
// records. Every coordinate produced here lies on the 1.27 mm grid; a pin
// position looked up is where the pin is.

#include <string>
#include <vector>

#include "bridge/kicad/library_search.h"
#include "kicad/kicad_models.h"
#include "common/json_util.h"

namespace tesvo {

// True when text is a plain KiCad token (letters, digits, '_', '.', '-',
// at least one character): only such text may be written bare into a file.
bool isPlainKicadToken(const std::string& text);

// Adds one component per object element of items, or replaces every field of
// the first component with the same reference. A new symbol given no pins
// takes its library symbol's pins from the first of libraries' symbol places
// that holds it (when libraries is given), else the built-in ones. With
// libraries given, each new symbol whose lib_id neither they nor the built-in
// catalogue hold is appended to notFound (when given) as {"reference",
// "value", "lib_id"}; it is still added, with stand-in pins. An item's
// "unit" (1 when absent) picks the unit of a part of several: the component
// of that reference and unit is changed, else one is added showing that
// unit's pins. False, with error set (when given), for a unit that is not a
// whole number from 1, or that the library symbol does not have.
bool parseComponentEdits(std::vector<SchComponent>& components, const json& items,
                         const LibraryPlaces* libraries = nullptr, json* notFound = nullptr,
                         std::string* error = nullptr);

// Appends one label (or power port) per object element with a non-empty name.
void parseLabelEdits(std::vector<SchLabel>& labels, const json& items, bool defaultPower);

// Appends one wire per object element.
void parseWireEdits(std::vector<SchWire>& wires, const json& items);

// Position of the pin named by "REF.PIN" (number or name), exactly as the
// records hold it; false when absent.
bool findPinPosition(const std::vector<SchComponent>& components, const std::string& token, double& x, double& y);

}  // namespace tesvo
