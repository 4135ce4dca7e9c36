// The engineering calculators: one E96 divider search (82,944 ordered pairs;
// goal under 2 ms a call), the print orientation on the host (six named
// candidates) against the sweep of 2,598 records on the installed OpenCL
// runtime (PoCL's CPU device here, CPU devices admitted), and how far the
// microstrip width lies from the Hammerstad–Jensen formula.
//
//   calculators_bench
//   calculators_bench --benchmark_filter=Microstrip

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>

#include "solvers/engineering_calculators.h"
#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/opencl_device.h"

namespace {

using namespace tesvo;

const bool kEnvironment = [] {
  test_support::prepareDeviceTestEnvironment();
  return true;
}();

void BM_DividerSearchE96(benchmark::State& state) {
  const AcceleratorState accel;
  const json args = {{"series", "E96"}, {"vin_v", 12}, {"vout_target_v", 3.3}};
  bool ok = false;
  std::string text;
  for (auto _ : state) {
    json result = runElectricalSynth(accel, args, ok, text);
    benchmark::DoNotOptimize(result);
  }
  if (!ok) state.SkipWithError(text.c_str());
  state.counters["pairs"] = 288.0 * 288.0;
}
BENCHMARK(BM_DividerSearchE96)->Unit(benchmark::kMicrosecond);

const json kOrientationArgs = {{"material", "PLA"},
                               {"bbox_mm", {40, 12}},
                               {"load_vector_n", {{"fx", 20}, {"fz", 80}}},
                               {"bearing_bore_axis", {{"y", 1}}}};

void BM_OrientationHost(benchmark::State& state) {
  AcceleratorState accel;
  accel.status.gpu_available = false;
  bool ok = false;
  std::string text;
  for (auto _ : state) {
    json result = runPrintOrientationDfm(accel, kOrientationArgs, ok, text);
    benchmark::DoNotOptimize(result);
  }
  state.counters["records"] = 6;
}
BENCHMARK(BM_OrientationHost)->Unit(benchmark::kMicrosecond);

void BM_OrientationSweepOnDevice(benchmark::State& state) {
  const AcceleratorState accel;
  if (!accel.status.gpu_available) {
    state.SkipWithError("no OpenCL device");
    return;
  }
  bool ok = false;
  std::string text;
  json result;
  for (auto _ : state) {
    result = runPrintOrientationDfm(accel, kOrientationArgs, ok, text);
    benchmark::DoNotOptimize(result);
  }
  if (!result.contains("gpu_kernel_executed")) state.SkipWithError("the sweep fell back to the host");
  state.counters["records"] = 2598;
}
BENCHMARK(BM_OrientationSweepOnDevice)->Unit(benchmark::kMicrosecond);

// Hammerstad–Jensen microstrip impedance (zero strip thickness).
double hammerstadJensenZ(double w, double h, double er) {
  const double u = w / h;
  const double a = 1 + std::log((std::pow(u, 4) + std::pow(u / 52, 2)) / (std::pow(u, 4) + 0.432)) / 49 +
                   std::log(1 + std::pow(u / 18.1, 3)) / 18.7;
  const double b = 0.564 * std::pow((er - 0.9) / (er + 3), 0.053);
  const double eeff = (er + 1) / 2 + (er - 1) / 2 * std::pow(1 + 10 / u, -a * b);
  const double f = 6 + (2 * std::numbers::pi - 6) * std::exp(-std::pow(30.666 / u, 0.7528));
  const double z1 = 376.73 / (2 * std::numbers::pi) * std::log(f / u + std::sqrt(1 + 4 / (u * u)));
  return z1 / std::sqrt(eeff);
}

// Not a speed figure: the counters compare the tool's width for the target
// with the Hammerstad–Jensen width on the default stack-up (h 0.15 mm, εr 4.4).
void BM_MicrostripAgainstHammerstadJensen(benchmark::State& state) {
  const double target = static_cast<double>(state.range(0));
  const AcceleratorState accel;
  bool ok = false;
  std::string text;
  json result;
  for (auto _ : state) {
    result = runElectricalSynth(accel, {{"mode", "microstrip"}, {"target_z_ohm", target}}, ok, text);
    benchmark::DoNotOptimize(result);
  }
  const double tool = result.at("trace_width_mm").get<double>();
  double lo = 0.001, hi = 10.0;
  for (int i = 0; i < 200; ++i) {
    const double w = (lo + hi) / 2;
    (target < hammerstadJensenZ(w, 0.15, 4.4) ? lo : hi) = w;
  }
  const double hj = (lo + hi) / 2;
  state.counters["tool_width_um"] = tool * 1000;
  state.counters["hj_width_um"] = hj * 1000;
  state.counters["diff_pct"] = 100 * (tool - hj) / hj;
  state.counters["hj_z_at_tool_width"] = hammerstadJensenZ(tool, 0.15, 4.4);
}
BENCHMARK(BM_MicrostripAgainstHammerstadJensen)->Arg(50)->Arg(75)->Arg(90)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
