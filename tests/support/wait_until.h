#pragma once

// The tests' one wait on a condition: polls it every two milliseconds until
// it holds or the time is up. Never a fixed sleep in its place.

#include <chrono>
#include <functional>
#include <thread>

namespace tesvo::testing_support {

// True once `condition` holds; false when `timeoutMs` passed first.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tesvo::testing_support
