/*
 * Checks how a compute device is found, chosen and described. Probing an OpenCL runtime fills a
 * ComputeBackend, and the failure paths tested here must leave it with null handles and a status
 * that describes the CPU; expectCpuDescription holds that common check. The later tests need no
 * runtime and use hand-made device records to score and choose a device, turn it into an
 * AcceleratorStatus and trim its strings. An environment variable is cleared before the tests
 * start, so that CPU devices stay out of the process-wide backend.
 */
#include "solvers/kernels/compute_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "solvers/kernels/opencl_test_env.h"

namespace tesvo {
namespace {

// This program checks the default configuration: CPU devices are not admitted.
const bool kCpuDevicesRefused = [] {
  // Runs during static initialization, before any test body can ask for the process backend. The
  // variable is cleared first, so that the runtime setup already sees the default configuration.
  testing_support::unsetTestEnv(kOpenClAllowCpuEnv);
  test_support::prepareOpenClRuntimeForTests();
  return true;
}();

constexpr std::uint64_t kMiB = 1048576;

void expectCpuDescription(const ComputeBackend& backend) {
  const std::int32_t threads = hardwareThreadCount();
  EXPECT_FALSE(backend.ready);
  EXPECT_EQ(backend.library, nullptr);
  EXPECT_EQ(backend.context, nullptr);
  EXPECT_EQ(backend.queue, nullptr);
  EXPECT_EQ(backend.program, nullptr);
  EXPECT_EQ(backend.orientationKernel, nullptr);
  EXPECT_EQ(backend.placementKernel, nullptr);
  EXPECT_EQ(backend.rasterKernel, nullptr);
  EXPECT_EQ(backend.auditKernel, nullptr);
  // Entry points are addresses inside the loaded library. One left behind after the library is
  // released would dangle.
  for (void* entry : backend.entryPoints) EXPECT_EQ(entry, nullptr);
  const AcceleratorStatus& s = backend.status;
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.gpu_available);
  EXPECT_EQ(s.backend, "cpu_native");
  EXPECT_EQ(s.device_name, "CPU Native Solver");
  EXPECT_EQ(s.vendor, "Host CPU");
  EXPECT_EQ(s.driver_version, "");
  EXPECT_EQ(s.compute_units, threads);
  EXPECT_EQ(s.cpu_threads, threads);
  EXPECT_EQ(s.clock_mhz, 0);
  EXPECT_EQ(s.global_mem_bytes, 0u);
  EXPECT_EQ(s.max_alloc_bytes, 0u);
  EXPECT_FALSE(s.fp16_supported);
  EXPECT_FALSE(s.fp64_supported);
  EXPECT_EQ(s.capability_score, 100 * static_cast<std::int64_t>(threads));
  EXPECT_TRUE(s.gpu_accelerated_tools.empty());
}

TEST(ComputeBackendCpuPath, ProcessBackendIsTheCpuWithoutTheSwitch) {
  ASSERT_TRUE(kCpuDevicesRefused);
  ComputeBackend& backend = computeBackend();
  // Both calls must return the same object: the backend is shared by the whole process, so a
  // change made through one reference is seen through the others.
  EXPECT_EQ(&backend, &computeBackend());
  if (computeBackendReady()) GTEST_SKIP() << "an OpenCL GPU is present on this machine";
  expectCpuDescription(backend);
}

TEST(ComputeBackendCpuPath, MissingRuntimeKeepsTheCpuDescription) {
  ComputeBackend backend;
  // The marker proves that a failed probe rewrites the status instead of leaving the old contents
  // in place.
  backend.status.device_name = "stale";
  probeOpenClBackend(backend, "libtesvo-no-such-opencl.so.1", true);
  expectCpuDescription(backend);
}

TEST(ComputeBackendCpuPath, MissingEntryPointReleasesTheRuntime) {
  ComputeBackend backend;
  // Here the library does load, so the probe has to undo work already done. CPU devices are
  // admitted by the last argument, which rules out their refusal as the cause of the fallback.
  probeOpenClBackend(backend, TESVO_FAKE_OPENCL_PARTIAL, true);
  // Handle released, no entry point left pointing into it.
  expectCpuDescription(backend);
}

TEST(ComputeBackendCpuPath, OpenClCpuDeviceIsNeverChosenWithoutTheSwitch) {
  // With PoCL installed the runtime loads and lists a CPU device; the probe
  // must still end on the CPU description.
  ComputeBackend backend;
  probeOpenClBackend(backend, kOpenClLibraryName, false);
  if (backend.ready) {
    // This backend is local to the test and owns what the probe created. The release must come
    // before the skip, because GTEST_SKIP returns from the test.
    releaseOpenClObjects(backend);
    GTEST_SKIP() << "an OpenCL GPU is present on this machine";
  }
  expectCpuDescription(backend);
}

TEST(CpuBackendStatus, HundredPerThreadAtLeastOneThread) {
  struct Case {
    std::int32_t threads;
    std::int32_t expectedThreads;
  };
  // Zero and negative counts are raised to one thread, so the lowest score is 100, while 64
  // threads give 6400.
  for (const Case& c : {Case{0, 1}, Case{-2, 1}, Case{1, 1}, Case{8, 8}, Case{64, 64}}) {
    const AcceleratorStatus s = cpuBackendStatus(c.threads);
    EXPECT_EQ(s.cpu_threads, c.expectedThreads) << c.threads;
    EXPECT_EQ(s.compute_units, c.expectedThreads) << c.threads;
    EXPECT_EQ(s.capability_score, 100 * c.expectedThreads) << c.threads;
  }
  EXPECT_GE(hardwareThreadCount(), 1);
}

// Driver version, extensions, allocation limit and isGpu keep their defaults. A record from this
// helper counts as a GPU unless a test clears isGpu.
OpenClDeviceInfo device(const char* name, std::uint32_t units, std::uint32_t clock, std::uint64_t mem) {
  OpenClDeviceInfo d;
  d.name = name;
  d.vendor = "V";
  d.computeUnits = units;
  d.clockMhz = clock;
  d.globalMemBytes = mem;
  return d;
}

TEST(OpenClDeviceSelection, ScoreAndChoice) {
  struct ScoreCase {
    OpenClDeviceInfo d;
    std::int64_t expected;
  };
  // The selection score is units * max(clock, 1000) + whole MiB: 20 * 1000 + 8192 = 28192 for "b".
  // Unlike the capability score it has no 100000 base and does not raise zero units to one, so
  // "zero units" scores just its 2048 MiB. For "huge" the 64-bit product read as signed is
  // -8589934591.
  const ScoreCase scores[] = {
      {device("a", 20, 1500, 8192 * kMiB), 20 * 1500 + 8192},
      {device("b", 20, 800, 8192 * kMiB), 20 * 1000 + 8192},
      {device("zero units", 0, 1500, 2048 * kMiB), 2048},
      {device("partial MiB", 1, 1000, kMiB - 1), 1000},
      {device("huge", 0xFFFFFFFFu, 0xFFFFFFFFu, 0), static_cast<std::int64_t>(0xFFFFFFFE00000001ULL)},
  };
  for (const ScoreCase& c : scores) EXPECT_EQ(openClSelectionScore(c.d), c.expected) << c.d.name;

  EXPECT_EQ(chooseOpenClDevice(nullptr, 0), -1);
  // The scores are 1000, 8000 and 8000. On a tie the earlier device wins, so the index is 1 and
  // the choice follows the listing order.
  const std::vector<OpenClDeviceInfo> tie = {device("small", 1, 1000, 0), device("first", 8, 1000, 0),
                                             device("second", 8, 1000, 0)};
  EXPECT_EQ(chooseOpenClDevice(tie.data(), tie.size()), 1);
  // A score of 0 is still a valid choice. A search that demanded more than 0 would return -1, the
  // result kept for an empty list.
  const std::vector<OpenClDeviceInfo> zero = {device("zero", 0, 1000, 0)};
  EXPECT_EQ(chooseOpenClDevice(zero.data(), zero.size()), 0);
}

TEST(OpenClDeviceSelection, DeviceStatus) {
  OpenClDeviceInfo d = device("GPU X", 20, 1500, 8192 * kMiB);
  d.driverVersion = "1.2.3";
  d.maxAllocBytes = 2048 * kMiB;
  // Only fp64 is listed, between two other extensions, so the fp64 flag must be set and the fp16
  // flag must stay false.
  d.extensions = "cl_khr_global_int32_base_atomics cl_khr_fp64 cl_khr_int64";
  AcceleratorStatus s = openClDeviceStatus(d, 12);
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.gpu_available);
  EXPECT_TRUE(s.opencl_ready);
  EXPECT_EQ(s.backend, "opencl_gpu");
  // A CPU device is described as what it is.
  OpenClDeviceInfo cpu = d;
  // With isGpu cleared, the device is still ready for OpenCL but gets no GPU flag and no
  // accelerated tools. The emptied strings bring out the CPU fallback names.
  cpu.isGpu = false;
  cpu.name.clear();
  cpu.vendor.clear();
  const AcceleratorStatus c = openClDeviceStatus(cpu, 12);
  EXPECT_TRUE(c.opencl_ready);
  EXPECT_FALSE(c.gpu_available);
  EXPECT_EQ(c.backend, "opencl_cpu");
  EXPECT_EQ(c.device_name, "OpenCL CPU");
  EXPECT_EQ(c.vendor, "CPU Vendor");
  EXPECT_TRUE(c.gpu_accelerated_tools.empty());
  EXPECT_EQ(s.device_name, "GPU X");
  EXPECT_EQ(s.vendor, "V");
  EXPECT_EQ(s.driver_version, "1.2.3");
  EXPECT_EQ(s.compute_units, 20);
  EXPECT_EQ(s.clock_mhz, 1500);
  EXPECT_EQ(s.global_mem_bytes, 8192 * kMiB);
  EXPECT_EQ(s.max_alloc_bytes, 2048 * kMiB);
  EXPECT_FALSE(s.fp16_supported);
  EXPECT_TRUE(s.fp64_supported);
  EXPECT_EQ(s.cpu_threads, 12);
  EXPECT_EQ(s.capability_score, 138192);
  EXPECT_EQ(s.gpu_accelerated_tools,
            (std::vector<std::string>{"cad_calc_print_orientation_dfm", "eda_calc_pcb_placement",
                                      "eda_calc_pcb_autoroute", "eda_calc_pcb_connectivity_audit"}));

  OpenClDeviceInfo bare = device("", 0, 800, 0);
  bare.vendor.clear();
  bare.extensions = "cl_khr_fp16";
  // The reported units and clock stay raw at 0 and 800; the minimums of one unit and 1000 MHz
  // apply to the score alone. The thread count, in contrast, is itself raised from 0 to 1.
  s = openClDeviceStatus(bare, 0);
  EXPECT_EQ(s.device_name, "OpenCL GPU");
  EXPECT_EQ(s.vendor, "GPU Vendor");
  EXPECT_EQ(s.compute_units, 0);
  EXPECT_EQ(s.clock_mhz, 800);
  EXPECT_TRUE(s.fp16_supported);
  EXPECT_FALSE(s.fp64_supported);
  EXPECT_EQ(s.cpu_threads, 1);
  EXPECT_EQ(s.capability_score, 1 * 1000 + 100000);  // zero units count as one
}

// NULs and spaces are stripped from the end in any mixture, while leading spaces, inner NULs and
// tabs stay. The raw strings with NULs are built with an explicit length, because construction
// from a plain literal would stop at the first NUL.
TEST(OpenClDeviceSelection, DeviceInfoStringsLoseTrailingNulsAndBlanks) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {std::string("GPU\0", 4), "GPU"},
      {std::string("GPU  \0\0 \0", 9), "GPU"},
      {"  GPU X  ", "  GPU X"},
      {std::string("A\0B\0", 4), std::string("A\0B", 3)},
      {std::string("\0 \0", 3), ""},
      {"", ""},
      {"tab\t", "tab\t"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimDeviceInfoString(c.raw), c.expected);
}

}  // namespace
}  // namespace tesvo
