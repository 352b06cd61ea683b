// The default routes from the IP helper's adapter list, whose IPv4 adapters carry
// their gateways and interface metric; a neighbour's hardware address from SendARP,
// which resolves the address itself when the system does not know it yet.
#include "platform/iphelper.h"
#include "platform/routes.h"

#include <algorithm>
#include <cstring>

#include "base/win32.h"
#include "platform/system_dll.h"

namespace varlo::platform {

Result<std::vector<Route>> defaultRoutes() {
  std::vector<std::uint64_t> buffer;
  auto first = iphelper::adapters(AF_INET,
                                  GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST |
                                      GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  buffer);
  if (!first) return fail(first.error());
  std::vector<Route> out;
  for (const IP_ADAPTER_ADDRESSES* a = *first; a != nullptr; a = a->Next) {
    for (const IP_ADAPTER_GATEWAY_ADDRESS_LH* g = a->FirstGatewayAddress; g != nullptr;
         g = g->Next) {
      auto ip = iphelper::addrOf(g->Address);
      if (!ip || !ip->is4() || *ip == net::IpAddr::v4(0, 0, 0, 0)) continue;
      Route r;
      r.iface = a->FriendlyName ? win32::narrow(a->FriendlyName) : std::string();
      r.gateway = *ip;
      r.metric = static_cast<int>(a->Ipv4Metric);
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> neighbourMac(const net::IpAddr& ip, const net::IpAddr& from,
                                               Duration) {
  using Fn = DWORD WINAPI(IPAddr, IPAddr, PVOID, PULONG);
  static Fn* const sendArp = systemProc<Fn>(L"iphlpapi.dll", "SendARP");
  net::IpAddr target = ip.unmap();
  if (sendArp == nullptr || !target.is4()) return fail(ErrNoNeighbour);
  // Each address as its four bytes in network order, read as one 32-bit value.
  auto raw = [](const net::IpAddr& a) {
    IPAddr v = 0;
    if (a.isValid() && a.unmap().is4()) {
      auto b = a.unmap().as4();
      std::memcpy(&v, b.data(), 4);
    }
    return v;
  };
  ULONG hw[2] = {};
  ULONG len = sizeof hw;
  if (sendArp(raw(target), raw(from), hw, &len) != NO_ERROR || len < 6) {
    return fail(ErrNoNeighbour);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(hw);
  return std::vector<std::uint8_t>(bytes, bytes + std::min<ULONG>(len, sizeof hw));
}

}  // namespace varlo::platform
