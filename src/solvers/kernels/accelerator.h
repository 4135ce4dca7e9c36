#pragma once

// Solver options and the compute-backend description every local solver
// receives, the capability score and the decoration that stamps a successful
// solver result with the backend that served it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

// Fixed solver options; the defaults are the values the bridge uses.
struct AcceleratorOptions {
  bool enabled = true;
  std::int32_t placementIterations = 50000;
  std::int32_t maxRipupPasses = 25;
  double gridStepMm = 0.25;
  bool reducedE24Series = true;
  double copperWeightOz = 1.0;
  std::string defaultMaterial = "PETG";
  double pressureAngleDeg = 20.0;
};

// Description of the compute backend. Field names are the JSON keys of the
// capabilities object; the defaults describe a single-threaded CPU.
struct AcceleratorStatus {
  bool enabled = true;
  bool gpu_available = false;
  std::string backend = "cpu_native";
  std::string device_name = "CPU Native Solver";
  std::string vendor = "Host CPU";
  std::string driver_version;
  std::int32_t compute_units = 1;
  std::int32_t clock_mhz = 0;
  std::uint64_t global_mem_bytes = 0;
  std::uint64_t max_alloc_bytes = 0;
  bool fp16_supported = false;
  bool fp64_supported = false;
  std::int32_t cpu_threads = 1;
  std::int64_t capability_score = 100;
  std::vector<std::string> gpu_accelerated_tools;
  // An OpenCL device is set up and the solvers' device paths may run on it:
  // a GPU (gpu_available) or, where CPU devices are allowed, an OpenCL CPU
  // device, which results never report as a GPU. Not a capabilities member.
  bool opencl_ready = false;
};

// Options plus a snapshot of the process-wide backend's status taken at
// construction. Read-only once built; solvers receive it by const reference
// and may read it from any thread without a lock.
struct AcceleratorState {
  AcceleratorOptions options;
  AcceleratorStatus status;
  // Set only by installStatus(); a constructed state keeps it false.
  bool statusValid = false;

  // Copies the options and snapshots the backend status under the backend
  // lock (the first construction in the process probes the backend).
  // status.enabled follows options.enabled; a disabled state scores 0.
  AcceleratorState() : AcceleratorState(AcceleratorOptions{}) {}
  explicit AcceleratorState(const AcceleratorOptions& opts);

  // Replaces the status with a copy of `newStatus` and sets statusValid.
  // Takes no lock: the owner must not call it while solvers read the state.
  void installStatus(const AcceleratorStatus& newStatus);

  // Adds "compute_backend", "compute_device", "compute_units",
  // "capability_score" and "gpu_accelerated" to a result object whose "ok" is
  // true, each only when absent. Anything else is left unchanged.
  void annotateToolResult(json& result, std::string_view toolName) const;
};

// The fifteen status fields as a JSON object under their own names.
json acceleratorCapabilitiesJson(const AcceleratorStatus& status);

// Capability score of a status: 0 when disabled, otherwise the larger of the
// stored score and the score computed from the CPU or GPU figures. The tool
// name does not change the result.
std::int64_t effectiveCapabilityScore(const AcceleratorStatus& status, std::string_view toolName);

// True exactly for the tools that can run on the GPU.
bool isGpuAcceleratedTool(std::string_view toolName);

// The prefix of the keys with which a solver reports the work its OpenCL
// kernel did: "gpu_" on a GPU, "opencl_cpu_" on an OpenCL CPU device, so that
// "gpu_kernel_executed" and the other "gpu_" facts mean a GPU ran the kernel.
std::string kernelReportPrefix(const AcceleratorStatus& status);

// Decorates an electrical-synthesis result and hands it back.
json annotateElectricalSynthResult(const AcceleratorState& state, json&& result);

}  // namespace tesvo
