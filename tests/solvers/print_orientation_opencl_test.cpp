// cad_calc_print_orientation_dfm with its sweep on the installed OpenCL
// runtime (PoCL's CPU device admitted): the named candidates agree with the
// host path, and the global optimum over the sweep is the best record.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "solvers/engineering_calculators.h"
#include "solvers/kernels/opencl_device.h"
#include "solvers/kernels/opencl_reference.h"

namespace tesvo {
namespace {

const bool kDeviceEnvironment = [] {
  test_support::prepareDeviceTestEnvironment();
  return true;
}();

void expectRelative(double got, double want, const std::string& what) {
  EXPECT_LE(std::abs(got - want), 1e-4 * std::max(1.0, std::abs(want))) << what << ": " << got << " vs " << want;
}

constexpr double kDeg = 0.017453292519943295;

// The sweep direction of a pair (rx, ry) = (a, b) in degrees.
std::array<double, 3> sweepAxis(double a, double b) {
  return {std::sin(b * kDeg) * std::cos(a * kDeg), -std::sin(a * kDeg), std::cos(b * kDeg) * std::cos(a * kDeg)};
}

TEST(PrintOrientationDevice, SweepAgreesWithTheHostPathAndFindsTheBestRecord) {
  ASSERT_TRUE(kDeviceEnvironment);
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  const AcceleratorState state;
  ASSERT_TRUE(state.status.opencl_ready);
  AcceleratorState hostState = state;
  hostState.status.gpu_available = false;
  hostState.status.opencl_ready = false;

  struct Case {
    const char* what;
    json args;
    test_support::OrientationLoad load;  // worked out by hand
    bool sweepWins;
  };
  const double q = std::sqrt(100.0 * 100 + 50 * 50);
  // clang-format off
  const Case cases[] = {
      {"defaults", json::object(), {0, -100 / q, 50 / q, 0, 0, 1, 50, 120, 1000, 250, 22, 45}, true},
      {"PLA, tie on the side", {{"material", "PLA"}, {"load_vector_n", {{"fz", 100}}}, {"moment_vector_nm", {{"mx", 0}}}},
       {0, 0, 1, 0, 0, 1, 100, 120, 0, 250, 26, 55}, false},
      {"zero load, tie flat", {{"load_vector_n", {{"fz", 0}}}, {"moment_vector_nm", {{"mx", 0}}}},
       {0, 0, 0, 0, 0, 1, 1, 120, 0, 250, 22, 45}, false},
      // The bore lies between two named axes, across the load: a sweep
      // direction near (0, -0.7071, 0.7071) holds it and beats every named one.
      {"bore between axes",
       {{"load_vector_n", {{"fx", 100}, {"fz", 0}}}, {"moment_vector_nm", {{"mx", 0}}},
        {"bearing_bore_axis", {{"y", -1}, {"z", 1}}}, {"bbox_mm", {30, 12}}},
       {1, 0, 0, 0, -std::sqrt(0.5), std::sqrt(0.5), 100, 90, 0, 360, 22, 45}, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ok = false, hostOk = false;
    std::string text, hostText;
    const json device = runPrintOrientationDfm(state, c.args, ok, text);
    const json host = runPrintOrientationDfm(hostState, c.args, hostOk, hostText);
    ASSERT_TRUE(ok) << text;
    ASSERT_TRUE(hostOk) << hostText;
    // "gpu_kernel_executed" only on a GPU; PoCL's CPU device reports
    // "opencl_cpu_kernel_executed".
    EXPECT_EQ(device.at(state.status.gpu_available ? "gpu_kernel_executed" : "opencl_cpu_kernel_executed"), true);
    EXPECT_EQ(device.contains("gpu_kernel_executed"), state.status.gpu_available);
    EXPECT_EQ(device.at("spherical_sweep_candidates_evaluated"), 2598);
    // A GPU only when the device is one (PoCL's CPU device is not).
    EXPECT_EQ(device.at("gpu_accelerated"), state.status.backend == "opencl_gpu");
    EXPECT_EQ(device.at("compute_backend"), state.status.gpu_available ? "opencl_gpu" : "opencl_cpu");
    EXPECT_FALSE(host.contains("gpu_kernel_executed"));
    EXPECT_FALSE(host.contains("opencl_cpu_kernel_executed"));

    ASSERT_EQ(device.at("candidates").size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      const json& d = device.at("candidates")[i];
      const json& h = host.at("candidates")[i];
      EXPECT_EQ(d.at("label"), h.at("label"));
      for (const char* key :
           {"delamination_safety_factor", "in_plane_safety_factor", "bore_circularity_index", "score"}) {
        expectRelative(d.at(key).get<double>(), h.at(key).get<double>(), h.at("label").get<std::string>() + " " + key);
      }
    }
    const std::string best = host.at("optimal_orientation").at("label");
    EXPECT_EQ(device.at("optimal_orientation").at("label"), best);
    // Single precision may cut the summary's figure one digit lower.
    EXPECT_EQ(text.rfind("Optimal FDM orientation " + best + " (", 0), 0u) << text;

    // The best record over named and sweep, in double precision.
    const double namedScore = host.at("optimal_orientation").at("score").get<double>();
    double bestScore = namedScore;
    for (int a = 0; a < 180; a += 5) {
      for (int b = 0; b < 360; b += 5) {
        const auto n = sweepAxis(a, b);
        bestScore = std::max(bestScore, test_support::refOrientation(c.load, n[0], n[1], n[2], -1)[3]);
      }
    }
    // A clear win either way, so single precision cannot turn it.
    EXPECT_EQ(bestScore > namedScore + 1e-3, c.sweepWins);
    EXPECT_TRUE(bestScore > namedScore + 1e-3 || bestScore == namedScore);
    const json& global = device.at("global_optimal_orientation");
    expectRelative(global.at("score").get<double>(), bestScore, "global score");
    EXPECT_GE(global.at("score").get<double>(), device.at("optimal_orientation").at("score").get<double>());
    if (!c.sweepWins) {
      EXPECT_EQ(global, device.at("optimal_orientation"));
      continue;
    }
    EXPECT_EQ(global.at("label"), "spherical_5deg_opt");
    EXPECT_EQ(global.at("rz_deg").get<double>(), 0.0);
    const auto n = sweepAxis(global.at("rx_deg").get<double>(), global.at("ry_deg").get<double>());
    const auto want = test_support::refOrientation(c.load, n[0], n[1], n[2], -1);
    expectRelative(global.at("delamination_safety_factor").get<double>(), want[0], "sweep delamination");
    expectRelative(global.at("in_plane_safety_factor").get<double>(), want[1], "sweep in-plane");
    expectRelative(global.at("bore_circularity_index").get<double>(), want[2], "sweep bore index");
    expectRelative(global.at("score").get<double>(), want[3], "sweep score");
  }
}

}  // namespace
}  // namespace tesvo
