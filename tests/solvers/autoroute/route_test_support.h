#pragma once

// Helpers of the autorouter tests: a processor-only state and the model of a
// request.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "solvers/autoroute/autoroute.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo::test_support {

// A state whose status says no OpenCL device, so the raster runs on the CPU.
inline AcceleratorState cpuState(const AcceleratorOptions& options = {}) {
  AcceleratorState state(options);
  AcceleratorStatus status = state.status;
  status.gpu_available = false;
  status.opencl_ready = false;
  state.installStatus(status);
  return state;
}

// The model of a request that must not be refused.
inline RouteModel modelOf(const json& args, const AcceleratorState& state = cpuState()) {
  RouteModel model;
  std::string error;
  EXPECT_TRUE(buildRouteModel(state, args, model, error)) << error << "\n" << args.dump();
  return model;
}

// Owner of layer-plane point (l, i, j) and via-plane point (i, j).
inline std::int32_t cellAt(const RoutingGrid& grid, int l, int i, int j) {
  return grid.cells[(static_cast<std::size_t>(l) * grid.ny + j) * grid.nx + i];
}
inline std::int32_t viaAt(const RoutingGrid& grid, int i, int j) {
  return grid.viaCells[static_cast<std::size_t>(j) * grid.nx + i];
}

}  // namespace tesvo::test_support
