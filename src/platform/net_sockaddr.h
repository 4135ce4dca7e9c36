#pragma once

// Socket addresses as both socket layers (BSD sockets and Winsock) hand them
// out; for the net_*.cpp files only.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/net.h"

namespace tesvo::platform::detail {

// The port of an IPv4 or IPv6 address, or -1 for another family.
int portOf(const sockaddr_storage& ss);

// The dotted text, port and loopback flag of an accepted client's address.
void describePeer(const sockaddr_storage& ss, PeerAddress& peer);

}  // namespace tesvo::platform::detail
