// The OpenCL kernels on the installed runtime (PoCL's CPU device here, with
// CPU devices admitted) against single-threaded host loops of the same rules,
// and the cost of building the kernel program at start-up.
//
//   opencl_bench                                  all of it
//   opencl_bench --benchmark_filter=Raster
//
// Raster: 400 x 320 cells, 2 layers, 2000 primitives (launch = buffers,
// kernel, reads). Audit: 5000 segments, 2000 pads, 500 vias (the launch does
// anchoring and clearance; the host loop anchoring only).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/opencl_device.h"
#include "solvers/kernels/opencl_reference.h"

namespace {

using namespace tesvo;
using namespace tesvo::test_support;

const bool kEnvironment = [] {
  prepareDeviceTestEnvironment();
  return true;
}();

ComputeBackend& readyBackend(benchmark::State& state) {
  ComputeBackend& backend = computeBackend();
  if (!computeBackendReady()) state.SkipWithError("no OpenCL device");
  return backend;
}

// --- raster -----------------------------------------------------------------------

constexpr int kGx = 400, kGy = 320, kLayers = 2, kPrims = 2000;
constexpr float kOriginX = 0, kOriginY = 0, kStep = 0.25f;

struct RasterScene {
  std::vector<ClFloat4> geom0, geom1;
  std::vector<ClInt4> meta;
};

const RasterScene& rasterScene() {
  static const RasterScene scene = [] {
    RasterScene s;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0, kGx * kStep), y(0, kGy * kStep), size(0.2f, 1.5f), angle(0, 6.2831853f);
    for (int p = 0; p < kPrims; ++p) {
      const int kind = p % 4;
      const float cx = x(rng), cy = y(rng), a = angle(rng);
      switch (kind) {
        case 0:
          s.geom0.push_back({cx, cy, size(rng), size(rng)});
          break;
        case 1:
          s.geom0.push_back({cx, cy, cx + 4 * std::cos(a), cy + 4 * std::sin(a)});
          break;
        case 2:
          s.geom0.push_back({cx, cy, 0, 0});
          break;
        default:
          s.geom0.push_back({cx, cy, size(rng), size(rng)});
          break;
      }
      s.geom1.push_back({0.35f, kind == 2 ? 0.6f : 0.45f, std::cos(a), std::sin(a)});
      s.meta.push_back({kind, p % 3 - 1, 1 + p % 50, 1 + p % 50});
    }
    return s;
  }();
  return scene;
}

void BM_RasterLaunch(benchmark::State& state) {
  ComputeBackend& backend = readyBackend(state);
  const RasterScene& s = rasterScene();
  std::vector<int> cells, vias;
  // The runtime compiles a kernel for the device at its first launch
  // (BM_FirstLaunch measures that); time the launches after it.
  backend.launchRasterizeObstacleClearance(kGx, kGy, kLayers, kPrims, kOriginX, kOriginY, kStep, s.geom0, s.geom1,
                                           s.meta, cells, vias);
  for (auto _ : state) {
    if (!backend.launchRasterizeObstacleClearance(kGx, kGy, kLayers, kPrims, kOriginX, kOriginY, kStep, s.geom0,
                                                  s.geom1, s.meta, cells, vias)) {
      state.SkipWithError("launch failed");
      break;
    }
    benchmark::DoNotOptimize(cells.data());
  }
  state.counters["cells"] = double(kGx) * kGy;
}
BENCHMARK(BM_RasterLaunch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rule, one cell after another on one thread.
void BM_RasterReferenceLoop(benchmark::State& state) {
  const RasterScene& s = rasterScene();
  const std::size_t plane = std::size_t(kGx) * kGy;
  std::vector<int> cells(plane * kLayers), vias(plane);
  for (auto _ : state) {
    for (std::size_t c = 0; c < plane; ++c) {
      const double wx = kOriginX + double(c % kGx) * kStep, wy = kOriginY + double(c / kGx) * kStep;
      int slots[kLayers] = {};
      int via = 0;
      for (int p = 0; p < kPrims; ++p) {
        const double d = refPrimitiveDistance(s.geom0[p], s.geom1[p], s.meta[p], wx, wy);
        if (d < 0) continue;
        if (d <= s.geom1[p].x + 2e-5) {
          const int layer = s.meta[p].y;
          if (layer == -1) {
            for (int& slot : slots) refMarkOwner(slot, s.meta[p].z);
          } else if (layer >= 0 && layer < kLayers) {
            refMarkOwner(slots[layer], s.meta[p].z);
          }
        }
        if (s.geom1[p].y >= 0 && d <= s.geom1[p].y + 2e-5) refMarkOwner(via, s.meta[p].w);
      }
      vias[c] = via;
      for (int l = 0; l < kLayers; ++l) cells[l * plane + c] = slots[l];
    }
    benchmark::DoNotOptimize(cells.data());
  }
}
BENCHMARK(BM_RasterReferenceLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- audit ------------------------------------------------------------------------

const AuditBoard& auditBoard() {
  static const AuditBoard board = [] {
    AuditBoard b;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> pos(0, 200), len(-4, 4), width(0.15f, 0.4f);
    std::uniform_int_distribution<int> net(0, 300), layer(-1, 1);
    for (int i = 0; i < 5000; ++i) {
      const float x = pos(rng), y = pos(rng);
      b.segments.push_back({x, y, x + len(rng), y + len(rng)});
      b.props.push_back({width(rng), float(layer(rng)), float(net(rng)), 0.001f});
    }
    for (int p = 0; p < 2000; ++p) {
      b.pads0.push_back({pos(rng), pos(rng), width(rng) * 3, width(rng) * 2});
      b.pads1.push_back({0.7071068f, 0.7071068f, float(layer(rng)), float(net(rng))});
    }
    for (int v = 0; v < 500; ++v) b.vias.push_back({pos(rng), pos(rng), 0.3f, float(net(rng))});
    return b;
  }();
  return board;
}

// The same board with its segments in x order, as boards often list tracks
// near each other: the kernel's work-groups then see smaller neighbourhoods.
const AuditBoard& sortedAuditBoard() {
  static const AuditBoard board = [] {
    AuditBoard b = auditBoard();
    std::vector<std::size_t> order(b.segments.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&b](std::size_t l, std::size_t r) { return b.segments[l].x < b.segments[r].x; });
    AuditBoard sorted = b;
    for (std::size_t i = 0; i < order.size(); ++i) {
      sorted.segments[i] = b.segments[order[i]];
      sorted.props[i] = b.props[order[i]];
    }
    return sorted;
  }();
  return board;
}

void BM_AuditLaunch(benchmark::State& state) {
  ComputeBackend& backend = readyBackend(state);
  const AuditBoard& b = state.range(0) != 0 ? sortedAuditBoard() : auditBoard();
  std::vector<int> anchored, pairs;
  int count = 0;
  backend.launchAuditSegmentClearance(5000, 2000, 500, 0.15f, b.segments, b.props, b.pads0, b.pads1, b.vias, anchored,
                                      count, pairs);
  for (auto _ : state) {
    if (!backend.launchAuditSegmentClearance(5000, 2000, 500, 0.15f, b.segments, b.props, b.pads0, b.pads1, b.vias,
                                             anchored, count, pairs)) {
      state.SkipWithError("launch failed");
      break;
    }
    benchmark::DoNotOptimize(anchored.data());
  }
  state.counters["violations"] = count;
}
// Argument: 0 = segments in random order, 1 = in x order.
BENCHMARK(BM_AuditLaunch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuditReferenceAnchoringLoop(benchmark::State& state) {
  const AuditBoard& b = auditBoard();
  std::vector<int> anchored(b.segments.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < b.segments.size(); ++i) {
      anchored[i] = (refAnchored(b, i, 0).yes ? 1 : 0) | (refAnchored(b, i, 1).yes ? 2 : 0);
    }
    benchmark::DoNotOptimize(anchored.data());
  }
}
BENCHMARK(BM_AuditReferenceAnchoringLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- program build ------------------------------------------------------------------

// A build the runtime has never seen: a unique comment changes the source's
// cache key.
void BM_ProgramBuildCold(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    OpenClTestDevice device("\n// cold build " + std::to_string(++round) + " " + std::to_string(std::rand()) + "\n");
    if (!device.hasDevice() || !device.built()) {
      state.SkipWithError("no OpenCL device or the build failed");
      break;
    }
  }
}
BENCHMARK(BM_ProgramBuildCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same source again: the runtime's kernel cache answers.
void BM_ProgramBuildCached(benchmark::State& state) {
  { OpenClTestDevice warm(""); }
  for (auto _ : state) {
    OpenClTestDevice device("");
    if (!device.hasDevice() || !device.built()) {
      state.SkipWithError("no OpenCL device or the build failed");
      break;
    }
  }
}
BENCHMARK(BM_ProgramBuildCached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Start-up as the process pays it: the probe (context, queue, program build,
// kernels) of a fresh backend, then the first launch of the raster and audit
// kernels, which makes the runtime generate their device code. A unique
// comment in the program text keeps the runtime's kernel cache out of it.
void BM_ColdProbeAndFirstLaunches(benchmark::State& state) {
  readyBackend(state);
  const RasterScene& s = rasterScene();
  std::vector<ClFloat4> one{{1, 1, 1, 1}}, props{{0.2f, 0, 1, 0}};
  std::vector<ClFloat4> none;
  std::vector<int> cells, vias, anchored, pairs;
  int count = 0;
  for (auto _ : state) {
    ComputeBackend local;
    probeOpenClBackend(local, kOpenClLibraryName, true);
    if (!local.ready ||
        !local.launchRasterizeObstacleClearance(8, 8, 1, 1, 0, 0, 1, s.geom0, s.geom1, s.meta, cells, vias) ||
        !local.launchAuditSegmentClearance(1, 0, 0, 0.15f, one, props, none, none, none, anchored, count, pairs)) {
      state.SkipWithError("probe or launch failed");
      break;
    }
    releaseOpenClObjects(local);
    // Forget the compiled kernels between rounds.
    state.PauseTiming();
    removeOpenClCacheDir();
    std::filesystem::create_directories(openClCacheDir());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdProbeAndFirstLaunches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The whole probe with a cached program: what server start-up pays.
void BM_BackendProbeCached(benchmark::State& state) {
  readyBackend(state);
  for (auto _ : state) {
    ComputeBackend local;
    probeOpenClBackend(local, kOpenClLibraryName, true);
    if (!local.ready) {
      state.SkipWithError("probe failed");
      break;
    }
    releaseOpenClObjects(local);
  }
}
BENCHMARK(BM_BackendProbeCached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
