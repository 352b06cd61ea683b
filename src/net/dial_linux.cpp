// The Linux side of dialTcp: the system's name lookup and one connection attempt
// on a non-blocking socket.
#include <arpa/inet.h>
#include <errno.h>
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

Result<std::vector<Endpoint>> lookupName(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type, and dialTcp would
  // try it several times.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // Saved at once, since later calls may change errno; it has a meaning only when rc is
  // EAI_SYSTEM.
  int sysErrno = errno;
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(sysErrno) : ::gai_strerror(rc);
    return fail(errorf("résolution de {} : {}", host, why));
  }
  std::vector<Endpoint> endpoints;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Keeps to the two families Endpoint allows, and the length test keeps the memcpy within its
    // 128 bytes. If nothing passes, the empty list goes back as a success and resolve turns it
    // into an error.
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
  int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(errnoError(errno));
  Socket sock(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(ep.addr.data()), ep.len) == 0) return sock;
  // A connect interrupted by a signal goes on in the background just like EINPROGRESS, so both
  // wait below instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) {
    return fail(errno == ECONNREFUSED ? ErrRefused : errnoError(errno));
  }
  auto ready = detail::waitReady(ctx, fd, true, deadline);
  if (!ready) return fail(ready.error());
  // Being ready only means that the attempt has ended, well or badly; SO_ERROR holds its outcome,
  // with 0 for a connection made.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return fail(errnoError(errno));
  if (soError != 0) return fail(soError == ECONNREFUSED ? ErrRefused : errnoError(soError));
  return sock;
}

}  // namespace varlo::net::detail
