/*
 * Converts between the network layer's addresses and the system's socket address structures. Both
 * directions branch on the address family: toSockaddr fills the caller's storage and returns the
 * length that was used, while fromSockaddr reads the family field to know which structure the
 * storage holds.
 */
#include "net/sockaddr.h"

#ifdef _WIN32
#include <iphlpapi.h>
#else
#include <net/if.h>
#endif

#include <array>
#include <string>

namespace varlo::net {

Result<std::uint32_t> toSockaddr(const IpAddr& ip, std::uint16_t port, sockaddr_storage& ss) {
  // Clears what an earlier use left, so the IPv6 fields not set below, such as the flow label, are
  // zero.
  ss = {};
  if (ip.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    *sin = sockaddr4(ip, port);
    return static_cast<std::uint32_t>(sizeof(sockaddr_in));
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.as16().data(), 16);
  if (!ip.zone().empty()) {
    const std::string& zone = ip.zone();
    auto index = static_cast<unsigned>(::if_nametoindex(zone.c_str()));
    // An interface name wins; digits count as an index only when no interface bears that name. At
    // most nine digits are taken, so the largest, 999999999, fits 32 bits. A zone of "0" stays 0
    // and fails below.
    if (index == 0 && zone.find_first_not_of("0123456789") == std::string::npos &&
        zone.size() < 10) {
      index = static_cast<unsigned>(std::stoul(zone));
    }
    if (index == 0) return fail(errorf("interface inconnue : {}", zone));
    sin6->sin6_scope_id = index;
  }
  return static_cast<std::uint32_t>(sizeof(sockaddr_in6));
}

Result<SocketAddress> fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return SocketAddress{IpAddr::from4(b).toString(), ntohs(sin->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return SocketAddress{IpAddr::from16(b).unmap().toString(), ntohs(sin6->sin6_port)};
  }
  return fail("adresse de socket inconnue");
}

}  // namespace varlo::net
