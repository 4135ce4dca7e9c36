#include "common/call_control.h"

namespace tesvo {

namespace {
thread_local CallControl* tCurrent = nullptr;
}

CallControl* currentCall() noexcept { return tCurrent; }

CallScope::CallScope(CallControl* control) noexcept : previous_(tCurrent) { tCurrent = control; }

CallScope::~CallScope() { tCurrent = previous_; }

bool callCancelled() noexcept { return tCurrent != nullptr && tCurrent->cancelled(); }

void throwIfCallCancelled() {
  if (callCancelled()) throw CallCancelled();
}

}  // namespace tesvo
