#pragma once

// PCB placement ("eda_calc_pcb_placement"): rectangular footprints on a
// rectangular board, placed by simulated annealing so that nets are short,
// courtyards (body plus clearance) do not overlap and decoupling parts sit
// next to the part they serve; then a short legalisation pushes overlapping
// parts apart. The host annealer is deterministic (fixed seed); with an
// OpenCL GPU, 2 to 128 footprints anneal as 256 replicas in one kernel launch.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_util.h"
#include "solvers/kernels/accelerator.h"
#include "solvers/kernels/compute_backend.h"

namespace tesvo {

struct PlacementItem {
  std::string ref;
  double width = 3.0;   // extent along x at rotation 0
  double height = 3.0;  // extent along y at rotation 0
  double x = 0;
  double y = 0;
  std::int32_t rotation = 0;  // degrees; a remainder by 180 other than 0 swaps the extents
  std::string layer = "F.Cu";
  bool fixed = false;
  std::string decouples;
  // Derived when read: the item named by `decouples` (-1: none or itself),
  // and a number equal for equal layer texts.
  int decouplesIndex = -1;
  int layerId = 0;
};

struct PlacementCost {
  double total = 0;
  double hpwl = 0;
  int overlaps = 0;
};

// Whole cost of a placement: HPWL + 500 x overlap area + decoupling penalty.
// The overlap term visits only pairs that overlap (found through a spatial
// grid) and adds them in (i, j) order, so the figure is bit-identical to
// placementCostReference.
PlacementCost placementCost(const std::vector<std::vector<int>>& nets, double clearance,
                            const std::vector<PlacementItem>& items);

// The same cost with the plain loop over all pairs i < j.
PlacementCost placementCostReference(const std::vector<std::vector<int>>& nets, double clearance,
                                     const std::vector<PlacementItem>& items);

// Bounds of one call.
inline constexpr int kMaxPlacementItems = 2000;
inline constexpr int kMaxPlacementNetPins = 100000;
// Items the GPU replicas handle (the kernel's private arrays).
inline constexpr int kMaxGpuPlacementItems = 128;
inline constexpr int kGpuPlacementReplicas = 256;

// Solver calling convention (see solver_dispatch.h). Takes the GPU path on
// the process-wide backend when the state reports a GPU.
json runPcbPlacement(const AcceleratorState& state, const json& args, bool& ok, std::string& message);

// Same, with the GPU path on the given backend. The host annealer's pair
// tests and pin visits stop at `workLimit` (0: the default, which grows with
// the parts, pins and iterations), answering a failure.
json runPcbPlacementOn(ComputeBackend& backend, const AcceleratorState& state, const json& args, bool& ok,
                       std::string& message, std::uint64_t workLimit = 0);

}  // namespace tesvo
