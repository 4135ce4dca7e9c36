#pragma once

// The tool kicad_inspect_project: loads a KiCad project, schematic or board
// (from files or from text) into one document and describes it as one JSON
// object, the PcbInspection: components with pins, wires, labels and nets of
// the schematic; outline, footprints with pads, tracks, vias, zones,
// mounting holes and unrouted nets of the board; and the ten counts.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad/kicad_models.h"
#include "kicad/kicad_pcb.h"
#include "kicad/schematic_hierarchy.h"

namespace tesvo {

// Everything the KiCad readers fill, schematic and board together. Every
// text loaded adds to it.
struct KiCadDocument {
  std::vector<SchComponent> components;
  std::vector<SchWire> wires;
  std::vector<SchLabel> labels;
  NetNameTable netNames;
  NetCodeTable netCodes;
  std::vector<BoardEdgeLine> edgeLines;
  double boardWidth = 0;
  double boardHeight = 0;
  std::vector<KiCadFootprint> footprints;
  std::vector<KiCadTrack> tracks;
  std::vector<KiCadVia> vias;
  std::vector<KiCadZone> zones;
  std::vector<KiCadMountingHole> mountingHoles;
  // The schematic projects read with their sheet hierarchy; when not empty
  // the nets come from them, else from the schematic records.
  SchematicProject schematic;

  KiCadDocumentTargets targets();
};

// Error of a call without a path argument and without text.
inline constexpr const char* kInspectRequiresMessage =
    "kicad_inspect_project requires 'project_path', 'file_path', or 'sexp'";

// The PcbInspection of a loaded document ("ok" true, "path" as given).
// Absolute pad positions turn the pad offset by the footprint's rotation;
// "rel_x" and "rel_y" keep the offset as the model holds it.
nlohmann::json inspectionFromDocument(const KiCadDocument& document, std::string_view path);

// The tool: a PcbInspection, or {"ok": false, "error": ...}. Never throws.
nlohmann::json inspectProject(const nlohmann::json& arguments);

// The same answer as inspectProject({"sexp": text}) without copying the text
// into a JSON value first (an edit's own written text can be tens of MB).
nlohmann::json inspectKicadText(std::string_view text);

// The same answer for a text already parsed into root.
nlohmann::json inspectKicadTree(const SexpNode& root);

// inspectKicadTree in two steps, so that the tree can go before the answer
// is built: read takes the records from the tree, answer describes them.
// Neither throws.
class KicadTreeInspection {
 public:
  void read(const SexpNode& root);
  nlohmann::json answer() const;

 private:
  KiCadDocument document_;
  nlohmann::json failure_;  // null while reading went well
};

}  // namespace tesvo
