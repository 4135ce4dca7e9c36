// The obstacle raster through the compute backend's kernel on the installed
// OpenCL runtime (PoCL's CPU device admitted) against the CPU path, over
// generated requests and two KiCad demo boards.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/demo_route_request.h"
#include "solvers/autoroute/route_random_request.h"
#include "solvers/autoroute/route_raster_reference.h"
#include "solvers/autoroute/route_test_support.h"
#include "solvers/kernels/opencl_device.h"

namespace tesvo {
namespace {

const bool kDeviceEnvironment = [] {
  test_support::prepareDeviceTestEnvironment();
  return true;
}();

// Builds the model on the kernel and on the CPU; the planes agree except at
// points whose exact distance to some item lies within 1e-4 mm of its radius
// (the kernel's 2e-5 mm tolerance plus single-precision positions).
void expectKernelMatchesCpu(const json& args, const std::string& what) {
  const AcceleratorState device;
  ASSERT_TRUE(device.status.opencl_ready);
  const RouteModel kernel = test_support::modelOf(args, device);
  const RouteModel cpu = test_support::modelOf(args, test_support::cpuState());
  ASSERT_TRUE(kernel.raster.kernelExecuted) << what;
  EXPECT_EQ(kernel.raster.rasterizedCells, static_cast<std::int64_t>(kernel.grid.cells.size())) << what;
  const auto& in = kernel.inputs;
  EXPECT_EQ(kernel.raster.rasterizedPrimitives,
            static_cast<std::int64_t>(in.obstacles.size() + in.tracks.size() + in.vias.size() + in.pads.size()));
  EXPECT_FALSE(cpu.raster.kernelExecuted);
  ASSERT_EQ(kernel.grid.cells.size(), cpu.grid.cells.size());
  std::size_t cellDiffs = 0, viaDiffs = 0;
  for (std::size_t k = 0; k < cpu.grid.cells.size(); ++k) cellDiffs += kernel.grid.cells[k] != cpu.grid.cells[k];
  for (std::size_t k = 0; k < cpu.grid.viaCells.size(); ++k)
    viaDiffs += kernel.grid.viaCells[k] != cpu.grid.viaCells[k];
  ::testing::Test::RecordProperty("differing_points_" + what, std::to_string(cellDiffs + viaDiffs));
  if (cellDiffs + viaDiffs == 0) return;
  // Only then the (slow) exact boundary bands.
  RoutingGrid scratch = cpu.grid;
  std::vector<char> nearCells, nearVias;
  test_support::referenceRaster(cpu.inputs, cpu.rules, cpu.allowViaInPad, scratch, &nearCells, &nearVias, 1e-4);
  for (std::size_t k = 0; k < cpu.grid.cells.size(); ++k) {
    if (kernel.grid.cells[k] != cpu.grid.cells[k]) {
      EXPECT_TRUE(nearCells[k]) << what << " layer point " << k;
    }
  }
  for (std::size_t k = 0; k < cpu.grid.viaCells.size(); ++k) {
    if (kernel.grid.viaCells[k] != cpu.grid.viaCells[k]) {
      EXPECT_TRUE(nearVias[k]) << what << " via point " << k;
    }
  }
}

TEST(RouteRasterDevice, KernelPlanesMatchTheCpuOnGeneratedRequests) {
  ASSERT_TRUE(kDeviceEnvironment);
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  std::mt19937 rng(5);
  for (int round = 0; round < 8; ++round) {
    json args = test_support::randomRouteRequest(rng, round % 3 == 0 ? 4 : 2);
    if (round % 2 == 1) args["allow_via_in_pad"] = true;
    if (round == 7) args["rules"] = {{"grid_step_mm", 0.1}, {"clearance_mm", 0.15}};
    expectKernelMatchesCpu(args, "round " + std::to_string(round));
  }
}

TEST(RouteRasterDevice, KernelPlanesMatchTheCpuOnDemoBoards) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  const std::filesystem::path demos = test_support::kKicadDemoDir;
  for (const char* board : {"ecc83/ecc83-pp.kicad_pcb", "pic_programmer/pic_programmer.kicad_pcb"}) {
    if (!std::filesystem::exists(demos / board)) GTEST_SKIP() << "KiCad demos are not installed";
    const json args = test_support::demoRouteRequest(demos / board, true);
    ASSERT_TRUE(args.is_object()) << board;
    ASSERT_GT(args.at("nets").size(), 5u) << board;
    expectKernelMatchesCpu(args, board);
  }
}

// The report names the device the raster kernel ran on: the "gpu_" facts only
// on a GPU; on PoCL's CPU device they are "opencl_cpu_" and "gpu_accelerated"
// stays false.
TEST(RouteRasterDevice, ReportNamesTheDeviceTheKernelRanOn) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  const AcceleratorState device;
  ASSERT_TRUE(device.status.opencl_ready);
  std::mt19937 rng(5);
  const json args = test_support::randomRouteRequest(rng, 2);
  bool ok = false;
  std::string error;
  const json report = autoroutePcb(device, args, ok, error);
  const bool gpu = device.status.gpu_available;
  const std::string ran = gpu ? "gpu_" : "opencl_cpu_";
  const std::string other = gpu ? "opencl_cpu_" : "gpu_";
  EXPECT_EQ(report.at(ran + "kernel_executed"), true) << report.dump().substr(0, 400);
  EXPECT_GT(report.at(ran + "rasterized_cells").get<std::int64_t>(), 0);
  EXPECT_GT(report.at(ran + "rasterized_primitives").get<std::int64_t>(), 0);
  for (const char* fact : {"kernel_executed", "rasterized_cells", "rasterized_primitives"}) {
    EXPECT_FALSE(report.contains(other + fact)) << other + fact;
  }
  if (ok) {
    EXPECT_EQ(report.at("gpu_accelerated"), gpu);
  }
  // The same request on the CPU path carries none of them.
  const json cpu = autoroutePcb(test_support::cpuState(), args, ok, error);
  for (const std::string& key : {std::string("gpu_kernel_executed"), std::string("opencl_cpu_kernel_executed")}) {
    EXPECT_FALSE(cpu.contains(key)) << key;
  }
}

TEST(RouteRasterDevice, EmptyRequestsDrawNothingAndSetNoFacts) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  const AcceleratorState device;
  const RouteModel model = test_support::modelOf(json{{"nets", json::array()}}, device);
  EXPECT_FALSE(model.raster.kernelExecuted);
  EXPECT_EQ(model.raster.rasterizedCells, 0);
}

}  // namespace
}  // namespace tesvo
