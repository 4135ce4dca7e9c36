#include "platform/net.h"

// Winsock 2 before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "platform/net_sockaddr.h"
#include "platform/win32_text.h"

// A SOCKET is a kernel handle; handles keep to their low 32 bits (they are
// shared with 32-bit processes), so Socket keeps it as an int like a POSIX
// descriptor, with INVALID_SOCKET as -1.

namespace tesvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

SOCKET raw(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(fd)); }
SOCKET raw(const Socket& sock) { return raw(sock.fd()); }
int fromRaw(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<unsigned int>(s)); }

// WSAStartup once for the process; Winsock stays up until it ends.
void ensureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string wsaText(int err) { return win32Message(static_cast<unsigned long>(err)); }

// Neither shutdown() of a listening socket nor of a connection wakes a thread
// waiting in WSAPoll on it, so waits run in slices and look at the sockets
// shut down by shutdownBoth() between them.
constexpr int kWakeSliceMs = 50;
std::mutex gShutMutex;
std::unordered_set<int> gShut;

bool isShut(int fd) {
  std::lock_guard<std::mutex> lock(gShutMutex);
  return gShut.count(fd) != 0;
}

// Waits for the given poll events; Ok, TimedOut, Closed (a hang-up without the
// requested event, or shut down by shutdownBoth) or Error.
IoStatus waitFor(int fd, short events, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (true) {
    if (isShut(fd)) return IoStatus::Closed;
    int slice = kWakeSliceMs;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return IoStatus::TimedOut;
      slice = static_cast<int>(std::min<std::int64_t>(left, kWakeSliceMs));
    }
    WSAPOLLFD pfd{raw(fd), events, 0};
    const int rc = ::WSAPoll(&pfd, 1, slice);
    if (rc == SOCKET_ERROR) return IoStatus::Error;
    if (rc == 0) continue;
    if (pfd.revents & events) return IoStatus::Ok;
    if (pfd.revents & POLLNVAL) return IoStatus::Error;
    if (pfd.revents & (POLLHUP | POLLERR)) return IoStatus::Closed;
    return IoStatus::Ok;
  }
}

bool resolveIpv4(const std::string& host, sockaddr_in& out, std::string& error) {
  ensureWinsock();
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  std::string h = host.empty() ? std::string("0.0.0.0") : host;
  if (h == "localhost") h = "127.0.0.1";
  if (::inet_pton(AF_INET, h.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    error = "Cannot resolve host '" + host + "': " + wsaText(rc);
    return false;
  }
  out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

// A socket whose handle no child inherits.
SOCKET newSocket() {
  ensureWinsock();
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool setNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

}  // namespace

const int kMaxListenBacklog = SOMAXCONN;

void Socket::close() {
  if (fd_ >= 0) {
    {
      std::lock_guard<std::mutex> lock(gShutMutex);
      gShut.erase(fd_);
    }
    ::closesocket(raw(fd_));
    fd_ = -1;
  }
}

Socket listenTcp(const std::string& host, int port, int backlog, std::string& error) {
  sockaddr_in addr{};
  if (!resolveIpv4(host, addr, error)) return Socket();
  if (port < 0 || port > 65535) {
    error = "Invalid port " + std::to_string(port);
    return Socket();
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  Socket sock(fromRaw(newSocket()));
  if (!sock.valid()) {
    error = "socket() failed: " + wsaText(::WSAGetLastError());
    return Socket();
  }
  // SO_REUSEADDR on Windows would let another program bind the same port
  // beside ours; exclusive use keeps it ours (TIME_WAIT does not block a
  // restart here).
  BOOL one = TRUE;
  ::setsockopt(raw(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(raw(sock), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "bind() failed on " + host + ":" + std::to_string(port) + ": " + wsaText(::WSAGetLastError());
    return Socket();
  }
  if (::listen(raw(sock), backlog) != 0) {
    error = "listen() failed: " + wsaText(::WSAGetLastError());
    return Socket();
  }
  return sock;
}

int localPort(const Socket& sock) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(raw(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return detail::portOf(ss);
}

bool isLoopbackAddress(std::string_view address) {
  if (address == "::1") return true;
  if (address.substr(0, 7) == "::ffff:") address.remove_prefix(7);
  ensureWinsock();
  in_addr a{};
  std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

IoStatus acceptClient(const Socket& listener, int timeoutMs, Socket& client, PeerAddress& peer) {
  while (true) {
    IoStatus st = waitFor(listener.fd(), POLLRDNORM, timeoutMs);
    if (st != IoStatus::Ok) return st;
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = ::accept(raw(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) {
      const int err = ::WSAGetLastError();
      if (err == WSAEINTR || err == WSAECONNRESET || err == WSAEWOULDBLOCK) continue;
      return (err == WSAEINVAL || err == WSAENOTSOCK) ? IoStatus::Closed : IoStatus::Error;
    }
    // An accepted socket takes its listener's attributes; ours is blocking.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    client = Socket(fromRaw(s));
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
  if (port <= 0 || port > 65535) {
    error = "Invalid port " + std::to_string(port);
    failure = ConnectFailure::Socket;
    return Socket();
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  Socket sock(fromRaw(newSocket()));
  if (!sock.valid() || !setNonBlocking(raw(sock), true)) {
    error = "socket() failed: " + wsaText(::WSAGetLastError());
    failure = ConnectFailure::Socket;
    return Socket();
  }
  const std::string where = "connect() to " + host + ":" + std::to_string(port);
  if (::connect(raw(sock), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      error = where + " failed: " + wsaText(err);
      failure = ConnectFailure::Refused;
      return Socket();
    }
    // select() reports a failed handshake in the exception set (WSAPoll does
    // not on every Windows version); short slices let a cancel be seen.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 86400000 : timeoutMs);
    bool done = false;
    while (!done && !(cancel != nullptr && cancel->load())) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      const auto slice = std::min<std::int64_t>(left, cancel != nullptr ? 50 : left);
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(raw(sock), &writable);
      FD_SET(raw(sock), &failed);
      timeval tv{static_cast<long>(slice / 1000), static_cast<long>((slice % 1000) * 1000)};
      const int rc = ::select(0, nullptr, &writable, &failed, &tv);
      if (rc == SOCKET_ERROR) break;
      done = rc > 0;
    }
    if (!done) {
      error = where + " timed out";
      failure = ConnectFailure::TimedOut;
      return Socket();
    }
    int soErr = 0;
    int len = sizeof soErr;
    if (::getsockopt(raw(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0)
      soErr = ::WSAGetLastError();
    if (soErr != 0) {
      error = where + " failed: " + wsaText(soErr);
      failure = soErr == WSAECONNREFUSED ? ConnectFailure::Refused : ConnectFailure::SocketError;
      return Socket();
    }
  }
  setNonBlocking(raw(sock), false);
  return sock;
}

namespace {

// Sends every byte on a socket in non-blocking mode for the call; each wait
// takes the time left before deadline when one is given, else waitMs.
IoStatus sendEvery(const Socket& sock, std::string_view data, int waitMs,
                   const std::optional<Clock::time_point>& deadline, std::size_t& sent) {
  sent = 0;
  while (sent < data.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1u << 30));
    WSABUF buf{static_cast<ULONG>(chunk), const_cast<char*>(data.data() + sent)};
    DWORD n = 0;
    // Overlapped-capable socket, no overlapped structure: a plain send.
    if (::WSASend(raw(sock), &buf, 1, &n, 0, nullptr, nullptr) == 0) {
      sent += n;
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK)
      return (err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN) ? IoStatus::Closed
                                                                                     : IoStatus::Error;
    int wait = waitMs;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return IoStatus::TimedOut;
      wait = static_cast<int>(left);
    }
    IoStatus st = waitFor(sock.fd(), POLLWRNORM, wait);
    if (st != IoStatus::Ok) return st;
  }
  return IoStatus::Ok;
}

// Winsock has no per-call MSG_DONTWAIT: the socket is made non-blocking for
// the call and blocking again after it (sockets here are blocking otherwise).
struct NonBlockingCall {
  explicit NonBlockingCall(SOCKET s) : s_(s) { setNonBlocking(s_, true); }
  ~NonBlockingCall() { setNonBlocking(s_, false); }
  SOCKET s_;
};

}  // namespace

IoStatus sendAll(const Socket& sock, std::string_view data, int timeoutMs) {
  NonBlockingCall nb(raw(sock));
  std::size_t sent = 0;
  return sendEvery(sock, data, timeoutMs, std::nullopt, sent);
}

IoStatus sendAllWithin(const Socket& sock, std::string_view data, int timeoutMs, std::size_t& sent) {
  NonBlockingCall nb(raw(sock));
  return sendEvery(sock, data, 0, Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), sent);
}

IoStatus sendAllWithin(const Socket& sock, std::string_view data, int timeoutMs) {
  std::size_t sent = 0;
  return sendAllWithin(sock, data, timeoutMs, sent);
}

IoStatus recvSome(const Socket& sock, char* buf, std::size_t len, int timeoutMs, std::size_t& received) {
  received = 0;
  while (true) {
    IoStatus st = waitFor(sock.fd(), POLLRDNORM, timeoutMs);
    if (st == IoStatus::TimedOut || st == IoStatus::Error) return st;
    if (st == IoStatus::Closed && isShut(sock.fd())) return IoStatus::Closed;
    const int n = ::recv(raw(sock), buf, static_cast<int>(std::min<std::size_t>(len, 1u << 30)), 0);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return IoStatus::Ok;
    }
    if (n == 0) return IoStatus::Closed;
    const int err = ::WSAGetLastError();
    // A sender on another thread may have the socket non-blocking just now.
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
    return (err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN) ? IoStatus::Closed : IoStatus::Error;
  }
}

void shutdownBoth(const Socket& sock) {
  if (!sock.valid()) return;
  {
    std::lock_guard<std::mutex> lock(gShutMutex);
    gShut.insert(sock.fd());
  }
  ::shutdown(raw(sock), SD_BOTH);  // fails on a listener, which the flag alone stops
}

Socket duplicateSocket(const Socket& sock) {
  if (!sock.valid()) return Socket();
  // Winsock's own duplication (a DuplicateHandle copy is no socket Winsock
  // can poll): a second socket of the same connection, not inheritable.
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(raw(sock), ::GetCurrentProcessId(), &info) != 0) return Socket();
  return Socket(fromRaw(::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
}

void shutdownRead(const Socket& sock) {
  if (!sock.valid()) return;
  {
    std::lock_guard<std::mutex> lock(gShutMutex);
    gShut.insert(sock.fd());
  }
  ::shutdown(raw(sock), SD_RECEIVE);
}

void shutdownWrite(const Socket& sock) {
  if (sock.valid()) ::shutdown(raw(sock), SD_SEND);
}

void abortConnection(Socket& sock) {
  if (!sock.valid()) return;
  const linger now{1, 0};
  ::setsockopt(raw(sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
  sock.close();
}

namespace {

// Whether a socket found readable is at its end (or broken), asked without
// reading: the connection's own thread may take the data between the poll and
// this look, and a blocking peek would then wait for the next data, which may
// never come. Readable with nothing to read means the end, unless the data was
// taken meanwhile: then the socket is no longer readable.
bool atEndOfStream(SOCKET s) {
  u_long waiting = 0;
  if (::ioctlsocket(s, FIONREAD, &waiting) != 0) return true;
  if (waiting > 0) return false;
  WSAPOLLFD again{s, POLLRDNORM, 0};
  if (::WSAPoll(&again, 1, 0) != 1) return false;
  if (again.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  return ::ioctlsocket(s, FIONREAD, &waiting) != 0 || waiting == 0;
}

// Whether a socket at its end was reset (or broken) rather than ended by the
// peer's FIN. Only asked once atEndOfStream said so: then a peek returns at
// once, 0 after a FIN and an error after a reset (no one else reads the
// socket while its call is watched).
bool peerReset(SOCKET s) {
  char byte = 0;
  if (::recv(s, &byte, 1, MSG_PEEK) != SOCKET_ERROR) return false;
  const int err = ::WSAGetLastError();
  return err != WSAEWOULDBLOCK && err != WSAEINTR;
}

}  // namespace

void waitForHangUps(const std::vector<int>& fds, int timeoutMs, std::vector<bool>& hungUp,
                    std::vector<bool>* endedSending) {
  hungUp.assign(fds.size(), false);
  // Windows has no "connection reset" poll event of its own (POLLHUP also
  // comes after a FIN): a readable socket is looked at (atEndOfStream, then
  // peerReset), and a socket with data waiting, or whose peer only ended its
  // sending side, is not looked at again during this wait (neither counts,
  // and either would end every wait), except that a peer's end of sending is
  // reported once where the caller asks.
  std::vector<std::size_t> watched;
  for (std::size_t i = 0; i < fds.size(); ++i) watched.push_back(i);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (!watched.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (timeoutMs >= 0 && left <= 0) return;
    std::vector<WSAPOLLFD> polled;
    for (std::size_t i : watched) polled.push_back(WSAPOLLFD{raw(fds[i]), POLLRDNORM, 0});
    const int rc =
        ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeoutMs < 0 ? -1 : static_cast<int>(left));
    if (rc <= 0) return;
    bool found = false;
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      const std::size_t i = watched[k];
      if (polled[k].revents == 0) {
        still.push_back(i);
        continue;
      }
      if (polled[k].revents & (POLLERR | POLLNVAL)) {
        hungUp[i] = found = true;
        continue;
      }
      if (!atEndOfStream(polled[k].fd)) continue;
      if (peerReset(polled[k].fd)) {
        hungUp[i] = found = true;
      } else if (endedSending != nullptr && !(*endedSending)[i]) {
        (*endedSending)[i] = found = true;
      }
    }
    if (found) return;
    watched.swap(still);
  }
  if (timeoutMs > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left > 0) ::Sleep(static_cast<DWORD>(left));
  }
}

bool probePeer(const Socket& sock) {
  if (!sock.valid()) return false;
  // A socket duplicated for a watch must not change the blocking mode its
  // connection's thread relies on: a one-byte send into an empty send buffer
  // does not block.
  return ::send(raw(sock), " ", 1, 0) == 1;
}

// Windows has no small descriptor limit: sockets are bounded by memory.
long descriptorLimit() { return -1; }

bool leavesDescriptorsFree(const Socket&, int) { return true; }

void setNoDelay(const Socket& sock) {
  BOOL one = TRUE;
  ::setsockopt(raw(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace tesvo::platform
