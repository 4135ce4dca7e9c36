#include "bridge/server/call_limits.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

namespace tesvo {

namespace {

// How often the watch looks again when no hang-up came: new registrations
// join the poll after at most this long.
constexpr int kWatchSliceMs = 20;
// How often a waiting heavy call looks at its cancel flag.
constexpr auto kGateSlice = std::chrono::milliseconds(50);

}  // namespace

HangUpWatch::~HangUpWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t HangUpWatch::add(const platform::Socket& socket, CallControl* control) {
  platform::Socket watched = platform::duplicateSocket(socket);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) control->cancel();
  const std::uint64_t id = nextId_++;
  entries_[id] = Entry{std::move(watched), control};
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&HangUpWatch::run, this);
    } catch (const std::system_error&) {
      // No thread: calls run to their end as they did before.
    }
  }
  changed_.notify_all();
  return id;
}

void HangUpWatch::remove(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // The thread may be polling the duplicate right now: it closes it later.
  if (thread_.joinable() && it->second.watched.valid()) retired_.push_back(std::move(it->second.watched));
  entries_.erase(it);
}

void HangUpWatch::stopAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (auto& [id, entry] : entries_) entry.control->cancel();
}

void HangUpWatch::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

void HangUpWatch::run() {
  std::vector<std::uint64_t> ids;
  std::vector<int> fds;
  std::vector<bool> hungUp;
  std::vector<bool> endedSending;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    retired_.clear();  // not polled now: closed here
    if (entries_.empty()) {
      changed_.wait(lock, [this] { return quit_ || !entries_.empty(); });
      continue;
    }
    ids.clear();
    fds.clear();
    endedSending.clear();
    for (const auto& [id, entry] : entries_) {
      if (entry.control->cancelled() || !entry.watched.valid()) continue;
      ids.push_back(id);
      fds.push_back(entry.watched.fd());
      endedSending.push_back(entry.endedSending);
    }
    lock.unlock();
    // Only this thread closes the duplicates, so each one polled is open; a
    // call that was removed meanwhile is not acted on below (its id is gone).
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchSliceMs));
    } else {
      platform::waitForHangUps(fds, kWatchSliceMs, hungUp, &endedSending);
    }
    lock.lock();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      auto it = entries_.find(ids[i]);
      if (it == entries_.end()) continue;
      Entry& entry = it->second;
      if (hungUp[i]) {
        entry.control->cancel();
      } else if (endedSending[i] && !entry.endedSending && !entry.control->cancelled()) {
        // Written under the lock: the call's reply is sent only after its
        // entry is removed, so the space always comes before it.
        entry.endedSending = true;
        platform::probePeer(entry.watched);
      }
    }
  }
}

HeavyCallGate::HeavyCallGate(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

HeavyCallGate::Outcome HeavyCallGate::enter(std::int32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  auto skipAbandoned = [this] {
    for (auto it = abandoned_.find(serving_); it != abandoned_.end(); it = abandoned_.find(serving_)) {
      abandoned_.erase(it);
      ++serving_;
    }
  };
  while (true) {
    if (ticket == serving_ && running_ < limit_) {
      ++serving_;
      ++running_;
      skipAbandoned();
      turn_.notify_all();
      return Outcome::Entered;
    }
    const bool cancelled = callCancelled();
    if (cancelled || std::chrono::steady_clock::now() >= deadline) {
      // Leave the line; whoever comes after this ticket moves up.
      if (ticket == serving_) {
        ++serving_;
        skipAbandoned();
      } else {
        abandoned_[ticket] = true;
      }
      turn_.notify_all();
      return cancelled ? Outcome::Cancelled : Outcome::TimedOut;
    }
    turn_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kGateSlice));
  }
}

std::size_t HeavyCallGate::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(nextTicket_ - serving_) - abandoned_.size();
}

void HeavyCallGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  turn_.notify_all();
}

}  // namespace tesvo
