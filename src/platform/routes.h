// Routes and neighbours: the PC's IPv4 default routes (gateway, interface, metric)
// and the hardware address of a host on the local link. The network report uses them
// to name the router the PC sits behind. On Linux they come from the kernel's routing
// table and neighbour (ARP) table of the calling thread's network namespace; on
// Windows the adapter list carries the gateways and SendARP asks for the address.
//
// Thread-safe: every call reads the system afresh and shares nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ip.h"

namespace varlo::platform {

// How long neighbourMac waits for the kernel to learn an unknown neighbour.
inline constexpr Duration kNeighbourWait = std::chrono::seconds(1);

// The error of a neighbour whose hardware address could not be learned.
extern const Error ErrNoNeighbour;

// One IPv4 default route (destination 0.0.0.0/0) through a gateway.
struct Route {
  std::string iface;    // interface name ("eth0")
  net::IpAddr gateway;  // IPv4
  int metric = 0;       // lower is preferred
  bool operator==(const Route&) const = default;
};

// defaultRoutes lists the IPv4 default routes that go through a gateway, in the
// order of the system's routing table.
[[nodiscard]] Result<std::vector<Route>> defaultRoutes();

// neighbourMac returns the hardware address of `ip`, a host on a link of this PC,
// asked from the address `from` of this PC. When the system does not know it yet,
// it makes the system resolve it (one small datagram to the host's discard port) and
// waits up to `wait` for the answer. Fails with ErrNoNeighbour when the address
// stays unknown. The bytes are as the system gives them (6 for Ethernet).
[[nodiscard]] Result<std::vector<std::uint8_t>> neighbourMac(const net::IpAddr& ip,
                                                             const net::IpAddr& from,
                                                             Duration wait = kNeighbourWait);

// The text forms of the Linux tables, parsed (exposed for tests).
namespace detail {

// Rows of /proc/net/route: default routes with a gateway (flags UP and GATEWAY),
// in table order. Malformed rows are skipped.
std::vector<Route> parseProcRoutes(std::string_view text);

// The complete entry for `ip` in /proc/net/arp (flag ATF_COM), as bytes; empty
// when the table holds none.
std::vector<std::uint8_t> findProcArp(std::string_view text, const net::IpAddr& ip);

}  // namespace detail

}  // namespace varlo::platform
