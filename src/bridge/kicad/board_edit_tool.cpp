#include <algorithm>
#include <cmath>
#include <memory>

#include "bridge/kicad/board_item_edits.h"
#include "bridge/kicad/board_net_codes.h"
#include "bridge/kicad/edit_args.h"
#include "bridge/kicad/kicad_edit_io.h"
#include "bridge/kicad/kicad_file.h"
#include "bridge/kicad/kicad_sch.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/project_inspection.h"
#include "bridge/kicad/specctra_session.h"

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
    footprints.push_back(std::move(fp));
  }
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

  std::int32_t nextCode = prepareNetTables(board.netNames, board.netCodes);
  BoardNetCodes nets(board.netNames, board.netCodes, nextCode);

  if (const json* outline = findMember(args, "board_outline"); outline && (outline->is_object() || outline->is_array()))
    applyOutline(*outline, board);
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

  // A board another program wrote keeps everything the edit did not touch;
  // the system's own boards are written whole from the records.
  if (loaded && !isOwnKicadFile(root)) {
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
