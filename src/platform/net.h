#pragma once

// TCP sockets for the bridge server, the gateway link and the status client.
// Every descriptor is close-on-exec, and sends never raise SIGPIPE.
//
// Threading: a Socket is owned by one thread, which alone closes it. Another
// thread that must wake a reader blocked in recvSome() calls shutdownBoth(),
// which is safe to call concurrently with a blocked recv/accept; the owner then
// sees end-of-stream and closes the descriptor itself, so no descriptor number
// is ever used after it was reused.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesvo::platform {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

enum class IoStatus { Ok, Closed, TimedOut, Error };

// The largest accept queue the system allows (SOMAXCONN; the kernel caps a
// larger request at its own maximum).
extern const int kMaxListenBacklog;

// Binds and listens on host:port (IPv4 dotted address, "localhost" or "0.0.0.0";
// port 0 picks a free port). SO_REUSEADDR is set so a restart does not wait
// out TIME_WAIT. On failure returns an invalid socket and sets error.
Socket listenTcp(const std::string& host, int port, int backlog, std::string& error);

// The local port a socket is bound to, or -1.
int localPort(const Socket& sock);

struct PeerAddress {
  std::string address;  // dotted text
  int port = 0;
  bool loopback = false;  // 127.0.0.0/8 or ::1
};

// Waits up to timeoutMs (negative: forever) for a client; Closed when the
// listener was shut down.
IoStatus acceptClient(const Socket& listener, int timeoutMs, Socket& client, PeerAddress& peer);

// Why connectTcp failed, for callers that report each case in their own words.
enum class ConnectFailure {
  None,
  Resolve,      // the host name did not resolve to an IPv4 address
  Socket,       // no socket could be created (or the port is out of range)
  Refused,      // connect() failed at once, or the peer refused the handshake (ECONNREFUSED)
  TimedOut,     // no answer to the handshake within the time-out, or poll() failed
  SocketError,  // the handshake ended with another error (SO_ERROR)
};

// Connects with a time-out covering the TCP handshake. A host name that is not
// a dotted address is resolved first through the system resolver, whose own
// time-outs apply. The returned socket is in blocking mode.
Socket connectTcp(const std::string& host, int port, int timeoutMs, std::string& error);
Socket connectTcp(const std::string& host, int port, int timeoutMs, std::string& error, ConnectFailure& failure);
// The same, giving up on the handshake within about 50 ms of *cancel being set
// (reported as TimedOut); the name lookup is not interrupted.
Socket connectTcp(const std::string& host, int port, int timeoutMs, std::string& error, ConnectFailure& failure,
                  const std::atomic<bool>* cancel);

// Sends all bytes; timeoutMs bounds each wait for buffer space (negative: forever).
IoStatus sendAll(const Socket& sock, std::string_view data, int timeoutMs = -1);

// Sends all bytes within timeoutMs in all (not per wait); TimedOut when the
// peer has not taken them by then (part of the data may have gone out).
IoStatus sendAllWithin(const Socket& sock, std::string_view data, int timeoutMs);
// The same, telling how many bytes went out (all of them on Ok).
IoStatus sendAllWithin(const Socket& sock, std::string_view data, int timeoutMs, std::size_t& sent);

// Receives up to len bytes; waits up to timeoutMs (negative: forever).
IoStatus recvSome(const Socket& sock, char* buf, std::size_t len, int timeoutMs, std::size_t& received);

// Wakes every thread blocked on the socket (accept, recv, send); does not close it.
void shutdownBoth(const Socket& sock);

// A second descriptor (close-on-exec) for the same connection, owned by the
// caller; invalid when none is left.
Socket duplicateSocket(const Socket& sock);

// Ends the receiving side only: a blocked recvSome() returns Closed while
// sends still go out.
void shutdownRead(const Socket& sock);

// Ends the sending side only: the peer reads the end of the stream (a FIN,
// "everything is sent") while replies still come in.
void shutdownWrite(const Socket& sock);

// Closes the socket with a reset instead of an orderly end (SO_LINGER with
// no time), as a peer that is gone for good does.
void abortConnection(Socket& sock);

// Waits up to timeoutMs for the connection of any of the descriptors to be
// reset or broken (the peer gone for good); hungUp[i] tells which was. A peer
// that only ended its sending side (a FIN: "I have sent everything") has not
// hung up, and data waiting to be read does not count either. A peer that
// closed without a reset sends the same FIN, and shows as gone only once
// something is written to it (probePeer).
// With endedSending (one flag per descriptor): a peer whose flag is false and
// that has ended its sending side also ends the wait, and its flag is set.
void waitForHangUps(const std::vector<int>& fds, int timeoutMs, std::vector<bool>& hungUp,
                    std::vector<bool>* endedSending = nullptr);

// Writes one space to a peer that ended its sending side, without waiting: a
// peer that still reads takes it as white space before the JSON reply that
// follows; one that closed answers with a reset, which waitForHangUps then
// reports. True when the byte went out.
bool probePeer(const Socket& sock);

// Turns off Nagle's algorithm; small request/reply lines go out at once.
void setNoDelay(const Socket& sock);

// The process's current limit on open descriptors (soft RLIMIT_NOFILE), or -1
// when there is none.
long descriptorLimit();

// Whether an accepted socket leaves at least `reserve` descriptors free below
// descriptorLimit(). Descriptors are handed out lowest first, so a socket
// numbered near the limit means the process is about to run out.
bool leavesDescriptorsFree(const Socket& sock, int reserve);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool isLoopbackAddress(std::string_view address);

}  // namespace tesvo::platform
