// The network position on Windows: the IPv4 adapters with their gateways and
// interface metric from the IP helper (GetAdaptersAddresses), the gateway's hardware
// address from SendARP.
#include "platform/iphelper.h"

#include "base/win32.h"
#include "platform/routes.h"
#include "service/network.h"

namespace varlo::service {

// Copies each entry of the system's adapter list into an Adapter without filtering, since
// pickAdapter does the choosing. A failed query gives an empty list, which currentNetwork turns
// into an empty position.
std::vector<Adapter> systemAdapters() {
  std::vector<std::uint64_t> buffer;
  auto first = platform::iphelper::adapters(
      AF_INET,
      GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
          GAA_FLAG_SKIP_DNS_SERVER,
      buffer);
  if (!first) return {};
  std::vector<Adapter> out;
  for (const IP_ADAPTER_ADDRESSES* a = *first; a != nullptr; a = a->Next) {
    Adapter ad;
    ad.name = a->FriendlyName ? win32::narrow(a->FriendlyName) : std::string();
    ad.up = a->OperStatus == IfOperStatusUp;
    ad.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ad.metric = static_cast<int>(a->Ipv4Metric);
    // List order is kept for gateways and addresses because pickAdapter takes the first usable one
    // of each; an entry that addrOf cannot convert is left out.
    for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
      if (auto ip = platform::iphelper::addrOf(g->Address)) ad.gateways.push_back(*ip);
    }
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto ip = platform::iphelper::addrOf(u->Address)) {
        ad.unicast.emplace_back(*ip, static_cast<int>(u->OnLinkPrefixLength));
      }
    }
    out.push_back(std::move(ad));
  }
  return out;
}

std::vector<std::uint8_t> gatewayMac(const net::IpAddr& gateway, const net::IpAddr& local) {
  auto hw = platform::neighbourMac(gateway, local);
  // A failed lookup becomes an empty vector, so currentNetwork still reports the position, with
  // GatewayMAC empty.
  if (!hw) return {};
  return *hw;
}

}  // namespace varlo::service
