// Windows only: the IP helper's adapter list, shared by the interface list, the
// default routes and the service's network position.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "net/ip.h"

namespace varlo::platform::iphelper {

// GetAdaptersAddresses for `family` (AF_INET, AF_UNSPEC) with `flags`: the first
// adapter of the list, which lives in `buffer`, or nullptr for an empty list. The
// buffer starts at 16 KiB and takes the size the system asks for when it is too
// small, three tries in all.
[[nodiscard]] Result<const IP_ADAPTER_ADDRESSES*> adapters(ULONG family, ULONG flags,
                                                           std::vector<std::uint64_t>& buffer);

// The address of a socket address of either family; nullopt for others.
std::optional<net::IpAddr> addrOf(const SOCKET_ADDRESS& a);

}  // namespace varlo::platform::iphelper
