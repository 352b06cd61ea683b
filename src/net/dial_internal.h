// What dialTcp asks of each system: an address in the system's form, a blocking
// name lookup, one connection attempt. dial.cpp holds the steps around them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ip.h"
#include "net/socket.h"

namespace varlo::net::detail {

// A socket address as the system's sockaddr_storage holds it (128 bytes on both
// systems), with its length.
struct Endpoint {
  alignas(8) std::array<unsigned char, 128> addr{};
  std::uint32_t len = 0;

  // AF_INET or AF_INET6.
  int family() const;
};

// The address of `ip` (a zone given by interface name or index) and `port`.
Result<Endpoint> endpointOf(const IpAddr& ip, std::uint16_t port);

// The system's lookup of `host`, blocking: its IPv4 and IPv6 addresses for TCP, in
// the resolver's order, or "résolution de <host> : <cause>".
Result<std::vector<Endpoint>> lookupName(const std::string& host, std::uint16_t port);

// One connection attempt, waiting at most until `deadline`.
Result<Socket> connectOne(const Context& ctx, const Endpoint& ep,
                          std::optional<TimePoint> deadline);

}  // namespace varlo::net::detail
