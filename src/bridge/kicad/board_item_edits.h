#pragma once

// Board items from the JSON lists of the board edit tool: footprint
// placements (new or moved), tracks, vias and copper zones.

#include <vector>

#include "kicad/board_net_codes.h"
#include "kicad/kicad_models.h"
#include "common/json_util.h"

namespace tesvo {

// Creates footprints or moves existing ones (first footprint with the
// reference). A footprint that changes sides, or is created on the back
// ("B.Cu"), has its pads mirrored the way KiCad flips a footprint (top to
// bottom: pad y negated in the footprint's own frame).
void applyPlacementEdits(std::vector<KiCadFootprint>& footprints, const json& items, BoardNetCodes& nets);

void applyTrackEdits(std::vector<KiCadTrack>& tracks, const json& items, BoardNetCodes& nets);
void applyViaEdits(std::vector<KiCadVia>& vias, const json& items, BoardNetCodes& nets);

// Zones without points cover the rectangle from "x", "y" of "width_mm" by
// "height_mm", by default the whole board.
void applyZoneEdits(std::vector<KiCadZone>& zones, const json& items, BoardNetCodes& nets, double boardWidth,
                    double boardHeight);

// Gives the pads of a footprint made here that have no further layers the
// solder mask (and, for surface pads, paste) layers of their side.
void addPadMaskAndPaste(KiCadFootprint& footprint);

// Mirrors a footprint's pads to the other side of the board.
void flipFootprintPads(KiCadFootprint& footprint);

}  // namespace tesvo
