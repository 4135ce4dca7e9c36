// Placement on inputs with known optima, and schematic layout of growing
// sheets. Counters: placement "hpwl_per_opt" (final HPWL / optimum),
// "hpwl_per_start" (final HPWL / HPWL of the default slots), "overlaps";
// layout "wire_per_bound" (total wire length / sum of the Manhattan distances
// of the pin pairs), "fallbacks" (pairs drawn as the L fallback), "merged"
// (pairs in "merged_nets").
//
// The GPU rows run when the process backend is ready (TESVO_OPENCL_ALLOW_CPU=1
// with PoCL); otherwise they are skipped.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "solvers/pcb_placement.h"
#include "solvers/schematic_layout.h"

namespace tesvo {
namespace {

const AcceleratorState& deviceState() {
  static const AcceleratorState state;
  return state;
}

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

std::string ref(int i) { return "U" + std::to_string(i + 1); }

// n square 4 x 4 mm parts in a chain; clearance 0.5 gives a 5 mm pitch, so
// the optimum is one row: HPWL 5(n - 1).
json chainInstance(int n, double& optimum) {
  json components = json::array(), nets = json::array();
  for (int i = 0; i < n; ++i) {
    components.push_back({{"ref", ref(i)}, {"width", 4}, {"height", 4}});
    if (i > 0) nets.push_back({{"pins", json::array({ref(i - 1) + ".1", ref(i) + ".1"})}});
  }
  optimum = 5.0 * (n - 1);
  const double side = 5.0 * n + 10;
  return {
      {"board", {{"width", side}, {"height", std::max(40.0, 10.0 * std::ceil(std::sqrt(n)) + 10)}, {"clearance", 0.5}}},
      {"components", components},
      {"nets", nets}};
}

// k x k parts, each joined to its right and lower neighbour: optimum
// 10k(k - 1) on the 5 mm pitch.
json gridInstance(int k, double& optimum) {
  json components = json::array(), nets = json::array();
  for (int i = 0; i < k * k; ++i) {
    components.push_back({{"ref", ref(i)}, {"width", 4}, {"height", 4}});
    if (i % k != k - 1) nets.push_back({{"pins", json::array({ref(i), ref(i + 1)})}});
    if (i + k < k * k) nets.push_back({{"pins", json::array({ref(i), ref(i + k)})}});
  }
  optimum = 10.0 * k * (k - 1);
  const double side = 5.0 * k + 20;
  return {
      {"board", {{"width", side}, {"height", side}, {"clearance", 0.5}}}, {"components", components}, {"nets", nets}};
}

void runPlacement(benchmark::State& st, const AcceleratorState& state, const json& args, double optimum) {
  json held = args;
  for (json& c : held["components"]) c["fixed"] = true;
  bool ok = false;
  std::string message;
  const double start = runPcbPlacement(hostState(), held, ok, message).at("hpwl_mm").get<double>();
  json result;
  for (auto _ : st) {
    result = runPcbPlacement(state, args, ok, message);
    benchmark::DoNotOptimize(result);
  }
  st.counters["hpwl_per_opt"] = result.at("hpwl_mm").get<double>() / optimum;
  st.counters["hpwl_per_start"] = result.at("hpwl_mm").get<double>() / start;
  st.counters["overlaps"] = result.at("courtyard_overlaps").get<double>();
  st.counters["gpu"] = result.contains("gpu_kernel_executed") ? 1 : 0;
}

void BM_PlacementChainHost(benchmark::State& st) {
  double optimum = 0;
  const json args = chainInstance(static_cast<int>(st.range(0)), optimum);
  runPlacement(st, hostState(), args, optimum);
}
BENCHMARK(BM_PlacementChainHost)
    ->Arg(10)
    ->Arg(50)
    ->Arg(128)
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PlacementGridHost(benchmark::State& st) {
  double optimum = 0;
  const int n = static_cast<int>(st.range(0));
  const json args = gridInstance(static_cast<int>(std::lround(std::sqrt(n))), optimum);
  runPlacement(st, hostState(), args, optimum);
}
// k x k for n = 9, 49, 121, 484, 1936 (the nearest squares to 10 ... 2000).
BENCHMARK(BM_PlacementGridHost)
    ->Arg(9)
    ->Arg(49)
    ->Arg(121)
    ->Arg(484)
    ->Arg(1936)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_PlacementChainDevice(benchmark::State& st) {
  if (!deviceState().status.gpu_available) {
    st.SkipWithError("no OpenCL device (set TESVO_OPENCL_ALLOW_CPU=1 for PoCL)");
    return;
  }
  double optimum = 0;
  const json args = chainInstance(static_cast<int>(st.range(0)), optimum);
  runPlacement(st, deviceState(), args, optimum);
}
BENCHMARK(BM_PlacementChainDevice)->Arg(10)->Arg(50)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlacementGridDevice(benchmark::State& st) {
  if (!deviceState().status.gpu_available) {
    st.SkipWithError("no OpenCL device (set TESVO_OPENCL_ALLOW_CPU=1 for PoCL)");
    return;
  }
  double optimum = 0;
  const json args = gridInstance(static_cast<int>(std::lround(std::sqrt(st.range(0)))), optimum);
  runPlacement(st, deviceState(), args, optimum);
}
BENCHMARK(BM_PlacementGridDevice)->Arg(9)->Arg(49)->Arg(121)->Unit(benchmark::kMillisecond)->Iterations(1);

// n symbols in three categories with n two-pin nets from each symbol's OUT
// to the IN of a symbol chosen by a fixed permutation.
json layoutInstance(int n) {
  json components = json::array(), nets = json::array();
  const char* categories[] = {"input", "mcu", "output", "power"};
  for (int i = 0; i < n; ++i) components.push_back({{"ref", ref(i)}, {"category", categories[i % 4]}});
  for (int i = 0; i < n; ++i) {
    const int j = static_cast<int>((static_cast<long long>(i) * 7919 + 13) % n);
    nets.push_back(
        {{"name", "N" + std::to_string(i)}, {"connections", json::array({ref(i) + ".OUT", ref(j) + ".IN"})}});
  }
  return {{"components", components}, {"nets", nets}};
}

void BM_SchematicLayout(benchmark::State& st) {
  const json args = layoutInstance(static_cast<int>(st.range(0)));
  bool ok = false;
  std::string message;
  json result;
  LayoutStats stats;
  for (auto _ : st) {
    result = runSchematicLayout(hostState(), args, ok, message, LayoutLimits{}, &stats);
    benchmark::DoNotOptimize(result);
  }
  double wire = 0;
  for (const json& w : result.at("wires")) {
    wire += std::fabs(w.at("x2_mm").get<double>() - w.at("x1_mm").get<double>()) +
            std::fabs(w.at("y2_mm").get<double>() - w.at("y1_mm").get<double>());
  }
  st.counters["wire_per_bound"] = stats.manhattanBoundMm > 0 ? wire / stats.manhattanBoundMm : 0;
  st.counters["fallbacks"] = static_cast<double>(stats.fallbacks);
  st.counters["merged"] = static_cast<double>(result.at("merged_nets").size());
  st.counters["pops"] = static_cast<double>(stats.searchPops);
}
BENCHMARK(BM_SchematicLayout)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
