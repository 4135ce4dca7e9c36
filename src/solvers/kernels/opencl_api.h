#pragma once

// Internal to the compute backend's implementation files: typed access to the
// OpenCL entry points resolved at run time. The OpenCL header supplies types
// and constants only; nothing is linked.

#include "solvers/kernels/compute_backend.h"

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <cstddef>
#include <cstring>

namespace tesvo::opencl_api {

// Indices into ComputeBackend::entryPoints, in kOpenClEntryPointNames order.
enum EntryPoint : std::size_t {
  kGetPlatformIDs,
  kGetDeviceIDs,
  kGetDeviceInfo,
  kCreateContext,
  kCreateCommandQueue,
  kCreateProgramWithSource,
  kBuildProgram,
  kGetProgramBuildInfo,
  kCreateKernel,
  kCreateBuffer,
  kEnqueueWriteBuffer,
  kEnqueueReadBuffer,
  kSetKernelArg,
  kEnqueueNDRangeKernel,
  kFinish,
  kReleaseMemObject,
  kReleaseKernel,
  kReleaseProgram,
  kReleaseCommandQueue,
  kReleaseContext,
};

// The typed entry point at `index`; null when not resolved. The declarations
// in the OpenCL header only name the types (decltype does not reference them).
template <typename Fn>
Fn entry(const ComputeBackend& backend, EntryPoint index) {
  static_assert(sizeof(Fn) == sizeof(void*));
  Fn fn = nullptr;
  void* address = backend.entryPoints[index];
  std::memcpy(&fn, &address, sizeof fn);
  return fn;
}

}  // namespace tesvo::opencl_api

#define TESVO_CL(backend, name) ::tesvo::opencl_api::entry<decltype(&::cl##name)>(backend, ::tesvo::opencl_api::k##name)
