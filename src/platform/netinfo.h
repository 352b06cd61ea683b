// Network interfaces: the list of the PC's interfaces with their flags and addresses
// (the file server's VPN address, the site agent's network report). On Linux the list
// comes from getifaddrs; on Windows from GetAdaptersAddresses. Routes and neighbours
// join this header when the network report needs them.
//
// Thread-safe: every call reads the system afresh and shares nothing.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "net/ip.h"

namespace varlo::platform {

// One network interface, with the addresses the system gives it in its order.
struct Interface {
  std::string name;  // "eth0", "wt0"
  int index = 0;     // the system's interface index (0 when unknown)
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  bool pointToPoint = false;
  bool multicast = false;
  // Each address with its network prefix length; the address keeps its host bits
  // ("100.64.3.7/10").
  std::vector<net::IpPrefix> addrs;
};

// interfaces lists the PC's network interfaces, in the system's order.
[[nodiscard]] Result<std::vector<Interface>> interfaces();

// interfaceAddrs gives every address of every interface, in the order of
// interfaces() (Go's net.InterfaceAddrs).
[[nodiscard]] Result<std::vector<net::IpPrefix>> interfaceAddrs();

// vpnAddress gives the first address of `addrs` that is IPv4 (or IPv4-mapped IPv6)
// and lies in the VPN range 100.64.0.0/10, as dotted text; "" when there is none.
std::string vpnAddress(const std::vector<net::IpPrefix>& addrs);

// vpnAddress of the system's interface addresses; "" when listing them fails.
std::string vpnAddress();

}  // namespace varlo::platform
