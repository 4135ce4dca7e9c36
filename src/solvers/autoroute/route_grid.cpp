#include "solvers/autoroute/route_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numbers.h"
#include "solvers/autoroute/route_inputs.h"

namespace tesvo {

namespace {

// Grid points along a side at least, so that a canvas a few pitches wide
// still gets a grid a search can step in.
constexpr double kLeastPointsAlong = 4;
// The most points along a side, clamped before the cast to std::int32_t.
constexpr double kMostPointsAlong = 2147483647.0;
// A point this little (mm) off the board still lies on it: room for the
// rounding of coordinates read from a board file.
constexpr double kOnBoardRoom = 1e-9;
// The canvas round copper that leaves the board: its box grown by this on
// every side, and at least this wide and high (mm), so that ways round the
// outermost pads fit.
constexpr double kCopperCanvasMarginMm = 2.5;
constexpr double kLeastCanvasSideMm = 1.0;
// A grid above kMaxGridCellsPerLayer: the pitch that would just fit, grown
// by this factor until it fits, at most this many times.
constexpr double kCoarsenStep = 1.01;
constexpr int kCoarsenTries = 1000;

bool boardValueOutOfRange(double value) { return !std::isfinite(value) || std::fabs(value) > kMaxRouteCoordinateMm; }

// Grid points along one side: ceil(extent / pitch) + 1, at least
// kLeastPointsAlong, computed in floating point and clamped before the cast.
std::int64_t pointsAlong(double extent, double pitch) {
  const double points = std::ceil(extent / pitch) + 1;
  if (std::isnan(points)) return static_cast<std::int64_t>(kLeastPointsAlong);
  return static_cast<std::int64_t>(std::clamp(points, kLeastPointsAlong, kMostPointsAlong));
}

}  // namespace

CopperExtent::CopperExtent()
    : xMin(std::numeric_limits<double>::infinity()),
      yMin(std::numeric_limits<double>::infinity()),
      xMax(-std::numeric_limits<double>::infinity()),
      yMax(-std::numeric_limits<double>::infinity()) {}

BoardRect readBoardRect(const json& args) {
  BoardRect board;
  const json* object = findMember(args, "board");
  if (object == nullptr || !object->is_object()) return board;
  for (const char* key : {"width_mm", "height_mm", "origin_x_mm", "origin_y_mm"}) {
    if (auto v = getNumber(*object, key); v && boardValueOutOfRange(*v)) board.outOfRange = true;
  }
  board.width = jsonFirstNumber(*object, {"width_mm"}, kDefaultBoardWidthMm);
  board.height = jsonFirstNumber(*object, {"height_mm"}, kDefaultBoardHeightMm);
  if (board.width <= kLeastBoardSideMm) board.width = kLeastBoardSideMm;
  if (board.height <= kLeastBoardSideMm) board.height = kLeastBoardSideMm;
  const auto ox = getNumber(*object, "origin_x_mm");
  const auto oy = getNumber(*object, "origin_y_mm");
  if (ox && oy) {
    board.hasOrigin = true;
    board.originX = *ox;
    board.originY = *oy;
  }
  return board;
}

void extendBoundsInsideBoard(CopperExtent& extent, double x, double y, double r) {
  extent.xMin = std::min(extent.xMin, x - r);
  extent.yMin = std::min(extent.yMin, y - r);
  extent.xMax = std::max(extent.xMax, x + r);
  extent.yMax = std::max(extent.yMax, y + r);
  extent.hasCopper = true;
  if (x < -kOnBoardRoom || y < -kOnBoardRoom || x > extent.boardWidth + kOnBoardRoom ||
      y > extent.boardHeight + kOnBoardRoom) {
    extent.allInsideBoard = false;
  }
}

RoutingCanvas chooseRoutingCanvas(const BoardRect& board, const RouteInputs& inputs) {
  RoutingCanvas canvas;
  if (board.hasOrigin) {
    canvas.mode = "board_origin";
    canvas.originX = board.originX;
    canvas.originY = board.originY;
    canvas.width = board.width;
    canvas.height = board.height;
    return canvas;
  }
  CopperExtent extent;
  extent.boardWidth = board.width;
  extent.boardHeight = board.height;
  for (const RoutePad& pad : inputs.pads) {
    extendBoundsInsideBoard(extent, pad.cx, pad.cy, std::hypot(pad.halfW, pad.halfH));
  }
  for (const RouteTrack& track : inputs.tracks) {
    extendBoundsInsideBoard(extent, track.x1, track.y1, track.width / 2);
    extendBoundsInsideBoard(extent, track.x2, track.y2, track.width / 2);
  }
  for (const RouteVia& via : inputs.vias) extendBoundsInsideBoard(extent, via.x, via.y, via.diameter / 2);
  if (extent.hasCopper && !extent.allInsideBoard) {
    canvas.mode = "copper_bbox";
    canvas.originX = extent.xMin - kCopperCanvasMarginMm;
    canvas.originY = extent.yMin - kCopperCanvasMarginMm;
    canvas.width = std::max(kLeastCanvasSideMm, extent.xMax - extent.xMin + 2 * kCopperCanvasMarginMm);
    canvas.height = std::max(kLeastCanvasSideMm, extent.yMax - extent.yMin + 2 * kCopperCanvasMarginMm);
    return canvas;
  }
  canvas.mode = "board";
  canvas.originX = 0;
  canvas.originY = 0;
  canvas.width = board.width;
  canvas.height = board.height;
  return canvas;
}

RoutingGrid setUpRoutingGrid(const RoutingCanvas& canvas, double requestedPitch, int layers,
                             std::vector<std::string>& warnings) {
  RoutingGrid grid;
  grid.originX = canvas.originX;
  grid.originY = canvas.originY;
  grid.requestedPitch = requestedPitch;
  grid.layers = layers;
  const double w = canvas.width, h = canvas.height;
  double g = requestedPitch;
  std::int64_t nx = pointsAlong(w, g), ny = pointsAlong(h, g);
  if (nx * ny <= kMaxGridCellsPerLayer) {
    grid.coarsened = false;
  } else {
    g = std::sqrt(w * h / static_cast<double>(kMaxGridCellsPerLayer));
    bool fits = false;
    for (int attempt = 0; attempt < kCoarsenTries; ++attempt) {
      nx = pointsAlong(w, g);
      ny = pointsAlong(h, g);
      if (nx * ny <= kMaxGridCellsPerLayer) {
        fits = true;
        break;
      }
      g *= kCoarsenStep;
    }
    // After kCoarsenTries failed tries the last counts stand, and the pitch is the
    // last one tried grown by one more step (already done by the loop).
    (void)fits;
    grid.coarsened = true;
    warnings.push_back("grid coarsened from " + formatStreamDouble(requestedPitch) + " mm to " + formatStreamDouble(g) +
                       " mm to stay within " + formatInt(kMaxGridCellsPerLayer) + " cells/layer (canvas " +
                       formatStreamDouble(w) + " x " + formatStreamDouble(h) + " mm)");
  }
  grid.pitch = g;
  grid.nx = static_cast<std::int32_t>(nx);
  grid.ny = static_cast<std::int32_t>(ny);
  assignPolled(grid.cells, static_cast<std::size_t>(layers) * static_cast<std::size_t>(nx * ny), 0);
  assignPolled(grid.viaCells, static_cast<std::size_t>(nx * ny), 0);
  grid.halfDiagonal = g * kHalfDiagonalPerPitch;
  return grid;
}

std::int32_t clampToIndex(double value, std::int32_t lo, std::int32_t hi) {
  if (!(value > lo)) return lo;  // also NaN
  if (value >= hi) return hi;
  return static_cast<std::int32_t>(value);
}

std::int32_t worldToGrid(double origin, double pitch, std::int32_t n, double v) {
  const double t = std::round((v - origin) / pitch);
  if (!(t > 0)) return 0;
  if (t >= n - 1) return n - 1;
  return static_cast<std::int32_t>(t);
}

}  // namespace tesvo
