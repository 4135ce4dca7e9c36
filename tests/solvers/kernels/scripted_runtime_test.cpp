// The probe against a scripted OpenCL runtime: device choice, the figures it
// records, and the release of everything created when set-up fails.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/dynlib.h"
#include "solvers/kernels/compute_backend.h"

namespace tesvo {
namespace {

// Drives probeOpenClBackend against a fake OpenCL library whose devices and failures the tests
// script. SetUp loads the library and binds its control functions; a test then adds devices, may
// name a step to fail, probes a ComputeBackend, and compares the backend's handles and status with
// the counters the library kept. The script lives inside the loaded library, so it must be
// complete before the probe runs. Devices compete by compute units times clock plus memory in MiB,
// and the score reported for a GPU adds 100000.
constexpr std::uint64_t kMiB = 1048576;
constexpr unsigned long long kGpu = 4;          // CL_DEVICE_TYPE_GPU
constexpr unsigned long long kCpu = 2;          // CL_DEVICE_TYPE_CPU
constexpr unsigned long long kAccelerator = 8;  // CL_DEVICE_TYPE_ACCELERATOR

// Holds its own handle on the fake library for the whole test, so the counters can still be read
// after releaseOpenClObjects has cleared backend.library. SetUp leaves two platforms, 0 and 1,
// without devices; a test that needs another number calls reset again.
class ScriptedRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = platform::loadLibrary(TESVO_FAKE_OPENCL);
    ASSERT_NE(lib_, nullptr) << TESVO_FAKE_OPENCL;
    bind(reset, "fakecl_reset");
    bind(addDevice, "fakecl_add_device");
    bind(failDeviceIdsOn, "fakecl_fail_device_ids_on");
    bind(failAt, "fakecl_fail_at");
    bind(count, "fakecl_count");
    bind(kernelName, "fakecl_kernel_name");
    bind(buildOptions, "fakecl_build_options");
    bind(programLength, "fakecl_program_length");
    reset(2);
  }
  void TearDown() override { platform::unloadLibrary(lib_); }

  template <typename Fn>
  void bind(Fn& fn, const char* name) {
    void* address = platform::findSymbol(lib_, name);
    ASSERT_NE(address, nullptr) << name;
    // Copies the address bytewise, because C++ only conditionally supports casting an object
    // pointer to a function pointer. Nothing checks the signature, so the type declared for the
    // member must match the library's function.
    std::memcpy(&fn, &address, sizeof fn);
  }

  // Adds a GPU with no extensions whose largest allocation is a quarter of its memory: 2048 MiB
  // give 512 MiB.
  void addGpu(int platform, const char* name, unsigned units, unsigned clock, std::uint64_t mem) {
    addDevice(platform, kGpu, name, 0, "Fake Vendor", "9.9", units, clock, mem, mem / 4, "", 0);
  }

  void probe(ComputeBackend& backend, bool allowCpu = false) {
    probeOpenClBackend(backend, TESVO_FAKE_OPENCL, allowCpu);
  }

  // What a refused or failed probe must leave: the CPU status, scored at 100 per hardware thread
  // (800 for 8 threads), and null handles, so that nothing already released stays reachable.
  void expectCpuDescriptionAndNoHandles(const ComputeBackend& backend) {
    EXPECT_FALSE(backend.ready);
    EXPECT_EQ(backend.status.backend, "cpu_native");
    EXPECT_EQ(backend.status.device_name, "CPU Native Solver");
    EXPECT_FALSE(backend.status.gpu_available);
    EXPECT_EQ(backend.status.capability_score, 100 * static_cast<std::int64_t>(hardwareThreadCount()));
    EXPECT_EQ(backend.library, nullptr);
    EXPECT_EQ(backend.context, nullptr);
    EXPECT_EQ(backend.queue, nullptr);
    EXPECT_EQ(backend.program, nullptr);
    EXPECT_EQ(backend.orientationKernel, nullptr);
    EXPECT_EQ(backend.placementKernel, nullptr);
    EXPECT_EQ(backend.rasterKernel, nullptr);
    EXPECT_EQ(backend.auditKernel, nullptr);
  }

  // Filled by bind in SetUp and valid until TearDown unloads the library.
  void (*reset)(int) = nullptr;
  void (*addDevice)(int, unsigned long long, const char*, int, const char*, const char*, unsigned, unsigned,
                    unsigned long long, unsigned long long, const char*, int) = nullptr;
  void (*failDeviceIdsOn)(int) = nullptr;
  void (*failAt)(const char*) = nullptr;
  int (*count)(const char*) = nullptr;
  const char* (*kernelName)(int) = nullptr;
  const char* (*buildOptions)() = nullptr;
  unsigned long (*programLength)() = nullptr;

 private:
  void* lib_ = nullptr;
};

TEST_F(ScriptedRuntime, SetsUpTheBestGpuCompletely) {
  // Small GPU weighs 4 · 1000 + 1024 = 5024 and Big GPU 20 · 1500 + 8192 = 38192. Big CPU would
  // beat both with 256 · 5000 + 1024 = 1281024, so picking it would show that the type filter
  // failed.
  addGpu(0, "Small GPU", 4, 1000, 1024 * kMiB);
  addDevice(0, kCpu, "Big CPU", 0, "Fake Vendor", "9.9", 256, 5000, 1 << 30, 0, "", 0);
  addDevice(1, kGpu, "Big GPU   ", 3, "", "27.20.100", 20, 1500, 8192 * kMiB, 2048 * kMiB, "cl_khr_fp16 cl_khr_fp64",
            0);
  ComputeBackend backend;
  probe(backend);

  ASSERT_TRUE(backend.ready);
  EXPECT_EQ(count("contextPlatform"), 1);
  // Devices are numbered across platforms in the order added, so 2 is Big GPU, the only one on
  // platform 1.
  EXPECT_EQ(count("contextDevice"), 2);
  EXPECT_STREQ(buildOptions(), "-cl-fast-relaxed-math");
  EXPECT_EQ(programLength(), openClKernelProgramText().size());
  ASSERT_EQ(count("kernelsCreated"), 4);
  EXPECT_STREQ(kernelName(0), "evalOrientationOverhangs");
  EXPECT_STREQ(kernelName(1), "evalPlacementWirelength");
  EXPECT_STREQ(kernelName(2), "rasterizeObstacleClearance");
  EXPECT_STREQ(kernelName(3), "auditSegmentClearance");
  EXPECT_NE(backend.library, nullptr);
  EXPECT_NE(backend.context, nullptr);
  EXPECT_NE(backend.queue, nullptr);
  EXPECT_NE(backend.program, nullptr);
  EXPECT_NE(backend.auditKernel, nullptr);

  const AcceleratorStatus& s = backend.status;
  EXPECT_TRUE(s.gpu_available);
  EXPECT_EQ(s.backend, "opencl_gpu");
  EXPECT_EQ(s.device_name, "Big GPU");  // trailing blanks and NULs removed
  EXPECT_EQ(s.vendor, "GPU Vendor");    // empty vendor
  EXPECT_EQ(s.driver_version, "27.20.100");
  EXPECT_EQ(s.compute_units, 20);
  EXPECT_EQ(s.clock_mhz, 1500);
  EXPECT_EQ(s.global_mem_bytes, 8192 * kMiB);
  EXPECT_EQ(s.max_alloc_bytes, 2048 * kMiB);
  EXPECT_TRUE(s.fp16_supported);
  EXPECT_TRUE(s.fp64_supported);
  // 20 · 1500 + 8192 + 100000.
  EXPECT_EQ(s.capability_score, 138192);
  EXPECT_EQ(s.gpu_accelerated_tools.size(), 4u);

  releaseOpenClObjects(backend);
  EXPECT_EQ(count("releasedKernels"), 4);
  EXPECT_EQ(count("releasedPrograms"), 1);
  EXPECT_EQ(count("releasedQueues"), 1);
  EXPECT_EQ(count("releasedContexts"), 1);
  EXPECT_EQ(backend.library, nullptr);
  EXPECT_EQ(backend.context, nullptr);
  EXPECT_TRUE(backend.ready);  // release leaves ready and status alone
  EXPECT_EQ(backend.status.backend, "opencl_gpu");
}

// The three devices tie at 8 · 1000 + 0 = 8000; a later one must be strictly better to replace the
// choice, so number 0 stays.
TEST_F(ScriptedRuntime, EqualScoresKeepTheFirstEnumeratedDevice) {
  addGpu(0, "First", 8, 1000, 0);
  addGpu(0, "Second", 8, 1000, 0);
  addGpu(1, "Third", 8, 1000, 0);
  ComputeBackend backend;
  probe(backend);
  ASSERT_TRUE(backend.ready);
  EXPECT_EQ(backend.status.device_name, "First");
  EXPECT_EQ(count("contextDevice"), 0);
}

// Selection uses the raw unit count, 0 · 1500 + 4096, which still beats 1 · 1000. The reported
// score takes at least one unit and comes to 105596, while compute_units keeps showing the raw 0.
TEST_F(ScriptedRuntime, ZeroComputeUnitsScoreOnlyTheirMemoryButCountAsOne) {
  addGpu(0, "Zero units", 0, 1500, 4096 * kMiB);  // selection 4096
  addGpu(0, "One unit", 1, 1000, 0);              // selection 1000
  ComputeBackend backend;
  probe(backend);
  ASSERT_TRUE(backend.ready);
  EXPECT_EQ(backend.status.device_name, "Zero units");
  EXPECT_EQ(backend.status.compute_units, 0);
  EXPECT_EQ(backend.status.capability_score, 1 * 1500 + 4096 + 100000);
}

TEST_F(ScriptedRuntime, FailedNumericQueriesKeepTheirPresets) {
  // The last argument makes the numeric queries fail, so none of the 99s may show up: one unit at
  // 1000 MHz without memory scores 101000.
  addDevice(0, kGpu, "Quiet", 0, "V", "1", 99, 99, 99, 99, "", 1);
  ComputeBackend backend;
  probe(backend);
  ASSERT_TRUE(backend.ready);
  EXPECT_EQ(backend.status.compute_units, 1);
  EXPECT_EQ(backend.status.clock_mhz, 1000);
  EXPECT_EQ(backend.status.global_mem_bytes, 0u);
  EXPECT_EQ(backend.status.max_alloc_bytes, 0u);
  EXPECT_EQ(backend.status.capability_score, 1000 + 100000);
}

TEST_F(ScriptedRuntime, PlatformWhoseDeviceListFailsIsSkipped) {
  // Unlisted would win with 64 · 2000 = 128000 against 2 · 1000 = 2000, so the name Listed proves
  // that platform 0 dropped out without ending the search.
  addGpu(0, "Unlisted", 64, 2000, 0);
  addGpu(1, "Listed", 2, 1000, 0);
  failDeviceIdsOn(0);
  ComputeBackend backend;
  probe(backend);
  ASSERT_TRUE(backend.ready);
  EXPECT_EQ(backend.status.device_name, "Listed");
}

TEST_F(ScriptedRuntime, OnlyGpuDevicesCountUnlessCpuDevicesAreAdmitted) {
  addDevice(0, kCpu, "A CPU", 0, "V", "1", 16, 3000, 1 << 30, 0, "", 0);
  addDevice(1, kAccelerator, "An accelerator", 0, "V", "1", 16, 3000, 1 << 30, 0, "", 0);
  ComputeBackend refused;
  probe(refused);
  expectCpuDescriptionAndNoHandles(refused);
  EXPECT_EQ(count("contextDevice"), -1) << "no context may be created";

  ComputeBackend admitted;
  probe(admitted, /*allowCpu=*/true);
  ASSERT_TRUE(admitted.ready);
  EXPECT_EQ(admitted.status.device_name, "A CPU");
  // The CPU device serves the device paths but is never reported as a GPU.
  EXPECT_TRUE(admitted.status.opencl_ready);
  EXPECT_FALSE(admitted.status.gpu_available);
  EXPECT_EQ(admitted.status.backend, "opencl_cpu");
  EXPECT_TRUE(admitted.status.gpu_accelerated_tools.empty());
  // Follows the status into what a tool caller reads: the annotated result and the capabilities
  // must both deny a GPU, although the backend is ready.
  AcceleratorState state;
  state.installStatus(admitted.status);
  json result = {{"ok", true}};
  state.annotateToolResult(result, "eda_calc_pcb_placement");
  EXPECT_EQ(result.at("compute_backend"), "opencl_cpu");
  EXPECT_EQ(result.at("gpu_accelerated"), false);
  EXPECT_EQ(acceleratorCapabilitiesJson(admitted.status).at("gpu_available"), false);
}

TEST_F(ScriptedRuntime, NoPlatformMeansCpu) {
  // Replaces the two platforms SetUp made, so the probe finds an empty platform list.
  reset(0);
  ComputeBackend backend;
  probe(backend);
  expectCpuDescriptionAndNoHandles(backend);
}

TEST_F(ScriptedRuntime, SetUpFailureReleasesWhatWasCreated) {
  // One set-up step that fails, and how many objects of each kind must then be released. The
  // failing step's own object does not count, as it never came into being: failing at kernel2
  // leaves kernels 0 and 1, hence 2. The build step fails after the program exists, so the program
  // is released too.
  struct Case {
    const char* step;
    int kernels;
    int programs;
    int queues;
    int contexts;
  };
  // clang-format off
  const Case cases[] = {
      {"context", 0, 0, 0, 0}, {"queue", 0, 0, 0, 1},   {"program", 0, 0, 1, 1},
      {"build", 0, 1, 1, 1},   {"kernel0", 0, 1, 1, 1}, {"kernel1", 1, 1, 1, 1},
      {"kernel2", 2, 1, 1, 1}, {"kernel3", 3, 1, 1, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The reset has to come first: the release counts below are for this case alone, and the
    // device and the failing step are scripted onto the fresh runtime.
    reset(1);
    addGpu(0, "Flaky GPU", 8, 1200, 2048 * kMiB);
    failAt(c.step);
    ComputeBackend backend;
    probe(backend);
    expectCpuDescriptionAndNoHandles(backend);
    EXPECT_EQ(count("releasedKernels"), c.kernels);
    EXPECT_EQ(count("releasedPrograms"), c.programs);
    EXPECT_EQ(count("releasedQueues"), c.queues);
    EXPECT_EQ(count("releasedContexts"), c.contexts);
  }
}

}  // namespace
}  // namespace tesvo
