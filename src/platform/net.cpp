// The parts of the sockets that need nothing of the operating system beyond
// the socket address types both socket layers share.

#include "platform/net.h"

#include "platform/net_sockaddr.h"

namespace tesvo::platform {

Socket::~Socket() { close(); }

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Moving a socket onto itself would otherwise close the descriptor it is meant to keep. For two
  // different sockets, the old descriptor is closed before the new one is taken over.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket connectTcp(const std::string& host, int port, int timeoutMs, std::string& error) {
  ConnectFailure failure = ConnectFailure::None;
  return connectTcp(host, port, timeoutMs, error, failure);
}

// A null cancel flag selects a single wait for the whole time-out.
Socket connectTcp(const std::string& host, int port, int timeoutMs, std::string& error, ConnectFailure& failure) {
  return connectTcp(host, port, timeoutMs, error, failure, nullptr);
}

namespace detail {

int portOf(const sockaddr_storage& ss) {
  // Ports are stored high byte first: the bytes 0x1F 0x90 give 8080.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// For a family other than IPv4 and IPv6 the address becomes empty and peer.port keeps the value it
// had.
void describePeer(const sockaddr_storage& ss, PeerAddress& peer) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    peer.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    peer.port = ntohs(in6->sin6_port);
  }
  peer.address = buf;
  peer.loopback = isLoopbackAddress(peer.address);
}

}  // namespace detail

}  // namespace tesvo::platform
