#include "solvers/autoroute/route_raster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "solvers/autoroute/route_grid.h"
#include "solvers/kernels/contact_geometry.h"

namespace tesvo {

namespace {

constexpr int kMaxKernelLayers = 8;
// A CPU raster this large (about points / 4 + items x 64) is split into row
// bands on up to kMaxRasterThreads threads.
constexpr std::size_t kParallelRasterWork = 200000;
constexpr unsigned kMaxRasterThreads = 8;

// Layer-plane and via-plane reach of one item.
struct ItemRadii {
  double cell = 0;  // grown by half the grid diagonal
  double via = -1;  // negative: the via plane is not touched
};

double grownRadius(double r, const RoutingGrid& grid) {
  return std::sqrt(r * r + grid.halfDiagonal * grid.halfDiagonal);
}

ItemRadii obstacleRadii(const RouteObstacle& o, const RoutingGrid& grid) {
  return {grownRadius(o.trackMargin, grid), o.viaMargin};
}
ItemRadii trackRadii(const RouteTrack& t, const RouteRules& rules, double wEff, const RoutingGrid& grid) {
  return {grownRadius((wEff + t.width) / 2 + rules.clearance, grid),
          (rules.viaDiameter + t.width) / 2 + rules.clearance};
}
ItemRadii viaRadii(const RouteVia& v, const RouteRules& rules, double wEff, const RoutingGrid& grid) {
  return {grownRadius((wEff + v.diameter) / 2 + rules.clearance, grid),
          (rules.viaDiameter + v.diameter) / 2 + rules.clearance};
}
ItemRadii padRadii(const RouteRules& rules, double wEff, const RoutingGrid& grid) {
  return {grownRadius(wEff / 2 + rules.clearance, grid), rules.viaDiameter / 2 + rules.clearance};
}
std::int32_t padViaOwner(const RoutePad& pad, bool allowViaInPad) {
  return allowViaInPad || pad.layer == -1 ? pad.net : -1;
}

// Index range of the grid points within [lo, hi] along one axis.
struct IndexRange {
  std::int32_t first = 0, last = -1;
};
IndexRange rangeAlong(double lo, double hi, double origin, double pitch, std::int32_t n) {
  const double a = std::floor((lo - origin) / pitch);
  const double b = std::ceil((hi - origin) / pitch);
  if (!(b >= 0) || !(a <= n - 1)) return {};  // wholly off the grid (or NaN)
  return {clampToIndex(a, 0, n - 1), clampToIndex(b, 0, n - 1)};
}

// Rows [firstRow, lastRow] of the grid that one raster pass owns.
struct RowBand {
  std::int32_t firstRow = 0, lastRow = -1;
};

// Whether hypot(ox, oy) <= limit (limit > 0), calling hypot only within a
// relative 1e-9 of the boundary: the squared sum is off by a few ulps at
// most, so the fast answers agree with hypot's.
inline bool withinReach(double ox, double oy, double limit) {
  const double s = ox * ox + oy * oy;
  const double lo = limit * (1 - 1e-9), hi = limit * (1 + 1e-9);
  if (s <= lo * lo) return true;
  if (s > hi * hi) return false;
  return std::hypot(ox, oy) <= limit;
}

// The offset (ox, oy) whose length is a rectangle's distance, as
// pointRectDistance measures it.
inline std::pair<double, double> rectOffset(double dx, double dy, double halfW, double halfH) {
  return {std::max(std::fabs(dx) - halfW, 0.0), std::max(std::fabs(dy) - halfH, 0.0)};
}

// The offset whose length is pointSegmentDistance's answer.
inline std::pair<double, double> segmentOffset(double px, double py, const RouteTrack& t) {
  const double vx = t.x2 - t.x1, vy = t.y2 - t.y1;
  const double length2 = vx * vx + vy * vy;
  if (length2 <= kDegenerateSegmentLength2) return {px - t.x1, py - t.y1};
  const double u = std::clamp(((px - t.x1) * vx + (py - t.y1) * vy) / length2, 0.0, 1.0);
  return {px - (t.x1 + u * vx), py - (t.y1 + u * vy)};
}

// Applies `mark` to every point of the band within `radius` of the item,
// `offset` giving the vector whose length is the item's distance from a point.
template <typename Offset, typename Mark>
void drawItem(const RoutingGrid& grid, const RowBand& band, double xLo, double yLo, double xHi, double yHi,
              double radius, Offset offset, Mark mark) {
  const IndexRange is = rangeAlong(xLo - radius, xHi + radius, grid.originX, grid.pitch, grid.nx);
  const IndexRange js = rangeAlong(yLo - radius, yHi + radius, grid.originY, grid.pitch, grid.ny);
  const double limit = radius + 1e-9;
  const std::int32_t jFirst = std::max(js.first, band.firstRow), jLast = std::min(js.last, band.lastRow);
  for (std::int32_t j = jFirst; j <= jLast; ++j) {
    const double py = gridPointY(grid, j);
    for (std::int32_t i = is.first; i <= is.last; ++i) {
      const auto [ox, oy] = offset(gridPointX(grid, i), py);
      if (withinReach(ox, oy, limit)) mark(i, j);
    }
  }
}

// Draws one item into the layer planes it covers and, when its via radius is
// not negative, into the via plane.
template <typename Offset>
void drawBoth(RoutingGrid& grid, const RowBand& band, double xLo, double yLo, double xHi, double yHi,
              const ItemRadii& radii, std::int32_t layer, std::int32_t owner, std::int32_t viaOwner, Offset offset) {
  const std::size_t plane = static_cast<std::size_t>(grid.nx) * static_cast<std::size_t>(grid.ny);
  drawItem(grid, band, xLo, yLo, xHi, yHi, radii.cell, offset, [&](std::int32_t i, std::int32_t j) {
    const std::size_t point = static_cast<std::size_t>(j) * grid.nx + i;
    for (std::int32_t l = 0; l < grid.layers; ++l) {
      if (layer == -1 || layer == l) markOwner(grid.cells[l * plane + point], owner);
    }
  });
  if (radii.via < 0) return;
  drawItem(grid, band, xLo, yLo, xHi, yHi, radii.via, offset, [&](std::int32_t i, std::int32_t j) {
    markOwner(grid.viaCells[static_cast<std::size_t>(j) * grid.nx + i], viaOwner);
  });
}

ClFloat4 float4(double x, double y, double z, double w) {
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
}

// Grid points of a pad's centre, on the layers it covers.
template <typename Fn>
void forPadCentreCells(const RoutingGrid& grid, const RoutePad& pad, Fn fn) {
  const std::size_t plane = static_cast<std::size_t>(grid.nx) * static_cast<std::size_t>(grid.ny);
  const std::size_t point = static_cast<std::size_t>(worldToGridY(grid, pad.cy)) * grid.nx + worldToGridX(grid, pad.cx);
  for (std::int32_t l = 0; l < grid.layers; ++l) {
    if (pad.layer == -1 || pad.layer == l) fn(l * plane + point);
  }
}

void blockPadCentresAndStampTerminals(const RouteInputs& inputs, bool allowViaInPad, RoutingGrid& grid) {
  if (!allowViaInPad) {
    for (const RoutePad& pad : inputs.pads) {
      if (pad.layer == -1) continue;
      grid.viaCells[static_cast<std::size_t>(worldToGridY(grid, pad.cy)) * grid.nx + worldToGridX(grid, pad.cx)] = -1;
    }
  }
  for (const RouteNet& net : inputs.nets) {
    for (const RoutePad& pad : net.pads) {
      forPadCentreCells(grid, pad, [&](std::size_t cell) { grid.cells[cell] = net.id; });
    }
  }
}

// Via sites too close to a drilled hole: a new via's hole keeps the board's
// hole-to-hole distance from every pad's and via's hole, whatever its net
// (the net's own vias included: two holes that close break the drill).
void blockViaSitesNearHoles(const RouteInputs& inputs, const RouteRules& rules, RoutingGrid& grid) {
  const RowBand all{0, grid.ny - 1};
  auto block = [&](double x, double y, double drill) {
    if (!(drill > 0)) return;
    const double radius = (drill + rules.viaDrill) / 2 + rules.holeToHole;
    drawItem(
        grid, all, x, y, x, y, radius, [&](double px, double py) { return std::pair<double, double>(px - x, py - y); },
        [&](std::int32_t i, std::int32_t j) { grid.viaCells[static_cast<std::size_t>(j) * grid.nx + i] = -1; });
  };
  for (const RoutePad& pad : inputs.pads) block(pad.cx, pad.cy, pad.drill);
  for (const RouteVia& via : inputs.vias) block(via.x, via.y, via.drill);
  // The board's hole clearance: other nets' new copper keeps it from a pad's
  // hole (a hole without copper around it, or a thin ring).
  if (!(rules.holeClearance > 0)) return;
  const std::size_t plane = static_cast<std::size_t>(grid.nx) * static_cast<std::size_t>(grid.ny);
  for (const RoutePad& pad : inputs.pads) {
    if (!(pad.drill > 0)) continue;
    auto offset = [&](double px, double py) { return std::pair<double, double>(px - pad.cx, py - pad.cy); };
    const double r = pad.drill / 2 + rules.holeClearance;
    drawItem(grid, all, pad.cx, pad.cy, pad.cx, pad.cy, grownRadius(r + inputs.effectiveTrackWidth / 2, grid), offset,
             [&](std::int32_t i, std::int32_t j) {
               const std::size_t point = static_cast<std::size_t>(j) * grid.nx + i;
               for (std::int32_t l = 0; l < grid.layers; ++l) {
                 markOwner(grid.cells[static_cast<std::size_t>(l) * plane + point], pad.net);
               }
             });
    drawItem(grid, all, pad.cx, pad.cy, pad.cx, pad.cy, r + rules.viaDiameter / 2, offset,
             [&](std::int32_t i, std::int32_t j) {
               markOwner(grid.viaCells[static_cast<std::size_t>(j) * grid.nx + i], pad.net);
             });
  }
}

// With an outline, every point off the board, or nearer its edge than the
// edge clearance and half the new copper, is blocked: track centre lines
// keep half the effective width and the edge clearance (grown by half the
// grid diagonal, as every item's reach), via centres half the via diameter
// and the edge clearance.
void blockOffBoard(const RouteInputs& inputs, const RouteRules& rules, RoutingGrid& grid) {
  if (inputs.outline.empty()) return;
  const std::size_t plane = static_cast<std::size_t>(grid.nx) * static_cast<std::size_t>(grid.ny);
  auto blockPoint = [&](std::size_t point) {
    for (std::int32_t l = 0; l < grid.layers; ++l) grid.cells[static_cast<std::size_t>(l) * plane + point] = -1;
    grid.viaCells[point] = -1;
  };
  // Off the board: a point whose row crosses the outline an even number of
  // times to its left.
  std::vector<double> crossings;
  for (std::int32_t j = 0; j < grid.ny; ++j) {
    const double y = gridPointY(grid, j);
    crossings.clear();
    for (const OutlineEdge& e : inputs.outline) {
      if ((e.y1 > y) == (e.y2 > y)) continue;
      crossings.push_back(e.x1 + (y - e.y1) * (e.x2 - e.x1) / (e.y2 - e.y1));
    }
    std::sort(crossings.begin(), crossings.end());
    std::size_t left = 0;
    for (std::int32_t i = 0; i < grid.nx; ++i) {
      const double x = gridPointX(grid, i);
      while (left < crossings.size() && crossings[left] < x) ++left;
      if (left % 2 == 0) blockPoint(static_cast<std::size_t>(j) * grid.nx + i);
    }
  }
  const RowBand all{0, grid.ny - 1};
  const double trackReach = grownRadius(inputs.effectiveTrackWidth / 2 + rules.edgeClearance, grid);
  const double viaReach = rules.viaDiameter / 2 + rules.edgeClearance;
  for (const OutlineEdge& e : inputs.outline) {
    const RouteTrack t{e.x1, e.y1, e.x2, e.y2, 0, 0, -1};
    auto offset = [&](double px, double py) { return segmentOffset(px, py, t); };
    const double xLo = std::min(e.x1, e.x2), xHi = std::max(e.x1, e.x2);
    const double yLo = std::min(e.y1, e.y2), yHi = std::max(e.y1, e.y2);
    drawItem(grid, all, xLo, yLo, xHi, yHi, trackReach, offset, [&](std::int32_t i, std::int32_t j) {
      const std::size_t point = static_cast<std::size_t>(j) * grid.nx + i;
      for (std::int32_t l = 0; l < grid.layers; ++l) grid.cells[static_cast<std::size_t>(l) * plane + point] = -1;
    });
    drawItem(grid, all, xLo, yLo, xHi, yHi, viaReach, offset,
             [&](std::int32_t i, std::int32_t j) { grid.viaCells[static_cast<std::size_t>(j) * grid.nx + i] = -1; });
  }
}

// What every raster path ends with: the board's edge and the holes, then
// the pad centres and terminal points.
void finishRaster(const RouteInputs& inputs, const RouteRules& rules, bool allowViaInPad, RoutingGrid& grid) {
  blockOffBoard(inputs, rules, grid);
  blockViaSitesNearHoles(inputs, rules, grid);
  blockPadCentresAndStampTerminals(inputs, allowViaInPad, grid);
}

}  // namespace

RasterPrimitives buildRasterPrimitives(const RouteInputs& inputs, const RouteRules& rules, bool allowViaInPad,
                                       const RoutingGrid& grid) {
  RasterPrimitives out;
  const std::size_t count = inputs.obstacles.size() + inputs.tracks.size() + inputs.vias.size() + inputs.pads.size();
  out.geometry.reserve(count);
  out.radii.reserve(count);
  out.meta.reserve(count);
  const double wEff = inputs.effectiveTrackWidth;
  for (const RouteObstacle& o : inputs.obstacles) {
    const ItemRadii r = obstacleRadii(o, grid);
    out.geometry.push_back(float4(o.cx, o.cy, o.halfW, o.halfH));
    out.radii.push_back(float4(r.cell, r.via, 1, 0));
    out.meta.push_back({0, o.layer, o.net, o.net});
  }
  for (const RouteTrack& t : inputs.tracks) {
    const ItemRadii r = trackRadii(t, rules, wEff, grid);
    out.geometry.push_back(float4(t.x1, t.y1, t.x2, t.y2));
    out.radii.push_back(float4(r.cell, r.via, 1, 0));
    out.meta.push_back({1, t.layer, t.net, t.net});
  }
  for (const RouteVia& v : inputs.vias) {
    const ItemRadii r = viaRadii(v, rules, wEff, grid);
    out.geometry.push_back(float4(v.x, v.y, 0, 0));
    out.radii.push_back(float4(r.cell, r.via, 1, 0));
    out.meta.push_back({2, -1, v.net, v.net});
  }
  const ItemRadii padR = padRadii(rules, wEff, grid);
  for (const RoutePad& p : inputs.pads) {
    out.geometry.push_back(float4(p.cx, p.cy, p.halfW, p.halfH));
    out.radii.push_back(float4(padR.cell, padR.via, p.cosRot, p.sinRot));
    out.meta.push_back({3, p.layer, p.net, padViaOwner(p, allowViaInPad)});
  }
  return out;
}

namespace {

// Every item drawn into the rows of one band.
void rasterizeBand(const RouteInputs& inputs, const RouteRules& rules, bool allowViaInPad, RoutingGrid& grid,
                   const RowBand& band) {
  const double wEff = inputs.effectiveTrackWidth;
  for (const RouteObstacle& o : inputs.obstacles) {
    drawBoth(grid, band, o.cx - o.halfW, o.cy - o.halfH, o.cx + o.halfW, o.cy + o.halfH, obstacleRadii(o, grid),
             o.layer, o.net, o.net,
             [&](double px, double py) { return rectOffset(px - o.cx, py - o.cy, o.halfW, o.halfH); });
  }
  for (const RouteTrack& t : inputs.tracks) {
    drawBoth(grid, band, std::min(t.x1, t.x2), std::min(t.y1, t.y2), std::max(t.x1, t.x2), std::max(t.y1, t.y2),
             trackRadii(t, rules, wEff, grid), t.layer, t.net, t.net,
             [&](double px, double py) { return segmentOffset(px, py, t); });
  }
  for (const RouteVia& v : inputs.vias) {
    drawBoth(grid, band, v.x, v.y, v.x, v.y, viaRadii(v, rules, wEff, grid), -1, v.net, v.net,
             [&](double px, double py) { return std::pair<double, double>(px - v.x, py - v.y); });
  }
  const ItemRadii padR = padRadii(rules, wEff, grid);
  for (const RoutePad& p : inputs.pads) {
    const double ex = std::fabs(p.halfW * p.cosRot) + std::fabs(p.halfH * p.sinRot);
    const double ey = std::fabs(p.halfW * p.sinRot) + std::fabs(p.halfH * p.cosRot);
    drawBoth(grid, band, p.cx - ex, p.cy - ey, p.cx + ex, p.cy + ey, padR, p.layer, p.net,
             padViaOwner(p, allowViaInPad), [&](double px, double py) {
               const double dx = px - p.cx, dy = py - p.cy;
               return rectOffset(dx * p.cosRot + dy * p.sinRot, dy * p.cosRot - dx * p.sinRot, p.halfW, p.halfH);
             });
  }
}

}  // namespace

void rasterizeObstaclesCpu(const RouteInputs& inputs, const RouteRules& rules, bool allowViaInPad, RoutingGrid& grid) {
  // Bands of rows on several threads: each point belongs to one band and the
  // merge rule does not depend on order, so the planes are those of one pass.
  const std::size_t items = inputs.obstacles.size() + inputs.tracks.size() + inputs.vias.size() + inputs.pads.size();
  const std::size_t work = grid.cells.size() / 4 + items * 64;
  int threads = 1;
  if (work >= kParallelRasterWork && grid.ny >= 64) {
    threads =
        static_cast<int>(std::min<unsigned>(std::max(std::thread::hardware_concurrency(), 1u), kMaxRasterThreads));
  }
  if (threads <= 1) {
    rasterizeBand(inputs, rules, allowViaInPad, grid, {0, grid.ny - 1});
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads - 1));
  const std::int32_t rowsPerBand = (grid.ny + threads - 1) / threads;
  for (int t = 1; t < threads; ++t) {
    const RowBand band{t * rowsPerBand, std::min(grid.ny, (t + 1) * rowsPerBand) - 1};
    if (band.firstRow > band.lastRow) break;
    workers.emplace_back([&, band] { rasterizeBand(inputs, rules, allowViaInPad, grid, band); });
  }
  rasterizeBand(inputs, rules, allowViaInPad, grid, {0, std::min(grid.ny, rowsPerBand) - 1});
  for (std::thread& worker : workers) worker.join();
}

RasterFacts rasterizeObstacles(const AcceleratorState& state, const RouteInputs& inputs, const RouteRules& rules,
                               bool allowViaInPad, RoutingGrid& grid) {
  const std::size_t count = inputs.obstacles.size() + inputs.tracks.size() + inputs.vias.size() + inputs.pads.size();
  if (count == 0) {
    blockOffBoard(inputs, rules, grid);
    return {};
  }
  // Without an OpenCL device the process-wide backend is not even created here.
  if (!state.status.opencl_ready) {
    rasterizeObstaclesCpu(inputs, rules, allowViaInPad, grid);
    finishRaster(inputs, rules, allowViaInPad, grid);
    return {};
  }
  return rasterizeObstaclesOn(computeBackend(), state, inputs, rules, allowViaInPad, grid);
}

RasterFacts rasterizeObstaclesOn(ComputeBackend& backend, const AcceleratorState& state, const RouteInputs& inputs,
                                 const RouteRules& rules, bool allowViaInPad, RoutingGrid& grid) {
  RasterFacts facts;
  const std::size_t count = inputs.obstacles.size() + inputs.tracks.size() + inputs.vias.size() + inputs.pads.size();
  if (count == 0) {
    blockOffBoard(inputs, rules, grid);
    return facts;
  }
  bool deviceReady = false;
  if (state.status.opencl_ready) {
    std::lock_guard<std::mutex> lock(backend.mutex);
    deviceReady = backend.ready;
  }
  deviceReady = deviceReady && grid.layers <= kMaxKernelLayers &&
                count <= static_cast<std::size_t>(std::numeric_limits<int>::max());
  bool drawn = false;
  if (deviceReady) {
    const RasterPrimitives prims = buildRasterPrimitives(inputs, rules, allowViaInPad, grid);
    drawn = backend.launchRasterizeObstacleClearance(grid.nx, grid.ny, grid.layers, static_cast<int>(prims.meta.size()),
                                                     static_cast<float>(grid.originX), static_cast<float>(grid.originY),
                                                     static_cast<float>(grid.pitch), prims.geometry, prims.radii,
                                                     prims.meta, grid.cells, grid.viaCells);
    if (drawn) {
      facts.kernelExecuted = true;
      facts.reportPrefix = kernelReportPrefix(state.status);
      facts.rasterizedCells = static_cast<std::int64_t>(grid.cells.size());
      facts.rasterizedPrimitives = static_cast<std::int64_t>(prims.meta.size());
    } else {
      // Whatever a failed launch left behind is discarded.
      const std::size_t plane = static_cast<std::size_t>(grid.nx) * static_cast<std::size_t>(grid.ny);
      grid.cells.assign(plane * static_cast<std::size_t>(grid.layers), 0);
      grid.viaCells.assign(plane, 0);
    }
  }
  if (!drawn) rasterizeObstaclesCpu(inputs, rules, allowViaInPad, grid);
  finishRaster(inputs, rules, allowViaInPad, grid);
  return facts;
}

}  // namespace tesvo
