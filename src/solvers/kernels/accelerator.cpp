/*
 * Turns the process-wide backend's description into what solvers and callers read: a per-state
 * snapshot, a JSON object, a score and the stamp on successful results. A state copies the backend
 * status once under its lock, and the later functions work on that copy without touching the
 * backend. Stamping a result recomputes the score from the snapshot and checks the tool name
 * against a fixed list.
 */
#include "solvers/kernels/accelerator.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "solvers/kernels/compute_backend.h"

namespace tesvo {

AcceleratorState::AcceleratorState(const AcceleratorOptions& opts) : options(opts) {
  // Fetched before locking because the first call runs the probe, which does not take this mutex
  // itself.
  ComputeBackend& backend = computeBackend();
  std::lock_guard<std::mutex> lock(backend.mutex);
  status = backend.status;
  status.enabled = options.enabled;
  if (!options.enabled) status.capability_score = 0;
}

// The enabled flag comes from newStatus as well; options.enabled is not applied again.
void AcceleratorState::installStatus(const AcceleratorStatus& newStatus) {
  status = newStatus;
  statusValid = true;
}

void AcceleratorState::annotateToolResult(json& result, std::string_view toolName) const {
  if (!result.is_object()) return;
  const json* ok = findMember(result, "ok");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) return;
  // Keys the solver has already written win over the snapshot's values.
  auto addIfAbsent = [&result](const char* key, json value) {
    if (!result.contains(key)) result[key] = std::move(value);
  };
  addIfAbsent("compute_backend", status.backend);
  addIfAbsent("compute_device", status.device_name);
  addIfAbsent("compute_units", status.compute_units);
  addIfAbsent("capability_score", effectiveCapabilityScore(status, toolName));
  // Tells that the tool can use the GPU that is present, not that this call ran on it.
  addIfAbsent("gpu_accelerated", status.gpu_available && isGpuAcceleratedTool(toolName));
}

json acceleratorCapabilitiesJson(const AcceleratorStatus& status) {
  json tools = json::array();
  for (const std::string& tool : status.gpu_accelerated_tools) tools.push_back(tool);
  json out = json::object();
  out["enabled"] = status.enabled;
  out["gpu_available"] = status.gpu_available;
  out["backend"] = status.backend;
  out["device_name"] = status.device_name;
  out["vendor"] = status.vendor;
  out["driver_version"] = status.driver_version;
  out["compute_units"] = static_cast<std::int64_t>(status.compute_units);
  out["clock_mhz"] = static_cast<std::int64_t>(status.clock_mhz);
  out["global_mem_bytes"] = static_cast<std::uint64_t>(status.global_mem_bytes);
  out["max_alloc_bytes"] = static_cast<std::uint64_t>(status.max_alloc_bytes);
  out["fp16_supported"] = status.fp16_supported;
  out["fp64_supported"] = status.fp64_supported;
  out["cpu_threads"] = static_cast<std::int64_t>(status.cpu_threads);
  out["capability_score"] = static_cast<std::int64_t>(status.capability_score);
  out["gpu_accelerated_tools"] = std::move(tools);
  return out;
}

std::int64_t effectiveCapabilityScore(const AcceleratorStatus& status, std::string_view /*toolName*/) {
  if (!status.enabled) return 0;
  const std::int64_t cpuScore = status.cpu_threads > 1 ? static_cast<std::int64_t>(status.cpu_threads) * 100 : 100;
  // An OpenCL CPU device also ends here, so its units and clock add nothing beyond the stored
  // score.
  if (!status.gpu_available) return std::max(cpuScore, status.capability_score);
  // Inputs are 32-bit, so the product stays far inside 64 bits.
  const std::int64_t units = std::max<std::int64_t>(status.compute_units, 1);
  const std::int64_t clock = std::max<std::int64_t>(status.clock_mhz, 1000);
  // 32 units at 1500 MHz with 8 GiB give 48000 + 8192 + 100000 = 156192. The constant keeps even
  // the weakest GPU at 101000, above the CPU formula for up to 1009 threads.
  const std::int64_t gpuScore = units * clock + static_cast<std::int64_t>(status.global_mem_bytes >> 20) + 100000;
  return std::max(gpuScore, status.capability_score);
}

std::string kernelReportPrefix(const AcceleratorStatus& status) {
  return status.gpu_available ? "gpu_" : "opencl_cpu_";
}

bool isGpuAcceleratedTool(std::string_view toolName) {
  // openClDeviceStatus lists the same four names for the capabilities object, so a change here
  // belongs there too.
  static constexpr std::array<std::string_view, 4> kGpuTools = {"eda_calc_pcb_placement", "eda_calc_pcb_autoroute",
                                                                "eda_calc_pcb_connectivity_audit",
                                                                "cad_calc_print_orientation_dfm"};
  return std::find(kGpuTools.begin(), kGpuTools.end(), toolName) != kGpuTools.end();
}

json annotateElectricalSynthResult(const AcceleratorState& state, json&& result) {
  state.annotateToolResult(result, "eda_calc_electrical_synth");
  // A named rvalue reference is an lvalue, so std::move lets the object be moved out instead of
  // copied.
  return std::move(result);
}

}  // namespace tesvo
