// The autorouter's model of requests built from the KiCad demo ladder, the
// demo's own tracks and vias given as existing copper: the whole model
// (request to islands) on the CPU and with the kernel raster, and the raster
// step alone both ways. Counters: pads, nets, grid points, the owner planes'
// bytes and the peak heap of one model build. The kernel runs when
// TESVO_OPENCL_ALLOW_CPU=1 admits PoCL (or a GPU is present).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "heap_peak.h"
#include "solvers/autoroute/autoroute.h"
#include "solvers/autoroute/demo_route_request.h"
#include "solvers/autoroute/route_raster.h"
#include "solvers/kernels/compute_backend.h"

namespace tesvo {
namespace {

// A benchmark's argument is an index into this list, and DenseRange(0, 5) at the end of the file
// covers exactly its six entries. A board added here is not measured until those ranges grow too.
const char* const kLadder[] = {"ecc83/ecc83-pp.kicad_pcb",
                               "complex_hierarchy/complex_hierarchy.kicad_pcb",
                               "pic_programmer/pic_programmer.kicad_pcb",
                               "interf_u/interf_u.kicad_pcb",
                               "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb",
                               "video/video.kicad_pcb"};

// Builds a board's request on first use and keeps it for the later benchmarks, so the board is
// read outside their timed loops. Null marks a slot not yet built; callers test is_object() before
// they use the result.
const json& requestOf(int board) {
  static json requests[std::size(kLadder)];
  if (requests[board].is_null()) {
    requests[board] =
        test_support::demoRouteRequest(std::filesystem::path(test_support::kKicadDemoDir) / kLadder[board], true);
  }
  return requests[board];
}

// The flag can only take the device away: with true, gpu_available keeps the value found on this
// machine. A "kernel" benchmark may therefore still run on the processor.
AcceleratorState stateFor(bool device) {
  AcceleratorState state;
  AcceleratorStatus status = state.status;
  status.gpu_available = device && status.gpu_available;
  state.installStatus(status);
  return state;
}

void ModelBuild(benchmark::State& state, bool device) {
  const json& args = requestOf(static_cast<int>(state.range(0)));
  if (!args.is_object()) {
    state.SkipWithError("board not readable");
    return;
  }
  const AcceleratorState accel = stateFor(device);
  RouteModel model;
  long long peak = 0;
  for (auto _ : state) {
    // Drops the last pass's model before the mark; otherwise its bytes would count as live at the
    // start and make the growth look smaller.
    model = RouteModel{};
    const long long before = bench_heap::markPeak();
    std::string error;
    if (!buildRouteModel(accel, args, model, error)) state.SkipWithError(error.c_str());
    // Growth over the bytes live at the mark: 50 MB live before and a peak of 80 MB give 30 MB.
    // The last pass's figure is the one reported.
    peak = bench_heap::peakSinceMark() - before;
  }
  std::size_t pads = 0;
  for (const RouteNet& net : model.inputs.nets) pads += net.pads.size();
  // Counts four bytes per entry in both planes, so 1,000,000 entries in each give a plane_MB of 8.
  const double planeBytes = static_cast<double>((model.grid.cells.size() + model.grid.viaCells.size()) * 4);
  state.counters["pads"] = static_cast<double>(pads);
  state.counters["nets"] = static_cast<double>(model.inputs.nets.size());
  state.counters["tracks"] = static_cast<double>(model.inputs.tracks.size());
  state.counters["layers"] = model.layers;
  state.counters["points"] = static_cast<double>(model.grid.cells.size());
  state.counters["plane_MB"] = planeBytes / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  // The label tells which raster ran, not which was asked for.
  state.SetLabel(std::string(kLadder[state.range(0)]) + (model.raster.kernelExecuted ? " kernel" : " cpu"));
}

// Builds the model once, untimed, for its inputs, rules and grid size, then times
// rasterizeObstacles alone.
void RasterOnly(benchmark::State& state, bool device) {
  const json& args = requestOf(static_cast<int>(state.range(0)));
  if (!args.is_object()) {
    state.SkipWithError("board not readable");
    return;
  }
  const AcceleratorState accel = stateFor(device);
  RouteModel model;
  std::string error;
  if (!buildRouteModel(accel, args, model, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  RoutingGrid grid = model.grid;
  bool kernel = false;
  for (auto _ : state) {
    state.PauseTiming();
    // The raster writes into these planes, so each pass must start from zeroed ones; the clearing
    // stays outside the timing.
    std::fill(grid.cells.begin(), grid.cells.end(), 0);
    std::fill(grid.viaCells.begin(), grid.viaCells.end(), 0);
    state.ResumeTiming();
    kernel = rasterizeObstacles(accel, model.inputs, model.rules, model.allowViaInPad, grid).kernelExecuted;
  }
  state.SetLabel(std::string(kLadder[state.range(0)]) + (kernel ? " kernel" : " cpu"));
}

BENCHMARK_CAPTURE(ModelBuild, cpu, false)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ModelBuild, kernel, true)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RasterOnly, cpu, false)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RasterOnly, kernel, true)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
