/*
 * Implements TCP sockets on poll() and descriptor calls. Listening and connecting share one IPv4
 * resolver, and the waits of accept, connect, send and receive go through waitFor, which turns
 * poll results into an IoStatus. Sends and receives try the call first and wait only when it would
 * block, using per-call flags, so the socket itself can stay in blocking mode. Sockets are held by
 * the owning Socket type, so an early return closes a half-built one. Hang-up detection polls many
 * descriptors at once and can be paired with a probe byte.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/net_sockaddr.h"

namespace tesvo::platform {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Waits for the given poll events; returns Ok, TimedOut, Closed (HUP without
// requested event) or Error.
IoStatus waitFor(int fd, short events, int timeoutMs) {
  pollfd pfd{fd, events, 0};
  while (true) {
    int rc = ::poll(&pfd, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return IoStatus::Error;
    }
    if (rc == 0) return IoStatus::TimedOut;
    // The requested event is tested before the hang-up: a peer may send its last bytes and leave,
    // and those bytes must still be read.
    if (pfd.revents & events) return IoStatus::Ok;
    if (pfd.revents & POLLNVAL) return IoStatus::Error;
    if (pfd.revents & (POLLHUP | POLLERR)) return IoStatus::Closed;
    return IoStatus::Ok;
  }
}

bool resolveIpv4(const std::string& host, sockaddr_in& out, std::string& error) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  std::string h = host.empty() ? std::string("0.0.0.0") : host;
  if (h == "localhost") h = "127.0.0.1";
  if (::inet_pton(AF_INET, h.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    error = "Cannot resolve host '" + host + "': " + ::gai_strerror(rc);
    return false;
  }
  // The hints ask for AF_INET only, which makes this cast valid. The address is copied out before
  // the list is freed.
  out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

}  // namespace

const int kMaxListenBacklog = SOMAXCONN;

// Setting -1 makes a second close() do nothing; closing the old number again could hit a
// descriptor that has since been given to someone else.
void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Socket listenTcp(const std::string& host, int port, int backlog, std::string& error) {
  sockaddr_in addr{};
  if (!resolveIpv4(host, addr, error)) return Socket();
  // Port 0 passes here, since bind() then picks a free port, which localPort() can report
  // afterwards.
  if (port < 0 || port > 65535) {
    error = "Invalid port " + std::to_string(port);
    return Socket();
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    error = "socket() failed: " + errnoText(errno);
    return Socket();
  }
  int one = 1;
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The error text is put together before the return destroys sock, because closing the descriptor
  // may change errno.
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "bind() failed on " + host + ":" + std::to_string(port) + ": " + errnoText(errno);
    return Socket();
  }
  if (::listen(sock.fd(), backlog) != 0) {
    error = "listen() failed: " + errnoText(errno);
    return Socket();
  }
  return sock;
}

int localPort(const Socket& sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return detail::portOf(ss);
}

bool isLoopbackAddress(std::string_view address) {
  if (address == "::1") return true;
  if (address.substr(0, 7) == "::ffff:") address.remove_prefix(7);
  in_addr a{};
  std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

IoStatus acceptClient(const Socket& listener, int timeoutMs, Socket& client, PeerAddress& peer) {
  while (true) {
    IoStatus st = waitFor(listener.fd(), POLLIN, timeoutMs);
    if (st != IoStatus::Ok) return st;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The close-on-exec flag is set in the same call, so no other thread can fork and exec between
    // the accept and the flag.
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client may give up between the poll and the accept. That concerns this client and not
      // the listener, so the wait starts again.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // EINVAL after shutdown() of the listener.
      return errno == EINVAL ? IoStatus::Closed : IoStatus::Error;
    }
    client = Socket(fd);
    detail::describePeer(ss, peer);
    return IoStatus::Ok;
  }
}

Socket connectTcp(const std::string& host, int port, int timeoutMs, std::string& error, ConnectFailure& failure,
                  const std::atomic<bool>* cancel) {
  failure = ConnectFailure::None;
  sockaddr_in addr{};
  if (!resolveIpv4(host, addr, error)) {
    failure = ConnectFailure::Resolve;
    return Socket();
  }
  // Unlike listenTcp, port 0 is refused, as there is nothing to connect to. The check comes after
  // the name lookup, so a bad host is reported first.
  if (port <= 0 || port > 65535) {
    error = "Invalid port " + std::to_string(port);
    failure = ConnectFailure::Socket;
    return Socket();
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The socket starts non-blocking so that connect() returns at once and the handshake can be
  // bounded by the wait below.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) {
    error = "socket() failed: " + errnoText(errno);
    failure = ConnectFailure::Socket;
    return Socket();
  }
  int rc = ::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EINPROGRESS means the handshake is under way. A result of 0 means it is already complete, and
  // the waiting block is skipped.
  if (rc != 0 && errno != EINPROGRESS) {
    error = "connect() to " + host + ":" + std::to_string(port) + " failed: " + errnoText(errno);
    failure = ConnectFailure::Refused;
    return Socket();
  }
  if (rc != 0) {
    // This start value is the outcome when the loop below never waits, because cancel was already
    // set or no time was left.
    IoStatus st = IoStatus::TimedOut;
    if (cancel == nullptr) {
      st = waitFor(sock.fd(), POLLOUT, timeoutMs);
    } else {
      // Short waits, so that a cancel is seen while the handshake hangs.
      constexpr int kSliceMs = 50;
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 86400000 : timeoutMs);
      while (!cancel->load()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Each wait is the shorter of the slice and the time left: a time-out of 120 ms gives
        // waits of about 50, 50 and 20 ms, with cancel read before each.
        st = waitFor(sock.fd(), POLLOUT, static_cast<int>(std::min<std::int64_t>(left.count(), kSliceMs)));
        if (st != IoStatus::TimedOut) break;
      }
    }
    // Closed is not treated as a failure here: a refused handshake may show as a hang-up, and
    // SO_ERROR below gives the real reason.
    if (st == IoStatus::TimedOut || st == IoStatus::Error) {
      error = "connect() to " + host + ":" + std::to_string(port) + " timed out";
      failure = ConnectFailure::TimedOut;
      return Socket();
    }
    // A writable socket only says that the handshake has ended, not that it succeeded. SO_ERROR
    // holds its result, with 0 for a connection.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
      error = "connect() to " + host + ":" + std::to_string(port) + " failed: " + errnoText(soErr);
      // Linux reports a refusal, even on loopback, only after the handshake started.
      failure = soErr == ECONNREFUSED ? ConnectFailure::Refused : ConnectFailure::SocketError;
      return Socket();
    }
  }
  // Only the non-blocking bit is cleared; the other status flags are written back as they were.
  int flags = ::fcntl(sock.fd(), F_GETFL, 0);
  ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return sock;
}

namespace {

// Sends every byte; the send is tried first and poll() is called only when it
// would block. Each wait takes the time left before deadline when one is
// given, else waitMs.
IoStatus sendEvery(const Socket& sock, std::string_view data, int waitMs,
                   const std::optional<std::chrono::steady_clock::time_point>& deadline, std::size_t& sent) {
  sent = 0;
  while (sent < data.size()) {
    // MSG_DONTWAIT makes this one call non-blocking on a blocking socket. MSG_NOSIGNAL turns a
    // write to a closed peer into EPIPE, which becomes Closed below, instead of a signal that
    // could end the process.
    ssize_t n = ::send(sock.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return (errno == EPIPE || errno == ECONNRESET) ? IoStatus::Closed : IoStatus::Error;
    }
    int wait = waitMs;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return IoStatus::TimedOut;
      wait = static_cast<int>(left);
    }
    IoStatus st = waitFor(sock.fd(), POLLOUT, wait);
    if (st != IoStatus::Ok) return st;
  }
  return IoStatus::Ok;
}

}  // namespace

// The time-out starts afresh at each wait, so a peer that keeps taking a little data can hold the
// call for much longer than timeoutMs in all.
IoStatus sendAll(const Socket& sock, std::string_view data, int timeoutMs) {
  std::size_t sent = 0;
  return sendEvery(sock, data, timeoutMs, std::nullopt, sent);
}

IoStatus sendAllWithin(const Socket& sock, std::string_view data, int timeoutMs, std::size_t& sent) {
  // The deadline is fixed once, before the first send, and replaces the per-wait value, so the 0
  // is not used. A negative time-out counts as 0 here: what the send buffer takes at once goes
  // out, and the first need to wait returns TimedOut.
  return sendEvery(sock, data, 0,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), sent);
}

IoStatus sendAllWithin(const Socket& sock, std::string_view data, int timeoutMs) {
  std::size_t sent = 0;
  return sendAllWithin(sock, data, timeoutMs, sent);
}

IoStatus recvSome(const Socket& sock, char* buf, std::size_t len, int timeoutMs, std::size_t& received) {
  // The receive is tried first; poll() is called only when it would block.
  received = 0;
  bool waited = false;
  while (true) {
    ssize_t n = ::recv(sock.fd(), buf, len, MSG_DONTWAIT);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return IoStatus::Ok;
    }
    // Zero bytes is the orderly end of the stream, for a buffer of non-zero length.
    if (n == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno == ECONNRESET ? IoStatus::Closed : IoStatus::Error;
    // Nothing to read after a wait that reported the peer gone (HUP).
    if (waited) return IoStatus::Closed;
    IoStatus st = waitFor(sock.fd(), POLLIN, timeoutMs);
    if (st == IoStatus::TimedOut || st == IoStatus::Error) return st;
    // A hang-up is not returned at once: one more receive picks up remaining data or the exact
    // error. If that receive would block too, the flag ends the loop, which would otherwise spin
    // on the same hang-up.
    waited = st == IoStatus::Closed;
  }
}

void shutdownBoth(const Socket& sock) {
  // The descriptor stays open, so its number cannot be reused while another thread is still inside
  // a call on it.
  if (sock.valid()) ::shutdown(sock.fd(), SHUT_RDWR);
}

Socket duplicateSocket(const Socket& sock) {
  if (!sock.valid()) return Socket();
  // On failure fcntl gives -1, which makes an invalid Socket. Both descriptors refer to one
  // connection: closing one leaves it open, but a shutdown through either affects both.
  return Socket(::fcntl(sock.fd(), F_DUPFD_CLOEXEC, 0));
}

void shutdownRead(const Socket& sock) {
  if (sock.valid()) ::shutdown(sock.fd(), SHUT_RD);
}

void shutdownWrite(const Socket& sock) {
  if (sock.valid()) ::shutdown(sock.fd(), SHUT_WR);
}

void abortConnection(Socket& sock) {
  if (!sock.valid()) return;
  // Lingering on with a time of zero makes close() drop unsent data and reset the connection, so
  // the option must be set before the close.
  const linger now{1, 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  sock.close();
}

void waitForHangUps(const std::vector<int>& fds, int timeoutMs, std::vector<bool>& hungUp,
                    std::vector<bool>* endedSending) {
  // The flags are cleared before the poll, so a time-out or a failed poll reports that nobody hung
  // up.
  hungUp.assign(fds.size(), false);
  // POLLHUP and POLLERR are reported whatever is asked, and come only when
  // the connection is reset or closed for good. The peer's end of sending (a
  // FIN, POLLRDHUP) is asked for only where the caller wants to hear of it
  // once; data waiting is never asked for.
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A peer's end of sending stays true once it has happened. Asking again for a flag already set
    // would make every later poll return at once, so such a peer is watched for hang-ups only.
    // endedSending needs an entry for each descriptor.
    const bool askEnd = endedSending != nullptr && !(*endedSending)[i];
    polled.push_back(pollfd{fds[i], static_cast<short>(askEnd ? POLLRDHUP : 0), 0});
  }
  int rc = 0;
  do {
    rc = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeoutMs < 0 ? -1 : timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    hungUp[i] = (polled[i].revents & (POLLHUP | POLLERR)) != 0;
    if ((polled[i].revents & POLLRDHUP) != 0 && endedSending != nullptr) (*endedSending)[i] = true;
  }
}

bool probePeer(const Socket& sock) {
  if (!sock.valid()) return false;
  ssize_t n = 0;
  do {
    n = ::send(sock.fd(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // False does not prove that the peer is gone: a full send buffer gives it too.
  return n == 1;
}

long descriptorLimit() {
  rlimit limit{};
  // An unlimited setting and a failed query both give -1, which leavesDescriptorsFree takes as
  // enough room.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(limit.rlim_cur);
}

bool leavesDescriptorsFree(const Socket& sock, int reserve) {
  const long limit = descriptorLimit();
  // With a limit of 1024 and a reserve of 16, descriptor 1007 passes and 1008 does not.
  return limit < 0 || static_cast<long>(sock.fd()) < limit - reserve;
}

void setNoDelay(const Socket& sock) {
  // The result is not checked: if the option is refused, small writes may be delayed but the
  // connection still works.
  int one = 1;
  ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace tesvo::platform
