/*
 * Checks that a control becomes the thread's current call while a scope holds it, that nested
 * scopes put the outer one back, and that cancelling the inner control leaves the outer alone.
 */
#include "common/call_control.h"

#include <gtest/gtest.h>

#include <thread>

namespace tesvo {
namespace {

TEST(CallControl, ScopesNestAndRestoreAndCancelIsSeenOnlyInsideTheCall) {
  EXPECT_EQ(currentCall(), nullptr);
  EXPECT_NO_THROW(throwIfCallCancelled());
  CallControl outer;
  CallControl inner;
  {
    CallScope a(&outer);
    EXPECT_EQ(currentCall(), &outer);
    {
      CallScope b(&inner);
      inner.cancel();
      EXPECT_TRUE(callCancelled());
      EXPECT_THROW(throwIfCallCancelled(), CallCancelled);
    }
    EXPECT_EQ(currentCall(), &outer);
    EXPECT_FALSE(callCancelled());
  }
  EXPECT_EQ(currentCall(), nullptr);
  EXPECT_FALSE(callCancelled());
}

TEST(CallControl, AWorkerThreadSeesTheCallersControlOnlyWhenItInstallsIt) {
  CallControl control;
  control.cancel();
  CallScope scope(&control);
  bool bare = true;
  bool installed = false;
  std::thread([&] { bare = callCancelled(); }).join();
  // The init capture runs on the calling thread, where the scope is active. Inside the lambda body
  // currentCall() would run on the new thread instead.
  std::thread([&, c = currentCall()] {
    CallScope worker(c);
    installed = callCancelled();
  }).join();
  EXPECT_FALSE(bare);
  EXPECT_TRUE(installed);
}

}  // namespace
}  // namespace tesvo
