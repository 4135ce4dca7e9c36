// Growth of the heavy solvers on the unlucky inputs that once ran for
// minutes: placement of n parts that all overlap (every evaluation tests
// every pair), and the autorouter with k nets that a keep-out wall splits
// (no net can be routed, so every rip-up pass searches again). Each row is
// one call; the work budgets end both in time that grows with the input.
//
// Counters: "ok" (1 when the call completed, 0 when its work budget ended
// it), "peak_mib" (highest heap of the call), and for the router the
// request's size in bytes. The time column is the call's CPU time.

#include <benchmark/benchmark.h>

#include <string>

#include "heap_peak.h"
#include "solvers/autoroute/autoroute.h"
#include "solvers/pcb_placement.h"

namespace tesvo {
namespace {

const AcceleratorState& hostState() {
  static const AcceleratorState state = [] {
    AcceleratorState s;
    AcceleratorStatus status = s.status;
    status.gpu_available = false;
    s.installStatus(status);
    return s;
  }();
  return state;
}

// n parts of 50 x 50 mm on the default board: all overlap wherever they go.
json overlappingParts(int n) {
  json components = json::array();
  for (int i = 0; i < n; ++i) {
    components.push_back({{"reference", "U" + std::to_string(i + 1)}, {"width_mm", 50}, {"height_mm", 50}});
  }
  return {{"components", components}};
}

void BM_PlacementAllOverlapping(benchmark::State& st) {
  const json args = overlappingParts(static_cast<int>(st.range(0)));
  bool ok = false;
  std::string message;
  long long peak = 0;
  for (auto _ : st) {
    const long long base = bench_heap::markPeak();
    json result = runPcbPlacement(hostState(), args, ok, message);
    peak = bench_heap::peakSinceMark() - base;
    benchmark::DoNotOptimize(result);
  }
  st.counters["ok"] = ok ? 1 : 0;
  st.counters["peak_mib"] = static_cast<double>(peak) / (1 << 20);
  st.SetLabel(message.substr(0, 60));
}
BENCHMARK(BM_PlacementAllOverlapping)
    ->Arg(125)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

// k two-pad nets across a keep-out wall that spans the 40 x 100 mm board
// (pads at least 1.2 mm apart), with 25 rip-up passes on the given number of
// layers.
json walledNets(int k, int layers) {
  json nets = json::array();
  for (int i = 0; i < k; ++i) {
    const double y = 1.0 + 98.0 * (i + 0.5) / k;
    nets.push_back({{"name", "N" + std::to_string(i)}, {"pads", {{{"x", 5.0}, {"y", y}}, {{"x", 35.0}, {"y", y}}}}});
  }
  return {{"board", {{"width_mm", 40}, {"height_mm", 100}, {"layers", layers}}},
          {"nets", nets},
          {"keepouts", json::array({{{"x_min", 19.0}, {"y_min", -1.0}, {"x_max", 21.0}, {"y_max", 101.0}}})},
          {"max_ripup_passes", 25}};
}

void runWalled(benchmark::State& st, int layers) {
  const json args = walledNets(static_cast<int>(st.range(0)), layers);
  bool ok = false;
  std::string message;
  long long peak = 0;
  for (auto _ : st) {
    const long long base = bench_heap::markPeak();
    json result = autoroutePcb(hostState(), args, ok, message);
    peak = bench_heap::peakSinceMark() - base;
    benchmark::DoNotOptimize(result);
  }
  st.counters["ok"] = ok ? 1 : 0;
  st.counters["peak_mib"] = static_cast<double>(peak) / (1 << 20);
  st.counters["request_bytes"] = static_cast<double>(args.dump().size());
  st.SetLabel(message.substr(0, 60));
}

void BM_RouteWalledNets(benchmark::State& st) { runWalled(st, 2); }
BENCHMARK(BM_RouteWalledNets)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Arg(40)
    ->Arg(80)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

void BM_RouteWalledNetsSixLayers(benchmark::State& st) { runWalled(st, 6); }
BENCHMARK(BM_RouteWalledNetsSixLayers)
    ->Arg(10)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
