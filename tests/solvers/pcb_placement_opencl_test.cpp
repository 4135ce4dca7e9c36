// The placement's GPU replicas on the installed OpenCL runtime (PoCL's CPU
// device with CPU devices admitted).

#include <gtest/gtest.h>

#include <string>

#include "solvers/kernels/opencl_device.h"
#include "solvers/pcb_placement.h"

namespace tesvo {
namespace {

// The initialiser calls the environment setup while the program's static objects are built.
// deviceState() constructs its state lazily inside a test, so the setup is in place before any
// AcceleratorState exists here.
const bool kDeviceEnvironment = [] {
  test_support::prepareDeviceTestEnvironment();
  return true;
}();

// One state is built on the first call and shared by both tests. Its 500 iterations are the figure
// behind the evaluation count checked below.
const AcceleratorState& deviceState() {
  static const AcceleratorState state = [] {
    AcceleratorOptions options;
    options.placementIterations = 500;
    return AcceleratorState(options);
  }();
  return state;
}

// Builds a chain: n parts of 2 x 2 mm and n - 1 nets, each joining neighbours, so one part gives
// no nets. With fixFirstTwo, U1 is held at (5, 5) and U2 at (15, 5), both turned by 90; the other
// parts carry no position.
json chainOf(int n, bool fixFirstTwo) {
  json components = json::array();
  json nets = json::array();
  for (int i = 0; i < n; ++i) {
    json c = {{"ref", "U" + std::to_string(i + 1)}, {"width", 2}, {"height", 2}};
    if (fixFirstTwo && i < 2) {
      c["fixed"] = true;
      c["x"] = 5 + 10 * i;
      c["y"] = 5;
      c["rotation"] = 90;
    }
    components.push_back(c);
    if (i > 0) nets.push_back({{"pins", json::array({"U" + std::to_string(i), "U" + std::to_string(i + 1)})}});
  }
  return json{{"board", {{"width", 80}, {"height", 60}}}, {"components", components}, {"nets", nets}};
}

TEST(PcbPlacementDevice, ReplicasAnnealTwoTo128Items) {
  ASSERT_TRUE(kDeviceEnvironment);
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  ASSERT_TRUE(deviceState().status.opencl_ready);
  bool ok = false;
  std::string message;
  const json args = chainOf(20, true);
  const json result = runPcbPlacement(deviceState(), args, ok, message);
  // The facts name the device the replicas ran on: "gpu_" only on a GPU
  // (PoCL's CPU device reports "opencl_cpu_").
  const std::string ran = deviceState().status.gpu_available ? "gpu_" : "opencl_cpu_";
  // The prefix that must not appear. Checking its three keys as well catches a result that reports
  // its run under both device kinds.
  const std::string other = deviceState().status.gpu_available ? "opencl_cpu_" : "gpu_";
  EXPECT_EQ(result.at(ran + "kernel_executed"), true);
  EXPECT_EQ(result.at(ran + "sa_replicas"), 256);
  // Each of the 256 replicas runs the 500 configured iterations, giving 128000 evaluations.
  EXPECT_EQ(result.at(ran + "sa_evaluations"), 500 * 256);
  for (const char* fact : {"kernel_executed", "sa_replicas", "sa_evaluations"}) {
    EXPECT_FALSE(result.contains(other + fact)) << other + fact;
  }
  EXPECT_EQ(result.at("courtyard_overlaps"), 0);
  EXPECT_EQ(result.at("ok"), true);
  // A GPU only when the device is one (PoCL's CPU device is not).
  EXPECT_EQ(result.at("gpu_accelerated"), deviceState().status.gpu_available);
  for (int i = 0; i < 2; ++i) {
    const json& p = result.at("placements")[static_cast<std::size_t>(i)];
    EXPECT_DOUBLE_EQ(p.at("x_mm").get<double>(), 5 + 10 * i);
    EXPECT_DOUBLE_EQ(p.at("y_mm").get<double>(), 5);
    EXPECT_EQ(p.at("rotation_deg"), 90);
  }
  for (const json& p : result.at("placements")) {
    EXPECT_GE(p.at("x_mm").get<double>(), 0);
    EXPECT_LE(p.at("x_mm").get<double>(), 80);
    const int rotation = p.at("rotation_deg").get<int>();
    EXPECT_EQ(rotation % 90, 0);
    EXPECT_LT(rotation, 360);
  }
  // The replicas beat the default-slot start of the chain.
  json held = args;
  // Fixing every part turns the annealer off: U1 and U2 keep the positions chainOf gave them and
  // the other 18 stay in their default slots, so this run reports the wire length before any move.
  for (json& c : held["components"]) c["fixed"] = true;
  const json start = runPcbPlacement(deviceState(), held, ok, message);
  EXPECT_LT(result.at("hpwl_mm").get<double>(), start.at("hpwl_mm").get<double>());
}

// These counts lie just outside the 2 to 128 parts the device takes. Neither prefix's keys may
// appear, yet each part must still get a placement.
TEST(PcbPlacementDevice, OneOr129ItemsTakeTheHostPath) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  for (int n : {1, 129}) {
    bool ok = false;
    std::string message;
    const json result = runPcbPlacement(deviceState(), chainOf(n, false), ok, message);
    EXPECT_FALSE(result.contains("gpu_kernel_executed")) << n;
    EXPECT_FALSE(result.contains("gpu_sa_replicas")) << n;
    EXPECT_FALSE(result.contains("gpu_sa_evaluations")) << n;
    EXPECT_FALSE(result.contains("opencl_cpu_kernel_executed")) << n;
    EXPECT_EQ(result.at("placements").size(), static_cast<std::size_t>(n));
  }
}

}  // namespace
}  // namespace tesvo
