#pragma once

// What keeps the server's calls in bounds: the watch that cancels a call
// whose client has hung up, and the gate that lets only so many heavy calls
// (solvers, audits) run at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/call_control.h"
#include "platform/net.h"

namespace tesvo {

// Cancels the calls of connections whose peer is gone. A peer that ends its
// sending side (a FIN) may only be done sending, as a client that shuts its
// writing side after its request is, or may have closed altogether, which
// looks the same: the watch then writes one space to it (white space before
// the JSON reply to come), which a closed peer answers with a reset, and only
// a reset or broken connection cancels the call. A connection thread
// registers its socket and the call's control for the call's duration; one
// thread, started at the first registration, polls duplicates of the
// registered sockets, which it alone closes (so a descriptor it polls is
// never closed under it).
// After stopAll() every registered call and every call registered later is
// cancelled at once, until resume().
class HangUpWatch {
 public:
  HangUpWatch() = default;
  ~HangUpWatch();  // ends the thread
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // The control stays alive until remove(id). A socket that cannot be
  // duplicated (out of descriptors) is not watched.
  std::uint64_t add(const platform::Socket& socket, CallControl* control);
  void remove(std::uint64_t id);
  void stopAll();

  // Registration for a scope.
  class Watched {
   public:
    Watched(HangUpWatch& watch, const platform::Socket& socket, CallControl* control)
        : watch_(watch), id_(watch.add(socket, control)) {}
    ~Watched() { watch_.remove(id_); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

   private:
    HangUpWatch& watch_;
    std::uint64_t id_;
  };
  void resume();

 private:
  struct Entry {
    platform::Socket watched;  // a duplicate of the connection's socket
    CallControl* control;
    bool endedSending = false;  // the peer's FIN came, and the space was written
  };
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Entry> entries_;  // mutex_
  std::vector<platform::Socket> retired_;   // mutex_: closed by the thread between polls
  std::uint64_t nextId_ = 1;                // mutex_
  bool stopping_ = false;                   // mutex_
  bool quit_ = false;                       // mutex_
  std::thread thread_;                      // started under mutex_
};

// At most `limit` heavy calls at once; the others wait in arrival order.
class HeavyCallGate {
 public:
  explicit HeavyCallGate(std::size_t limit);

  enum class Outcome { Entered, TimedOut, Cancelled };
  // Waits up to timeoutMs for a turn; gives up early when this thread's call
  // is cancelled. Entered: the caller must leave().
  Outcome enter(std::int32_t timeoutMs);
  void leave();
  std::size_t limit() const { return limit_; }
  // Calls waiting for their turn now.
  std::size_t waiting();

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;             // mutex_: the next arrival's number
  std::uint64_t serving_ = 0;                // mutex_: arrivals below it have entered or left the line
  std::map<std::uint64_t, bool> abandoned_;  // mutex_: tickets that gave up before their turn
  std::size_t running_ = 0;                  // mutex_
};

}  // namespace tesvo
