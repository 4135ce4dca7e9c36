#pragma once

// The autorouter's model of one request: rules, layers, the copper and
// forbidden areas read from the arguments, the canvas and grid with their
// owner planes, and each net's copper islands. Everything here lives for one
// tool call. Lengths are millimetres.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/call_control.h"

namespace tesvo {

// Sizes `array` to `count` copies of `value` (as assign() does), a megabyte
// at a time with a look at the call's cancellation before each: the arrays
// sized to a large grid take hundreds of megabytes, whose first touch can
// take the better part of a second on a busy machine.
template <typename T, typename Allocator>
void assignPolled(std::vector<T, Allocator>& array, std::size_t count, const std::type_identity_t<T>& value) {
  constexpr std::size_t kSlice = std::max<std::size_t>((std::size_t{1} << 20) / sizeof(T), 1);
  array.clear();
  array.reserve(count);
  while (array.size() < count) {
    throwIfCallCancelled();
    array.insert(array.end(), std::min(kSlice, count - array.size()), value);
  }
}

// Routing rules of one call (bounded as read; see route_request.h).
struct RouteRules {
  double trackWidth = 0.25;
  double clearance = 0.2;
  double viaDiameter = 0.6;
  double viaDrill = 0.3;
  double gridStep = 0.25;
  std::int32_t maxRipupPasses = 25;
  // The board's own limits: the least distance between the edges of two
  // drilled holes (vias and pads, any net), from copper to the board's edge
  // (with an outline), and the least track width, via diameter, via drill
  // and via annular ring a board house makes. Tracks and vias the router
  // draws are raised to the least sizes.
  double holeToHole = 0.25;
  double holeClearance = 0;  // from a hole's edge to another net's copper
  double edgeClearance = 0.5;
  double minTrackWidth = 0;
  double minViaDiameter = 0;
  double minViaDrill = 0;
  double minAnnularRing = 0;
  // The rules' own via, which nets without a via of their own use; viaDiameter
  // and viaDrill above are the largest via any net uses, which every
  // clearance is kept with.
  double defaultViaDiameter = 0.6;
  double defaultViaDrill = 0.3;
};

// Net ids: 1, 2, 3 ... in order of first sight; -1 means no net.
using NetIdTable = std::unordered_map<std::string, std::int32_t>;

struct RoutePad {
  double cx = 0, cy = 0;
  double halfW = 0, halfH = 0;    // before rotation
  double cosRot = 1, sinRot = 0;  // local x = dx cos + dy sin, local y = dy cos - dx sin
  std::int32_t layer = 0;         // routing layer index, -1 every layer (through-hole)
  std::int32_t net = -1;
  double drill = 0;  // the hole's diameter (0: no hole), centred on (cx, cy)
};

// One grid point where a net's existing copper lies. A bent anchor joins its
// copper point (x, y) to the grid point through (bendX, bendY): two straight
// segments instead of one.
struct RouteAnchor {
  std::uint64_t cell = 0;  // (l * ny + j) * nx + i
  std::int32_t island = 0;
  double x = 0, y = 0;
  bool interiorSample = false;
  bool bend = false;
  double bendX = 0, bendY = 0;
};

// One connection found by the search: grid cells from the source end to the
// target end (consecutive cells differ by one planar move or by a layer change
// at the same column and row), and the exact points it joins, each reached
// through its bend point when the anchor it came from is bent.
struct RoutePath {
  std::vector<std::uint32_t> cells;  // (l * ny + j) * nx + i
  double fromX = 0, fromY = 0;
  double toX = 0, toY = 0;
  bool fromBend = false, toBend = false;
  double fromBendX = 0, fromBendY = 0;
  double toBendX = 0, toBendY = 0;
};

struct RouteNet {
  std::string name;
  std::int32_t id = -1;
  double trackWidth = 0.25;
  // The vias the net's new copper uses (its class's, else the rules').
  double viaDiameter = 0.6, viaDrill = 0.3;
  std::vector<RoutePad> pads;
  // Copper islands of the net's existing items (route_islands.h).
  std::int32_t islandCount = 0;
  std::int32_t mainIsland = 0;
  std::int32_t terminalIslands = 0;
  std::int32_t padlessIslands = 0;
  std::vector<RouteAnchor> anchors;
  // Routing state (route_passes.h). `routed`: the last search succeeded and
  // the net is stamped. `incomplete`: stamped, but at least one terminal
  // island was left apart; such a net is retried and reported as unrouted.
  bool routed = false;
  bool incomplete = false;
  std::vector<RoutePath> paths;
  std::vector<std::uint32_t> usedCells;     // sorted, distinct
  std::vector<std::uint32_t> usedViaSites;  // sorted, distinct (j * nx + i)
  // The congestion records its stamp raised, lowered again on rip-up: cell
  // records (at their index in the maps' column order) and via sites.
  std::vector<std::uint32_t> stampedCells, stampedViaSites, stampedViaBlocks;
};

struct RouteTrack {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width = 0;
  std::int32_t layer = 0;
  std::int32_t net = -1;
};

struct RouteVia {
  double x = 0, y = 0;
  double diameter = 0;
  std::int32_t net = -1;
  double drill = 0;
};

// One straight piece of the board's outline (arcs come as runs of pieces).
// Inside the board is where a line from a point crosses the pieces an odd
// number of times, so cut-outs are pieces too.
struct OutlineEdge {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Axis-aligned rectangle that keeps new tracks (trackMargin) and new vias
// (viaMargin; negative: vias unconstrained) away.
struct RouteObstacle {
  double cx = 0, cy = 0;
  double halfW = 0, halfH = 0;
  std::int32_t layer = -1;
  std::int32_t net = -1;
  double trackMargin = 0;
  double viaMargin = -1;
};

struct RoutePour {
  std::string id;
  std::string net;  // net name
  std::int32_t layer = -1;
  std::vector<std::pair<double, double>> points;
  bool hasBox = false;
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};

// What the layer scan found in the inputs' layer names.
struct LayerUsage {
  bool usesEasyEdaNames = false;
  bool usesNumericIds = false;
  int maxInnerLayer = 0;
};

// Everything read from the routing inputs, lists in reading order.
struct RouteInputs {
  NetIdTable netIds;
  std::vector<RouteNet> nets;
  std::vector<RoutePad> pads;  // every nets[] entry's pads, then the standalone pads
  std::vector<RouteTrack> tracks;
  std::vector<RouteVia> vias;
  std::vector<RouteObstacle> obstacles;  // obstacles, keep-outs, pour boxes
  std::vector<RoutePour> pours;
  // The board's outline; empty when the request gives none (the canvas is
  // then the board).
  std::vector<OutlineEdge> outline;
  bool outlineOpen = false;  // the request's outline did not close and was left out
  // max(rule track width, widest kept net): the width new tracks keep their
  // clearance with.
  double effectiveTrackWidth = 0.25;
  // A coordinate or size that is not finite or lies beyond the model's range.
  bool outOfRange = false;
};

struct RoutingCanvas {
  std::string mode = "board";  // "board", "board_origin" or "copper_bbox"
  double originX = 0, originY = 0;
  double width = 40, height = 30;
};

// Grid points (i, j) at (originX + i pitch, originY + j pitch). A cell owner is
// 0 (free), a net id (reserved for that net) or -1 (blocked for every net).
struct RoutingGrid {
  double originX = 0, originY = 0;
  double pitch = 0.25;
  double requestedPitch = 0.25;
  bool coarsened = false;
  std::int32_t nx = 0, ny = 0;
  std::int32_t layers = 2;
  std::vector<std::int32_t> cells;     // index (l * ny + j) * nx + i
  std::vector<std::int32_t> viaCells;  // index j * nx + i
  double halfDiagonal = 0;
  // Cells opened in a narrow gap between fixed items whose centre line is off
  // the grid (route_escape.h): new copper there lies on the gap's centre
  // line, at shiftedPoints[k] for shiftedCells[k], not at the grid point.
  std::vector<std::uint32_t> shiftedCells;  // ascending
  std::vector<std::pair<double, double>> shiftedPoints;
};

// Which raster path drew the planes.
struct RasterFacts {
  bool kernelExecuted = false;
  // "gpu_" or "opencl_cpu_": the device the kernel ran on (kernelReportPrefix).
  std::string reportPrefix;
  std::int64_t rasterizedCells = 0;
  std::int64_t rasterizedPrimitives = 0;
};

}  // namespace tesvo
