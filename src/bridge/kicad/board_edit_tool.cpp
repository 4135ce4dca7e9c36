#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "bridge/kicad/board_item_edits.h"
#include "kicad/board_net_codes.h"
#include "kicad/edit_args.h"
#include "bridge/kicad/kicad_edit_io.h"
#include "kicad/kicad_file.h"
#include "kicad/kicad_pcb.h"
#include "kicad/library_footprint.h"
#include "kicad/kicad_sch.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/project_inspection.h"
#include "kicad/specctra_session.h"
#include "solvers/audits/box_grid.h"

namespace tesvo {

namespace ea = edit_args;

namespace {

json failure(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

void applyOutline(const json& outline, KiCadDocument& board) {
  board.edgeLines.clear();
  if (outline.is_object()) {
    const double x = ea::number(outline, {"x"}, 0);
    const double y = ea::number(outline, {"y"}, 0);
    double w = ea::number(outline, {"width"}, board.boardWidth);
    w = ea::number(outline, {"width_mm"}, w);
    double h = ea::number(outline, {"height"}, board.boardHeight);
    h = ea::number(outline, {"height_mm"}, h);
    board.boardWidth = w;
    board.boardHeight = h;
    board.edgeLines.push_back({x, y, x + w, y});
    board.edgeLines.push_back({x + w, y, x + w, y + h});
    board.edgeLines.push_back({x + w, y + h, x, y + h});
    board.edgeLines.push_back({x, y + h, x, y});
    return;
  }
  for (const json& item : outline) {
    if (!item.is_object()) continue;
    BoardEdgeLine line{ea::number(item, {"x1"}, 0), ea::number(item, {"y1"}, 0), ea::number(item, {"x2"}, 0),
                       ea::number(item, {"y2"}, 0)};
    board.edgeLines.push_back(line);
    board.boardWidth = std::max({board.boardWidth, std::abs(line.x2 - line.x1), line.x1, line.x2});
    board.boardHeight = std::max({board.boardHeight, std::abs(line.y2 - line.y1), line.y1, line.y2});
  }
}

void addMountingHoles(const json& items, std::vector<KiCadFootprint>& footprints) {
  int n = 1;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    const double x = ea::number(item, {"x", "x_mm"}, 0);
    const double y = ea::number(item, {"y", "y_mm"}, 0);
    const double drill = ea::number(item, {"drill_mm", "drill"}, 3.2);
    const double padSize = ea::number(item, {"pad_mm", "pad"}, 1.8 * drill);
    KiCadFootprint fp;
    fp.reference = ea::text(item, {"reference"}, "H" + std::to_string(n));
    ++n;
    fp.value = "MountingHole";
    fp.footprint = "MountingHole:MountingHole_" + formatSexpNumber(drill) + "mm";
    fp.x = x;
    fp.y = y;
    fp.rotation = 0;
    fp.layer = "F.Cu";
    KiCadPad pad;
    pad.number = "1";
    pad.type = "np_thru_hole";
    pad.shape = "circle";
    pad.size_x = padSize;
    pad.size_y = padSize;
    pad.drill = drill;
    pad.layers = "*.Cu";
    fp.pads.push_back(std::move(pad));
    addPadMaskAndPaste(fp);
    footprints.push_back(std::move(fp));
  }
}

// The copper layers of a board: those of its layer table, F.Cu and B.Cu
// when it has none (as KiCad reads such a board).
std::set<std::string> copperLayersOf(const SexpNode& root, bool loaded) {
  std::set<std::string> out;
  if (loaded)
    if (const SexpNode* table = findSexpChild(root, "layers"))
      for (const SexpNode& layer : table->children()) {
        if (!layer.isList() || layer.children().size() < 2) continue;
        const std::string_view name = layer.children()[1].text();
        if (name.size() > 3 && name.substr(name.size() - 3) == ".Cu") out.emplace(name);
      }
  if (out.empty()) out = {"F.Cu", "B.Cu"};
  return out;
}

// A track or zone on a layer the board has no copper on is refused: KiCad
// would move it elsewhere or drop it.
bool checkItemLayers(const json& args, const std::set<std::string>& copper, std::string& error) {
  for (const char* key : {"tracks", "add_tracks", "zones", "copper_pours"}) {
    const json* items = ea::array(args, key);
    if (items == nullptr) continue;
    for (std::size_t i = 0; i < items->size(); ++i) {
      const json& item = (*items)[i];
      if (!item.is_object() || findMember(item, "layer") == nullptr) continue;
      const std::string layer = ea::text(item, {"layer"}, "F.Cu");
      if (copper.count(layer) != 0) continue;
      error = "'" + std::string(key) + "[" + std::to_string(i) + "].layer' " + layer +
              " is not a copper layer of the board";
      return false;
    }
  }
  return true;
}

// A piece of copper for the contact check: a segment (a point for vias and
// round pads) of half width r, or a turned rectangle (a pad).
struct Copper {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double r = 0;              // segment: half width; round: radius
  double halfW = 0, halfH = 0, angle = 0;  // rectangle (r == 0)
  std::string layer;         // "*" on every copper layer
  std::int32_t net = 0;
  std::string netName;
  std::string what;
};

bool sharesLayer(const Copper& a, const Copper& b) { return a.layer == "*" || b.layer == "*" || a.layer == b.layer; }

bool touches(const Copper& item, const Copper& other) {
  if (!sharesLayer(item, other)) return false;
  if (other.r == 0) {
    // The item's segment in the rectangle's frame, grown by its half width.
    const double a = other.angle;
    auto [ax, ay] = rotateKicadOffset(item.x1 - other.x1, item.y1 - other.y1, -a);
    auto [bx, by] = rotateKicadOffset(item.x2 - other.x1, item.y2 - other.y1, -a);
    return padSegmentDistance(ax, ay, bx, by, other.halfW, other.halfH) <= item.r;
  }
  if (segmentsCrossProperly(item.x1, item.y1, item.x2, item.y2, other.x1, other.y1, other.x2, other.y2)) return true;
  return segmentSegmentDistance(item.x1, item.y1, item.x2, item.y2, other.x1, other.y1, other.x2, other.y2) <=
         item.r + other.r;
}

// The angle of a pad as the file holds it, relative to its footprint's.
double padTurn(const SexpNode& root, const KiCadFootprint& fp, const KiCadPad& pad) {
  if (fp.node < 0 || pad.node < 0 || static_cast<std::size_t>(fp.node) >= root.children().size()) return 0;
  const SexpNode& el = root.children()[static_cast<std::size_t>(fp.node)];
  if (static_cast<std::size_t>(pad.node) >= el.children().size()) return 0;
  auto angleOf = [](const SexpNode* at) {
    return at != nullptr && at->children().size() >= 4 ? parseDoubleOr(at->children()[3].text(), 0) : 0.0;
  };
  return angleOf(findSexpChild(el.children()[static_cast<std::size_t>(pad.node)], "at")) -
         angleOf(findSexpChild(el, "at"));
}

// The tracks and vias this edit adds that touch copper of another net (or
// netted copper, when they have no net): pcbnew would give them that net
// when it loads the board, so the edit is refused and names the contact.
std::string newCopperContacts(const SexpNode& root, bool loaded, const KiCadDocument& board) {
  std::vector<Copper> copper;
  std::vector<std::size_t> added;
  for (const KiCadFootprint& fp : board.footprints)
    for (const KiCadPad& pad : fp.pads) {
      if (pad.type == "np_thru_hole") continue;
      Copper c;
      std::tie(c.x1, c.y1) = padBoardPosition(fp, pad);
      const double padAngle = fp.rotation + (loaded ? padTurn(root, fp, pad) : 0);
      if (pad.offset_x != 0 || pad.offset_y != 0) {
        // The copper stands off the hole by the drill's offset, turned with the pad.
        auto [ox, oy] = rotateKicadOffset(pad.offset_x, pad.offset_y, padAngle);
        c.x1 += ox;
        c.y1 += oy;
      }
      c.x2 = c.x1;
      c.y2 = c.y1;
      const std::string& layer = pad.layers.empty() ? fp.layer : pad.layers;
      c.layer = layer == "*.Cu" ? "*" : layer;
      for (const std::string& l : pad.otherLayers)
        if (l == "*.Cu" || (l.size() > 3 && l.compare(l.size() - 3, 3, ".Cu") == 0 && l != layer)) c.layer = "*";
      if (pad.shape == "circle") {
        c.r = std::min(pad.size_x, pad.size_y) / 2;
      } else {
        c.halfW = pad.size_x / 2;
        c.halfH = pad.size_y / 2;
        c.angle = padAngle;
      }
      c.net = pad.net;
      c.netName = pad.netName;
      c.what = "pad " + fp.reference + "." + pad.number;
      copper.push_back(std::move(c));
    }
  for (const KiCadTrack& t : board.tracks) {
    if (t.arc) continue;
    Copper c{t.x1, t.y1, t.x2, t.y2, t.width / 2, 0, 0, 0, t.layer, t.net, t.netName, {}};
    c.what = "track (" + formatKicadNumber(t.x1) + ", " + formatKicadNumber(t.y1) + ")-(" + formatKicadNumber(t.x2) +
             ", " + formatKicadNumber(t.y2) + ") on " + t.layer;
    if (t.node < 0) added.push_back(copper.size());
    copper.push_back(std::move(c));
  }
  for (const KiCadVia& v : board.vias) {
    Copper c{v.x, v.y, v.x, v.y, v.size / 2, 0, 0, 0, "*", v.net, v.netName, {}};
    c.what = "via at (" + formatKicadNumber(v.x) + ", " + formatKicadNumber(v.y) + ")";
    if (v.node < 0) added.push_back(copper.size());
    copper.push_back(std::move(c));
  }
  if (added.empty()) return {};
  // Each piece's box grown by its half width (a pad's by its half diagonal);
  // copper of no net gets an empty box, which the grid never returns. The
  // grid answers in the board's order, so the contact named is the first one.
  std::vector<AuditBox> boxes;
  boxes.reserve(copper.size());
  for (const Copper& c : copper) {
    const double reach = c.r > 0 ? c.r : std::hypot(c.halfW, c.halfH);
    boxes.push_back(c.net == 0 ? AuditBox{1, 1, 0, 0}
                               : AuditBox{std::min(c.x1, c.x2) - reach, std::min(c.y1, c.y2) - reach,
                                          std::max(c.x1, c.x2) + reach, std::max(c.y1, c.y2) + reach});
  }
  const AuditBoxGrid grid(boxes);
  std::vector<std::size_t> near;
  for (std::size_t i : added) {
    const Copper& item = copper[i];
    const double reach = item.r + 1e-6;
    grid.query({std::min(item.x1, item.x2) - reach, std::min(item.y1, item.y2) - reach,
                std::max(item.x1, item.x2) + reach, std::max(item.y1, item.y2) + reach},
               near);
    for (const std::size_t j : near) {
      const Copper& other = copper[j];
      if (j == i || other.net == item.net) continue;
      if (touches(item, other))
        return "the " + item.what + " (net \"" + item.netName + "\") touches " + other.what + " of net \"" +
               other.netName + "\"; pcbnew would put it on that net";
    }
  }
  return {};
}

// KiCad holds board coordinates as signed 32-bit nanometres.
constexpr double kKicadBoardRangeMm = 2147.483647;

bool inKicadRange(double v) { return std::fabs(v) <= kKicadBoardRangeMm; }

std::string mm(double v) { return formatKicadNumber(v); }

std::string boxText(const BoardBox& box) {
  return "x " + mm(box.minX) + " to " + mm(box.maxX) + " mm, y " + mm(box.minY) + " to " + mm(box.maxY) + " mm";
}

// The box around the outline an edit gives, when its lines close (every end
// meets another) around an area.
std::optional<BoardBox> boxOfLines(const std::vector<BoardEdgeLine>& lines) {
  if (lines.empty()) return std::nullopt;
  BoardBox box{lines[0].x1, lines[0].y1, lines[0].x1, lines[0].y1};
  std::map<std::pair<long long, long long>, int> ends;
  for (const BoardEdgeLine& l : lines) {
    box.minX = std::min({box.minX, l.x1, l.x2});
    box.minY = std::min({box.minY, l.y1, l.y2});
    box.maxX = std::max({box.maxX, l.x1, l.x2});
    box.maxY = std::max({box.maxY, l.y1, l.y2});
    ++ends[{std::llround(l.x1 * 1000), std::llround(l.y1 * 1000)}];
    ++ends[{std::llround(l.x2 * 1000), std::llround(l.y2 * 1000)}];
  }
  for (const auto& [point, count] : ends)
    if (count % 2 != 0) return std::nullopt;
  if (!(box.minX < box.maxX && box.minY < box.maxY)) return std::nullopt;
  return box;
}

// The tracks and vias an edit adds must lie where KiCad can hold them and
// not wholly outside the board's outline box (with their half width): such
// an item is nearly always a unit mistake, such as an autoroute answer's
// bare mil keys read as mm.
bool checkNewCopperPlaces(const json& args, const std::optional<BoardBox>& box, std::string& error) {
  auto outside = [&](double x1, double y1, double x2, double y2, double reach) {
    return box && (std::max(x1, x2) + reach < box->minX || std::min(x1, x2) - reach > box->maxX ||
                   std::max(y1, y2) + reach < box->minY || std::min(y1, y2) - reach > box->maxY);
  };
  const char* const kUnits = "; coordinates are in mm (the \"_mm\" keys are read first)";
  for (const char* key : {"tracks", "add_tracks"}) {
    const json* items = ea::array(args, key);
    if (items == nullptr) continue;
    for (std::size_t i = 0; i < items->size(); ++i) {
      const json& item = (*items)[i];
      if (!item.is_object()) continue;
      const TrackItemEnds e = trackItemEnds(item);
      const std::string place = "'" + std::string(key) + "[" + std::to_string(i) + "]' (" + mm(e.x1) + ", " +
                                mm(e.y1) + ")-(" + mm(e.x2) + ", " + mm(e.y2) + ")";
      if (!inKicadRange(e.x1) || !inKicadRange(e.y1) || !inKicadRange(e.x2) || !inKicadRange(e.y2)) {
        error = place + " is outside KiCad's board range of +/-2147.48 mm" + kUnits;
        return false;
      }
      const double reach = ea::number(item, {"width_mm", "width"}, 0.25) / 2;
      if (outside(e.x1, e.y1, e.x2, e.y2, reach)) {
        error = place + " lies wholly outside the board outline (" + boxText(*box) + ")" + kUnits;
        return false;
      }
    }
  }
  for (const char* key : {"vias", "add_vias"}) {
    const json* items = ea::array(args, key);
    if (items == nullptr) continue;
    for (std::size_t i = 0; i < items->size(); ++i) {
      const json& item = (*items)[i];
      if (!item.is_object()) continue;
      double x = 0, y = 0;
      viaItemPlace(item, x, y);
      const std::string place = "'" + std::string(key) + "[" + std::to_string(i) + "]' at (" + mm(x) + ", " + mm(y) + ")";
      if (!inKicadRange(x) || !inKicadRange(y)) {
        error = place + " is outside KiCad's board range of +/-2147.48 mm" + kUnits;
        return false;
      }
      if (outside(x, y, x, y, ea::number(item, {"size_mm", "size"}, 0.6) / 2)) {
        error = place + " lies wholly outside the board outline (" + boxText(*box) + ")" + kUnits;
        return false;
      }
    }
  }
  return true;
}

// Every footprint, zone corner and outline point of the edited board within
// KiCad's range.
bool checkBoardRange(const KiCadDocument& board, std::string& error) {
  for (const KiCadFootprint& fp : board.footprints) {
    if (inKicadRange(fp.x) && inKicadRange(fp.y)) continue;
    error = "footprint " + fp.reference + " at (" + mm(fp.x) + ", " + mm(fp.y) +
            ") is outside KiCad's board range of +/-2147.48 mm";
    return false;
  }
  for (const KiCadZone& z : board.zones)
    for (const auto& [x, y] : z.points) {
      if (inKicadRange(x) && inKicadRange(y)) continue;
      error = "a zone corner at (" + mm(x) + ", " + mm(y) + ") is outside KiCad's board range of +/-2147.48 mm";
      return false;
    }
  for (const BoardEdgeLine& l : board.edgeLines) {
    if (inKicadRange(l.x1) && inKicadRange(l.y1) && inKicadRange(l.x2) && inKicadRange(l.y2)) continue;
    error = "the board outline line (" + mm(l.x1) + ", " + mm(l.y1) + ")-(" + mm(l.x2) + ", " + mm(l.y2) +
            ") is outside KiCad's board range of +/-2147.48 mm";
    return false;
  }
  return true;
}

json editBoard(const json& args) {
  const std::string path = ea::text(args, {"pcb_path", "file_path", "path"}, "");
  KiCadDocument board;
  board.boardWidth = 50;
  board.boardHeight = 40;
  std::unique_ptr<KicadPathLock> lock;
  SexpTree root;
  bool loaded = false;
  {
    std::string error;
    if (!loadEditStart(args, path, "kicad_pcb", "board", lock, root, loaded, error)) return failure(error);
    if (loaded)
      readKicadPcb(root, board.netNames, board.netCodes, board.edgeLines, board.boardWidth, board.boardHeight,
                   board.footprints, board.tracks, board.vias, board.zones, board.mountingHoles);
  }

  {
    std::string error;
    if (!checkItemLayers(args, copperLayersOf(root, loaded), error)) return failure(error);
  }

  std::int32_t nextCode = prepareNetTables(board.netNames, board.netCodes);
  BoardNetCodes nets(board.netNames, board.netCodes, nextCode);

  std::optional<BoardBox> box;
  if (const json* outline = findMember(args, "board_outline"); outline && (outline->is_object() || outline->is_array())) {
    applyOutline(*outline, board);
    box = boxOfLines(board.edgeLines);
  } else if (BoardBox fileBox; loaded && kicadPcbOutlineBox(root, fileBox)) {
    box = fileBox;
  }
  {
    std::string error;
    if (!checkNewCopperPlaces(args, box, error)) return failure(error);
  }
  for (const char* key : {"placements", "footprints"})
    if (const json* items = ea::array(args, key)) applyPlacementEdits(board.footprints, *items, nets);
  if (const json* items = ea::array(args, "mounting_holes")) addMountingHoles(*items, board.footprints);
  for (const char* key : {"zones", "copper_pours"})
    if (const json* items = ea::array(args, key))
      applyZoneEdits(board.zones, *items, nets, board.boardWidth, board.boardHeight);
  // The records are read into blocks of their exact size: room for the new
  // tracks first, so that a large board's tracks are not moved for them.
  std::size_t newTracks = 0;
  for (const char* key : {"tracks", "add_tracks"})
    if (const json* items = ea::array(args, key)) newTracks += items->size();
  board.tracks.reserve(board.tracks.size() + newTracks);
  for (const char* key : {"tracks", "add_tracks"})
    if (const json* items = ea::array(args, key)) applyTrackEdits(board.tracks, *items, nets);
  for (const char* key : {"vias", "add_vias"})
    if (const json* items = ea::array(args, key)) applyViaEdits(board.vias, *items, nets);

  std::string session = ea::text(args, {"specctra_ses"}, "");
  if (session.empty()) {
    const std::string sesPath = ea::text(args, {"import_ses_path"}, "");
    std::string error;
    if (!sesPath.empty() && !readKicadTextFile(sesPath, session, error)) session.clear();
  }
  if (!session.empty()) {
    SexpTree sessionRoot;
    std::string error;
    if (parseSexp(std::move(session), sessionRoot, error)) SessionRouteImporter(nets, board.tracks).importSesNode(sessionRoot, "");
  }

  if (!nets.error().empty()) return failure(nets.error());
  if (std::string error; !checkBoardRange(board, error)) return failure(error);
  if (std::string contact = newCopperContacts(root, loaded, board); !contact.empty()) return failure(contact);

  // A board another program wrote keeps everything the edit did not touch;
  // the system's own boards are written whole from the records (but for
  // library footprints, which the records do not hold whole).
  if (loaded && (!isOwnKicadFile(root) || boardHoldsLibraryFootprints(root))) {
    const SexpTextEdit edit = spliceKicadPcbOver(root.source(), root, board.netNames, board.edgeLines,
                                                 board.footprints, board.tracks, board.vias, board.zones);
    board = KiCadDocument();  // not needed for the answer, which reads the written text
    return writeAndInspectSplicedEdit(path, root, edit, "PCB", "pcb_path");
  }
  std::string text = writeKicadPcb(board.netNames, board.boardWidth, board.boardHeight, board.edgeLines,
                                   board.footprints, board.tracks, board.vias, board.zones);
  return writeAndInspectEdit(path, std::move(text), "PCB", "pcb_path");
}

}  // namespace

json KiCadSchematicEditor::applyPcbEdits(const json& arguments) {
  return runKicadEditTool("kicad_edit_pcb", arguments, &editBoard);
}

}  // namespace tesvo
