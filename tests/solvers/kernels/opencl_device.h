#pragma once

// Direct use of the installed OpenCL runtime, independent of the backend: the
// first GPU or CPU device, with a program built from the backend's program
// text plus test kernels. Device tests use it for kernels the backend does
// not create (e.g. ones that expose the support functions).

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/opencl_test_env.h"

namespace tesvo::test_support {

class OpenClTestDevice {
 public:
  // Builds openClKernelProgramText() + extraSource; buildLog() says why not.
  explicit OpenClTestDevice(const std::string& extraSource) {
    // Mapped for good, as the backend maps it: PoCL's lasting blocks must keep
    // a named module for the leak check's exceptions to match them.
    lib_ = ::dlopen(kOpenClLibraryName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (lib_ == nullptr) return;
    cl_uint count = 0;
    if (fn<decltype(&::clGetPlatformIDs)>("clGetPlatformIDs")(0, nullptr, &count) != CL_SUCCESS || count == 0) {
      return;
    }
    std::vector<cl_platform_id> platforms(count);
    fn<decltype(&::clGetPlatformIDs)>("clGetPlatformIDs")(count, platforms.data(), nullptr);
    for (cl_platform_id p : platforms) {
      cl_uint n = 0;
      if (fn<decltype(&::clGetDeviceIDs)>("clGetDeviceIDs")(p, CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU, 1, &device_,
                                                            &n) == CL_SUCCESS &&
          n > 0) {
        break;
      }
      device_ = nullptr;
    }
    if (device_ == nullptr) return;
    cl_int err = CL_SUCCESS;
    context_ = fn<decltype(&::clCreateContext)>("clCreateContext")(nullptr, 1, &device_, nullptr, nullptr, &err);
    if (context_ == nullptr) return;
    queue_ = fn<decltype(&::clCreateCommandQueue)>("clCreateCommandQueue")(context_, device_, 0, &err);
    const std::string source = std::string(openClKernelProgramText()) + extraSource;
    const char* text = source.c_str();
    const std::size_t length = source.size();
    program_ =
        fn<decltype(&::clCreateProgramWithSource)>("clCreateProgramWithSource")(context_, 1, &text, &length, &err);
    if (program_ == nullptr || queue_ == nullptr) return;
    built_ = fn<decltype(&::clBuildProgram)>("clBuildProgram")(program_, 1, &device_, "-cl-fast-relaxed-math", nullptr,
                                                               nullptr) == CL_SUCCESS;
    if (!built_) {
      std::size_t size = 0;
      auto info = fn<decltype(&::clGetProgramBuildInfo)>("clGetProgramBuildInfo");
      info(program_, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
      buildLog_.assign(size, '\0');
      info(program_, device_, CL_PROGRAM_BUILD_LOG, size, buildLog_.data(), nullptr);
    }
  }

  ~OpenClTestDevice() {
    for (cl_mem m : buffers_) fn<decltype(&::clReleaseMemObject)>("clReleaseMemObject")(m);
    if (program_) fn<decltype(&::clReleaseProgram)>("clReleaseProgram")(program_);
    if (queue_) fn<decltype(&::clReleaseCommandQueue)>("clReleaseCommandQueue")(queue_);
    if (context_) fn<decltype(&::clReleaseContext)>("clReleaseContext")(context_);
    if (lib_ != nullptr) ::dlclose(lib_);
  }
  OpenClTestDevice(const OpenClTestDevice&) = delete;
  OpenClTestDevice& operator=(const OpenClTestDevice&) = delete;

  bool hasDevice() const { return device_ != nullptr; }
  bool built() const { return built_; }
  const std::string& buildLog() const { return buildLog_; }

  // A read-write buffer holding a copy of `bytes` bytes at `data`.
  cl_mem buffer(const void* data, std::size_t bytes) {
    cl_int err = CL_SUCCESS;
    cl_mem m = fn<decltype(&::clCreateBuffer)>("clCreateBuffer")(context_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                                                 bytes, const_cast<void*>(data), &err);
    if (m != nullptr) buffers_.push_back(m);
    return m;
  }

  // Runs kernel `name` on one work-item with the given (size, pointer) args.
  bool runSingle(const char* name, const std::vector<std::pair<std::size_t, const void*>>& args) {
    cl_int err = CL_SUCCESS;
    cl_kernel k = fn<decltype(&::clCreateKernel)>("clCreateKernel")(program_, name, &err);
    if (k == nullptr) return false;
    bool ok = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
      ok = ok && fn<decltype(&::clSetKernelArg)>("clSetKernelArg")(k, static_cast<cl_uint>(i), args[i].first,
                                                                   args[i].second) == CL_SUCCESS;
    }
    const std::size_t one = 1;
    ok = ok && fn<decltype(&::clEnqueueNDRangeKernel)>("clEnqueueNDRangeKernel")(queue_, k, 1, nullptr, &one, nullptr,
                                                                                 0, nullptr, nullptr) == CL_SUCCESS;
    ok = ok && fn<decltype(&::clFinish)>("clFinish")(queue_) == CL_SUCCESS;
    fn<decltype(&::clReleaseKernel)>("clReleaseKernel")(k);
    return ok;
  }

  bool read(cl_mem m, void* out, std::size_t bytes) {
    return fn<decltype(&::clEnqueueReadBuffer)>("clEnqueueReadBuffer")(queue_, m, CL_TRUE, 0, bytes, out, 0, nullptr,
                                                                       nullptr) == CL_SUCCESS;
  }

 private:
  template <typename Fn>
  Fn fn(const char* name) {
    void* address = ::dlsym(lib_, name);
    Fn f = nullptr;
    static_assert(sizeof f == sizeof address);
    std::memcpy(&f, &address, sizeof f);
    return f;
  }

  void* lib_ = nullptr;
  cl_device_id device_ = nullptr;
  cl_context context_ = nullptr;
  cl_command_queue queue_ = nullptr;
  cl_program program_ = nullptr;
  bool built_ = false;
  std::string buildLog_;
  std::vector<cl_mem> buffers_;
};

// The process backend with CPU devices admitted, built on the calling (main)
// thread; null when it is not ready. Device tests call
// prepareDeviceTestEnvironment() from a static initialiser first.
inline void prepareDeviceTestEnvironment() {
  ::setenv(kOpenClAllowCpuEnv, "1", 1);
  prepareOpenClRuntimeForTests();
}

inline bool runtimeHasDevice() {
  static const bool hasDevice = OpenClTestDevice("").hasDevice();
  return hasDevice;
}

inline ComputeBackend* readyDeviceBackend() {
  ComputeBackend& backend = computeBackend();
  return computeBackendReady() ? &backend : nullptr;
}

// Whether a machine without an OpenCL device fails the device tests instead
// of skipping them (scripts/test sets it, so CI cannot pass without PoCL).
inline bool deviceRequired() {
  const char* value = std::getenv("TESVO_REQUIRE_OPENCL_DEVICE");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace tesvo::test_support

// Declares `backend`, the ready process backend; skips the test on a machine
// whose runtime lists no device (fails when a device is required), and fails
// when the runtime lists one but the backend did not set it up.
#define TESVO_REQUIRE_DEVICE_BACKEND(backend)                                     \
  ::tesvo::ComputeBackend* backend = ::tesvo::test_support::readyDeviceBackend(); \
  if (backend == nullptr) {                                                       \
    if (!::tesvo::test_support::runtimeHasDevice()) {                             \
      if (::tesvo::test_support::deviceRequired()) {                              \
        FAIL() << "no OpenCL device, and TESVO_REQUIRE_OPENCL_DEVICE=1";          \
      }                                                                           \
      GTEST_SKIP() << "no OpenCL device on this machine";                         \
    }                                                                             \
    FAIL() << "the runtime lists a device but the backend is not ready";          \
  }

// The same for an AcceleratorState `state` a test built (build it before this
// check: the runtime it loads stays loaded, so the probe here does not unload
// it with the blocks the loader keeps for good).
#define TESVO_EXPECT_DEVICE_STATE(state)                                       \
  if (!(state).status.opencl_ready) {                                          \
    if (!::tesvo::test_support::runtimeHasDevice()) {                          \
      if (::tesvo::test_support::deviceRequired()) {                           \
        FAIL() << "no OpenCL device, and TESVO_REQUIRE_OPENCL_DEVICE=1";       \
      }                                                                        \
      GTEST_SKIP() << "no OpenCL device on this machine";                      \
    }                                                                          \
    FAIL() << "the runtime lists a device but the accelerator state has none"; \
  }
