// Launches from several connection threads share one command queue: the
// backend lock must keep each launch whole, from its first buffer to the
// release of its last one.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "solvers/kernels/scripted_launch_fixture.h"

namespace tesvo {
namespace {

using test_support::AuditInputs;
using test_support::launchAudit;
using test_support::launchRaster;
using test_support::RasterInputs;
using test_support::ScriptedLaunch;

TEST_F(ScriptedLaunch, ConcurrentLaunchesNeverInterleave) {
  // Each enqueue pauses 300 us and checks that only its own launch's buffers
  // are alive; without the lock the other thread's buffers would show up.
  scriptLaunch(3, 300);
  constexpr int kLaunchesPerThread = 25;
  auto worker = [this](bool auditFirst, int* failures) {
    for (int i = 0; i < kLaunchesPerThread; ++i) {
      bool ok = false;
      if ((i % 2 == 0) == auditFirst) {
        AuditInputs in(6, 2, 2);
        ok = launchAudit(backend, in, 6, 2, 2) && in.violations == 3;
      } else {
        RasterInputs in(3);
        ok = launchRaster(backend, in, 16, 8, 2, 3);
      }
      if (!ok) ++*failures;
    }
  };
  int failuresA = 0, failuresB = 0;
  std::thread a(worker, true, &failuresA);
  std::thread b(worker, false, &failuresB);
  a.join();
  b.join();
  EXPECT_EQ(failuresA + failuresB, 0);
  EXPECT_EQ(count("enqueues"), 2 * kLaunchesPerThread);
  EXPECT_EQ(count("overlappingEnqueues"), 0);
  EXPECT_EQ(count("buffersReleased"), count("buffersCreated"));
  EXPECT_TRUE(lockIsFree());
}

}  // namespace
}  // namespace tesvo
