#pragma once

// Records of the plugin relay: one connected companion plugin and one relayed
// tool call awaiting its reply. Both are shared-owned (std::shared_ptr) by the
// relay's tables and by the threads that use them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server/chunk_assembly.h"
#include "common/json_util.h"
#include "platform/net.h"

namespace tesvo {

// One connected companion plugin.
//
// Socket lifetime (closing a socket on Linux does not wake a thread blocked on
// it, and a closed descriptor number may be reused at once): the session's own
// thread owns `socket` and alone closes it, through closeSocket(). Other
// threads (disabling a bridge, stopping the server) end a session by clearing
// `connected` and calling shutdownSocket(), which wakes the blocked reader and
// any blocked sender without releasing the descriptor. Senders hold
// `sendMutex` for a whole message and check socket.valid() first.
// A lock that a sender may also wait for until a deadline. Made of a mutex
// and a condition variable rather than std::timed_mutex, whose timed wait
// ThreadSanitizer (GCC 12) does not see, so that it reports every unlock.
class SendLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    freed_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!freed_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

struct PluginSession {
  std::int32_t id = 0;
  platform::Socket socket;
  bool isWebSocket = false;    // read by senders under sendMutex
  std::string app;             // guarded by the relay's session table lock
  std::string version;         // guarded by the relay's session table lock
  std::string activeDocument;  // guarded by the relay's session table lock
  std::atomic<bool> connected{true};
  // When the relay accepted the connection.
  std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now();
  SendLock sendMutex;
  std::thread thread;       // runs the relay's session loop; joined once it has ended
  ChunkReassembler chunks;  // session thread only
  std::string serverNonce;  // of the session's last challenge; session thread only
  std::string pluginNonce;  // of the session's last challenge; session thread only

  // Wakes every thread blocked on the socket; never blocks for long (it does
  // not wait for a sender). Safe from any thread, also after closeSocket().
  void shutdownSocket() {
    std::lock_guard<std::mutex> lock(socketMutex);
    platform::shutdownBoth(socket);
  }

  // Session thread only: shuts the socket down (waking a blocked sender), then
  // closes it once no sender uses it.
  void closeSocket() {
    shutdownSocket();
    std::scoped_lock lock(sendMutex, socketMutex);
    socket.close();
  }

 private:
  std::mutex socketMutex;  // orders shutdownSocket() against the close
};

// What the status table keeps of a plugin session that has ended: the record
// alone, without socket or thread.
struct EndedPluginSession {
  std::int32_t id = 0;
  std::string app;
  std::string version;
  std::string activeDocument;
};

// Ended sessions whose records are kept, newest last.
inline constexpr std::size_t kMaxEndedSessionRecords = 32;

// One relayed tool call awaiting its reply. The pending-call table's lock
// (PluginRelay's) is always taken before `mutex`, never after.
struct PluginPendingCall {
  std::string id;              // "plug-" + call number
  std::int32_t sessionId = 0;  // the session the request went to
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  json result;
  std::string error;
};

}  // namespace tesvo
