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

// Where a track or via item lies, in mm: the "_mm" keys first ("x1_mm",
// "x_mm", as the autoroute answer gives them beside its bare mil keys), then
// the bare keys, read as mm.
struct TrackItemEnds {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
TrackItemEnds trackItemEnds(const json& item);
void viaItemPlace(const json& item, double& x, double& y);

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
