/*
 * Builds the interface list from getifaddrs, which gives one entry per address rather than per
 * interface. The loop in interfaces() merges the entries by name, and prefixOf, with maskBits,
 * turns an address and its netmask into a prefix. An entry of another family than IPv4 or IPv6
 * still creates its interface but adds no address.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/netinfo.h"

namespace varlo::platform {

namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

// The number of leading one bits of a network mask (contiguous masks only; a
// broken mask counts its leading ones).
int maskBits(const std::uint8_t* bytes, std::size_t n) {
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int ones = std::countl_one(bytes[i]);
    bits += ones;
    if (ones < 8) break;
  }
  return bits;
}

std::optional<net::IpPrefix> prefixOf(const sockaddr* addr, const sockaddr* mask) {
  // getifaddrs leaves the address null for an interface that has none.
  if (addr == nullptr) return std::nullopt;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    // Without a mask of the same family the address stands alone: /32 here, /128 for IPv6 below.
    int bits = 32;
    if (mask != nullptr && mask->sa_family == AF_INET) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
      bits = maskBits(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4);
    }
    return net::IpPrefix(net::IpAddr::from4(b), bits);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    int bits = 128;
    if (mask != nullptr && mask->sa_family == AF_INET6) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
      bits = maskBits(reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16);
    }
    return net::IpPrefix(net::IpAddr::from16(b), bits);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<Interface>> interfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return fail(wrap("liste des interfaces : %w", errnoError(errno)));
  // Frees the whole list on every return; what goes into the result is copied out of it.
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  std::vector<Interface> out;
  for (ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const Interface& i) { return i.name == it->ifa_name; });
    if (found == out.end()) {
      Interface itf;
      itf.name = it->ifa_name;
      itf.index = static_cast<int>(if_nametoindex(it->ifa_name));
      itf.up = (it->ifa_flags & IFF_UP) != 0;
      itf.broadcast = (it->ifa_flags & IFF_BROADCAST) != 0;
      itf.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      itf.pointToPoint = (it->ifa_flags & IFF_POINTOPOINT) != 0;
      itf.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
      out.push_back(std::move(itf));
      // push_back may move the elements, so the earlier iterator cannot be used any more.
      found = out.end() - 1;
    }
    if (auto p = prefixOf(it->ifa_addr, it->ifa_netmask)) found->addrs.push_back(*p);
  }
  return out;
}

}  // namespace varlo::platform
