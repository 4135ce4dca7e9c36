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

namespace tesvo {
namespace {

using namespace test_support;

const bool kDeviceEnvironment = [] {
  prepareDeviceTestEnvironment();
  return true;
}();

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
  ASSERT_TRUE(kDeviceEnvironment);
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  EXPECT_TRUE(backend->status.opencl_ready);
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
  EXPECT_EQ(floats[0], 0.0f);                       // low 24 bits of 0x01000000 are 0
  EXPECT_EQ(floats[1], 16777215.0f / 16777216.0f);  // the largest draw stays below 1
  EXPECT_EQ(floats[2], 0.5f);
}

// Runs evalOrientationOverhangs over `records` as the print-orientation solver
// does; false when any step failed.
bool runOrientation(ComputeBackend& backend, const OrientationLoad& l, const std::vector<ClFloat4>& records,
                    std::vector<ClFloat4>& metrics) {
  const int count = static_cast<int>(records.size());
  const std::size_t bytes = records.size() * sizeof(ClFloat4);
  metrics.assign(records.size(), ClFloat4{});
  OpenClLaunch launch(backend, &ComputeBackend::orientationKernel);
  const int in = launch.input(records.data(), bytes);
  const int out = launch.output(bytes);
  launch.setArg(0, count);
  const float floats[12] = {float(l.px),     float(l.py),      float(l.pz),     float(l.hx),
                            float(l.hy),     float(l.hz),      float(l.fMag),   float(l.area),
                            float(l.moment), float(l.modulus), float(l.sigmaZ), float(l.sigmaXy)};
  for (unsigned i = 0; i < 12; ++i) launch.setArg(1 + i, floats[i]);
  launch.setBufferArg(13, in);
  launch.setBufferArg(14, out);
  launch.run(records.size());
  launch.read(out, metrics.data(), bytes);
  return launch.ok();
}

TEST(OpenClOrientationKernel, NamedAndSweepRecordsMatchTheReference) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  // The default load case of the print-orientation solver: q = (0, -100, 50),
  // bore axis z, F = 50 N, M = 1000 N mm, A = 120, S = 250, PETG.
  const double q = std::sqrt(100.0 * 100.0 + 50.0 * 50.0);
  const OrientationLoad load{0, -100 / q, 50 / q, 0, 0, 1, 50, 120, 1000, 250, 22, 45};

  // clang-format off
  std::vector<ClFloat4> records = {
      {0, 0, 1, 0.05f},      {0, 1, 0, 0.05f},           {1, 0, 0, 0.05f},
      {0, 0.7071f, 0.7071f, 0.25f}, {0.7071f, 0, 0.7071f, 0.25f}, {0, 0, -1, 0.05f},
      {0, 0, 1, 0.2f},   // a given support penalty is kept
      {0, 0, 1, -1.0f},  // axis-aligned: the derived penalty is 0.05
  };
  // clang-format on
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

// Runs evalPlacementWirelength as the placement solver does.
struct PlacementRun {
  std::vector<ClFloat4> states;  // numReplicas x items: x, y, rotation, 0
  std::vector<float> costs;      // per replica: best cost, its HPWL
};

bool runPlacement(ComputeBackend& backend, const PlacementProblem& p, int numReplicas, int numIters, float boardW,
                  float boardH, PlacementRun& run) {
  const int numItems = static_cast<int>(p.items.size());
  std::vector<ClFloat4> dims;
  std::vector<std::int32_t> meta;
  std::vector<float> coords;
  for (const PlacementItem& item : p.items) {
    dims.push_back({float(item.w), float(item.h), float(item.rotation), float(item.layer)});
    meta.push_back(item.fixed ? 1 : 0);
    meta.push_back(item.decouples);
    coords.push_back(float(item.x));
    coords.push_back(float(item.y));
  }
  std::vector<std::int32_t> offsets = {0};
  std::vector<std::int32_t> members;
  for (const auto& net : p.nets) {
    members.insert(members.end(), net.begin(), net.end());
    offsets.push_back(static_cast<std::int32_t>(members.size()));
  }
  if (members.empty()) members.push_back(0);
  const int numNets = static_cast<int>(p.nets.size());
  const std::size_t cells = static_cast<std::size_t>(numReplicas) * p.items.size();
  run.states.assign(cells, ClFloat4{});
  run.costs.assign(2 * static_cast<std::size_t>(numReplicas), 0.0f);

  OpenClLaunch launch(backend, &ComputeBackend::placementKernel);
  const int bufDims = launch.input(dims.data(), dims.size() * sizeof(ClFloat4));
  const int bufMeta = launch.input(meta.data(), meta.size() * sizeof(std::int32_t));
  const int bufCoords = launch.input(coords.data(), coords.size() * sizeof(float));
  const int bufOffsets = launch.input(offsets.data(), offsets.size() * sizeof(std::int32_t));
  const int bufMembers = launch.input(members.data(), members.size() * sizeof(std::int32_t));
  const int bufStates = launch.output(cells * sizeof(ClFloat4));
  const int bufCosts = launch.output(run.costs.size() * sizeof(float));
  launch.setArg(0, numReplicas);
  launch.setArg(1, numItems);
  launch.setArg(2, numNets);
  launch.setArg(3, numIters);
  launch.setArg(4, boardW);
  launch.setArg(5, boardH);
  launch.setArg(6, float(p.clearance));
  const int buffers[] = {bufDims, bufMeta, bufCoords, bufOffsets, bufMembers, bufStates, bufCosts};
  for (unsigned i = 0; i < 7; ++i) launch.setBufferArg(7 + i, buffers[i]);
  launch.run(static_cast<std::size_t>(numReplicas));
  launch.read(bufStates, run.states.data(), cells * sizeof(ClFloat4));
  launch.read(bufCosts, run.costs.data(), run.costs.size() * sizeof(float));
  return launch.ok();
}

// Six parts on a 50 x 40 board: two fixed, two decoupling capacitors (one
// turned 270, one -90), two layers, an empty net, and an initial overlap.
PlacementProblem sampleBoard() {
  PlacementProblem p;
  p.items = {
      {10, 8, 0, 0, false, -1, 20, 20}, {6, 4, 90, 0, true, -1, 40, 10},     {2, 1, 270, 0, false, 0, 5, 30},
      {2, 1, -90, 1, false, 1, 45, 30}, {3, 1.5, 180, 0, false, -1, 21, 22}, {8, 3, 0, 1, true, -1, 6, 4},
  };
  p.nets = {{0, 1, 4}, {2, 0}, {3, 1, 5}, {}, {4, 5}};
  return p;
}

// Cost of a replica's state as the reference computes it.
double referenceCostOf(const PlacementProblem& p, const PlacementRun& run, int replica, double* hpwl) {
  std::vector<double> xs, ys;
  std::vector<int> rots;
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    const ClFloat4& s = run.states[static_cast<std::size_t>(replica) * p.items.size() + i];
    xs.push_back(s.x);
    ys.push_back(s.y);
    rots.push_back(static_cast<int>(std::lround(s.z)));
  }
  return refPlacementCost(p, xs, ys, rots, hpwl);
}

TEST(OpenClPlacementKernel, ReplicaZeroWithoutIterationsReturnsItsInputAndItsCost) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  const PlacementProblem p = sampleBoard();
  PlacementRun run;
  ASSERT_TRUE(runPlacement(*backend, p, 8, 0, 50, 40, run));
  std::vector<double> xs, ys;
  std::vector<int> rots;
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.states[i].x, float(p.items[i].x));
    EXPECT_EQ(run.states[i].y, float(p.items[i].y));
    EXPECT_EQ(run.states[i].z, float(p.items[i].rotation));
    EXPECT_EQ(run.states[i].w, 0.0f);
    xs.push_back(p.items[i].x);
    ys.push_back(p.items[i].y);
    rots.push_back(p.items[i].rotation);
  }
  double hpwl = 0;
  const double cost = refPlacementCost(p, xs, ys, rots, &hpwl);
  ASSERT_GT(cost, hpwl + 100) << "the sample must carry an overlap penalty";
  expectRelative(run.costs[0], cost, 1e-5, "cost");
  expectRelative(run.costs[1], hpwl, 1e-5, "hpwl");

  // The other replicas start from perturbed states; each reported cost is the
  // cost of the state reported with it.
  for (int r = 1; r < 8; ++r) {
    SCOPED_TRACE(r);
    double replicaHpwl = 0;
    const double replicaCost = referenceCostOf(p, run, r, &replicaHpwl);
    expectRelative(run.costs[2 * r], replicaCost, 1e-4, "cost");
    expectRelative(run.costs[2 * r + 1], replicaHpwl, 1e-4, "hpwl");
  }
}

TEST(OpenClPlacementKernel, QuarterTurnsInEitherDirectionSwapTheExtents) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  // A 10 x 2 part at (10, 10) beside a 2 x 2 part at (16, 10), one net: lying
  // flat they overlap by 0.4 x 2.4 (clearance 0.2 on every side), turned a
  // quarter they do not. Cost = HPWL 6 (+ 500 x 0.96).
  struct Case {
    int rotation;
    double cost;
  };
  const Case cases[] = {{0, 486}, {180, 486}, {-180, 486}, {90, 6}, {270, 6}, {-90, 6}, {-270, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    PlacementProblem p;
    p.items = {{10, 2, c.rotation, 0, false, -1, 10, 10}, {2, 2, 0, 0, false, -1, 16, 10}};
    p.nets = {{0, 1}};
    PlacementRun run;
    ASSERT_TRUE(runPlacement(*backend, p, 1, 0, 40, 20, run));
    EXPECT_NEAR(run.costs[0], c.cost, 1e-3);
    EXPECT_NEAR(run.costs[1], 6.0, 1e-5);
  }
}

TEST(OpenClPlacementKernel, AnnealingIsRepeatableKeepsFixedPartsAndStaysOnTheBoard) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  const PlacementProblem p = sampleBoard();
  constexpr int kReplicas = 256;
  PlacementRun first, second;
  ASSERT_TRUE(runPlacement(*backend, p, kReplicas, 2000, 50, 40, first));
  ASSERT_TRUE(runPlacement(*backend, p, kReplicas, 2000, 50, 40, second));
  EXPECT_EQ(std::memcmp(first.states.data(), second.states.data(), first.states.size() * sizeof(ClFloat4)), 0);
  EXPECT_EQ(first.costs, second.costs);

  double initialCost = 0;
  {
    std::vector<double> xs, ys;
    std::vector<int> rots;
    for (const PlacementItem& item : p.items) {
      xs.push_back(item.x);
      ys.push_back(item.y);
      rots.push_back(item.rotation);
    }
    initialCost = refPlacementCost(p, xs, ys, rots, nullptr);
  }
  for (int r = 0; r < kReplicas; ++r) {
    SCOPED_TRACE(r);
    for (std::size_t i = 0; i < p.items.size(); ++i) {
      const PlacementItem& item = p.items[i];
      const ClFloat4& s = first.states[static_cast<std::size_t>(r) * p.items.size() + i];
      const int rotation = static_cast<int>(s.z);
      EXPECT_EQ(s.z, float(rotation));
      EXPECT_EQ(rotation % 90, 0);
      if (item.fixed) {
        EXPECT_EQ(s.x, float(item.x));
        EXPECT_EQ(s.y, float(item.y));
        EXPECT_EQ(rotation, item.rotation);
        continue;
      }
      const double hw = refExtentX(item, rotation) / 2 + p.clearance;
      const double hh = refExtentY(item, rotation) / 2 + p.clearance;
      EXPECT_GE(s.x, hw - 1e-4);
      EXPECT_LE(s.x, std::max(hw, 50 - hw) + 1e-4);
      EXPECT_GE(s.y, hh - 1e-4);
      EXPECT_LE(s.y, std::max(hh, 40 - hh) + 1e-4);
    }
    double hpwl = 0;
    const double cost = referenceCostOf(p, first, r, &hpwl);
    expectRelative(first.costs[2 * r], cost, 1e-4, "best cost");
    expectRelative(first.costs[2 * r + 1], hpwl, 1e-4, "best hpwl");
  }
  // Replica 0 starts from the given placement and keeps the best it saw.
  EXPECT_LT(first.costs[0], initialCost);
}

}  // namespace
}  // namespace tesvo
