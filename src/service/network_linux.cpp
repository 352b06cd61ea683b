// The network position on Linux: the interface list (getifaddrs), the default routes
// of the routing table standing in for the adapters' gateways and metrics, and the
// neighbour table standing in for SendARP.
#include "platform/netinfo.h"
#include "platform/routes.h"
#include "service/network.h"

namespace varlo::service {

std::vector<Adapter> systemAdapters() {
  auto ifs = platform::interfaces();
  auto routes = platform::defaultRoutes();
  if (!ifs || !routes) return {};
  std::vector<Adapter> out;
  for (const auto& r : *routes) {
    for (const auto& itf : *ifs) {
      if (itf.name != r.iface) continue;
      Adapter a;
      a.name = itf.name;
      a.up = itf.up;
      a.loopback = itf.loopback;
      a.metric = r.metric;
      a.gateways = {r.gateway};
      a.unicast = itf.addrs;
      out.push_back(std::move(a));
      break;
    }
  }
  return out;
}

std::vector<std::uint8_t> gatewayMac(const net::IpAddr& gateway, const net::IpAddr& local) {
  auto hw = platform::neighbourMac(gateway, local);
  if (!hw) return {};
  return *hw;
}

}  // namespace varlo::service
