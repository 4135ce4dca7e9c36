// The probe and the release of the process-wide backend. With
// opencl_launch.cpp, the only code that sees the OpenCL API.

#include "solvers/kernels/compute_backend.h"

#include <signal.h>

#include "platform/env.h"
#include "solvers/kernels/opencl_api.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace tesvo {

// clang-format off
const std::array<const char*, kOpenClEntryPointCount> kOpenClEntryPointNames = {
    "clGetPlatformIDs",        "clGetDeviceIDs",         "clGetDeviceInfo",
    "clCreateContext",         "clCreateCommandQueue",   "clCreateProgramWithSource",
    "clBuildProgram",          "clGetProgramBuildInfo",  "clCreateKernel",
    "clCreateBuffer",          "clEnqueueWriteBuffer",   "clEnqueueReadBuffer",
    "clSetKernelArg",          "clEnqueueNDRangeKernel", "clFinish",
    "clReleaseMemObject",      "clReleaseKernel",        "clReleaseProgram",
    "clReleaseCommandQueue",   "clReleaseContext"};

namespace {

#ifndef _WIN32
// PoCL sets HWLOC_PLUGINS_PATH (to /dev/null) while it lists its devices, and
// the probe runs on a thread of its own while others (Qt, fontconfig, the C
// library) read the environment without our lock. Adding a variable may move
// the whole environment array under such a reader; replacing a value already
// there swaps one pointer. So the variable is made present before main starts
// any thread, with the value the driver gives it; a value the user set stays.
// It is this process's alone: children (kicad-cli, freecadcmd) get the
// environment the process started with.
struct DriverEnvironmentReservation {
  DriverEnvironmentReservation() { platform::setProcessOnlyEnv("HWLOC_PLUGINS_PATH", "/dev/null", /*overwrite=*/false); }
};
// clang-format on
const DriverEnvironmentReservation driverEnvironmentReservation;
#endif

std::string queryDeviceInfoString(const ComputeBackend& backend, cl_device_id device, cl_device_info param) {
  auto getInfo = TESVO_CL(backend, GetDeviceInfo);
  std::size_t size = 0;
  if (getInfo(device, param, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
  std::string buffer(size, '\0');
  if (getInfo(device, param, size, buffer.data(), nullptr) != CL_SUCCESS) return {};
  return trimDeviceInfoString(buffer);
}

template <typename T>
T queryDeviceInfoValue(const ComputeBackend& backend, cl_device_id device, cl_device_info param, T preset) {
  T value{};
  if (TESVO_CL(backend, GetDeviceInfo)(device, param, sizeof value, &value, nullptr) != CL_SUCCESS) {
    return preset;
  }
  return value;
}

OpenClDeviceInfo queryDevice(const ComputeBackend& backend, cl_device_id device) {
  OpenClDeviceInfo info;
  info.name = queryDeviceInfoString(backend, device, CL_DEVICE_NAME);
  info.vendor = queryDeviceInfoString(backend, device, CL_DEVICE_VENDOR);
  info.driverVersion = queryDeviceInfoString(backend, device, CL_DRIVER_VERSION);
  info.computeUnits = queryDeviceInfoValue<cl_uint>(backend, device, CL_DEVICE_MAX_COMPUTE_UNITS, 1);
  info.clockMhz = queryDeviceInfoValue<cl_uint>(backend, device, CL_DEVICE_MAX_CLOCK_FREQUENCY, 1000);
  info.globalMemBytes = queryDeviceInfoValue<cl_ulong>(backend, device, CL_DEVICE_GLOBAL_MEM_SIZE, 0);
  info.maxAllocBytes = queryDeviceInfoValue<cl_ulong>(backend, device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, 0);
  info.extensions = queryDeviceInfoString(backend, device, CL_DEVICE_EXTENSIONS);
  // A device of unknown type is not taken for a GPU.
  info.isGpu = (queryDeviceInfoValue<cl_device_type>(backend, device, CL_DEVICE_TYPE, 0) & CL_DEVICE_TYPE_GPU) != 0;
  return info;
}

bool allowCpuDevicesFromEnvironment() {
  const auto value = platform::getEnv(kOpenClAllowCpuEnv);
  return value && *value == "1";
}

// Builds context, queue, program and kernels for the chosen device. Each
// handle is stored as soon as it is created so that a later failure releases
// it. Returns true when everything was created.
bool setUpDevice(ComputeBackend& backend, cl_platform_id platform, cl_device_id device) {
  cl_int err = CL_SUCCESS;
  const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform),
                                              0};
  cl_context context = TESVO_CL(backend, CreateContext)(properties, 1, &device, nullptr, nullptr, &err);
  backend.context = context;
  if (err != CL_SUCCESS || context == nullptr) return false;

  cl_command_queue queue = TESVO_CL(backend, CreateCommandQueue)(context, device, 0, &err);
  backend.queue = queue;
  if (err != CL_SUCCESS || queue == nullptr) return false;

  const std::string_view text = openClKernelProgramText();
  const char* source = text.data();
  const std::size_t length = text.size();
  cl_program program = TESVO_CL(backend, CreateProgramWithSource)(context, 1, &source, &length, &err);
  backend.program = program;
  if (err != CL_SUCCESS || program == nullptr) return false;
  if (TESVO_CL(backend, BuildProgram)(program, 1, &device, "-cl-fast-relaxed-math", nullptr, nullptr) != CL_SUCCESS) {
    return false;
  }

  void* ComputeBackend::*const kernels[] = {&ComputeBackend::orientationKernel, &ComputeBackend::placementKernel,
                                            &ComputeBackend::rasterKernel, &ComputeBackend::auditKernel};
  const char* const names[] = {kOrientationKernelName, kPlacementKernelName, kRasterKernelName, kAuditKernelName};
  for (std::size_t i = 0; i < 4; ++i) {
    cl_kernel kernel = TESVO_CL(backend, CreateKernel)(program, names[i], &err);
    backend.*kernels[i] = kernel;
    if (err != CL_SUCCESS || kernel == nullptr) return false;
  }
  return true;
}

void destroyComputeBackendAtExit() {
  // The object itself stays allocated: a detached thread that is still
  // running when the process exits may take its lock or read `ready`.
  ComputeBackend& backend = computeBackend();
  std::lock_guard<std::mutex> lock(backend.mutex);
  releaseOpenClObjects(backend);
  backend.ready = false;
  backend.status = cpuBackendStatus(backend.status.cpu_threads);
}

}  // namespace

std::int32_t hardwareThreadCount() {
  const unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) return 1;
  return static_cast<std::int32_t>(
      std::min<unsigned>(threads, static_cast<unsigned>(std::numeric_limits<std::int32_t>::max())));
}

AcceleratorStatus cpuBackendStatus(std::int32_t hostThreads) {
  const std::int32_t threads = std::max<std::int32_t>(hostThreads, 1);
  AcceleratorStatus status;
  status.enabled = true;
  status.gpu_available = false;
  status.opencl_ready = false;
  status.backend = "cpu_native";
  status.device_name = "CPU Native Solver";
  status.vendor = "Host CPU";
  status.driver_version.clear();
  status.compute_units = threads;
  status.clock_mhz = 0;
  status.global_mem_bytes = 0;
  status.max_alloc_bytes = 0;
  status.fp16_supported = false;
  status.fp64_supported = false;
  status.cpu_threads = threads;
  status.gpu_accelerated_tools.clear();
  status.capability_score = 100 * static_cast<std::int64_t>(threads);
  return status;
}

std::int64_t openClSelectionScore(const OpenClDeviceInfo& device) {
  // Unsigned arithmetic, taken as signed: well-defined even for absurd values.
  const std::uint64_t score =
      static_cast<std::uint64_t>(device.computeUnits) * std::max<std::uint64_t>(device.clockMhz, 1000) +
      device.globalMemBytes / 1048576;
  return static_cast<std::int64_t>(score);
}

int chooseOpenClDevice(const OpenClDeviceInfo* devices, std::size_t count) {
  std::int64_t bestScore = -1;
  int best = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t score = openClSelectionScore(devices[i]);
    if (score > bestScore) {
      bestScore = score;
      best = static_cast<int>(i);
    }
  }
  return best;
}

AcceleratorStatus openClDeviceStatus(const OpenClDeviceInfo& device, std::int32_t hostThreads) {
  AcceleratorStatus status;
  status.enabled = true;
  // A CPU device (allowed for tests) runs the same kernels but is not a GPU,
  // and nothing reports it as one.
  status.opencl_ready = true;
  status.gpu_available = device.isGpu;
  status.backend = device.isGpu ? "opencl_gpu" : "opencl_cpu";
  status.device_name = !device.name.empty() ? device.name : device.isGpu ? "OpenCL GPU" : "OpenCL CPU";
  status.vendor = !device.vendor.empty() ? device.vendor : device.isGpu ? "GPU Vendor" : "CPU Vendor";
  status.driver_version = device.driverVersion;
  status.compute_units = static_cast<std::int32_t>(device.computeUnits);
  status.clock_mhz = static_cast<std::int32_t>(device.clockMhz);
  status.global_mem_bytes = device.globalMemBytes;
  status.max_alloc_bytes = device.maxAllocBytes;
  status.fp16_supported = device.extensions.find("cl_khr_fp16") != std::string::npos;
  status.fp64_supported = device.extensions.find("cl_khr_fp64") != std::string::npos;
  status.cpu_threads = std::max<std::int32_t>(hostThreads, 1);
  // The score of the GPU figures; it always exceeds the default stored score.
  status.capability_score = effectiveCapabilityScore(status, "");
  if (device.isGpu)
    status.gpu_accelerated_tools = {"cad_calc_print_orientation_dfm", "eda_calc_pcb_placement",
                                    "eda_calc_pcb_autoroute", "eda_calc_pcb_connectivity_audit"};
  return status;
}

std::string trimDeviceInfoString(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\0' || raw.back() == ' ')) raw.remove_suffix(1);
  return std::string(raw);
}

void releaseOpenClObjects(ComputeBackend& backend) {
  auto releaseKernel = TESVO_CL(backend, ReleaseKernel);
  for (void* ComputeBackend::*member : {&ComputeBackend::orientationKernel, &ComputeBackend::placementKernel,
                                        &ComputeBackend::rasterKernel, &ComputeBackend::auditKernel}) {
    if (backend.*member != nullptr && releaseKernel != nullptr) {
      releaseKernel(static_cast<cl_kernel>(backend.*member));
    }
    backend.*member = nullptr;
  }
  if (backend.program != nullptr) {
    if (auto release = TESVO_CL(backend, ReleaseProgram)) {
      release(static_cast<cl_program>(backend.program));
    }
    backend.program = nullptr;
  }
  if (backend.queue != nullptr) {
    if (auto release = TESVO_CL(backend, ReleaseCommandQueue)) {
      release(static_cast<cl_command_queue>(backend.queue));
    }
    backend.queue = nullptr;
  }
  if (backend.context != nullptr) {
    if (auto release = TESVO_CL(backend, ReleaseContext)) {
      release(static_cast<cl_context>(backend.context));
    }
    backend.context = nullptr;
  }
  platform::unloadLibrary(backend.library);
  backend.library = nullptr;
  // The addresses pointed into the unloaded library.
  backend.entryPoints.fill(nullptr);
}

void probeOpenClBackend(ComputeBackend& backend) {
  probeOpenClBackend(backend, kOpenClLibraryName, allowCpuDevicesFromEnvironment());
}

void probeOpenClBackend(ComputeBackend& backend, const std::string& libraryFileName, bool allowCpuDevices) {
  const std::int32_t hostThreads = hardwareThreadCount();
  backend.ready = false;
  backend.status = cpuBackendStatus(hostThreads);

  // The ICD loader and the drivers it loads keep worker threads, exit handlers
  // and a platform list of their own that they never free; unmapping them
  // would orphan that state. Releasing our handle is all "unloading" does.
  // Drivers may change the environment while they load and list their
  // devices, so no child is started meanwhile.
  auto environmentLock = platform::lockEnvironment();
  backend.library = platform::loadLibrary(libraryFileName, /*stayMapped=*/true);
  if (backend.library == nullptr) return;

  for (std::size_t i = 0; i < kOpenClEntryPointCount; ++i) {
    void* address = platform::findSymbol(backend.library, kOpenClEntryPointNames[i]);
    if (address == nullptr) {
      releaseOpenClObjects(backend);
      return;
    }
    backend.entryPoints[i] = address;
  }

  cl_uint platformCount = 0;
  if (TESVO_CL(backend, GetPlatformIDs)(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0) {
    releaseOpenClObjects(backend);
    return;
  }
  std::vector<cl_platform_id> platforms(platformCount);
  if (TESVO_CL(backend, GetPlatformIDs)(platformCount, platforms.data(), nullptr) != CL_SUCCESS) {
    releaseOpenClObjects(backend);
    return;
  }

  const cl_device_type deviceType = allowCpuDevices ? (CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU) : CL_DEVICE_TYPE_GPU;
  std::int64_t bestScore = -1;
  cl_device_id bestDevice = nullptr;
  cl_platform_id bestPlatform = nullptr;
  AcceleratorStatus candidate;
  for (cl_platform_id platform : platforms) {
    cl_uint deviceCount = 0;
    if (TESVO_CL(backend, GetDeviceIDs)(platform, deviceType, 0, nullptr, &deviceCount) != CL_SUCCESS ||
        deviceCount == 0) {
      continue;
    }
    std::vector<cl_device_id> devices(deviceCount);
    if (TESVO_CL(backend, GetDeviceIDs)(platform, deviceType, deviceCount, devices.data(), nullptr) != CL_SUCCESS) {
      continue;
    }
    for (cl_device_id device : devices) {
      const OpenClDeviceInfo info = queryDevice(backend, device);
      const std::int64_t score = openClSelectionScore(info);
      if (score > bestScore) {
        bestScore = score;
        bestDevice = device;
        bestPlatform = platform;
        candidate = openClDeviceStatus(info, hostThreads);
      }
    }
  }
  if (bestDevice == nullptr) {
    releaseOpenClObjects(backend);
    return;
  }

  environmentLock.unlock();
  if (!setUpDevice(backend, bestPlatform, bestDevice)) {
    releaseOpenClObjects(backend);
    return;
  }
  backend.status = std::move(candidate);
  backend.ready = true;
}

ComputeBackend& computeBackend() {
  // Allocated once and never freed; see destroyComputeBackendAtExit.
  static ComputeBackend* const instance = [] {
    auto* backend = new ComputeBackend;
    // The OpenCL runtime may give the probing thread an alternate signal
    // stack of its own (LLVM does); the thread's own is put back, so a thread
    // that ends after the probe releases the stack it really owns.
#ifdef _WIN32
    probeOpenClBackend(*backend);  // Windows has no signal stacks
#else
    stack_t ownStack{};
    const bool stackKnown = ::sigaltstack(nullptr, &ownStack) == 0;
    probeOpenClBackend(*backend);
    if (stackKnown) ::sigaltstack(&ownStack, nullptr);
#endif
    // Registered after the probe, so it runs before any exit handler the
    // OpenCL runtime installed while it was being probed.
    std::atexit(destroyComputeBackendAtExit);
    return backend;
  }();
  return *instance;
}

bool computeBackendReady() {
  ComputeBackend& backend = computeBackend();
  std::lock_guard<std::mutex> lock(backend.mutex);
  return backend.ready;
}

}  // namespace tesvo
