/*
 * Applies typed edit records to a board's lists: placements change an existing footprint or append
 * a new one, while holes, tracks, vias and zones are appended and an outline replaces the edge
 * lines. Net names become codes through the BoardNetCodes passed in, so codes are handed out in
 * the order the edits are applied. None of these functions returns a failure, so a caller checks
 * error() on that object afterwards. A new footprint's pads get their copper layer first, then
 * mirroring, then mask and paste derived from that layer, and their pin nets last.
 */
#include "kicad/board_edits.h"

#include <algorithm>
#include <cmath>

#include "kicad/sexp_splice.h"

namespace tesvo {

namespace {

bool onBack(const std::string& layer) { return layer == "B.Cu"; }

// F.Paste <-> B.Paste and so on; layers of both sides stay.
void otherSide(std::string& layer) {
  // The second test must stay an else: run on its own it would turn a layer just changed to "B."
  // back to "F.". Names such as "*.Cu" match neither test.
  if (layer.rfind("F.", 0) == 0) layer[0] = 'B';
  else if (layer.rfind("B.", 0) == 0) layer[0] = 'F';
}

KiCadPad padOf(const PadEdit& edit, const std::string& footprintLayer, BoardNetCodes& nets) {
  KiCadPad pad;
  pad.number = edit.number;
  pad.type = edit.type;
  pad.shape = edit.shape;
  pad.x = edit.dx;
  pad.y = edit.dy;
  pad.size_x = edit.sizeX;
  pad.size_y = edit.sizeY;
  pad.drill = edit.drill;
  // On a "B.Cu" footprint, an "smd" pad without a layer gets "B.Cu" and other types get "*.Cu"; a
  // given layer is taken as it stands.
  pad.layers = edit.layer ? *edit.layer : pad.type == "smd" ? footprintLayer : std::string("*.Cu");
  pad.netName = edit.net;
  pad.net = nets.codeOrZero(pad.netName);
  return pad;
}

// The solder mask and paste layers pcbnew gives a pad of its kind: a
// surface pad's side gets mask and paste, a hole mask on both sides.
void addMaskAndPaste(KiCadPad& pad) {
  // Pads that already list further layers keep exactly those, so a second call adds nothing.
  if (!pad.otherLayers.empty()) return;
  if (pad.layers == "*.Cu") {
    pad.otherLayers = {"*.Mask"};
    return;
  }
  // Any copper layer not starting with "B." counts as front: an "smd" pad on "F.Cu" gets "F.Mask"
  // and "F.Paste".
  const char side = pad.layers.rfind("B.", 0) == 0 ? 'B' : 'F';
  pad.otherLayers = {std::string(1, side) + ".Mask"};
  if (pad.type == "smd") pad.otherLayers.push_back(std::string(1, side) + ".Paste");
}

}  // namespace

void addPadMaskAndPaste(KiCadFootprint& footprint) {
  for (KiCadPad& pad : footprint.pads) addMaskAndPaste(pad);
}

// Flipping twice restores the pads, so call it only on a real change of side.
void flipFootprintPads(KiCadFootprint& footprint) {
  for (KiCadPad& pad : footprint.pads) {
    pad.y = -pad.y;
    // Every sided layer changes sides with the pad: copper, mask, paste...
    otherSide(pad.layers);
    for (std::string& layer : pad.otherLayers) otherSide(layer);
  }
}

// New footprints join the list being searched, so a later edit in the same batch with the same
// reference changes the one just created. An existing footprint ignores the edit's pad list.
void applyPlacementEdits(std::vector<KiCadFootprint>& footprints, const std::vector<PlacementEdit>& edits,
                         BoardNetCodes& nets) {
  for (const PlacementEdit& edit : edits) {
    KiCadFootprint* found = nullptr;
    for (KiCadFootprint& fp : footprints) {
      if (fp.reference == edit.reference) {
        found = &fp;
        break;
      }
    }
    if (found != nullptr) {
      // Only the members the edit gives change; the pads keep their layers
      // unless the footprint changes sides.
      const bool wasBack = onBack(found->layer);
      if (edit.x) found->x = *edit.x;
      if (edit.y) found->y = *edit.y;
      if (edit.rotation) found->rotation = kicadAngle(*edit.rotation);
      if (edit.layer) found->layer = *edit.layer;
      if (edit.footprint) found->footprint = *edit.footprint;
      if (edit.value) found->value = *edit.value;
      if (!edit.lcsc.empty()) found->lcsc = edit.lcsc;
      // Compares the side read before the layer was overwritten: "F.Cu" to "B.Cu" flips, while
      // repeating "B.Cu" leaves the pads alone.
      if (wasBack != onBack(found->layer)) flipFootprintPads(*found);
      applyPinNets(edit.pinNets, *found, nets);
      continue;
    }
    KiCadFootprint fp;
    fp.reference = edit.reference;
    fp.value = edit.value.value_or(edit.reference);
    fp.footprint = edit.footprint.value_or("Resistor_SMD:R_0603_1608Metric");
    fp.lcsc = edit.lcsc;
    fp.x = edit.x.value_or(0);
    fp.y = edit.y.value_or(0);
    fp.rotation = kicadAngle(edit.rotation.value_or(0));
    fp.layer = edit.layer.value_or("F.Cu");
    for (const PadEdit& pad : edit.pads) fp.pads.push_back(padOf(pad, fp.layer, nets));
    if (fp.pads.empty()) fp.pads = builtinFootprintPads(fp.footprint, fp.layer);
    // Pads are given as seen from the top, as footprints are drawn; a
    // footprint placed on the back is flipped like KiCad flips it.
    if (onBack(fp.layer)) {
      // Only y is negated, since the pads were already made for fp.layer; flipFootprintPads would
      // also swap their "B.Cu" back to "F.Cu".
      for (KiCadPad& pad : fp.pads) pad.y = -pad.y;
    }
    addPadMaskAndPaste(fp);
    // Runs after padOf has set the pads' own nets, so a pin net overrides the net given with the
    // pad.
    applyPinNets(edit.pinNets, fp, nets);
    footprints.push_back(std::move(fp));
  }
}

void addMountingHoles(std::vector<KiCadFootprint>& footprints, const std::vector<MountingHoleEdit>& holes) {
  int n = 1;
  for (const MountingHoleEdit& hole : holes) {
    // A 3.2 mm drill without a pad size gets a pad of 5.76 mm.
    const double padSize = hole.pad.value_or(1.8 * hole.drill);
    KiCadFootprint fp;
    fp.reference = hole.reference.value_or("H" + std::to_string(n));
    // Counts named holes too: unnamed, named, unnamed gives "H1", the given name, "H3".
    ++n;
    fp.value = "MountingHole";
    fp.footprint = "MountingHole:MountingHole_" + formatSexpNumber(hole.drill) + "mm";
    fp.x = hole.x;
    fp.y = hole.y;
    fp.rotation = 0;
    fp.layer = "F.Cu";
    KiCadPad pad;
    pad.number = "1";
    pad.type = "np_thru_hole";
    pad.shape = "circle";
    pad.size_x = padSize;
    pad.size_y = padSize;
    pad.drill = hole.drill;
    pad.layers = "*.Cu";
    fp.pads.push_back(std::move(pad));
    addPadMaskAndPaste(fp);
    footprints.push_back(std::move(fp));
  }
}

void applyTrackEdits(std::vector<KiCadTrack>& tracks, const std::vector<TrackEdit>& edits, BoardNetCodes& nets) {
  for (const TrackEdit& edit : edits) {
    KiCadTrack t;
    t.x1 = edit.x1;
    t.y1 = edit.y1;
    t.x2 = edit.x2;
    t.y2 = edit.y2;
    t.width = edit.width;
    t.layer = edit.layer;
    t.netName = edit.net;
    // An empty net name gives code 0 and enters nothing in the net tables.
    t.net = nets.codeOrZero(t.netName);
    tracks.push_back(std::move(t));
  }
}

void applyViaEdits(std::vector<KiCadVia>& vias, const std::vector<ViaEdit>& edits, BoardNetCodes& nets) {
  for (const ViaEdit& edit : edits) {
    KiCadVia v;
    v.x = edit.x;
    v.y = edit.y;
    v.size = edit.size;
    v.drill = edit.drill;
    v.netName = edit.net;
    v.net = nets.codeOrZero(v.netName);
    vias.push_back(std::move(v));
  }
}

void applyZoneEdits(std::vector<KiCadZone>& zones, const std::vector<ZoneEdit>& edits, BoardNetCodes& nets,
                    double boardWidth, double boardHeight) {
  for (const ZoneEdit& edit : edits) {
    KiCadZone z;
    z.netName = edit.net;
    z.net = nets.codeOrZero(z.netName);
    z.layer = edit.layer;
    z.clearance = edit.clearance;
    z.points = edit.points;
    // Given points win over the rectangle. With none, a zone at (0, 0) without a size on a 100 by
    // 80 board gets the corners (0, 0), (100, 0), (100, 80), (0, 80). The board size is the one
    // passed in, so a new outline counts only if it was applied before.
    if (z.points.empty()) {
      const double x = edit.x, y = edit.y;
      const double w = edit.width.value_or(boardWidth);
      const double h = edit.height.value_or(boardHeight);
      z.points = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    }
    zones.push_back(std::move(z));
  }
}

void applyOutlineEdit(const OutlineEdit& outline, std::vector<BoardEdgeLine>& edgeLines, double& boardWidth,
                      double& boardHeight) {
  edgeLines.clear();
  if (outline.rectangle) {
    const double x = outline.x, y = outline.y;
    const double w = outline.width.value_or(boardWidth);
    const double h = outline.height.value_or(boardHeight);
    // A rectangle sets the size outright, so it can also shrink the board, unlike the lines below.
    boardWidth = w;
    boardHeight = h;
    edgeLines.push_back({x, y, x + w, y});
    edgeLines.push_back({x + w, y, x + w, y + h});
    edgeLines.push_back({x + w, y + h, x, y + h});
    edgeLines.push_back({x, y + h, x, y});
    return;
  }
  for (const BoardEdgeLine& line : outline.lines) {
    edgeLines.push_back(line);
    // The size only grows. The span matters for negative coordinates: on a 100 wide board, a line
    // from x -30 to 90 spans 120, so the width becomes 120.
    boardWidth = std::max({boardWidth, std::abs(line.x2 - line.x1), line.x1, line.x2});
    boardHeight = std::max({boardHeight, std::abs(line.y2 - line.y1), line.y1, line.y2});
  }
}

}  // namespace tesvo
