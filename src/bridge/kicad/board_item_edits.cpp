/*
 * Turns JSON edit items into changes on a board's footprints, tracks, vias and zones, held in
 * vectors that the caller owns. Placement items are matched by reference and either update a
 * footprint or append one, while track, via and zone items are only ever appended. The four apply
 * functions ignore input that is not an array and skip entries that are not objects, so one bad
 * entry doesn't stop the rest. They share the caller's BoardNetCodes, through which net names
 * become the codes stored beside them.
 */
#include "bridge/kicad/board_item_edits.h"

#include "kicad/edit_args.h"
#include "kicad/sexp_splice.h"
#include "bridge/kicad/schematic_edit_records.h"

namespace tesvo {

namespace ea = edit_args;

namespace {

// Only the exact name B.Cu counts as the back; any other layer name is handled as front.
bool onBack(const std::string& layer) { return layer == "B.Cu"; }

// F.Paste <-> B.Paste and so on; layers of both sides stay.
void otherSide(std::string& layer) {
  // The else matters: two separate ifs would turn F.Cu into B.Cu and straight back again. Names
  // such as *.Cu match neither prefix.
  if (layer.rfind("F.", 0) == 0) layer[0] = 'B';
  else if (layer.rfind("B.", 0) == 0) layer[0] = 'F';
}

// Text written bare into the file: a plain token, else the default.
std::string plainToken(const json& item, std::string_view key, const char* fallback) {
  std::string value = ea::text(item, {key}, fallback);
  return isPlainKicadToken(value) ? value : std::string(fallback);
}

KiCadPad padFromItem(const json& item, const std::string& footprintLayer, BoardNetCodes& nets) {
  KiCadPad pad;
  pad.number = ea::text(item, {"number"}, "1");
  pad.type = plainToken(item, "type", "smd");
  pad.shape = plainToken(item, "shape", "rect");
  pad.x = ea::number(item, {"dx", "rel_x"}, 0);
  pad.y = ea::number(item, {"dy", "rel_y"}, 0);
  pad.size_x = ea::number(item, {"size_x"}, 0.8);
  pad.size_y = ea::number(item, {"size_y"}, 0.8);
  pad.drill = ea::number(item, {"drill_mm", "drill"}, 0);
  // A layer given in the item wins. Otherwise a surface pad follows its footprint's side, and any
  // other type goes on *.Cu.
  pad.layers = ea::text(item, {"layer"}, pad.type == "smd" ? footprintLayer : std::string("*.Cu"));
  pad.netName = ea::text(item, {"net"}, "");
  pad.net = nets.codeOrZero(pad.netName);
  return pad;
}

// The solder mask and paste layers pcbnew gives a pad of its kind: a
// surface pad's side gets mask and paste, a hole mask on both sides.
void addMaskAndPaste(KiCadPad& pad) {
  // Pads that already list further layers are left alone, so a second call adds nothing.
  if (!pad.otherLayers.empty()) return;
  if (pad.layers == "*.Cu") {
    pad.otherLayers = {"*.Mask"};
    return;
  }
  const char side = pad.layers.rfind("B.", 0) == 0 ? 'B' : 'F';
  // An smd pad on B.Cu gets B.Mask and B.Paste; a pad of another type on F.Cu gets F.Mask only.
  pad.otherLayers = {std::string(1, side) + ".Mask"};
  if (pad.type == "smd") pad.otherLayers.push_back(std::string(1, side) + ".Paste");
}

}  // namespace

void addPadMaskAndPaste(KiCadFootprint& footprint) {
  for (KiCadPad& pad : footprint.pads) addMaskAndPaste(pad);
}

// Mirrors pads in y and swaps their sides, so two calls restore the original. A pad at y 0.5 on
// F.Cu goes to y -0.5 on B.Cu.
void flipFootprintPads(KiCadFootprint& footprint) {
  for (KiCadPad& pad : footprint.pads) {
    pad.y = -pad.y;
    // Every sided layer changes sides with the pad: copper, mask, paste...
    otherSide(pad.layers);
    for (std::string& layer : pad.otherLayers) otherSide(layer);
  }
}

// Items apply in order, and a footprint appended by one item can be found and updated by a later
// one with the same reference. Items without a reference are skipped.
void applyPlacementEdits(std::vector<KiCadFootprint>& footprints, const json& items, BoardNetCodes& nets) {
  if (!items.is_array()) return;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    const std::string reference = ea::text(item, {"reference", "ref"}, "");
    if (reference.empty()) continue;
    // Presence is kept apart from the value because the reads below fall back to defaults. An item
    // with only x_mm 0 moves an existing footprint to x 0 and leaves its y alone, while a new
    // footprint takes 0 for y.
    const json* givenX = ea::firstPresent(item, {"x_mm", "x"});
    const json* givenY = ea::firstPresent(item, {"y_mm", "y"});
    const json* givenRotation = ea::firstPresent(item, {"rotation_deg", "rotation"});
    const bool hasLayer = findMember(item, "layer") != nullptr;
    const double x = ea::number(item, {"x_mm", "x"}, 0);
    const double y = ea::number(item, {"y_mm", "y"}, 0);
    const double rotation = kicadAngle(ea::number(item, {"rotation_deg", "rotation"}, 0));
    const std::string layer = ea::text(item, {"layer"}, "F.Cu");
    const bool hasFootprint = findMember(item, "footprint") != nullptr;
    const bool hasValue = findMember(item, "value") != nullptr;
    const std::string footprintName = ea::text(item, {"footprint"}, "Resistor_SMD:R_0603_1608Metric");
    const std::string value = ea::text(item, {"value"}, reference);
    const std::string lcsc = ea::text(item, {"lcsc"}, "");

    KiCadFootprint* found = nullptr;
    // The first match wins, so later footprints with the same reference stay untouched. The
    // pointer is used only before the push_back below, which may move the vector's storage.
    for (KiCadFootprint& fp : footprints) {
      if (fp.reference == reference) {
        found = &fp;
        break;
      }
    }
    if (found != nullptr) {
      // Only the members the item gives change; the pads keep their layers
      // unless the footprint changes sides.
      const bool wasBack = onBack(found->layer);
      if (givenX != nullptr) found->x = x;
      if (givenY != nullptr) found->y = y;
      if (givenRotation != nullptr) found->rotation = rotation;
      if (hasLayer) found->layer = layer;
      if (hasFootprint) found->footprint = footprintName;
      if (hasValue) found->value = value;
      // An empty lcsc counts as not given, so an edit can't clear a stored one.
      if (!lcsc.empty()) found->lcsc = lcsc;
      if (wasBack != onBack(found->layer)) flipFootprintPads(*found);
      assignPinNets(item, *found, nets);
      continue;
    }
    KiCadFootprint fp;
    fp.reference = reference;
    fp.value = value;
    fp.footprint = footprintName;
    fp.lcsc = lcsc;
    fp.x = x;
    fp.y = y;
    fp.rotation = rotation;
    fp.layer = layer;
    if (const json* pads = ea::array(item, "pads")) {
      for (const json& p : *pads)
        if (p.is_object()) fp.pads.push_back(padFromItem(p, fp.layer, nets));
    }
    // Also reached when the pads array is present but holds no objects.
    if (fp.pads.empty()) fp.pads = builtinFootprintPads(fp.footprint, fp.layer);
    // Pads are given as seen from the top, as footprints are drawn; a
    // footprint placed on the back is flipped like KiCad flips it.
    if (onBack(fp.layer)) {
      // Only y is mirrored here. padFromItem has already put surface pads without a layer on B.Cu,
      // and flipFootprintPads would send those to F.Cu.
      for (KiCadPad& pad : fp.pads) pad.y = -pad.y;
    }
    // Comes after the pad layers are settled, since the mask and paste sides are derived from
    // them.
    addPadMaskAndPaste(fp);
    assignPinNets(item, fp, nets);
    footprints.push_back(std::move(fp));
  }
}

TrackItemEnds trackItemEnds(const json& item) {
  return TrackItemEnds{ea::number(item, {"x1_mm", "x1"}, 0), ea::number(item, {"y1_mm", "y1"}, 0),
                       ea::number(item, {"x2_mm", "x2"}, 0), ea::number(item, {"y2_mm", "y2"}, 0)};
}

void viaItemPlace(const json& item, double& x, double& y) {
  x = ea::number(item, {"x_mm", "x"}, 0);
  y = ea::number(item, {"y_mm", "y"}, 0);
}

// Existing tracks are not compared with the items, so applying the same item twice gives two
// tracks.
void applyTrackEdits(std::vector<KiCadTrack>& tracks, const json& items, BoardNetCodes& nets) {
  if (!items.is_array()) return;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    KiCadTrack t;
    const TrackItemEnds ends = trackItemEnds(item);
    t.x1 = ends.x1;
    t.y1 = ends.y1;
    t.x2 = ends.x2;
    t.y2 = ends.y2;
    t.width = ea::number(item, {"width_mm", "width"}, 0.25);
    t.layer = ea::text(item, {"layer"}, "F.Cu");
    t.netName = ea::text(item, {"net"}, "");
    t.net = nets.codeOrZero(t.netName);
    tracks.push_back(std::move(t));
  }
}

void applyViaEdits(std::vector<KiCadVia>& vias, const json& items, BoardNetCodes& nets) {
  if (!items.is_array()) return;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    KiCadVia v;
    viaItemPlace(item, v.x, v.y);
    v.size = ea::number(item, {"size_mm", "size"}, 0.6);
    v.drill = ea::number(item, {"drill_mm", "drill"}, 0.3);
    v.netName = ea::text(item, {"net"}, "");
    v.net = nets.codeOrZero(v.netName);
    vias.push_back(std::move(v));
  }
}

void applyZoneEdits(std::vector<KiCadZone>& zones, const json& items, BoardNetCodes& nets, double boardWidth,
                    double boardHeight) {
  if (!items.is_array()) return;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    KiCadZone z;
    z.netName = ea::text(item, {"net", "net_name"}, "GND");
    z.net = nets.codeOrZero(z.netName);
    z.layer = ea::text(item, {"layer"}, "F.Cu");
    z.clearance = ea::number(item, {"clearance_mm", "clearance"}, 0.25);
    if (const json* points = ea::array(item, "points")) {
      // A point lacking x or y gets 0 for it; entries that are not objects are dropped.
      for (const json& p : *points)
        if (p.is_object()) z.points.emplace_back(ea::number(p, {"x"}, 0), ea::number(p, {"y"}, 0));
    }
    // Without usable points the zone becomes a rectangle, by default the board's size with its
    // corner at 0,0. With x 10, y 5, width 20 and height 30 the corners are (10,5), (30,5),
    // (30,35) and (10,35), in order around the outline.
    if (z.points.empty()) {
      const double x = ea::number(item, {"x"}, 0);
      const double y = ea::number(item, {"y"}, 0);
      const double w = ea::number(item, {"width_mm"}, boardWidth);
      const double h = ea::number(item, {"height_mm"}, boardHeight);
      z.points = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    }
    zones.push_back(std::move(z));
  }
}

}  // namespace tesvo
