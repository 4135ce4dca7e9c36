#pragma once

// Lets a test wait until another thread of this process is blocked in a
// given system call (a poll, a futex wait), instead of sleeping and hoping it
// got there: Linux shows each thread's current system call in
// /proc/self/task/<tid>/syscall.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

namespace tesvo::testing_support {

// The calling thread's id, as /proc names it.
inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The number of the system call thread `tid` is blocked in; -1 while it runs
// or is stopped outside a system call.
inline long blockedSyscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// Polls until thread `tid` is blocked in one of `calls` (60 s at most: a
// loaded machine may take seconds to get the thread there).
inline bool waitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const long current = blockedSyscall(tid);
    for (long call : calls) {
      if (current == call) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace tesvo::testing_support
