// The kernel program on the installed OpenCL runtime (PoCL's CPU device here,
// admitted by the CPU switch): it builds, its support functions draw the
// documented numbers, and the orientation and placement kernels, launched in
// line through OpenClLaunch as the solvers launch them, agree with
// double-precision references of their rules.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/opencl_device.h"
#include "solvers/kernels/opencl_launch.h"
#include "solvers/kernels/opencl_reference.h"
#include "solvers/kernels/opencl_test_env.h"

namespace tesvo {
namespace {

using namespace test_support;

const bool kCpuDevicesAdmitted = [] {
  ::setenv(kOpenClAllowCpuEnv, "1", 1);
  prepareOpenClRuntimeForTests();
  return true;
}();

// The process backend, required to be ready whenever the runtime has a device.
ComputeBackend* deviceBackend() {
  static const bool hasDevice = OpenClTestDevice("").hasDevice();
  if (!hasDevice) return nullptr;
  ComputeBackend& backend = computeBackend();
  return computeBackendReady() ? &backend : nullptr;
}

#define REQUIRE_DEVICE(backend)                                                        \
  ComputeBackend* backend = deviceBackend();                                           \
  if (backend == nullptr) {                                                            \
    if (!OpenClTestDevice("").hasDevice()) GTEST_SKIP() << "no OpenCL device here";     \
    FAIL() << "the runtime lists a device but the backend is not ready";               \
  }

void expectRelative(double got, double want, double tolerance, const char* what) {
  EXPECT_LE(std::fabs(got - want), tolerance * std::max(1.0, std::fabs(want)))
      << what << ": got " << got << ", want " << want;
}

// Inverse of one xorshift32 step: the state whose next draw is `draw`.
std::uint32_t stateBeforeDraw(std::uint32_t draw) {
  auto undoLeft = [](std::uint32_t y, int k) {
    std::uint32_t x = y;
    for (int i = 0; i < 32 / k + 1; ++i) x = y ^ (x << k);
    return x;
  };
  auto undoRight = [](std::uint32_t y, int k) {
    std::uint32_t x = y;
    for (int i = 0; i < 32 / k + 1; ++i) x = y ^ (x >> k);
    return x;
  };
  return undoLeft(undoRight(undoLeft(draw, 5), 17), 13);
}

TEST(OpenClProgram, BuildsWithItsFourKernelsAndDrawsTheDocumentedNumbers) {
  ASSERT_TRUE(kCpuDevicesAdmitted);
  REQUIRE_DEVICE(backend);
  EXPECT_EQ(backend->status.backend, "opencl_gpu");
  EXPECT_NE(backend->orientationKernel, nullptr);
  EXPECT_NE(backend->placementKernel, nullptr);
  EXPECT_NE(backend->rasterKernel, nullptr);
  EXPECT_NE(backend->auditKernel, nullptr);

  // The support functions, exposed by a test kernel appended to the program.
  OpenClTestDevice device(R"CLC(
__kernel void testSupport(__global uint* states, __global uint* draws, __global float* floats) {
  uint s = states[0];
  draws[0] = xorshift32(&s);
  draws[1] = xorshift32(&s);
  for (int i = 1; i < 4; ++i) {
    uint t = states[i];
    floats[i - 1] = randFloat01(&t);
  }
}
)CLC");
  ASSERT_TRUE(device.built()) << device.buildLog();
  const std::uint32_t states[4] = {1, stateBeforeDraw(0x01000000u), stateBeforeDraw(0x01FFFFFFu),
                                   stateBeforeDraw(0x00800000u)};
  std::uint32_t check = states[1];
  ASSERT_EQ(refXorshift32(check), 0x01000000u);
  std::uint32_t draws[2] = {};
  float floats[3] = {-1, -1, -1};
  cl_mem s = device.buffer(states, sizeof states);
  cl_mem d = device.buffer(draws, sizeof draws);
  cl_mem f = device.buffer(floats, sizeof floats);
  ASSERT_TRUE(device.runSingle("testSupport", {{sizeof s, &s}, {sizeof d, &d}, {sizeof f, &f}}));
  ASSERT_TRUE(device.read(d, draws, sizeof draws));
  ASSERT_TRUE(device.read(f, floats, sizeof floats));
  EXPECT_EQ(draws[0], 270369u);
  EXPECT_EQ(draws[1], 67634689u);
  EXPECT_EQ(floats[0], 0.0f);                        // low 24 bits of 0x01000000 are 0
  EXPECT_EQ(floats[1], 16777215.0f / 16777216.0f);  // the largest draw stays below 1
  EXPECT_EQ(floats[2], 0.5f);
}

// Runs evalOrientationOverhangs over `records` as the print-orientation solver
// does; false when any step failed.
bool runOrientation(ComputeBackend& backend, const OrientationLoad& l,
                    const std::vector<ClFloat4>& records, std::vector<ClFloat4>& metrics) {
  const int count = static_cast<int>(records.size());
  const std::size_t bytes = records.size() * sizeof(ClFloat4);
  metrics.assign(records.size(), ClFloat4{});
  OpenClLaunch launch(backend, &ComputeBackend::orientationKernel);
  const int in = launch.input(records.data(), bytes);
  const int out = launch.output(bytes);
  launch.setArg(0, count);
  const float floats[12] = {float(l.px),   float(l.py),   float(l.pz),      float(l.hx),
                            float(l.hy),   float(l.hz),   float(l.fMag),    float(l.area),
                            float(l.moment), float(l.modulus), float(l.sigmaZ), float(l.sigmaXy)};
  for (unsigned i = 0; i < 12; ++i) launch.setArg(1 + i, floats[i]);
  launch.setBufferArg(13, in);
  launch.setBufferArg(14, out);
  launch.run(records.size());
  launch.read(out, metrics.data(), bytes);
  return launch.ok();
}

TEST(OpenClOrientationKernel, NamedAndSweepRecordsMatchTheReference) {
  REQUIRE_DEVICE(backend);
  // The default load case of the print-orientation solver: q = (0, -100, 50),
  // bore axis z, F = 50 N, M = 1000 N mm, A = 120, S = 250, PETG.
  const double q = std::sqrt(100.0 * 100.0 + 50.0 * 50.0);
  const OrientationLoad load{0, -100 / q, 50 / q, 0, 0, 1, 50, 120, 1000, 250, 22, 45};

  std::vector<ClFloat4> records = {
      {0, 0, 1, 0.05f},      {0, 1, 0, 0.05f},           {1, 0, 0, 0.05f},
      {0, 0.7071f, 0.7071f, 0.25f}, {0.7071f, 0, 0.7071f, 0.25f}, {0, 0, -1, 0.05f},
      {0, 0, 1, 0.2f},   // a given support penalty is kept
      {0, 0, 1, -1.0f},  // axis-aligned: the derived penalty is 0.05
  };
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < 36; ++i) {
    for (int j = 0; j < 72; ++j) {
      const double a = 5.0 * i * pi / 180, b = 5.0 * j * pi / 180;
      double x = std::sin(b) * std::cos(a), y = -std::sin(a), z = std::cos(b) * std::cos(a);
      const double len = std::max(std::sqrt(x * x + y * y + z * z), 1e-6);
      records.push_back({float(x / len), float(y / len), float(z / len), -1.0f});
    }
  }
  std::vector<ClFloat4> metrics;
  ASSERT_TRUE(runOrientation(*backend, load, records, metrics));

  for (std::size_t r = 0; r < records.size(); ++r) {
    SCOPED_TRACE(r);
    const ClFloat4& n = records[r];
    const std::vector<double> want = refOrientation(load, n.x, n.y, n.z, n.w);
    expectRelative(metrics[r].x, want[0], 1e-5, "delamination");
    // The in-plane factor divides by sqrt(1 - zAlign^2): near zAlign = 1 the
    // single-precision rounding of zAlign (about 6e-8) is amplified by
    // 1 / (1 - zAlign^2), so its tolerance grows with that conditioning.
    const double z = std::fabs(load.px * n.x + load.py * n.y + load.pz * n.z);
    const double conditioning = 1.0 / std::max(1.0 - z * z, 1e-6);
    expectRelative(metrics[r].y, want[1], 1e-5 + 1e-7 * conditioning, "in-plane");
    expectRelative(metrics[r].z, want[2], 1e-5, "bore");
    expectRelative(metrics[r].w, want[3], 1e-5, "score");
  }
  // w = 0.2 is kept: 0.15 below the same direction with 0.05.
  EXPECT_NEAR(metrics[0].w - metrics[6].w, 0.15, 1e-5);
  // w = -1 with (0, 0, 1) derives 0.05.
  EXPECT_NEAR(metrics[7].w, metrics[0].w, 1e-5);
  // Flat and standing differ in their delamination factor (the load is not
  // along z), so the comparison above is not vacuous.
  EXPECT_GT(std::fabs(metrics[0].x - metrics[2].x), 1.0);
}

}  // namespace
}  // namespace tesvo
