// Winsock side of dialTcp: the same steps as on Linux (name lookup on a task of its
// own, addresses tried in turn with a share of the time each), on non-blocking sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>


#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/win32.h"
#include "net/dial.h"
#include "net/ip.h"
#include "net/socket_windows.h"

namespace varlo::net {

namespace {

// Below this, time is not shared among addresses: the next ones get what is left.
constexpr Duration kMinAttemptTime = std::chrono::seconds(2);

struct Endpoint {
  sockaddr_storage addr{};
  int len = 0;
};

Result<Endpoint> endpointOf(const IpAddr& ip, std::uint16_t port) {
  Endpoint ep;
  if (ip.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ep.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    auto b = ip.as4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    ep.len = sizeof(sockaddr_in);
    return ep;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.as16().data(), 16);
  if (!ip.zone().empty()) {
    // A zone is an interface name or its index.
    const std::string& zone = ip.zone();
    unsigned index = static_cast<unsigned>(::if_nametoindex(zone.c_str()));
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

// The result of one name lookup, shared with the task that runs it: the task may
// outlive the dial that gave up waiting.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool cancelled = false;
  int rc = 0;
  std::vector<Endpoint> endpoints;
};

Result<std::vector<Endpoint>> resolve(const Context& ctx, const std::string& host,
                                      std::uint16_t port, std::optional<TimePoint> deadline) {
  detail::startNetworking();
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      addrinfo* list = nullptr;
      std::string service = std::to_string(port);
      int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      std::vector<Endpoint> endpoints;
      for (addrinfo* ai = list; rc == 0 && ai != nullptr; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(sockaddr_storage)) {
          continue;
        }
        Endpoint ep;
        std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
        ep.len = static_cast<int>(ai->ai_addrlen);
        endpoints.push_back(ep);
      }
      if (list != nullptr) ::freeaddrinfo(list);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->endpoints = std::move(endpoints);
      lookup->finished = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(errorf("résolution de {} : {}", host, e.what()));
  }

  auto reg = ctx.onCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cancelled = true;
    lookup->cv.notify_all();
  });
  std::optional<TimePoint> until = deadline;
  if (auto d = ctx.deadline(); d && (!until || *d < *until)) until = d;

  std::unique_lock lock(lookup->mu);
  auto over = [&] { return lookup->finished || lookup->cancelled; };
  if (until) {
    lookup->cv.wait_until(lock, *until, over);
  } else {
    lookup->cv.wait(lock, over);
  }
  if (!lookup->finished) {
    lock.unlock();
    if (ctx.done()) return fail(ctx.err());
    auto ctxDeadline = ctx.deadline();
    if (ctxDeadline && Clock::now() >= *ctxDeadline) return fail(ErrDeadlineExceeded);
    return fail(ErrTimeout);
  }
  if (lookup->rc != 0) {
    return fail(wrapf(win32::lastError(static_cast<std::uint32_t>(lookup->rc)),
                      "résolution de {} : %w", host));
  }
  if (lookup->endpoints.empty()) return fail(errorf("résolution de {} : aucune adresse", host));
  return std::move(lookup->endpoints);
}

// One connection attempt, waiting at most until `deadline`.
Result<Socket> connectOne(const Context& ctx, const Endpoint& ep,
                          std::optional<TimePoint> deadline) {
  auto fd = detail::newSocket(ep.addr.ss_family);
  if (!fd) return fail(fd.error());
  Socket sock(*fd);
  const auto s = static_cast<SOCKET>(*fd);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return sock;
  int err = ::WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return fail(detail::wsaError(err));
  auto ready = detail::waitReady(ctx, *fd, true, deadline);
  if (!ready) return fail(ready.error());
  int soError = 0;
  int len = sizeof soError;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
    return fail(detail::wsaError(::WSAGetLastError()));
  }
  if (soError != 0) return fail(detail::wsaError(soError));
  return sock;
}

}  // namespace

Result<Socket> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port,
                       Duration timeout) {
  const std::string target = joinHostPort(host, port);
  auto failed = [&](const Error& cause) {
    return fail(wrapf(cause, "connexion à {} : %w", target));
  };
  if (ctx.done()) return failed(ctx.err());
  if (host.empty()) return failed(Error("hôte absent"));

  // The end of the whole dial: the own time limit or the Context's deadline.
  auto deadline = detail::deadlineAfter(timeout);
  const auto ownDeadline = deadline;
  if (auto d = ctx.deadline(); d && (!deadline || *d < *deadline)) deadline = d;

  std::vector<Endpoint> endpoints;
  if (auto ip = IpAddr::parse(host)) {
    auto ep = endpointOf(*ip, port);
    if (!ep) return failed(ep.error());
    endpoints.push_back(*ep);
  } else {
    auto resolved = resolve(ctx, std::string(host), port, ownDeadline);
    if (!resolved) return failed(resolved.error());
    endpoints = std::move(*resolved);
  }

  std::optional<Error> first;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    std::optional<TimePoint> attemptEnd = deadline;
    std::size_t remaining = endpoints.size() - i;
    if (deadline && remaining > 1) {
      auto now = Clock::now();
      Duration left = *deadline - now;
      Duration share = left / static_cast<long>(remaining);
      if (share < kMinAttemptTime) share = std::min(left, kMinAttemptTime);
      attemptEnd = now + share;
    }
    // The own time limit of an attempt is its share; a Context's deadline stays
    // the Context's, so the error says which one ended the dial.
    if (attemptEnd && ctx.deadline() && *ctx.deadline() <= *attemptEnd) attemptEnd.reset();
    auto sock = connectOne(ctx, endpoints[i], attemptEnd);
    if (sock) return std::move(*sock);
    if (!first) first = sock.error();
    // Cancellation and the end of the whole time stop the dial; an attempt that
    // used up its share lets the next address try.
    if (ctx.done() || isError(sock.error(), ErrDeadlineExceeded) ||
        (deadline && Clock::now() >= *deadline)) {
      return failed(sock.error());
    }
  }
  return failed(*first);
}

}  // namespace varlo::net
