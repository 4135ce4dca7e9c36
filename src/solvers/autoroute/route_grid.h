#pragma once

// Routing canvas and grid: where the canvas lies (board origin, copper
// bounding box or the board itself), the grid pitch with its per-layer point
// budget, and the mapping between millimetres and grid indices.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_util.h"
#include "solvers/autoroute/route_model.h"

namespace tesvo {

// Grid points per layer at most: a finer pitch is coarsened to this.
inline constexpr std::int64_t kMaxGridCellsPerLayer = 640000;
// Widest canvas side the router accepts, in millimetres.
inline constexpr double kMaxCanvasSideMm = 10000.0;

// The board a request that gives no size is taken to be, and the least
// side it is taken to have (smaller sizes are raised to it), in mm.
inline constexpr double kDefaultBoardWidthMm = 40, kDefaultBoardHeightMm = 30;
inline constexpr double kLeastBoardSideMm = 5;

// Half a diagonal grid step, in pitches: the square root of 2, halved.
inline constexpr double kHalfDiagonalPerPitch = 0.7071067811865476;

// The board rectangle of the arguments' "board" (millimetres, never scaled).
struct BoardRect {
  double width = kDefaultBoardWidthMm, height = kDefaultBoardHeightMm;
  bool hasOrigin = false;
  double originX = 0, originY = 0;
  // A board key that is not finite or beyond the model's range.
  bool outOfRange = false;
};

BoardRect readBoardRect(const json& args);

// Bounding box of the existing copper, and whether every scanned point lies
// on the board (0..width x 0..height).
struct CopperExtent {
  bool hasCopper = false;
  bool allInsideBoard = true;
  double xMin, yMin, xMax, yMax;
  double boardWidth = kDefaultBoardWidthMm, boardHeight = kDefaultBoardHeightMm;
  CopperExtent();
};

void extendBoundsInsideBoard(CopperExtent& extent, double x, double y, double r);

// The canvas for these inputs on this board.
RoutingCanvas chooseRoutingCanvas(const BoardRect& board, const RouteInputs& inputs);

// Grid of `layers` planes over the canvas at the requested pitch, coarsened
// to the per-layer budget; a coarsening adds its warning.
RoutingGrid setUpRoutingGrid(const RoutingCanvas& canvas, double requestedPitch, int layers,
                             std::vector<std::string>& warnings);

// Nearest grid index of a coordinate along one axis, halves away from zero,
// clamped to 0..n-1 (0 for NaN).
std::int32_t worldToGrid(double origin, double pitch, std::int32_t n, double v);
inline std::int32_t worldToGridX(const RoutingGrid& grid, double x) {
  return worldToGrid(grid.originX, grid.pitch, grid.nx, x);
}
inline std::int32_t worldToGridY(const RoutingGrid& grid, double y) {
  return worldToGrid(grid.originY, grid.pitch, grid.ny, y);
}
inline double gridPointX(const RoutingGrid& grid, std::int32_t i) { return grid.originX + i * grid.pitch; }
inline double gridPointY(const RoutingGrid& grid, std::int32_t j) { return grid.originY + j * grid.pitch; }

// A floating-point value as an index in lo..hi: clamped before the cast, NaN
// giving lo.
std::int32_t clampToIndex(double value, std::int32_t lo, std::int32_t hi);

}  // namespace tesvo
