#pragma once

// Connectivity of a whole schematic project as KiCad builds it: every sheet
// instance is joined in its own coordinate space, and the instances are
// joined by names (global labels and power pins across the project, local
// and hierarchical labels inside one instance, sheet pins to the
// hierarchical labels of their sub-sheet instance, bus members through bus
// labels and bus sheet pins). Net names follow KiCad's choice of driver.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad/kicad_models.h"

namespace tesvo {

enum class SchNetLabelKind { Local, Global, Hierarchical };

// A net or bus label of a sheet: its name names what it touches.
struct SchNetLabel {
  std::string name;
  double x = 0;
  double y = 0;
  SchNetLabelKind kind = SchNetLabelKind::Local;
};

// A pin of a sheet symbol, joined to the hierarchical labels of the same
// name inside the sheet instance it opens.
struct SchSheetPin {
  std::string name;
  double x = 0;
  double y = 0;
  std::size_t childInstance = kNoSheetInstance;
  static constexpr std::size_t kNoSheetInstance = static_cast<std::size_t>(-1);
};

// A straight segment of a wire or a bus.
struct SchSegment {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
};

// One placed sheet of a project (the root sheet, or a sheet symbol's file
// opened at one place of the hierarchy), in the sheet's own coordinates.
struct SchSheetInstance {
  std::string namePath = "/";            // "/" for the root sheet, "/amp1/" or "/amp1/stage/" below it
  std::size_t depth = 0;                 // 0 for the root sheet
  std::vector<SchComponent> components;  // with the references and units of this instance
  std::vector<SchWire> wires;
  std::vector<SchSegment> buses;
  std::vector<std::pair<double, double>> junctions;
  std::vector<SchNetLabel> labels;
  std::vector<SchSheetPin> sheetPins;
};

// Bus alias name to its members, as the files define them.
using SchBusAliases = std::map<std::string, std::vector<std::string>>;

// Members of a bus name: "D[0..3]" -> D0..D3; "{SDA SCL}" -> SDA, SCL;
// "I2C{SDA SCL}" -> I2C.SDA, I2C.SCL; an alias expands to its members.
// Empty for a plain net name.
std::vector<std::string> busMemberNames(const std::string& name, const SchBusAliases& aliases);

// The nets of a project, in the netlist's JSON form ({"code", "name",
// "nodes"} by name; nodes {"ref", "pin", "pin_name", "x", "y"}), with the
// nodes of every component whose reference does not begin with '#'. Every
// pin is in exactly one net, once (a pin that several units of a symbol
// share included). Names are KiCad's: the global label or power name; a
// local or hierarchical label with its sheet path ("/IN" on the root sheet,
// "/amp1/IN" below it); a net named by no label takes
// "Net-(<ref>-Pad<pin>_<n>)" from its first pin.
nlohmann::json buildProjectNetlist(const std::vector<SchSheetInstance>& instances, const SchBusAliases& aliases);

}  // namespace tesvo
