// The Linux side of dialTcp: socket addresses, the system's name lookup and one
// connection attempt on a non-blocking socket.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/dial_internal.h"
#include "net/ip.h"

namespace varlo::net::detail {

static_assert(sizeof(sockaddr_storage) <= sizeof(Endpoint::addr));

namespace {

int family(const Endpoint& ep) {
  return reinterpret_cast<const sockaddr_storage*>(ep.addr.data())->ss_family;
}

}  // namespace

Result<Endpoint> endpointOf(const IpAddr& ip, std::uint16_t port) {
  Endpoint ep;
  if (ip.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ep.addr.data());
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    auto b = ip.as4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    ep.len = sizeof(sockaddr_in);
    return ep;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ep.addr.data());
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.as16().data(), 16);
  if (!ip.zone().empty()) {
    // A zone is an interface name or its index.
    const std::string& zone = ip.zone();
    unsigned index = ::if_nametoindex(zone.c_str());
    if (index == 0 && zone.find_first_not_of("0123456789") == std::string::npos &&
        zone.size() < 10) {
      index = static_cast<unsigned>(std::stoul(zone));
    }
    if (index == 0) return fail(errorf("interface inconnue : {}", zone));
    sin6->sin6_scope_id = index;
  }
  ep.len = sizeof(sockaddr_in6);
  return ep;
}

Result<std::vector<Endpoint>> lookupName(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  int sysErrno = errno;
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(sysErrno) : ::gai_strerror(rc);
    return fail(errorf("résolution de {} : {}", host, why));
  }
  std::vector<Endpoint> endpoints;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Endpoint ep;
    std::memcpy(ep.addr.data(), ai->ai_addr, ai->ai_addrlen);
    ep.len = ai->ai_addrlen;
    endpoints.push_back(ep);
  }
  if (list != nullptr) ::freeaddrinfo(list);
  return endpoints;
}

Result<Socket> connectOne(const Context& ctx, const Endpoint& ep,
                          std::optional<TimePoint> deadline) {
  int fd = ::socket(family(ep), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(errnoError(errno));
  Socket sock(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(ep.addr.data()), ep.len) == 0) return sock;
  if (errno != EINPROGRESS && errno != EINTR) {
    return fail(errno == ECONNREFUSED ? ErrRefused : errnoError(errno));
  }
  auto ready = detail::waitReady(ctx, fd, true, deadline);
  if (!ready) return fail(ready.error());
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return fail(errnoError(errno));
  if (soError != 0) return fail(soError == ECONNREFUSED ? ErrRefused : errnoError(soError));
  return sock;
}

}  // namespace varlo::net::detail
