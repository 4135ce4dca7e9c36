#pragma once

// The one process-wide compute backend: an OpenCL GPU set up completely
// (context, in-order queue, built program and its four kernels), or the CPU
// fallback, which is the absence of a ready GPU. The OpenCL runtime is loaded
// at run time, so a machine without it simply runs on the CPU.
//
// Locking: `mutex` serialises every use of the OpenCL objects (status
// snapshots, readiness checks, whole kernel launches). It is never held while
// another lock is taken.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dynlib.h"
#include "solvers/kernels/accelerator.h"

namespace tesvo {

// File name of the OpenCL runtime (ICD loader) on Linux.
#ifdef _WIN32
inline constexpr const char* kOpenClLibraryName = "OpenCL.dll";
#else
inline constexpr const char* kOpenClLibraryName = "libOpenCL.so.1";
#endif

// When this environment variable is "1", the probe also accepts OpenCL CPU
// devices (for exercising the OpenCL path on a machine without a GPU, e.g.
// with PoCL). Off by default: only GPU devices are considered.
inline constexpr const char* kOpenClAllowCpuEnv = "TESVO_OPENCL_ALLOW_CPU";

// The OpenCL entry points the backend resolves, in resolution order. All must
// resolve for the GPU path.
inline constexpr std::size_t kOpenClEntryPointCount = 20;
extern const std::array<const char*, kOpenClEntryPointCount> kOpenClEntryPointNames;

// Names of the four kernels of the program, in creation order.
inline constexpr const char* kOrientationKernelName = "evalOrientationOverhangs";
inline constexpr const char* kPlacementKernelName = "evalPlacementWirelength";
inline constexpr const char* kRasterKernelName = "rasterizeObstacleClearance";
inline constexpr const char* kAuditKernelName = "auditSegmentClearance";

// Four-component records as the kernels read them (OpenCL float4 and int4).
struct ClFloat4 {
  float x = 0, y = 0, z = 0, w = 0;
};
struct ClInt4 {
  std::int32_t x = 0, y = 0, z = 0, w = 0;
};
static_assert(sizeof(ClFloat4) == 16 && sizeof(ClInt4) == 16);

// Capacity of the violation list of one audit launch, in pairs.
inline constexpr int kAuditViolationCapacity = 4096;

// OpenCL handles are kept as opaque pointers here; only the backend's
// implementation files (compute_backend.cpp, opencl_launch.cpp) see the
// OpenCL types.
struct ComputeBackend {
  std::mutex mutex;
  platform::LibraryHandle library = nullptr;
  bool ready = false;
  AcceleratorStatus status;
  void* context = nullptr;
  void* queue = nullptr;
  void* program = nullptr;
  void* orientationKernel = nullptr;
  void* placementKernel = nullptr;
  void* rasterKernel = nullptr;
  void* auditKernel = nullptr;
  // Resolved entry-point addresses, in kOpenClEntryPointNames order; null
  // until resolved.
  std::array<void*, kOpenClEntryPointCount> entryPoints{};

  // The kernel launchers. Each takes `mutex` itself and holds it from the
  // readiness test to the release of its buffers; true only when the kernel
  // ran and every result was read back. On false the caller computes on the
  // CPU; the outputs are then meaningless.
  //
  // Segment clearance audit: per segment (x1, y1, x2, y2) and (width, layer or
  // -1, net id or 0, touch tolerance); per pad (x, y, half width, half height)
  // and (cos, sin, layer, net); per via (x, y, radius, net). Refused without a
  // device call when numSegments <= 0, a count is negative or a list holds
  // fewer records than its count. Outputs: per segment bit 0 / bit 1 = start /
  // end anchored; the full violation count (it may exceed the capacity); the
  // first min(count, kAuditViolationCapacity) pairs (i, j), i < j, flattened
  // into 2 x kAuditViolationCapacity ints.
  bool launchAuditSegmentClearance(int numSegments, int numPads, int numVias, float minClearance,
                                   const std::vector<ClFloat4>& segStartEnd, const std::vector<ClFloat4>& segProps,
                                   const std::vector<ClFloat4>& padGeom0, const std::vector<ClFloat4>& padGeom1,
                                   const std::vector<ClFloat4>& viaGeom, std::vector<int>& outEndpointAnchored,
                                   int& outViolationCount, std::vector<int>& outViolations);

  // Obstacle raster of a gxMax x gyMax grid: per primitive the shape (by kind),
  // (cell radius, via radius, cos, sin) and (kind, layer or -1, cell owner, via
  // owner). Outputs numLayers planes of cell owners, layer after layer, and
  // one plane of via owners (0 free, an owner id, -1 two owners). Refused
  // without a device call when a grid side is not positive, the plane holds
  // more than 2^31 - 1 cells, numLayers is outside 1..8, numPrims <= 0, a list
  // is short, or a buffer would exceed the device's largest allocation.
  bool launchRasterizeObstacleClearance(int gxMax, int gyMax, int numLayers, int numPrims, float originX, float originY,
                                        float gridMm, const std::vector<ClFloat4>& primGeom0,
                                        const std::vector<ClFloat4>& primGeom1, const std::vector<ClInt4>& primMeta,
                                        std::vector<int>& outCellOwner, std::vector<int>& outViaOwner);
};

// The process-wide backend. The first call constructs it and runs the probe
// (thread-safe; concurrent first callers wait), and arranges for its OpenCL
// objects to be released at process exit.
ComputeBackend& computeBackend();

// Readiness check: takes the backend lock, reads `ready`.
bool computeBackendReady();

// Probes the OpenCL runtime and fills `backend`: the CPU description first,
// then, when a device is found and set up completely, its description with
// `ready` true. Every failure is silent and leaves the CPU description with
// all handles null. Does not take the backend lock. The first overload uses
// kOpenClLibraryName and the kOpenClAllowCpuEnv switch.
void probeOpenClBackend(ComputeBackend& backend);
void probeOpenClBackend(ComputeBackend& backend, const std::string& libraryFileName, bool allowCpuDevices);

// Releases the kernels, program, queue and context that are not null (setting
// each to null) and unloads the library. Does not touch `status` or `ready`.
void releaseOpenClObjects(ComputeBackend& backend);

// Pieces of the probe, exposed for tests.

// The host's hardware thread count, at least 1.
std::int32_t hardwareThreadCount();

// The CPU description: "cpu_native", compute units and CPU threads = host
// threads, capability score 100 per thread.
AcceleratorStatus cpuBackendStatus(std::int32_t hostThreads);

// What the probe reads of one OpenCL device.
struct OpenClDeviceInfo {
  std::string name;
  std::string vendor;
  std::string driverVersion;
  std::uint32_t computeUnits = 1;
  std::uint32_t clockMhz = 1000;
  std::uint64_t globalMemBytes = 0;
  std::uint64_t maxAllocBytes = 0;
  std::string extensions;
  bool isGpu = true;  // CL_DEVICE_TYPE includes CL_DEVICE_TYPE_GPU
};

// Device selection score: units x max(clock, 1000) + global memory in whole MiB.
std::int64_t openClSelectionScore(const OpenClDeviceInfo& device);

// Index of the best device (strictly greatest selection score; ties keep the
// earlier one), or -1 for an empty list.
int chooseOpenClDevice(const OpenClDeviceInfo* devices, std::size_t count);

// The GPU description of a chosen device.
AcceleratorStatus openClDeviceStatus(const OpenClDeviceInfo& device, std::int32_t hostThreads);

// A device-info string as read from the driver, without trailing NULs and blanks.
std::string trimDeviceInfoString(std::string_view raw);

// The OpenCL C source of the kernel program, built once by the probe.
std::string_view openClKernelProgramText();

}  // namespace tesvo
