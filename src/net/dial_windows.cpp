// The Winsock side of dialTcp: the system's name lookup and one connection attempt
// on a non-blocking socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/win32.h"
#include "net/dial_internal.h"
#include "net/ip.h"
#include "net/socket_windows.h"

namespace varlo::net::detail {

Result<std::vector<Endpoint>> lookupName(const std::string& host, std::uint16_t port) {
  // Must come before getaddrinfo, which Winsock refuses until it has been started in the process.
  detail::startNetworking();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // Winsock's getaddrinfo returns a system error code directly, so rc itself is turned into the
    // error and no last-error call is needed.
    return fail(
        wrapf(win32::lastError(static_cast<std::uint32_t>(rc)), "résolution de {} : %w", host));
  }
  std::vector<Endpoint> endpoints;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The length test also bounds the copy into Endpoint's 128 bytes and makes the narrowing of
    // ai_addrlen to 32 bits lossless.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Endpoint ep;
    std::memcpy(ep.addr.data(), ai->ai_addr, ai->ai_addrlen);
    ep.len = static_cast<std::uint32_t>(ai->ai_addrlen);
    endpoints.push_back(ep);
  }
  // The endpoints hold copies of the addresses, so they stay valid after the list is released.
  if (list != nullptr) ::freeaddrinfo(list);
  return endpoints;
}

Result<Socket> connectOne(const Context& ctx, const Endpoint& ep,
                          std::optional<TimePoint> deadline) {
  auto fd = detail::newSocket(ep.family());
  if (!fd) return fail(fd.error());
  Socket sock(*fd);
  const auto s = static_cast<SOCKET>(*fd);
  const auto* addr = reinterpret_cast<const sockaddr*>(ep.addr.data());
  if (::connect(s, addr, static_cast<int>(ep.len)) == 0) return sock;
  // Read straight after connect, before another Winsock call can replace the thread's last error.
  int err = ::WSAGetLastError();
  // WSAEWOULDBLOCK is the usual answer of a non-blocking connect that has started; other codes,
  // apart from WSAEINPROGRESS, end the attempt here.
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return fail(detail::wsaError(err));
  auto ready = detail::waitReady(ctx, *fd, true, deadline);
  if (!ready) return fail(ready.error());
  // The wait tells only that the attempt is over. SO_ERROR gives its result as a Winsock code, 0
  // when connected, which wsaError converts like the codes above.
  int soError = 0;
  int len = sizeof soError;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
    return fail(detail::wsaError(::WSAGetLastError()));
  }
  if (soError != 0) return fail(detail::wsaError(soError));
  return sock;
}

}  // namespace varlo::net::detail
