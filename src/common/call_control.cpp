#include "common/call_control.h"

#include <string>

namespace tesvo {

namespace {
thread_local CallControl* tCurrent = nullptr;

// A call whose working memory estimate passes this share of its limit is
// large. Early enough that the large calls waiting for their turns hold
// little (a call's estimate comes in as it reads).
constexpr std::uint64_t kLargeCallShare = 32;
}  // namespace

CallControl* currentCall() noexcept { return tCurrent; }

CallScope::CallScope(CallControl* control) noexcept : previous_(tCurrent) { tCurrent = control; }

CallScope::~CallScope() { tCurrent = previous_; }

bool callCancelled() noexcept { return tCurrent != nullptr && tCurrent->cancelled(); }

void throwIfCallCancelled() {
  if (callCancelled()) throw CallCancelled();
}

std::uint64_t callMemoryLimit() noexcept {
  return tCurrent != nullptr ? tCurrent->memoryLimit() : kDefaultCallMemoryLimit;
}

bool fitsCallMemory(std::string_view what, std::uint64_t bytes, std::string& error) {
  const std::uint64_t limit = callMemoryLimit();
  if (bytes <= limit) return true;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  error = std::string(what) + " needs about " + std::to_string((bytes + kMiB - 1) / kMiB) +
          " MiB of working memory, more than the per-call limit of " + std::to_string(limit / kMiB) + " MiB";
  return false;
}

bool takeHeavyTurnIfLarge(std::string_view what, std::uint64_t bytes, std::string& error) {
  if (tCurrent == nullptr || tCurrent->heavyTurns() == nullptr) return true;
  if (bytes <= tCurrent->memoryLimit() / kLargeCallShare) return true;
  return tCurrent->heavyTurns()->take(what, error);
}

}  // namespace tesvo
