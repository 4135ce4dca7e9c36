#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "bridge/kicad/board_item_edits.h"
#include "kicad/board_net_codes.h"
#include "kicad/edit_args.h"
#include "bridge/kicad/kicad_edit_io.h"
#include "kicad/kicad_file.h"
#include "kicad/kicad_sch.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/project_inspection.h"
#include "kicad/specctra_session.h"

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

// A piece of copper's box, grown by its half width or half diagonal:
// x0, y0, x1, y1.
using Extent = std::array<double, 4>;

Extent extentOf(const Copper& c) {
  const double reach = c.r > 0 ? c.r : std::hypot(c.halfW, c.halfH);
  return {std::min(c.x1, c.x2) - reach, std::min(c.y1, c.y2) - reach, std::max(c.x1, c.x2) + reach,
          std::max(c.y1, c.y2) + reach};
}

// The netted copper of a board in square buckets, each piece in the buckets
// its shape passes (a segment's band, row by row, not its whole box), so
// that a piece is tested only against the copper near it. The buckets grow
// until they hold at most kMaxBucketEntries per piece of copper: a board of
// long diagonal tracks gets fewer, larger buckets, and the memory stays in
// proportion to the copper.
class CopperBuckets {
 public:
  explicit CopperBuckets(const std::vector<Copper>& copper) {
    extents_.reserve(copper.size());
    std::size_t netted = 0;
    for (const Copper& c : copper) {
      const Extent& e = extents_.emplace_back(extentOf(c));
      if (c.net == 0) continue;
      x0_ = netted == 0 ? e[0] : std::min(x0_, e[0]);
      y0_ = netted == 0 ? e[1] : std::min(y0_, e[1]);
      x1_ = netted == 0 ? e[2] : std::max(x1_, e[2]);
      y1_ = netted == 0 ? e[3] : std::max(y1_, e[3]);
      ++netted;
    }
    if (netted == 0) return;
    const double width = std::max(x1_ - x0_, 1e-3), height = std::max(y1_ - y0_, 1e-3);
    const double most = std::min(kMaxBuckets, 4.0 * static_cast<double>(netted) + 16);
    side_ = std::max(std::sqrt(width * height / static_cast<double>(netted)), 1e-3);
    // Copper at coordinates too far apart for a grid shares one bucket.
    if (!std::isfinite(side_) || !std::isfinite(width) || !std::isfinite(height))
      side_ = std::numeric_limits<double>::infinity();
    for (;;) {
      while (std::isfinite(side_) && (std::floor(width / side_) + 1) * (std::floor(height / side_) + 1) > most)
        side_ *= 2;
      if (!std::isfinite(side_)) {
        columns_ = rows_ = 1;
        break;
      }
      columns_ = static_cast<std::int64_t>(std::floor(width / side_)) + 1;
      rows_ = static_cast<std::int64_t>(std::floor(height / side_)) + 1;
      std::size_t entries = 0;
      for (std::size_t j = 0; j < copper.size(); ++j) {
        if (copper[j].net != 0) cover(copper[j], extents_[j], [&](std::size_t) { ++entries; });
      }
      if (entries <= kMaxBucketEntries * netted + 64 || columns_ * rows_ == 1) break;
      side_ *= 2;
    }
    buckets_.resize(static_cast<std::size_t>(columns_ * rows_));
    for (std::size_t j = 0; j < copper.size(); ++j) {
      if (copper[j].net == 0) continue;
      const auto index = static_cast<std::uint32_t>(j);
      cover(copper[j], extents_[j], [&](std::size_t bucket) { buckets_[bucket].push_back(index); });
    }
  }

  const Extent& extent(std::size_t j) const { return extents_[j]; }

  // Calls visit(index) for the copper in every bucket the item, grown by
  // reach, passes (an index may come more than once).
  template <typename Visit>
  void forEachNear(const Copper& item, double reach, Visit&& visit) const {
    if (buckets_.empty()) return;
    const Extent e{std::min(item.x1, item.x2) - reach, std::min(item.y1, item.y2) - reach,
                   std::max(item.x1, item.x2) + reach, std::max(item.y1, item.y2) + reach};
    if (e[2] < x0_ || e[0] > x1_ || e[3] < y0_ || e[1] > y1_) return;
    Copper grown = item;
    grown.r = reach;
    cover(grown, e, [&](std::size_t bucket) {
      for (const std::uint32_t index : buckets_[bucket]) visit(index);
    });
  }

 private:
  static constexpr double kMaxBuckets = 1 << 20;
  static constexpr std::size_t kMaxBucketEntries = 8;

  // The bucket column or row of a coordinate, clamped to the grid while a
  // double (a coordinate far off the board, or not a number, lands on its
  // edge).
  static std::int64_t index(double at, double from, double side, std::int64_t count) {
    const double k = std::floor((at - from) / side);
    if (!(k > 0)) return 0;
    return k >= static_cast<double>(count - 1) ? count - 1 : static_cast<std::int64_t>(k);
  }
  std::int64_t column(double x) const { return index(x, x0_, side_, columns_); }
  std::int64_t row(double y) const { return index(y, y0_, side_, rows_); }

  // The buckets a piece of copper with box e passes: a segment (r > 0) row
  // by row, the columns its band crosses in that row's height; anything
  // else its whole box.
  template <typename Add>
  void cover(const Copper& c, const Extent& e, Add&& add) const {
    const std::int64_t r0 = row(e[1]), r1 = row(e[3]);
    const double dy = c.y2 - c.y1;
    const bool band = c.r > 0 && std::abs(dy) > 1e-12 && r1 > r0;
    for (std::int64_t r = r0; r <= r1; ++r) {
      std::int64_t c0 = column(e[0]), c1 = column(e[2]);
      if (band) {
        // The part of the centre line within the row's height grown by the
        // half width (and a micrometre, for the rounding of the sums), then
        // grown by as much across.
        const double grow = c.r + 1e-6;
        const double low = y0_ + static_cast<double>(r) * side_ - grow, high = low + side_ + 2 * grow;
        double t0 = (low - c.y1) / dy, t1 = (high - c.y1) / dy;
        if (t0 > t1) std::swap(t0, t1);
        t0 = std::clamp(t0, 0.0, 1.0);
        t1 = std::clamp(t1, 0.0, 1.0);
        const double xa = c.x1 + (c.x2 - c.x1) * t0, xb = c.x1 + (c.x2 - c.x1) * t1;
        c0 = std::max(c0, column(std::min(xa, xb) - grow));
        c1 = std::min(c1, column(std::max(xa, xb) + grow));
      }
      for (std::int64_t k = c0; k <= c1; ++k) add(static_cast<std::size_t>(r * columns_ + k));
    }
  }

  std::vector<Extent> extents_;
  std::vector<std::vector<std::uint32_t>> buckets_;
  double x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0, side_ = 1;
  std::int64_t columns_ = 1, rows_ = 1;
};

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
  const CopperBuckets buckets(copper);
  std::vector<std::uint32_t> seen(copper.size(), 0);
  std::uint32_t stamp = 0;
  for (std::size_t i : added) {
    const Copper& item = copper[i];
    const double reach = item.r + 1e-6;
    const double ix0 = std::min(item.x1, item.x2) - reach, ix1 = std::max(item.x1, item.x2) + reach;
    const double iy0 = std::min(item.y1, item.y2) - reach, iy1 = std::max(item.y1, item.y2) + reach;
    // The first copper in the board's order that the item touches, so that
    // the contact named does not depend on the buckets.
    std::size_t first = copper.size();
    ++stamp;
    buckets.forEachNear(item, reach, [&](std::uint32_t index) {
      const std::size_t j = index;
      if (seen[j] == stamp || j >= first) return;
      seen[j] = stamp;
      const Copper& other = copper[j];
      if (j == i || other.net == 0 || other.net == item.net) return;
      // A quick box test first: the other's extent against the item's.
      const Extent& e = buckets.extent(j);
      if (e[0] > ix1 || e[2] < ix0 || e[1] > iy1 || e[3] < iy0) return;
      if (touches(item, other)) first = j;
    });
    if (first < copper.size()) {
      const Copper& other = copper[first];
      return "the " + item.what + " (net \"" + item.netName + "\") touches " + other.what + " of net \"" +
             other.netName + "\"; pcbnew would put it on that net";
    }
  }
  return {};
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
  if (std::string contact = newCopperContacts(root, loaded, board); !contact.empty()) return failure(contact);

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
