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

class CallControl {
 public:
  CallControl() = default;
  explicit CallControl(std::uint64_t memoryLimit) noexcept : memoryLimit_(memoryLimit) {}
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
  // The working memory the call may size its buffers to (0: the default).
  std::uint64_t memoryLimit() const noexcept { return memoryLimit_ != 0 ? memoryLimit_ : kDefaultCallMemoryLimit; }

 private:
  std::atomic<bool> cancelled_{false};
  std::uint64_t memoryLimit_ = 0;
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

// The memory limit of this thread's call (kDefaultCallMemoryLimit outside
// of a call).
std::uint64_t callMemoryLimit() noexcept;

// Checks an estimate of the working memory a call is about to allocate
// against its limit. Within it: true. Past it: false, and `error` reads
// "<what> needs about N MiB of working memory, more than the per-call limit
// of M MiB".
bool fitsCallMemory(std::string_view what, std::uint64_t bytes, std::string& error);

}  // namespace tesvo
