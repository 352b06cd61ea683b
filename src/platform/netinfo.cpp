/*
 * Flattens the interface list into one address list and picks the VPN address from it. A failed
 * listing is an error for interfaceAddrs, while the vpnAddress without arguments turns it into an
 * empty string.
 */
#include "platform/netinfo.h"

namespace varlo::platform {

Result<std::vector<net::IpPrefix>> interfaceAddrs() {
  auto list = interfaces();
  if (!list) return fail(list.error());
  std::vector<net::IpPrefix> out;
  for (const auto& itf : *list) out.insert(out.end(), itf.addrs.begin(), itf.addrs.end());
  return out;
}

std::string vpnAddress(const std::vector<net::IpPrefix>& addrs) {
  for (const auto& p : addrs) {
    if (!p.isValid()) continue;
    // A 16-byte address of the IPv4-mapped form counts as its IPv4 address.
    net::IpAddr a = p.addr().unmap();
    if (a.is4() && net::inVpnRange(a)) return a.toString();
  }
  return "";
}

std::string vpnAddress() {
  auto addrs = interfaceAddrs();
  if (!addrs) return "";
  return vpnAddress(*addrs);
}

}  // namespace varlo::platform
