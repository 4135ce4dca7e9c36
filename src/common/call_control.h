#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tesvo {

// Thrown by long work when its call was cancelled; the dispatcher catches it.
class CallCancelled : public std::runtime_error {
 public:
  CallCancelled() : std::runtime_error("call cancelled") {}
};

// Shared by a running call and whoever may end it early: the connection that
// carries it (cancelled when the client leaves) and the server (cancelled when
// it stops). Cheap to poll from inner loops.
// Bytes a call may set aside for its large working buffers (grids, rasters,
// search arrays) unless its control says otherwise.
inline constexpr std::uint64_t kDefaultCallMemoryLimit = std::uint64_t{1} << 30;

// Lets a call that finds out while it runs that it is large (its working
// memory estimate passes a share of its limit) wait for a heavy-call turn,
// as solver calls do before they start. Set on the call's control by whoever
// runs the call; the turn is the call's until it ends.
class HeavyTurns {
 public:
  virtual ~HeavyTurns() = default;
  // Waits for the call's turn unless it holds one already (any thread of
  // the call may ask). True once the call holds it; false with `error` when
  // the wait timed out; throws CallCancelled when the call was cancelled.
  virtual bool take(std::string_view what, std::string& error) = 0;
};

class CallControl {
 public:
  CallControl() = default;
  explicit CallControl(std::uint64_t memoryLimit) noexcept : memoryLimit_(memoryLimit) {}
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
  // The working memory the call may size its buffers to (0: the default).
  std::uint64_t memoryLimit() const noexcept { return memoryLimit_ != 0 ? memoryLimit_ : kDefaultCallMemoryLimit; }
  // Set by the thread that runs the call, before and after the work (not
  // while other threads of the call run).
  void setHeavyTurns(HeavyTurns* turns) noexcept { heavyTurns_ = turns; }
  HeavyTurns* heavyTurns() const noexcept { return heavyTurns_; }

 private:
  std::atomic<bool> cancelled_{false};
  std::uint64_t memoryLimit_ = 0;
  HeavyTurns* heavyTurns_ = nullptr;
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

// For long loops: polls this thread's call's cancellation every 1,024 steps
// (throws CallCancelled).
class CancellationPoll {
 public:
  void step() {
    if ((++steps_ & 0x3ff) == 0) throwIfCallCancelled();
  }

 private:
  std::uint64_t steps_ = 0;
};

// The memory limit of this thread's call (kDefaultCallMemoryLimit outside
// of a call).
std::uint64_t callMemoryLimit() noexcept;

// Checks an estimate of the working memory a call is about to allocate
// against its limit. Within it: true. Past it: false, and `error` reads
// "<what> needs about N MiB of working memory, more than the per-call limit
// of M MiB".
bool fitsCallMemory(std::string_view what, std::uint64_t bytes, std::string& error);

// For work whose estimate has grown to `bytes`: past a 32nd of the call's
// limit (such a call is large), waits for this thread's call's heavy-call
// turn (see HeavyTurns; nothing to wait for outside a call or without
// turns). True when the work may go on; false with `error` when it timed out.
// Throws CallCancelled when the call was cancelled while it waited.
bool takeHeavyTurnIfLarge(std::string_view what, std::uint64_t bytes, std::string& error);

}  // namespace tesvo
