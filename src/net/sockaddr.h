// Socket addresses in the system's form (sockaddr_in, sockaddr_in6, sockaddr_storage),
// to and from the network layer's values, on both systems.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "net/ip.h"
#include "net/socket.h"

namespace varlo::net {

// `a` must be an IPv4 address (unmap an IPv4-mapped one first).
inline sockaddr_in sockaddr4(const IpAddr& a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  auto b = a.as4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

// Puts the address of `ip` and `port` in `ss` and gives its length. An IPv6 zone is
// an interface name or its index; an unknown one gives "interface inconnue : <zone>".
[[nodiscard]] Result<std::uint32_t> toSockaddr(const IpAddr& ip, std::uint16_t port,
                                               sockaddr_storage& ss);

// The address and port `ss` holds, an IPv4-mapped IPv6 address unmapped; another
// family gives "adresse de socket inconnue".
[[nodiscard]] Result<SocketAddress> fromSockaddr(const sockaddr_storage& ss);

}  // namespace varlo::net
