// The interface list from the IP helper's adapter list (GetAdaptersAddresses): each
// adapter under its friendly name, flags from its type and state as the system's
// own tools read them, its unicast addresses with their on-link prefix lengths.
#include "platform/iphelper.h"
#include "platform/netinfo.h"

#include <array>
#include <cstring>

#include "base/win32.h"
#include "platform/system_dll.h"

namespace varlo::platform {

namespace iphelper {

Result<const IP_ADAPTER_ADDRESSES*> adapters(ULONG family, ULONG flags,
                                             std::vector<std::uint64_t>& buffer) {
  using Fn = ULONG WINAPI(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
  // Looked up once, on the first call; the static keeps the result, even a null one, for the life
  // of the process.
  static Fn* const get = systemProc<Fn>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (get == nullptr) return fail(wrap("liste des interfaces : %w", win32::lastError(ERROR_PROC_NOT_FOUND)));
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // 64-bit elements give the structures their alignment. The size in bytes is rounded up to
    // whole elements: 16384 bytes take 2048, 16385 take 2049.
    buffer.assign((size + 7) / 8, 0);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // On overflow the call writes the size it needs into size, and the next round allocates that.
    // The list can grow in between, so one retry may not be enough.
    ULONG status = get(family, flags, nullptr, first, &size);
    if (status == ERROR_SUCCESS) return first;
    // An empty list is a success holding a null pointer: callers test the Result first, then the
    // pointer.
    if (status == ERROR_NO_DATA) return nullptr;
    if (status != ERROR_BUFFER_OVERFLOW) {
      return fail(wrap("liste des interfaces : %w", win32::lastError(status)));
    }
  }
  return fail(wrap("liste des interfaces : %w", win32::lastError(ERROR_BUFFER_OVERFLOW)));
}

std::optional<net::IpAddr> addrOf(const SOCKET_ADDRESS& a) {
  if (a.lpSockaddr == nullptr) return std::nullopt;
  // The stated length must cover the whole structure before the address is copied out of it; a
  // shorter one ends as nullopt.
  if (a.lpSockaddr->sa_family == AF_INET &&
      a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr, 4);
    return net::IpAddr::from4(b);
  }
  if (a.lpSockaddr->sa_family == AF_INET6 &&
      a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr)->sin6_addr, 16);
    return net::IpAddr::from16(b);
  }
  return std::nullopt;
}

}  // namespace iphelper

Result<std::vector<Interface>> interfaces() {
  // Holds every structure the loop walks through, so it must stay alive and unchanged until the
  // loop ends; the result keeps only copies.
  std::vector<std::uint64_t> buffer;
  auto first = iphelper::adapters(
      AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
      buffer);
  if (!first) return fail(first.error());
  std::vector<Interface> out;
  for (const IP_ADAPTER_ADDRESSES* a = *first; a != nullptr; a = a->Next) {
    Interface itf;
    itf.name = a->FriendlyName ? win32::narrow(a->FriendlyName) : std::string();
    // IfIndex is 0 on an adapter without IPv4, whose IPv6 index is then used.
    itf.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    itf.up = a->OperStatus == IfOperStatusUp;
    // The adapter type stands in for the flags that Linux reports directly; a type not listed
    // leaves all four false.
    switch (a->IfType) {
      case IF_TYPE_ETHERNET_CSMACD:
      case IF_TYPE_ISO88025_TOKENRING:
      case IF_TYPE_IEEE80211:
      case IF_TYPE_IEEE1394:
        itf.broadcast = true;
        itf.multicast = true;
        break;
      case IF_TYPE_PPP:
      case IF_TYPE_TUNNEL:
        itf.pointToPoint = true;
        itf.multicast = true;
        break;
      case IF_TYPE_SOFTWARE_LOOPBACK:
        itf.loopback = true;
        itf.multicast = true;
        break;
      case IF_TYPE_ATM:
        itf.broadcast = true;
        itf.pointToPoint = true;
        itf.multicast = true;
        break;
      default:
        break;
    }
    // Must follow the switch, as it overrides the multicast flag set from the type.
    if (a->Flags & IP_ADAPTER_NO_MULTICAST) itf.multicast = false;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto ip = iphelper::addrOf(u->Address)) {
        itf.addrs.emplace_back(*ip, static_cast<int>(u->OnLinkPrefixLength));
      }
    }
    // An adapter is listed even when it has no usable address.
    out.push_back(std::move(itf));
  }
  return out;
}

}  // namespace varlo::platform
