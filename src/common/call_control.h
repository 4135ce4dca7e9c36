#pragma once

#include <atomic>
#include <stdexcept>

namespace tesvo {

// Thrown by long work when its call was cancelled; the dispatcher catches it.
class CallCancelled : public std::runtime_error {
 public:
  CallCancelled() : std::runtime_error("call cancelled") {}
};

// Shared by a running call and whoever may end it early: the connection that
// carries it (cancelled when the client leaves) and the server (cancelled when
// it stops). Cheap to poll from inner loops.
class CallControl {
 public:
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The control of the call this thread runs, or nullptr outside of a call.
CallControl* currentCall() noexcept;

// Makes a control this thread's current call for the scope's lifetime (the
// previous one comes back at the end). Worker threads a call starts install
// the caller's control with this too.
class CallScope {
 public:
  explicit CallScope(CallControl* control) noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallControl* previous_;
};

// True when this thread's call was cancelled.
bool callCancelled() noexcept;

// Throws CallCancelled when this thread's call was cancelled.
void throwIfCallCancelled();

}  // namespace tesvo
