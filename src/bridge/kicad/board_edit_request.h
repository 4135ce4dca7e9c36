#pragma once

// The board edit tool's arguments, read once into typed edit records (see
// kicad/board_edits.h) before anything is loaded or edited.

#include <optional>
#include <string>
#include <vector>

#include "common/json_util.h"
#include "kicad/board_edits.h"

namespace tesvo {

struct BoardEditRequest {
  std::string path;                       // "pcb_path", "file_path" or "path"; empty: the "sexp" text only
  std::optional<OutlineEdit> outline;     // "board_outline", an object or an array
  std::vector<PlacementEdit> placements;  // "placements", then "footprints"
  std::vector<MountingHoleEdit> mountingHoles;
  std::vector<ZoneEdit> zones;    // "zones", then "copper_pours"
  std::vector<TrackEdit> tracks;  // "tracks", then "add_tracks"
  std::vector<ViaEdit> vias;      // "vias", then "add_vias"
  std::string session;            // "specctra_ses": a Specctra session's text
  std::string sessionPath;        // "import_ses_path": read when no text is given
};

// Reads the arguments of kicad_edit_pcb, whose numbers validateEditNumbers
// has checked. Items that are not objects, and placements without a
// reference, are skipped; a member of the wrong type takes its default. False
// with error for the first member the edit cannot take, named by its place in
// the arguments: a placement's "layer" that is not a side a footprint can take.
bool readBoardEditRequest(const json& args, BoardEditRequest& request, std::string& error);

// Where a track or via item lies, in mm: the "_mm" keys first ("x1_mm",
// "x_mm", as the autoroute answer gives them beside its bare mil keys), then
// the bare keys, read as mm.
TrackEdit readTrackEdit(const json& item);
ViaEdit readViaEdit(const json& item);

// A placement's pad nets: "pin_nets" (pad number to net name), then "pins"
// (objects with "number" or "pin", and "net"); entries with an empty number
// or net are left out.
std::vector<PinNet> readPinNets(const json& placement);

// Sets pad nets of footprint from a placement item (readPinNets).
void assignPinNets(const json& placement, KiCadFootprint& footprint, BoardNetCodes& nets);

}  // namespace tesvo
