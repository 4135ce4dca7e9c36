#pragma once

// A backend set up on the scripted OpenCL runtime (fake_opencl.c), for tests
// of the kernel launchers: every device call is counted, buffers are real
// memory, and a failure can be scripted at any step.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dynlib.h"
#include "solvers/kernels/compute_backend.h"

namespace tesvo::test_support {

class ScriptedLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = platform::loadLibrary(TESVO_FAKE_OPENCL);
    ASSERT_NE(lib_, nullptr) << TESVO_FAKE_OPENCL;
    bind(reset, "fakecl_reset");
    bind(addDevice, "fakecl_add_device");
    bind(failAt, "fakecl_fail_at");
    bind(count, "fakecl_count");
    bind(scriptLaunch, "fakecl_script_launch");
    bind(intArg, "fakecl_int_arg");
    bind(bufferSize, "fakecl_buffer_size");
    bind(bufferFlags, "fakecl_buffer_flags");
    bind(globalSize, "fakecl_global_size");
    bind(lastReadBytes, "fakecl_last_read_bytes");
    resetRuntime();
  }
  void TearDown() override {
    releaseOpenClObjects(backend);
    platform::unloadLibrary(lib_);
  }

  // A fresh runtime with one GPU whose largest allocation is 16 MiB, and the
  // backend probed on it; the launch counters start at 0.
  void resetRuntime() {
    releaseOpenClObjects(backend);
    reset(1);
    addDevice(0, 4 /* GPU */, "Scripted GPU", 0, "Fake Vendor", "1.0", 8, 1000, 64ull << 20, 16ull << 20, "", 0);
    probeOpenClBackend(backend, TESVO_FAKE_OPENCL, false);
    ASSERT_TRUE(backend.ready);
  }

  bool lockIsFree() {
    if (!backend.mutex.try_lock()) return false;
    backend.mutex.unlock();
    return true;
  }

  template <typename Fn>
  void bind(Fn& fn, const char* name) {
    void* address = platform::findSymbol(lib_, name);
    ASSERT_NE(address, nullptr) << name;
    std::memcpy(&fn, &address, sizeof fn);
  }

  ComputeBackend backend;
  void (*reset)(int) = nullptr;
  void (*addDevice)(int, unsigned long long, const char*, int, const char*, const char*, unsigned, unsigned,
                    unsigned long long, unsigned long long, const char*, int) = nullptr;
  void (*failAt)(const char*) = nullptr;
  int (*count)(const char*) = nullptr;
  void (*scriptLaunch)(int, int) = nullptr;
  int (*intArg)(int, int) = nullptr;
  unsigned long (*bufferSize)(int) = nullptr;
  unsigned long long (*bufferFlags)(int) = nullptr;
  unsigned long (*globalSize)() = nullptr;
  unsigned long (*lastReadBytes)() = nullptr;

 private:
  void* lib_ = nullptr;
};

// Inputs of one audit launch: n segments, p pads, v vias (contents do not
// matter to the scripted runtime).
struct AuditInputs {
  AuditInputs(int n, int p, int v)
      : segments(static_cast<std::size_t>(n)),
        props(static_cast<std::size_t>(n)),
        pads0(static_cast<std::size_t>(p)),
        pads1(static_cast<std::size_t>(p)),
        vias(static_cast<std::size_t>(v)) {}
  std::vector<ClFloat4> segments, props, pads0, pads1, vias;
  std::vector<int> anchored;
  int violations = -1;
  std::vector<int> pairs;
};

inline bool launchAudit(ComputeBackend& backend, AuditInputs& in, int n, int p, int v) {
  return backend.launchAuditSegmentClearance(n, p, v, 0.15f, in.segments, in.props, in.pads0, in.pads1, in.vias,
                                             in.anchored, in.violations, in.pairs);
}

struct RasterInputs {
  explicit RasterInputs(int prims)
      : geom0(static_cast<std::size_t>(prims)),
        geom1(static_cast<std::size_t>(prims)),
        meta(static_cast<std::size_t>(prims)) {}
  std::vector<ClFloat4> geom0, geom1;
  std::vector<ClInt4> meta;
  std::vector<int> cells, vias;
};

inline bool launchRaster(ComputeBackend& backend, RasterInputs& in, int gx, int gy, int layers, int prims) {
  return backend.launchRasterizeObstacleClearance(gx, gy, layers, prims, 0.0f, 0.0f, 0.25f, in.geom0, in.geom1, in.meta,
                                                  in.cells, in.vias);
}

}  // namespace tesvo::test_support
