// The OpenCL path, exercised on whatever runtime is installed (PoCL's CPU
// device here) with CPU devices admitted for the whole program.

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The tests check the OpenCL backend against a second, separate reading of the same runtime. A
// static initializer sets the switch that admits CPU devices and prepares the runtime; RuntimeView
// then lists the devices through its own library handle. The first two tests look at the
// process-wide backend and at an AcceleratorState taken from it. The others probe local
// ComputeBackend objects, which must be released when they come out ready, and check what a probe
// leaves behind in the environment, in child processes and in the shared backend.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include "platform/process.h"
#include "solvers/kernels/accelerator.h"
#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/opencl_test_env.h"

namespace tesvo {
namespace {

// Runs during static initialization, so the switch is in the environment before a test body first
// calls computeBackend(). The overwrite argument 1 replaces a value inherited from the shell.
const bool kCpuDevicesAdmitted = [] {
  ::setenv(kOpenClAllowCpuEnv, "1", 1);
  test_support::prepareOpenClRuntimeForTests();
  return true;
}();

// What the runtime itself says about its devices, read independently of the
// backend.
struct RuntimeDevice {
  std::string name;
  // The result codes of the info queries are not looked at, so a figure whose query fails keeps
  // the zero given here.
  cl_uint computeUnits = 0;
  cl_uint clockMhz = 0;
  cl_ulong globalMem = 0;
  cl_ulong maxAlloc = 0;
  bool isGpu = false;
};

// Owns one library handle and the device list the constructor fills. Every early return leaves the
// list empty, which the first test takes as a reason to skip. The entries are plain copies, so
// they hold no pointers into the library.
class RuntimeView {
 public:
  RuntimeView() {
    lib_ = ::dlopen(kOpenClLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    // decltype only takes the type of the header's prototype, so the program gets no link-time
    // reference to the OpenCL library from this.
    auto getPlatforms = fn<decltype(&::clGetPlatformIDs)>("clGetPlatformIDs");
    auto getDevices = fn<decltype(&::clGetDeviceIDs)>("clGetDeviceIDs");
    auto getInfo = fn<decltype(&::clGetDeviceInfo)>("clGetDeviceInfo");
    // Returning here leaves lib_ set; the destructor still closes it.
    if (!getPlatforms || !getDevices || !getInfo) return;
    cl_uint count = 0;
    if (getPlatforms(0, nullptr, &count) != CL_SUCCESS || count == 0) return;
    std::vector<cl_platform_id> platforms(count);
    if (getPlatforms(count, platforms.data(), nullptr) != CL_SUCCESS) return;
    for (cl_platform_id p : platforms) {
      cl_uint n = 0;
      const cl_device_type type = CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU;
      // A platform with no device of these types reports an error, not just a zero count. Only
      // that platform is passed over.
      if (getDevices(p, type, 0, nullptr, &n) != CL_SUCCESS || n == 0) continue;
      std::vector<cl_device_id> ids(n);
      if (getDevices(p, type, n, ids.data(), nullptr) != CL_SUCCESS) continue;
      for (cl_device_id id : ids) {
        RuntimeDevice d;
        char name[512] = {};
        // One byte less than the array is offered, so the last zero stays in place and the name is
        // terminated whatever the driver writes.
        getInfo(id, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
        d.name = name;
        getInfo(id, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof d.computeUnits, &d.computeUnits, nullptr);
        getInfo(id, CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof d.clockMhz, &d.clockMhz, nullptr);
        getInfo(id, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof d.globalMem, &d.globalMem, nullptr);
        getInfo(id, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof d.maxAlloc, &d.maxAlloc, nullptr);
        cl_device_type kind = 0;
        getInfo(id, CL_DEVICE_TYPE, sizeof kind, &kind, nullptr);
        // The type is a bit field that can carry further bits such as the default-device flag,
        // hence a mask and not an equality test.
        d.isGpu = (kind & CL_DEVICE_TYPE_GPU) != 0;
        devices.push_back(d);
      }
    }
  }
  ~RuntimeView() {
    // Handles are reference counted: this drops only the view's own reference, and a backend that
    // opened the same library keeps it loaded.
    if (lib_ != nullptr) ::dlclose(lib_);
  }
  // A copy would close the same handle a second time.
  RuntimeView(const RuntimeView&) = delete;
  RuntimeView& operator=(const RuntimeView&) = delete;

  std::vector<RuntimeDevice> devices;

 private:
  // Call only with lib_ open. A missing symbol comes back as a null function pointer, which the
  // constructor checks. The bytes are copied because C++ does not guarantee a cast from an object
  // pointer to a function pointer.
  template <typename Fn>
  Fn fn(const char* name) {
    void* address = ::dlsym(lib_, name);
    Fn f = nullptr;
    static_assert(sizeof f == sizeof address);
    __builtin_memcpy(&f, &address, sizeof f);
    return f;
  }
  void* lib_ = nullptr;
};

TEST(OpenClProbe, SetsUpTheRuntimeDeviceAndDescribesIt) {
  ASSERT_TRUE(kCpuDevicesAdmitted);
  ComputeBackend& backend = computeBackend();
  RuntimeView runtime;
  if (runtime.devices.empty()) GTEST_SKIP() << "no OpenCL runtime with a device on this machine";

  // Past the skip, the runtime has listed a device, so a backend that is not ready is a failure
  // here and not a reason to skip.
  ASSERT_TRUE(computeBackendReady());
  EXPECT_NE(backend.library, nullptr);
  EXPECT_NE(backend.context, nullptr);
  EXPECT_NE(backend.queue, nullptr);
  EXPECT_NE(backend.program, nullptr);
  EXPECT_NE(backend.orientationKernel, nullptr);
  EXPECT_NE(backend.placementKernel, nullptr);
  EXPECT_NE(backend.rasterKernel, nullptr);
  EXPECT_NE(backend.auditKernel, nullptr);
  for (void* entry : backend.entryPoints) EXPECT_NE(entry, nullptr);

  const AcceleratorStatus& s = backend.status;
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.opencl_ready);
  EXPECT_FALSE(s.vendor.empty());
  EXPECT_FALSE(s.driver_version.empty());
  EXPECT_EQ(s.cpu_threads, hardwareThreadCount());

  // The chosen device is one the runtime lists, with the runtime's figures.
  const RuntimeDevice* match = nullptr;
  for (const RuntimeDevice& d : runtime.devices) {
    // The runtime's name is trimmed before the comparison, since status holds the trimmed form.
    // The pointer stays valid because the device list does not change after construction.
    if (trimDeviceInfoString(d.name) == s.device_name) match = &d;
  }
  ASSERT_NE(match, nullptr) << "device " << s.device_name << " is not listed by the runtime";
  // A GPU is reported only for a device that is one (PoCL's CPU device is not).
  EXPECT_EQ(s.gpu_available, match->isGpu);
  EXPECT_EQ(s.backend, match->isGpu ? "opencl_gpu" : "opencl_cpu");
  EXPECT_EQ(s.gpu_accelerated_tools,
            match->isGpu ? (std::vector<std::string>{"cad_calc_print_orientation_dfm", "eda_calc_pcb_placement",
                                                     "eda_calc_pcb_autoroute", "eda_calc_pcb_connectivity_audit"})
                         : std::vector<std::string>{});
  EXPECT_EQ(s.compute_units, static_cast<std::int32_t>(match->computeUnits));
  EXPECT_EQ(s.clock_mhz, static_cast<std::int32_t>(match->clockMhz));
  EXPECT_EQ(s.global_mem_bytes, match->globalMem);
  EXPECT_EQ(s.max_alloc_bytes, match->maxAlloc);
  EXPECT_GT(s.global_mem_bytes, 0u);
  const std::int64_t units = std::max<std::int64_t>(s.compute_units, 1);
  // The floors keep a device that reports 0 units or 0 MHz from losing the product term. A GPU
  // with 16 units, 1500 MHz and 8 GiB scores 24000 + 8192 + 100000 = 132192; a CPU device on 8
  // threads scores 800.
  const std::int64_t clock = std::max<std::int64_t>(s.clock_mhz, 1000);
  // A GPU scores by its figures; a CPU device as the CPU it is.
  EXPECT_EQ(s.capability_score, match->isGpu
                                    ? units * clock + static_cast<std::int64_t>(s.global_mem_bytes / 1048576) + 100000
                                    : std::max<std::int64_t>(100, 100 * static_cast<std::int64_t>(s.cpu_threads)));
  EXPECT_EQ(effectiveCapabilityScore(s, "eda_calc_pcb_placement"), s.capability_score);
}

TEST(OpenClProbe, StateSnapshotsTheDevice) {
  const AcceleratorState state;
  if (!state.status.opencl_ready) GTEST_SKIP() << "no OpenCL runtime with a device on this machine";
  {
    ComputeBackend& backend = computeBackend();
    // The lock covers the read of the shared status; the braces release it before the rest of the
    // test.
    std::lock_guard<std::mutex> lock(backend.mutex);
    EXPECT_EQ(acceleratorCapabilitiesJson(state.status), acceleratorCapabilitiesJson(backend.status));
  }
  json placement = {{"ok", true}};
  // The annotation is written into the JSON object passed in. The at() calls below throw on a
  // missing key, which also fails the test.
  state.annotateToolResult(placement, "eda_calc_pcb_placement");
  const bool gpu = state.status.gpu_available;
  EXPECT_EQ(placement.at("compute_backend"), gpu ? "opencl_gpu" : "opencl_cpu");
  EXPECT_EQ(placement.at("compute_device"), state.status.device_name);
  EXPECT_EQ(placement.at("gpu_accelerated"), gpu);
  EXPECT_EQ(acceleratorCapabilitiesJson(state.status).at("gpu_available"), gpu);
  json layout = {{"ok", true}};
  state.annotateToolResult(layout, "eda_calc_schematic_layout");
  // This tool is not among the accelerated ones, so the flag is false even on a GPU, while the
  // score stays that of the device.
  EXPECT_EQ(layout.at("gpu_accelerated"), false);
  EXPECT_EQ(layout.at("capability_score"), placement.at("capability_score"));

  AcceleratorOptions off;
  off.enabled = false;
  const AcceleratorState disabled(off);
  EXPECT_FALSE(disabled.status.enabled);
  EXPECT_EQ(disabled.status.capability_score, 0);
  // Switching acceleration off zeroes the score but still names the same backend.
  EXPECT_EQ(disabled.status.backend, state.status.backend);
}

TEST(OpenClProbe, LeavesTheEnvironmentArrayWhereItWas) {
  // Other threads (Qt, fontconfig) read the environment while a probe runs;
  // the array they read must not move under them.
  char** const before = environ;
  ComputeBackend local;
  probeOpenClBackend(local, kOpenClLibraryName, true);
  // Compared right after the probe, before the release or a skip can run anything else. Setting a
  // new variable can make the C library allocate a larger array and repoint environ.
  const bool moved = environ != before;
  if (!local.ready) GTEST_SKIP() << "no OpenCL runtime with a device on this machine";
  releaseOpenClObjects(local);
  EXPECT_FALSE(moved);
}

// The value of HWLOC_PLUGINS_PATH in the environment this process started
// with (the kernel's copy of it), or "unset".
std::string startingPluginsPath() {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = "HWLOC_PLUGINS_PATH=";
  // Entries are separated by zero bytes. The clamp to size() matters for a last entry without one:
  // npos + 1 would wrap to 0 and start the loop over.
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    // Matching only at an entry's start avoids names that merely end the same way. With "A=1", a
    // zero byte and "HWLOC_PLUGINS_PATH=/x", the second entry starts at 4 and ends at 25, leaving
    // 25 - 4 - 19 = 2 characters, "/x".
    if (all.compare(at, prefix.size(), prefix) == 0) return all.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  // A variable set to nothing returns an empty string instead, as the shell's ${NAME-unset} does
  // in the test below.
  return "unset";
}

TEST(OpenClProbe, ChildrenDoNotInheritTheDriversVariable) {
  // The variable is set for the OpenCL driver of this process (and the driver
  // sets it again while it probes); a child (kicad-cli, freecadcmd) gets it
  // as this process started, here most likely without it.
  ComputeBackend local;
  probeOpenClBackend(local, kOpenClLibraryName, true);
  if (local.ready) releaseOpenClObjects(local);
  platform::ChildProcess child;
  ASSERT_EQ(child.spawn("/bin/sh", {"-c", "printf '%s' \"${HWLOC_PLUGINS_PATH-unset}\""}, ""),
            platform::SpawnStatus::Ok);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both conditions are needed, since a child can exit with output still in the pipe. The deadline
  // bounds the wait if it hangs.
  while (!(child.outputClosed() && child.hasExited()) && std::chrono::steady_clock::now() < deadline) {
    child.pumpOutput(100, 4096, [&output](platform::OutputStream, const char* data, std::size_t size) {
      // Both output streams land in one string, so an error message from the shell would fail the
      // comparison too.
      output.append(data, size);
    });
  }
  EXPECT_EQ(child.reap(), 0);
  EXPECT_EQ(output, startingPluginsPath());
}

TEST(OpenClProbe, SecondProbeOfTheSameRuntimeAndRelease) {
  // A separate backend object probes and releases the runtime again while the
  // process-wide one stays ready.
  const bool processReady = computeBackendReady();
  ComputeBackend local;
  probeOpenClBackend(local, kOpenClLibraryName, true);
  EXPECT_EQ(local.ready, processReady);
  if (local.ready) {
    EXPECT_EQ(local.status.device_name, computeBackend().status.device_name);
    releaseOpenClObjects(local);
    // Release has to reset the pointers as well as free the objects.
    EXPECT_EQ(local.library, nullptr);
    EXPECT_EQ(local.context, nullptr);
    EXPECT_EQ(local.auditKernel, nullptr);
  }
  // Without the switch the CPU device is refused.
  ComputeBackend gpuOnly;
  probeOpenClBackend(gpuOnly, kOpenClLibraryName, false);
  // Taken when the runtime offers no GPU, or there is no runtime at all; the refused probe must
  // not keep the library open.
  if (!gpuOnly.ready) {
    EXPECT_EQ(gpuOnly.status.backend, "cpu_native");
    EXPECT_EQ(gpuOnly.library, nullptr);
  } else {
    releaseOpenClObjects(gpuOnly);
  }
  EXPECT_EQ(computeBackendReady(), processReady);
}

}  // namespace
}  // namespace tesvo
