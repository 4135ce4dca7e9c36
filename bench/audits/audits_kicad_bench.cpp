// The connectivity audit on KiCad demo boards: the inspection alone, the
// audit of its result on the processor, and (video) the audit with the
// device pass when TESVO_OPENCL_ALLOW_CPU=1 admits PoCL.

#include <benchmark/benchmark.h>

#include <string>

#include "bridge/kicad/project_inspection.h"
#include "solvers/audits/pcb_audit.h"

namespace tesvo {
namespace {

const char* const kVmeWren = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const char* const kVideo = "/usr/share/kicad/demos/video/video.kicad_pcb";

void Inspect(benchmark::State& state, const char* path) {
  for (auto _ : state) benchmark::DoNotOptimize(inspectProject(json{{"pcb_path", path}}));
}

void AuditProcessor(benchmark::State& state, const char* path) {
  const json board = inspectProject(json{{"pcb_path", path}});
  std::string summary;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pcb_audit_detail::auditPcbConnectivityWith(board, AuditPairSearch::Indexed, summary));
  }
  state.SetLabel(summary);
}

void AuditWithDevice(benchmark::State& state, const char* path) {
  const json board = inspectProject(json{{"pcb_path", path}});
  const AcceleratorState accel;
  std::string summary;
  bool ok = false;
  bool device = false;
  for (auto _ : state) {
    const json r = auditPcbConnectivity(accel, board, ok, summary);
    device = r.contains("gpu_kernel_executed");
  }
  state.SetLabel(device ? "device pass" : "no device: processor path");
}

BENCHMARK_CAPTURE(Inspect, vme_wren, kVmeWren)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AuditProcessor, vme_wren, kVmeWren)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AuditProcessor, video, kVideo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AuditWithDevice, video, kVideo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
