#pragma once

// Obstacle rasterisation: every obstacle, keep-out, pour box, existing track,
// via and pad is drawn into the grid's owner planes, grown by the clearance
// and half the new copper's size, so the path search tests one owner value
// per point. Runs through the compute backend's raster kernel when a device
// is ready, else (or when the launch fails) on the CPU; both give the same
// planes up to the kernel's single-precision tolerance at radius boundaries.

#include <cstdint>
#include <vector>

#include "solvers/autoroute/route_model.h"
#include "solvers/kernels/accelerator.h"
#include "solvers/kernels/compute_backend.h"

namespace tesvo {

// The merge rule of a plane point: 0 takes the owner, the same owner stays,
// anything else becomes -1.
inline void markOwner(std::int32_t& cell, std::int32_t owner) {
  if (cell == 0) {
    cell = owner;
  } else if (cell != owner) {
    cell = -1;
  }
}

// The primitive arrays the raster kernel reads, one entry per item in the
// order obstacles, tracks, vias, pads.
struct RasterPrimitives {
  std::vector<ClFloat4> geometry;
  std::vector<ClFloat4> radii;
  std::vector<ClInt4> meta;
};

RasterPrimitives buildRasterPrimitives(const RouteInputs& inputs, const RouteRules& rules, bool allowViaInPad,
                                       const RoutingGrid& grid);

// Draws every item into the planes on the CPU (merging with what they hold).
void rasterizeObstaclesCpu(const RouteInputs& inputs, const RouteRules& rules, bool allowViaInPad, RoutingGrid& grid);

// The whole raster step: kernel or CPU path, then, with an outline, every
// point off the board or within the edge clearance blocked, the via sites
// too near a drilled hole blocked (the board's hole-to-hole distance, any
// net), the pad-centre via blocks (unless vias may sit in pads) and the
// routed nets' terminal points.
RasterFacts rasterizeObstacles(const AcceleratorState& state, const RouteInputs& inputs, const RouteRules& rules,
                               bool allowViaInPad, RoutingGrid& grid);

// The same on a given backend instead of the process-wide one.
RasterFacts rasterizeObstaclesOn(ComputeBackend& backend, const AcceleratorState& state, const RouteInputs& inputs,
                                 const RouteRules& rules, bool allowViaInPad, RoutingGrid& grid);

}  // namespace tesvo
