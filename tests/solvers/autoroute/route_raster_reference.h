#pragma once

// A reference raster for the tests: every grid point tested against every
// item, with the rules of the obstacle raster and no shortcuts.

#include <cmath>

#include "solvers/autoroute/route_model.h"
#include "solvers/autoroute/route_raster.h"
#include "solvers/kernels/contact_geometry.h"

namespace tesvo::test_support {

// Distance from grid point (px, py) to the item behind primitive k (in the
// order obstacles, tracks, vias, pads).
inline double referenceDistance(const RouteInputs& in, std::size_t k, double px, double py) {
  if (k < in.obstacles.size()) {
    const RouteObstacle& o = in.obstacles[k];
    return pointRectDistance(px - o.cx, py - o.cy, o.halfW, o.halfH);
  }
  k -= in.obstacles.size();
  if (k < in.tracks.size()) {
    const RouteTrack& t = in.tracks[k];
    return pointSegmentDistance(px, py, t.x1, t.y1, t.x2, t.y2);
  }
  k -= in.tracks.size();
  if (k < in.vias.size()) return std::hypot(px - in.vias[k].x, py - in.vias[k].y);
  k -= in.vias.size();
  const RoutePad& p = in.pads[k];
  const double dx = px - p.cx, dy = py - p.cy;
  return pointRectDistance(dx * p.cosRot + dy * p.sinRot, dy * p.cosRot - dx * p.sinRot, p.halfW, p.halfH);
}

// The planes of the raster before the pad-centre and terminal steps.
// `nearBoundary` (optional) marks the layer and via points whose exact
// distance to some item lies within `band` of that item's radius.
inline void referenceRaster(const RouteInputs& in, const RouteRules& rules, bool allowViaInPad, RoutingGrid& grid,
                            std::vector<char>* nearCells = nullptr, std::vector<char>* nearVias = nullptr,
                            double band = 0) {
  const RasterPrimitives prims = buildRasterPrimitives(in, rules, allowViaInPad, grid);
  // Radii in double precision, as the CPU path uses them.
  const double h = grid.halfDiagonal;
  const double wEff = in.effectiveTrackWidth;
  const std::size_t plane = static_cast<std::size_t>(grid.nx) * grid.ny;
  if (nearCells) nearCells->assign(grid.cells.size(), 0);
  if (nearVias) nearVias->assign(grid.viaCells.size(), 0);
  for (std::size_t k = 0; k < prims.meta.size(); ++k) {
    double r = 0, rv = -1;
    const std::size_t nObs = in.obstacles.size(), nTr = in.tracks.size(), nVia = in.vias.size();
    if (k < nObs) {
      r = in.obstacles[k].trackMargin;
      rv = in.obstacles[k].viaMargin;
    } else if (k < nObs + nTr) {
      const double w = in.tracks[k - nObs].width;
      r = (wEff + w) / 2 + rules.clearance;
      rv = (rules.viaDiameter + w) / 2 + rules.clearance;
    } else if (k < nObs + nTr + nVia) {
      const double d = in.vias[k - nObs - nTr].diameter;
      r = (wEff + d) / 2 + rules.clearance;
      rv = (rules.viaDiameter + d) / 2 + rules.clearance;
    } else {
      r = wEff / 2 + rules.clearance;
      rv = rules.viaDiameter / 2 + rules.clearance;
    }
    const double R = std::sqrt(r * r + h * h);
    const ClInt4 meta = prims.meta[k];
    for (std::int32_t j = 0; j < grid.ny; ++j) {
      for (std::int32_t i = 0; i < grid.nx; ++i) {
        const double d = referenceDistance(in, k, grid.originX + i * grid.pitch, grid.originY + j * grid.pitch);
        const std::size_t point = static_cast<std::size_t>(j) * grid.nx + i;
        for (std::int32_t l = 0; l < grid.layers; ++l) {
          if (meta.y != -1 && meta.y != l) continue;
          if (d <= R + 1e-9) markOwner(grid.cells[l * plane + point], meta.z);
          if (nearCells && std::fabs(d - R) <= band) (*nearCells)[l * plane + point] = 1;
        }
        if (rv >= 0) {
          if (d <= rv + 1e-9) markOwner(grid.viaCells[point], meta.w);
          if (nearVias && std::fabs(d - rv) <= band) (*nearVias)[point] = 1;
        }
      }
    }
  }
}

}  // namespace tesvo::test_support
