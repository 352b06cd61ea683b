// dialTcp's steps, the same on every system: the name looked up on a task of its own,
// the addresses tried in turn with a share of the time each. The system's part is in
// dial_linux.cpp / dial_windows.cpp (dial_internal.h).
#include "net/dial.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/dial_internal.h"
#include "net/ip.h"
#include "net/sockaddr.h"

namespace varlo::net {

namespace detail {

static_assert(sizeof(sockaddr_storage) <= sizeof(Endpoint::addr));

int Endpoint::family() const {
  return reinterpret_cast<const sockaddr_storage*>(addr.data())->ss_family;
}

Result<Endpoint> endpointOf(const IpAddr& ip, std::uint16_t port) {
  Endpoint ep;
  auto len = toSockaddr(ip, port, *reinterpret_cast<sockaddr_storage*>(ep.addr.data()));
  if (!len) return fail(len.error());
  ep.len = *len;
  return ep;
}

}  // namespace detail

namespace {

using detail::Endpoint;

// Below this, time is not shared among addresses: the next ones get what is left.
constexpr Duration kMinAttemptTime = std::chrono::seconds(2);

// The result of one name lookup, shared with the task that runs it: the task may
// outlive the dial that gave up waiting.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Result<std::vector<Endpoint>>> result;
};

Result<std::vector<Endpoint>> resolve(const Context& ctx, const std::string& host,
                                      std::uint16_t port, std::optional<TimePoint> deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      auto found = detail::lookupName(host, port);
      std::lock_guard lock(lookup->mu);
      lookup->result.emplace(std::move(found));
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
  auto over = [&] { return lookup->result.has_value() || lookup->cancelled; };
  if (until) {
    lookup->cv.wait_until(lock, *until, over);
  } else {
    lookup->cv.wait(lock, over);
  }
  if (!lookup->result) {
    lock.unlock();
    if (ctx.done()) return fail(ctx.err());
    auto ctxDeadline = ctx.deadline();
    if (ctxDeadline && Clock::now() >= *ctxDeadline) return fail(ErrDeadlineExceeded);
    return fail(ErrTimeout);
  }
  if (!*lookup->result) return fail(lookup->result->error());
  if (lookup->result->value().empty()) {
    return fail(errorf("résolution de {} : aucune adresse", host));
  }
  return std::move(lookup->result->value());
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
    auto ep = detail::endpointOf(*ip, port);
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
    auto sock = detail::connectOne(ctx, endpoints[i], attemptEnd);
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
