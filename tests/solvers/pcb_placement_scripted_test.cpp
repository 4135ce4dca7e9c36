// The placement's GPU path against the scripted OpenCL runtime: a launch
// that fails at any device step leaves the host result, without "gpu_" keys,
// with every buffer and the backend lock released.

#include <gtest/gtest.h>

#include <string>

#include "solvers/kernels/opencl_test_env.h"
#include "solvers/kernels/scripted_launch_fixture.h"
#include "solvers/pcb_placement.h"

namespace tesvo {
namespace {

// The process backend stays on the CPU; the fixture builds its own.
const bool kCachesRedirected = [] {
  test_support::prepareOpenClRuntimeForTests(/*hideInstalledDrivers=*/true);
  return true;
}();

using test_support::ScriptedLaunch;

AcceleratorState stateWithGpu(bool gpu) {
  AcceleratorOptions options;
  options.placementIterations = 500;
  AcceleratorState state(options);
  AcceleratorStatus status = state.status;
  status.gpu_available = gpu;
  status.opencl_ready = gpu;
  state.installStatus(status);
  return state;
}

TEST_F(ScriptedLaunch, FailedPlacementLaunchGivesTheHostResult) {
  ASSERT_TRUE(kCachesRedirected);
  const json args = json::parse(R"({"components": [
      {"ref": "A"}, {"ref": "B"}, {"ref": "C", "fixed": true, "x": 30, "y": 20}],
    "nets": [{"pins": ["A.1", "B.1", "C.1"]}]})");
  bool ok = false;
  std::string message;
  const json host = runPcbPlacementOn(backend, stateWithGpu(false), args, ok, message);
  EXPECT_EQ(count("enqueues"), 0);
  ASSERT_FALSE(host.contains("gpu_kernel_executed"));

  const AcceleratorState gpu = stateWithGpu(true);
  for (const char* step : {"enqueue", "arg"}) {
    resetRuntime();
    failAt(step);
    const json result = runPcbPlacementOn(backend, gpu, args, ok, message);
    EXPECT_EQ(result.at("placements"), host.at("placements")) << step;
    EXPECT_EQ(result.at("hpwl_mm"), host.at("hpwl_mm")) << step;
    EXPECT_FALSE(result.contains("gpu_kernel_executed")) << step;
    EXPECT_FALSE(result.contains("gpu_sa_replicas")) << step;
    EXPECT_EQ(count("buffersLive"), 0) << step;
    EXPECT_TRUE(lockIsFree()) << step;
  }

  // A launch that runs hands the kernel its seven buffers and the documented
  // arguments.
  resetRuntime();
  const json result = runPcbPlacementOn(backend, gpu, args, ok, message);
  EXPECT_EQ(result.at("gpu_kernel_executed"), true);
  EXPECT_EQ(count("enqueues"), 1);
  EXPECT_EQ(globalSize(), 256u);
  EXPECT_EQ(count("buffersCreated"), 7);
  EXPECT_EQ(count("buffersLive"), 0);
  EXPECT_EQ(intArg(1, 0), 256);
  EXPECT_EQ(intArg(1, 1), 3);
  EXPECT_EQ(intArg(1, 2), 1);
  EXPECT_EQ(intArg(1, 3), 500);
  EXPECT_EQ(bufferSize(5), 256u * 3 * 16);
  EXPECT_EQ(bufferSize(6), 256u * 8);
  // The fixed part keeps its place whatever the replicas say.
  EXPECT_DOUBLE_EQ(result.at("placements")[2].at("x_mm").get<double>(), 30);
}

}  // namespace
}  // namespace tesvo
