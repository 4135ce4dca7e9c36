/*
 * Turns the loosely typed JSON of a board edit into typed records without touching a board.
 * readBoardEditRequest walks the argument arrays and hands each object item to the reader of its
 * kind. The readers fill in defaults rather than fail, with one exception: a placement on an
 * impossible side ends the reading. Where a default and a given value must be told apart later,
 * the record keeps an unset optional or a "given" flag. Placements, zones, tracks and vias also
 * carry their place in the arguments, which later checks quote in their errors.
 */
#include "bridge/kicad/board_edit_request.h"

#include "bridge/kicad/edit_args.h"
#include "bridge/kicad/schematic_edit_records.h"

namespace tesvo {

namespace ea = edit_args;

namespace {

// The index counts from zero, as in "tracks[2]" for the third item; error texts append the member,
// giving "tracks[2].layer".
std::string placeOf(const char* key, std::size_t index) { return std::string(key) + "[" + std::to_string(index) + "]"; }

// The member when given (of any type), read as a number (0 when it is none).
std::optional<double> givenNumberOrZero(const json& item, std::initializer_list<std::string_view> keys) {
  // Absent must stay distinct from zero: {} gives no value, while {"x_mm": 0} gives 0, a real
  // position.
  if (ea::firstPresent(item, keys) == nullptr) return std::nullopt;
  return ea::number(item, keys, 0);
}

// The member when given (of any type), read as text (fallback when it is none).
std::optional<std::string> givenTextOr(const json& item, std::string_view key, std::string_view fallback) {
  if (findMember(item, key) == nullptr) return std::nullopt;
  return ea::text(item, {key}, fallback);
}

// Text written bare into the file: a plain token, else the default.
std::string plainToken(const json& item, std::string_view key, const char* fallback) {
  std::string value = ea::text(item, {key}, fallback);
  return isPlainKicadToken(value) ? value : std::string(fallback);
}

// An empty object still makes a pad: number "1", smd, rect, 0.8 by 0.8, no offset, no drill and no
// net.
PadEdit readPadEdit(const json& item) {
  PadEdit pad;
  pad.number = ea::text(item, {"number"}, "1");
  pad.type = plainToken(item, "type", "smd");
  pad.shape = plainToken(item, "shape", "rect");
  pad.dx = ea::number(item, {"dx", "rel_x"}, 0);
  pad.dy = ea::number(item, {"dy", "rel_y"}, 0);
  pad.sizeX = ea::number(item, {"size_x"}, 0.8);
  pad.sizeY = ea::number(item, {"size_y"}, 0.8);
  pad.drill = ea::number(item, {"drill_mm", "drill"}, 0);
  // Anything but text leaves the layer as PadEdit initialises it.
  if (const json* layer = findMember(item, "layer"); layer != nullptr && layer->is_string())
    pad.layer = layer->get<std::string>();
  pad.net = ea::text(item, {"net"}, "");
  return pad;
}

// A footprint lies on the front or the back: any other side a placement
// names would be written as it stands and KiCad would refuse the board (or
// put the footprint on the front).
bool readPlacement(const json& item, const std::string& place, std::vector<PlacementEdit>& out, std::string& error) {
  // Checked before the reference, so a bad layer such as "In1.Cu" or a number refuses the whole
  // edit even on an item that would be skipped for having no reference.
  if (const json* layer = findMember(item, "layer");
      layer != nullptr && !(layer->is_string() && (*layer == "F.Cu" || *layer == "B.Cu"))) {
    error = "'" + place + ".layer' " + layer->dump() +
            " is not a side a footprint can take: \"F.Cu\" (front) or \"B.Cu\" (back)";
    return false;
  }
  PlacementEdit edit;
  edit.reference = ea::text(item, {"reference", "ref"}, "");
  // True rather than false, so that forEachItem goes on to the next item.
  if (edit.reference.empty()) return true;
  edit.source = place;
  edit.x = givenNumberOrZero(item, {"x_mm", "x"});
  edit.y = givenNumberOrZero(item, {"y_mm", "y"});
  edit.rotation = givenNumberOrZero(item, {"rotation_deg", "rotation"});
  edit.layer = givenTextOr(item, "layer", "F.Cu");
  edit.footprint = givenTextOr(item, "footprint", "Resistor_SMD:R_0603_1608Metric");
  edit.value = givenTextOr(item, "value", edit.reference);
  edit.lcsc = ea::text(item, {"lcsc"}, "");
  if (const json* pads = ea::array(item, "pads"))
    for (const json& p : *pads)
      if (p.is_object()) edit.pads.push_back(readPadEdit(p));
  edit.pinNets = readPinNets(item);
  out.push_back(std::move(edit));
  return true;
}

// The bare keys come first here, unlike in placements, tracks and vias: with "x": 1 and "x_mm": 2
// the hole lies at 1.
MountingHoleEdit readMountingHole(const json& item) {
  MountingHoleEdit hole;
  hole.x = ea::number(item, {"x", "x_mm"}, 0);
  hole.y = ea::number(item, {"y", "y_mm"}, 0);
  hole.drill = ea::number(item, {"drill_mm", "drill"}, 3.2);
  if (const json* pad = ea::firstPresent(item, {"pad_mm", "pad"}))
    if (std::optional<double> d = asNumber(*pad)) hole.pad = *d;
  if (const json* reference = findMember(item, "reference"); reference != nullptr && reference->is_string())
    hole.reference = reference->get<std::string>();
  return hole;
}

// Width and height stay unset unless they are numbers, because editBoard fills them from the board
// outline. With an outline from x 100 to 150, a zone giving neither points nor place gets x 100
// and, if unset, width 50.
ZoneEdit readZoneEdit(const json& item) {
  ZoneEdit z;
  z.net = ea::text(item, {"net", "net_name"}, "GND");
  z.layer = ea::text(item, {"layer"}, "F.Cu");
  // checkItemLayers tests only a layer that was given; the default F.Cu passes without a look at
  // the board's copper layers.
  z.layerGiven = findMember(item, "layer") != nullptr;
  z.clearance = ea::number(item, {"clearance_mm", "clearance"}, 0.25);
  if (const json* points = ea::array(item, "points"))
    for (const json& p : *points)
      if (p.is_object()) z.points.emplace_back(ea::number(p, {"x"}, 0), ea::number(p, {"y"}, 0));
  z.x = ea::number(item, {"x"}, 0);
  z.y = ea::number(item, {"y"}, 0);
  // One coordinate is enough: "x": 5 alone counts as a place, with y 0, and editBoard then no
  // longer moves the zone to the outline.
  z.placeGiven = findMember(item, "x") != nullptr || findMember(item, "y") != nullptr;
  if (const json* w = findMember(item, "width_mm"))
    if (std::optional<double> v = asNumber(*w)) z.width = *v;
  if (const json* h = findMember(item, "height_mm"))
    if (std::optional<double> v = asNumber(*h)) z.height = *v;
  return z;
}

// An object describes a rectangle, an array a list of separate lines; the caller passes nothing
// else.
OutlineEdit readOutline(const json& outline) {
  OutlineEdit edit;
  if (outline.is_object()) {
    edit.x = ea::number(outline, {"x"}, 0);
    edit.y = ea::number(outline, {"y"}, 0);
    // "width_mm" before "width", each only when a number.
    for (const char* key : {"width", "width_mm"})
      if (const json* v = findMember(outline, key))
        if (std::optional<double> d = asNumber(*v)) edit.width = *d;
    // The last number read wins: "height": 30 with "height_mm": 40 gives 40, and a "height_mm"
    // that is no number leaves the 30 standing.
    for (const char* key : {"height", "height_mm"})
      if (const json* v = findMember(outline, key))
        if (std::optional<double> d = asNumber(*v)) edit.height = *d;
    return edit;
  }
  // An empty array still yields an edit, one without lines.
  edit.rectangle = false;
  for (const json& item : outline) {
    if (!item.is_object()) continue;
    edit.lines.push_back({ea::number(item, {"x1"}, 0), ea::number(item, {"y1"}, 0), ea::number(item, {"x2"}, 0),
                          ea::number(item, {"y2"}, 0)});
  }
  return edit;
}

// Calls read(item, place) for each object item of the arrays under keys, in
// order; stops at the first false.
template <typename Read>
bool forEachItem(const json& args, std::initializer_list<const char*> keys, Read read) {
  for (const char* key : keys) {
    const json* items = ea::array(args, key);
    if (items == nullptr) continue;
    // Skipped items keep their index, so the place matches the caller's own array: in ["a", {...}]
    // the object is item 1.
    for (std::size_t i = 0; i < items->size(); ++i)
      if ((*items)[i].is_object() && !read((*items)[i], placeOf(key, i))) return false;
  }
  return true;
}

}  // namespace

// The source is left for the caller to set, since an item does not know its place in the array.
TrackEdit readTrackEdit(const json& item) {
  TrackEdit t;
  t.x1 = ea::number(item, {"x1_mm", "x1"}, 0);
  t.y1 = ea::number(item, {"y1_mm", "y1"}, 0);
  t.x2 = ea::number(item, {"x2_mm", "x2"}, 0);
  t.y2 = ea::number(item, {"y2_mm", "y2"}, 0);
  t.width = ea::number(item, {"width_mm", "width"}, 0.25);
  t.layer = ea::text(item, {"layer"}, "F.Cu");
  t.layerGiven = findMember(item, "layer") != nullptr;
  t.net = ea::text(item, {"net"}, "");
  return t;
}

// The default drill can clash with a given size: "size_mm": 0.3 alone keeps the drill at 0.3,
// which checkNewCopperPlaces refuses because it is not smaller than the via.
ViaEdit readViaEdit(const json& item) {
  ViaEdit v;
  v.x = ea::number(item, {"x_mm", "x"}, 0);
  v.y = ea::number(item, {"y_mm", "y"}, 0);
  v.size = ea::number(item, {"size_mm", "size"}, 0.6);
  v.drill = ea::number(item, {"drill_mm", "drill"}, 0.3);
  v.net = ea::text(item, {"net"}, "");
  return v;
}

// Both forms are appended without merging, so a pad named in each appears twice, its "pins" entry
// last.
std::vector<PinNet> readPinNets(const json& placement) {
  std::vector<PinNet> out;
  if (!placement.is_object()) return out;
  if (const json* pinNets = findMember(placement, "pin_nets"); pinNets != nullptr && pinNets->is_object()) {
    for (const auto& [number, value] : pinNets->items()) {
      if (!value.is_string()) continue;
      const std::string& net = value.get_ref<const std::string&>();
      if (!net.empty()) out.push_back({number, net});
    }
  }
  if (const json* pins = ea::array(placement, "pins")) {
    for (const json& item : *pins) {
      if (!item.is_object()) continue;
      std::string number = ea::text(item, {"number", "pin"}, "");
      std::string net = ea::text(item, {"net"}, "");
      if (!number.empty() && !net.empty()) out.push_back({std::move(number), std::move(net)});
    }
  }
  return out;
}

void assignPinNets(const json& placement, KiCadFootprint& footprint, BoardNetCodes& nets) {
  applyPinNets(readPinNets(placement), footprint, nets);
}

// The request is reset first, so one used before keeps nothing. After a false return it is only
// partly filled and must not be applied.
bool readBoardEditRequest(const json& args, BoardEditRequest& request, std::string& error) {
  request = BoardEditRequest();
  request.path = ea::text(args, {"pcb_path", "file_path", "path"}, "");
  // The only pass whose result counts; the callbacks of the later ones return true for every item.
  if (!forEachItem(args, {"placements", "footprints"}, [&](const json& item, const std::string& place) {
        return readPlacement(item, place, request.placements, error);
      }))
    return false;
  // An outline of another type is ignored, which leaves the board's own outline in place.
  if (const json* outline = findMember(args, "board_outline");
      outline != nullptr && (outline->is_object() || outline->is_array()))
    request.outline = readOutline(*outline);
  forEachItem(args, {"mounting_holes"}, [&](const json& item, const std::string&) {
    request.mountingHoles.push_back(readMountingHole(item));
    return true;
  });
  forEachItem(args, {"zones", "copper_pours"}, [&](const json& item, const std::string& place) {
    request.zones.push_back(readZoneEdit(item));
    request.zones.back().source = place;
    return true;
  });
  // Room for every track first: a large route's tracks are not moved as they come.
  std::size_t trackCount = 0;
  // Items that are not objects are counted too, so this is an upper bound on the tracks read.
  for (const char* key : {"tracks", "add_tracks"})
    if (const json* items = ea::array(args, key)) trackCount += items->size();
  request.tracks.reserve(trackCount);
  forEachItem(args, {"tracks", "add_tracks"}, [&](const json& item, const std::string& place) {
    request.tracks.push_back(readTrackEdit(item));
    request.tracks.back().source = place;
    return true;
  });
  forEachItem(args, {"vias", "add_vias"}, [&](const json& item, const std::string& place) {
    request.vias.push_back(readViaEdit(item));
    request.vias.back().source = place;
    return true;
  });
  // Session text wins over a path: the path is read only when the text is empty, so at most one of
  // the two is set.
  request.session = ea::text(args, {"specctra_ses"}, "");
  if (request.session.empty()) request.sessionPath = ea::text(args, {"import_ses_path"}, "");
  return true;
}

}  // namespace tesvo
