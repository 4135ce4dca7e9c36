#pragma once

// Record models of KiCad schematics and boards. Lengths in millimetres,
// angles in degrees, texts UTF-8; coordinates as they stand in the files.
// A record read from a file keeps in `node` the index of the element of the
// file's root it came from (a pad: of its footprint's elements), so a writer
// can keep that element's text; -1 marks a record made here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geometry/contact_geometry.h"  // rotateKicadOffset, shared with the audit

namespace tesvo {

struct SchPin {
  std::string number;
  std::string name;
  std::string type = "passive";
  double x = 0;  // absolute inside a SchComponent, relative in a library symbol
  double y = 0;
  std::string net;
};

struct SchComponent {
  std::string reference;
  std::string value;
  std::string lib_id = "Device:R";
  std::string footprint = "Resistor_SMD:R_0603_1608Metric";
  std::string lcsc;
  double x = 0;
  double y = 0;
  double rotation = 0;
  std::string mirror;  // "x" or "y" as (mirror ...) in the file flips the placed symbol; empty: not mirrored
  std::map<std::string, std::string> properties;
  std::vector<SchPin> pins;  // the pins of the placed unit (and those common to all units)
  int unit = 1;              // the placed unit of a part with several units
  // A library's definition of the symbol, named by lib_id, for the sheet's
  // lib_symbols (empty: the writer's own entry of the pins).
  std::string library_symbol;
  std::int32_t node = -1;  // source element, see above
};

struct SchWire {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  std::string label;
  std::int32_t node = -1;  // source element, see above
};

struct SchLabel {
  std::string name;
  double x = 0;
  double y = 0;
  double angle = 0;
  bool isPower = false;
  std::int32_t node = -1;  // source element, see above
  // The net a placed power symbol names, read from that symbol (its
  // component record carries it, and writers write it from there).
  bool fromSymbol = false;
};

struct KiCadPad {
  std::string number;
  std::string type = "smd";
  std::string shape = "rect";
  double x = 0;  // relative to the footprint origin, footprint not rotated
  double y = 0;
  double size_x = 0.8;
  double size_y = 0.8;
  double drill = 0;
  // Where the copper stands relative to the hole, in the pad's own frame
  // (drill's offset): the pad's place is its hole's.
  double offset_x = 0;
  double offset_y = 0;
  std::string layers = "F.Cu";  // empty: the footprint's layer
  std::int32_t net = 0;
  std::string netName;
  // The pad's further layers as read (solder mask, paste, a second copper
  // side...), written after its copper layer; empty for pads made here.
  std::vector<std::string> otherLayers;
  // The pad's angle in the board frame as the file holds it (pcbnew's
  // orientation: the footprint's turn included); pads made here have none.
  std::optional<double> angle;
  std::int32_t node = -1;  // source element, see above
};

struct KiCadFootprint {
  std::string reference;
  std::string value;
  std::string footprint = "Resistor_SMD:R_0603_1608Metric";
  std::string lcsc;
  double x = 0;
  double y = 0;
  double rotation = 0;
  std::string layer = "F.Cu";
  std::vector<KiCadPad> pads;
  std::int32_t node = -1;  // source element, see above
  // The Datasheet and Description fields pcbnew gives every footprint.
  std::string datasheet;
  std::string description;
  // A new footprint placed from a library: the library file's whole text
  // (its graphics, courtyard, texts, pads and model), written in place of the
  // writer's own fields and pads. Empty for every other footprint.
  std::string libraryText;
};

struct BoardEdgeLine {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  std::int32_t node = -1;  // source element, see above
};

struct KiCadTrack {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  double width = 0.25;
  std::string layer = "F.Cu";
  std::int32_t net = 0;
  std::string netName;
  std::int32_t node = -1;  // source element, see above
  // An arc track from (x1, y1) through (midX, midY) to (x2, y2).
  bool arc = false;
  double midX = 0;
  double midY = 0;
};

struct KiCadVia {
  double x = 0;
  double y = 0;
  double size = 0.6;
  double drill = 0.3;
  std::int32_t net = 0;
  std::string netName;
  std::int32_t node = -1;  // source element, see above
};

struct KiCadZone {
  std::string netName = "GND";
  std::int32_t net = 0;
  std::string layer = "F.Cu";  // the first of `layers`
  // Every copper layer the zone fills, as read (empty for zones made here:
  // `layer` alone).
  std::vector<std::string> layers;
  double clearance = 0.25;
  std::vector<std::pair<double, double>> points;  // outline arcs as chords
  std::int32_t node = -1;                         // source element, see above
};

struct KiCadMountingHole {
  double x = 0;
  double y = 0;
  double drill = 3.2;
  double padSize = 6.0;
};

// Pins of a small built-in symbol set around (x, y), snapped to the 1.27 mm grid.
std::vector<SchPin> builtinSymbolPins(const std::string& lib_id, double x, double y);

// Pads of a small built-in footprint set, footprint-local, not snapped.
std::vector<KiCadPad> builtinFootprintPads(const std::string& footprint, const std::string& layer);

// Board position of a pad: the footprint's position plus the pad offset
// turned by the footprint's rotation as KiCad turns it
// (x' = x cos a + y sin a, y' = -x sin a + y cos a).
std::pair<double, double> padBoardPosition(const KiCadFootprint& footprint, const KiCadPad& pad);

}  // namespace tesvo
