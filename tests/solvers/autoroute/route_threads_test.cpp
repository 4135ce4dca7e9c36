// Concurrent model builds on the kernel path (the raster launches serialise
// on the backend lock) give the planes of a build on its own; concurrent
// routes give the answers of routes on their own.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "solvers/autoroute/route_random_request.h"
#include "solvers/autoroute/route_test_support.h"
#include "solvers/kernels/opencl_device.h"

namespace tesvo {
namespace {

const bool kDeviceEnvironment = [] {
  test_support::prepareDeviceTestEnvironment();
  return true;
}();

TEST(RouteThreads, ConcurrentBuildsEqualSequentialOnes) {
  ASSERT_TRUE(kDeviceEnvironment);
  // The backend is set up on this (main) thread first.
  const AcceleratorState device;
  const AcceleratorState cpu = test_support::cpuState();
  const bool onDevice = device.status.opencl_ready && computeBackendReady();
  ::testing::Test::RecordProperty("kernel_path", onDevice ? "yes" : "no");
  std::mt19937 rng(9);
  std::vector<json> requests;
  for (int k = 0; k < 4; ++k) requests.push_back(test_support::randomRouteRequest(rng, k % 2 == 0 ? 2 : 4));
  std::vector<RouteModel> expected;
  for (const json& args : requests) expected.push_back(test_support::modelOf(args, device));

  constexpr int kThreads = 8;
  std::vector<RouteModel> models(kThreads);
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) std::this_thread::yield();
      std::string error;
      // Odd threads on the CPU path, beside the launches.
      if (!buildRouteModel(t % 2 == 0 ? device : cpu, requests[t % requests.size()], models[t], error)) {
        models[t].warnings.push_back("refused: " + error);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    const RouteModel& want = expected[t % requests.size()];
    EXPECT_EQ(models[t].warnings, want.warnings) << t;
    EXPECT_EQ(models[t].raster.kernelExecuted, onDevice && t % 2 == 0) << t;
    if (t % 2 == 0) {
      EXPECT_EQ(models[t].grid.cells, want.grid.cells) << t;
      EXPECT_EQ(models[t].grid.viaCells, want.grid.viaCells) << t;
    }
    ASSERT_EQ(models[t].inputs.nets.size(), want.inputs.nets.size());
    for (std::size_t n = 0; n < want.inputs.nets.size(); ++n) {
      EXPECT_EQ(models[t].inputs.nets[n].anchors.size(), want.inputs.nets[n].anchors.size());
      EXPECT_EQ(models[t].inputs.nets[n].islandCount, want.inputs.nets[n].islandCount);
    }
  }
}

TEST(RouteThreads, ConcurrentRoutesEqualSequentialOnes) {
  // Whole answers, on the CPU path: each call owns its grid, maps and scratch.
  const AcceleratorState cpu = test_support::cpuState();
  std::mt19937 rng(21);
  std::vector<json> requests;
  for (int k = 0; k < 4; ++k) {
    requests.push_back(test_support::randomRouteRequest(rng, k % 2 == 0 ? 2 : 4));
    requests.back()["max_ripup_passes"] = 4;
  }
  std::vector<json> expected;
  for (const json& args : requests) {
    bool ok = false;
    std::string error;
    expected.push_back(autoroutePcb(cpu, args, ok, error));
    ASSERT_TRUE(expected.back().contains("summary")) << expected.back().dump();
  }
  constexpr int kThreads = 8;
  std::vector<json> results(kThreads);
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) std::this_thread::yield();
      bool ok = false;
      std::string error;
      results[t] = autoroutePcb(cpu, requests[t % requests.size()], ok, error);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], expected[t % requests.size()]) << t;
}

}  // namespace
}  // namespace tesvo
