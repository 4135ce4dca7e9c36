// The raster step on the scripted OpenCL runtime: a launch that fails at any
// device step falls back to the CPU silently, with planes equal to the CPU's.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "solvers/autoroute/route_random_request.h"
#include "solvers/autoroute/route_raster.h"
#include "solvers/autoroute/route_test_support.h"
#include "solvers/kernels/opencl_test_env.h"
#include "solvers/kernels/scripted_launch_fixture.h"

namespace tesvo {
namespace {

const bool kCachesRedirected = [] {
  test_support::prepareOpenClRuntimeForTests(/*hideInstalledDrivers=*/true);
  return true;
}();

using RouteRasterScripted = test_support::ScriptedLaunch;

TEST_F(RouteRasterScripted, FailedLaunchFallsBackToTheCpuSilently) {
  ASSERT_TRUE(kCachesRedirected);
  std::mt19937 rng(3);
  const json args = test_support::randomRouteRequest(rng, 2);
  const RouteModel cpu = test_support::modelOf(args);
  // The raster step alone on the CPU (the model's planes also hold the pad
  // escapes of the later step).
  RoutingGrid raster = cpu.grid;
  std::fill(raster.cells.begin(), raster.cells.end(), 0);
  std::fill(raster.viaCells.begin(), raster.viaCells.end(), 0);
  rasterizeObstacles(test_support::cpuState(), cpu.inputs, cpu.rules, false, raster);
  AcceleratorState gpu = test_support::cpuState();
  AcceleratorStatus status = gpu.status;
  status.gpu_available = true;
  status.opencl_ready = true;
  gpu.installStatus(status);
  for (const char* step : {"buffer0", "buffer4", "arg", "enqueue", "read0", "read1"}) {
    SCOPED_TRACE(step);
    resetRuntime();
    failAt(step);
    RoutingGrid grid = cpu.grid;
    std::fill(grid.cells.begin(), grid.cells.end(), 7);  // stale values a launch might leave
    std::fill(grid.viaCells.begin(), grid.viaCells.end(), 7);
    const RasterFacts facts = rasterizeObstaclesOn(backend, gpu, cpu.inputs, cpu.rules, false, grid);
    EXPECT_FALSE(facts.kernelExecuted);
    EXPECT_EQ(facts.rasterizedCells, 0);
    EXPECT_GT(count("launchCalls"), 0);  // the device was tried
    EXPECT_EQ(grid.cells, raster.cells);
    EXPECT_EQ(grid.viaCells, raster.viaCells);
    EXPECT_TRUE(lockIsFree());
  }
  // A state without a GPU never reaches the device.
  resetRuntime();
  RoutingGrid grid = raster;
  const RasterFacts facts = rasterizeObstaclesOn(backend, test_support::cpuState(), cpu.inputs, cpu.rules, false, grid);
  EXPECT_FALSE(facts.kernelExecuted);
  EXPECT_EQ(count("launchCalls"), 0);
  EXPECT_EQ(grid.cells, raster.cells);
}

}  // namespace
}  // namespace tesvo
