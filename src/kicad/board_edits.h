#pragma once

// Board edits as typed records and their application to a board's records:
// footprint placements (new or moved), mounting holes, tracks, vias and
// copper zones. The records hold what an edit asks for, already read and
// checked by the tool that received it; an optional member left empty means
// "not given" (a moved footprint keeps it, a new one takes the default).
// Lengths in mm, angles in degrees as given.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kicad/board_net_codes.h"
#include "kicad/kicad_models.h"

namespace tesvo {

// A pad of a footprint made by the edit, as seen from the top.
struct PadEdit {
  std::string number = "1";
  std::string type = "smd";    // a plain token
  std::string shape = "rect";  // a plain token
  double dx = 0, dy = 0;       // from the footprint's origin
  double sizeX = 0.8, sizeY = 0.8;
  double drill = 0;
  std::optional<std::string> layer;  // default: the footprint's side for "smd", else "*.Cu"
  std::string net;
};

struct PlacementEdit {
  std::string source;     // where the edit gave it, e.g. "placements[2]", for messages
  std::string reference;  // never empty
  std::optional<double> x, y, rotation;
  std::optional<std::string> layer;  // "F.Cu" or "B.Cu"
  std::optional<std::string> footprint;
  std::optional<std::string> value;
  std::string lcsc;           // empty: not given
  std::vector<PadEdit> pads;  // for a new footprint; none: its library's or the built-in pads
  std::vector<PinNet> pinNets;
};

struct MountingHoleEdit {
  double x = 0, y = 0;
  double drill = 3.2;
  std::optional<double> pad;             // default 1.8 times the drill
  std::optional<std::string> reference;  // default "H<n>", n counting the holes of the edit from 1
};

struct TrackEdit {
  std::string source;  // e.g. "tracks[0]"
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width = 0.25;
  std::string layer = "F.Cu";
  bool layerGiven = false;
  std::string net;
};

struct ViaEdit {
  std::string source;  // e.g. "vias[0]"
  double x = 0, y = 0;
  double size = 0.6;
  double drill = 0.3;
  std::string net;
};

// A zone without points covers the rectangle from (x, y) of width by height,
// by default the whole board.
struct ZoneEdit {
  std::string source;  // e.g. "zones[0]"
  std::string net = "GND";
  std::string layer = "F.Cu";
  bool layerGiven = false;
  double clearance = 0.25;
  std::vector<std::pair<double, double>> points;
  double x = 0, y = 0;
  bool placeGiven = false;  // "x" or "y" given
  std::optional<double> width, height;
};

// A new outline: a rectangle (width and height by default the board's), or
// lines as given.
struct OutlineEdit {
  bool rectangle = true;
  double x = 0, y = 0;
  std::optional<double> width, height;
  std::vector<BoardEdgeLine> lines;
};

// Creates footprints or moves existing ones (first footprint with the
// reference). A footprint that changes sides, or is created on the back
// ("B.Cu"), has its pads mirrored the way KiCad flips a footprint (top to
// bottom: pad y negated in the footprint's own frame).
void applyPlacementEdits(std::vector<KiCadFootprint>& footprints, const std::vector<PlacementEdit>& edits,
                         BoardNetCodes& nets);

void addMountingHoles(std::vector<KiCadFootprint>& footprints, const std::vector<MountingHoleEdit>& holes);

void applyTrackEdits(std::vector<KiCadTrack>& tracks, const std::vector<TrackEdit>& edits, BoardNetCodes& nets);
void applyViaEdits(std::vector<KiCadVia>& vias, const std::vector<ViaEdit>& edits, BoardNetCodes& nets);
void applyZoneEdits(std::vector<KiCadZone>& zones, const std::vector<ZoneEdit>& edits, BoardNetCodes& nets,
                    double boardWidth, double boardHeight);

// Replaces the board's outline (and widens its size to the lines').
void applyOutlineEdit(const OutlineEdit& outline, std::vector<BoardEdgeLine>& edgeLines, double& boardWidth,
                      double& boardHeight);

// Gives the pads of a footprint made here that have no further layers the
// solder mask (and, for surface pads, paste) layers of their side.
void addPadMaskAndPaste(KiCadFootprint& footprint);

// Mirrors a footprint's pads to the other side of the board.
void flipFootprintPads(KiCadFootprint& footprint);

}  // namespace tesvo
