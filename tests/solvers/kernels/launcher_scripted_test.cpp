// The kernel launchers against the scripted OpenCL runtime: refusals that
// never reach the device, a failure at every device step releasing what was
// created and the lock, and what a successful launch hands the device.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "solvers/kernels/scripted_launch_fixture.h"

namespace tesvo {
namespace {

using test_support::AuditInputs;
using test_support::launchAudit;
using test_support::launchRaster;
using test_support::RasterInputs;
using test_support::ScriptedLaunch;

// Drives the audit and raster launchers against the fake runtime and checks both their results and
// the traces they leave there: buffer sizes and flags, kernel arguments, counters and the
// backend's lock. The tests use small inputs whose expected sizes can be worked out by hand.
// Kernel 3 is the audit with 8 buffers and kernel 2 the raster with 5. The fake's reset clears the
// script along with the counters, so scriptLaunch and failAt have to follow a reset.
constexpr unsigned long long kReadOnlyCopy = 0x24;
constexpr unsigned long long kWriteOnly = 0x2;
// The 0x20 bit is CL_MEM_COPY_HOST_PTR, here joined to CL_MEM_READ_WRITE (0x1); in kReadOnlyCopy
// it is joined to CL_MEM_READ_ONLY (0x4).
constexpr unsigned long long kReadWriteCopy = 0x21;

TEST_F(ScriptedLaunch, RefusalsNeverReachTheDevice) {
  struct Case {
    const char* what;
    // Builds its own inputs on each call, so a list shortened for one case does not affect the
    // next.
    std::function<bool(ComputeBackend&)> launch;
  };
  // clang-format off
  const Case cases[] = {
      {"raster, 9 layers", [](ComputeBackend& b) { RasterInputs in(4); return launchRaster(b, in, 8, 8, 9, 4); }},
      {"raster, 0 layers", [](ComputeBackend& b) { RasterInputs in(4); return launchRaster(b, in, 8, 8, 0, 4); }},
      {"raster, 0 primitives", [](ComputeBackend& b) { RasterInputs in(4); return launchRaster(b, in, 8, 8, 2, 0); }},
      {"raster, 0 columns", [](ComputeBackend& b) { RasterInputs in(4); return launchRaster(b, in, 0, 8, 2, 4); }},
      {"raster, negative rows", [](ComputeBackend& b) { RasterInputs in(4); return launchRaster(b, in, 8, -8, 2, 4); }},
      // 65536 x 65536 wraps to 0 in 32 bits; 46341^2 just exceeds 2^31 - 1.
      {"raster, plane cells wrap to 0", [](ComputeBackend& b) { RasterInputs in(4); return launchRaster(b, in, 65536, 65536, 1, 4); }},
      {"raster, plane cells over 2^31 - 1", [](ComputeBackend& b) { RasterInputs in(4); return launchRaster(b, in, 46341, 46341, 1, 4); }},
      // 2048 x 2048 x 2 layers x 4 bytes = 32 MiB over the 16 MiB allocation limit.
      {"raster, cell planes over the allocation limit", [](ComputeBackend& b) { RasterInputs in(4); return launchRaster(b, in, 2048, 2048, 2, 4); }},
      {"raster, short geometry list", [](ComputeBackend& b) { RasterInputs in(4); in.geom0.pop_back(); return launchRaster(b, in, 8, 8, 2, 4); }},
      {"raster, short radius list", [](ComputeBackend& b) { RasterInputs in(4); in.geom1.pop_back(); return launchRaster(b, in, 8, 8, 2, 4); }},
      {"raster, short meta list", [](ComputeBackend& b) { RasterInputs in(4); in.meta.clear(); return launchRaster(b, in, 8, 8, 2, 4); }},
      {"audit, 0 segments", [](ComputeBackend& b) { AuditInputs in(3, 1, 1); return launchAudit(b, in, 0, 1, 1); }},
      {"audit, negative pads", [](ComputeBackend& b) { AuditInputs in(3, 1, 1); return launchAudit(b, in, 3, -1, 1); }},
      {"audit, negative vias", [](ComputeBackend& b) { AuditInputs in(3, 1, 1); return launchAudit(b, in, 3, 1, -1); }},
      {"audit, short segment list", [](ComputeBackend& b) { AuditInputs in(3, 1, 1); return launchAudit(b, in, 4, 1, 1); }},
      {"audit, short property list", [](ComputeBackend& b) { AuditInputs in(3, 1, 1); in.props.pop_back(); return launchAudit(b, in, 3, 1, 1); }},
      {"audit, short pad list", [](ComputeBackend& b) { AuditInputs in(3, 1, 1); in.pads1.clear(); return launchAudit(b, in, 3, 1, 1); }},
      {"audit, short via list", [](ComputeBackend& b) { AuditInputs in(3, 1, 1); return launchAudit(b, in, 3, 1, 2); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.launch(backend));
    // There is no reset between cases, so the count covers all cases so far. Even a single buffer
    // creation before the refusal would show.
    EXPECT_EQ(count("launchCalls"), 0);
    EXPECT_TRUE(lockIsFree());
  }

  // A backend that is not ready (e.g. released at exit) refuses both.
  backend.ready = false;
  // These sizes fit the inputs, which leaves the cleared ready flag as the reason for the refusal.
  RasterInputs raster(4);
  EXPECT_FALSE(launchRaster(backend, raster, 8, 8, 2, 4));
  AuditInputs audit(3, 1, 1);
  EXPECT_FALSE(launchAudit(backend, audit, 3, 1, 1));
  EXPECT_EQ(count("launchCalls"), 0);
}

TEST_F(ScriptedLaunch, AuditLaunchHandsTheDeviceItsDocumentedBuffersAndArguments) {
  // 5000 is above the capacity of 4096 pairs, so the reported count and the number of pairs
  // returned must differ.
  scriptLaunch(5000, 0);
  AuditInputs in(3, 0, 2);
  in.anchored.assign(10, -1);  // longer than needed: cut to one flag per segment
  ASSERT_TRUE(launchAudit(backend, in, 3, 0, 2));
  EXPECT_EQ(in.anchored, std::vector<int>(3, 3));
  EXPECT_EQ(in.violations, 5000);  // the full count, beyond the capacity
  // 4096 pairs of two ints each.
  ASSERT_EQ(in.pairs.size(), 8192u);
  EXPECT_EQ(lastReadBytes(), 4096u * 8);  // only the capacity's worth of pairs is read
  // The fake writes i / 2 + i % 2 into int i: 8190 gives 4095 + 0 and 8191 gives 4095 + 1, so the
  // last pair is (4095, 4096).
  EXPECT_EQ(in.pairs[8190], 4095);
  EXPECT_EQ(in.pairs[8191], 4096);

  // With 3 segments, no pads and 2 vias: 3 x 16 = 48, 2 x 16 = 32, one 4-byte flag per segment =
  // 12, one int for the counter, and 8 bytes for each pair of the capacity.
  const unsigned long sizes[8] = {48, 48, 16, 16, 32, 12, 4, 4096 * 8};  // empty pad lists: 16 bytes
  const unsigned long long flags[8] = {kReadOnlyCopy, kReadOnlyCopy, kReadOnlyCopy,  kReadOnlyCopy,
                                       kReadOnlyCopy, kWriteOnly,    kReadWriteCopy, kWriteOnly};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bufferSize(i), sizes[i]);
    EXPECT_EQ(bufferFlags(i), flags[i]);
  }
  EXPECT_EQ(intArg(3, 0), 3);
  EXPECT_EQ(intArg(3, 1), 0);
  EXPECT_EQ(intArg(3, 2), 2);
  EXPECT_EQ(intArg(3, 12), 4096);
  EXPECT_EQ(globalSize(), 3u);
  EXPECT_EQ(count("buffersReleased"), 8);
  EXPECT_TRUE(lockIsFree());

  // No violations: the pairs are not read, and the launch succeeds.
  resetRuntime();
  scriptLaunch(0, 0);
  // Uses the same inputs again, which still hold 5000 violations, so the launch has to overwrite
  // the old count.
  ASSERT_TRUE(launchAudit(backend, in, 3, 0, 2));
  EXPECT_EQ(in.violations, 0);
  // One read for the anchored flags and one for the counter.
  EXPECT_EQ(count("reads"), 2);
}

TEST_F(ScriptedLaunch, RasterLaunchHandsTheDeviceItsDocumentedBuffersAndArguments) {
  RasterInputs in(2);
  ASSERT_TRUE(launchRaster(backend, in, 5, 3, 2, 2));
  // 5 columns x 3 rows x 2 layers = 30 cells, while vias have a single plane of 5 x 3 = 15.
  EXPECT_EQ(in.cells, std::vector<int>(30, 7));
  EXPECT_EQ(in.vias, std::vector<int>(15, 9));
  // Two primitives at 16 bytes in each input list, then 30 and 15 ints of 4 bytes for the outputs.
  const unsigned long sizes[5] = {32, 32, 32, 120, 60};
  const unsigned long long flags[5] = {kReadOnlyCopy, kReadOnlyCopy, kReadOnlyCopy, kWriteOnly, kWriteOnly};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bufferSize(i), sizes[i]);
    EXPECT_EQ(bufferFlags(i), flags[i]);
  }
  EXPECT_EQ(intArg(2, 0), 5);
  EXPECT_EQ(intArg(2, 1), 3);
  EXPECT_EQ(intArg(2, 2), 2);
  EXPECT_EQ(intArg(2, 3), 2);
  // One work-item per cell of the plane, 5 x 3, and not one per layer.
  EXPECT_EQ(globalSize(), 15u);
  EXPECT_EQ(count("buffersReleased"), 5);
  EXPECT_TRUE(lockIsFree());
}

TEST_F(ScriptedLaunch, EveryFailedDeviceStepFailsTheLaunchAndReleasesItsBuffers) {
  struct Case {
    std::string step;
    bool audit;
    int created;  // buffers that existed when the step failed
  };
  std::vector<Case> cases;
  // When creation i fails, buffers 0 to i - 1 exist, so i of them must be released. The fake
  // leaves the failed one out of its count.
  for (int i = 0; i < 8; ++i) cases.push_back({"buffer" + std::to_string(i), true, i});
  for (int i = 0; i < 5; ++i) cases.push_back({"buffer" + std::to_string(i), false, i});
  for (bool audit : {true, false}) {
    // Arguments, enqueue and reads come after the last buffer is created, so a failure there has
    // the full set to release.
    const int all = audit ? 8 : 5;
    cases.push_back({"arg", audit, all});
    cases.push_back({"enqueue", audit, all});
    cases.push_back({"read0", audit, all});
    cases.push_back({"read1", audit, all});
  }
  // The pairs read of an audit that found violations: a failure here used to
  // pass for a clean board.
  cases.push_back({"read2", true, 8});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + (c.audit ? " (audit)" : " (raster)"));
    resetRuntime();
    // The count must not be 0: without violations the audit skips the pairs, and "read2" would
    // never be reached.
    scriptLaunch(7, 0);
    failAt(c.step.c_str());
    // Starts as true so that only a launcher's own false result satisfies the check below.
    bool launched = true;
    if (c.audit) {
      AuditInputs in(4, 2, 1);
      launched = launchAudit(backend, in, 4, 2, 1);
    } else {
      RasterInputs in(3);
      launched = launchRaster(backend, in, 6, 4, 3, 3);
    }
    EXPECT_FALSE(launched);
    EXPECT_EQ(count("buffersCreated"), c.created);
    EXPECT_EQ(count("buffersReleased"), c.created);
    EXPECT_TRUE(lockIsFree());
  }
}

TEST_F(ScriptedLaunch, WrappedViolationCounterFailsTheAudit) {
  // The counter is read as a signed int, so a count that ran past 2^31 - 1 shows up negative. The
  // audit must fail then and not report a number.
  scriptLaunch(-5, 0);
  AuditInputs in(2, 0, 0);
  EXPECT_FALSE(launchAudit(backend, in, 2, 0, 0));
  // The bad count is found only after the device has run, so all 8 buffers exist and must still be
  // released.
  EXPECT_EQ(count("buffersReleased"), 8);
}

}  // namespace
}  // namespace tesvo
