/*
 * Holds the portable half of the sockets: error values, address text, deadlines, listener moves
 * and buffered reads. Socket::read and readLine share pending_, where readLine leaves the bytes
 * received beyond its line and where both look before asking the system for more. Each turns its
 * timeout into a fixed moment and leaves the waiting to detail::readSome.
 */
#include "net/socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "net/ip.h"
#include "net/socket_internal.h"

namespace varlo::net {

const Error ErrRefused("connexion refusée");
const Error ErrEof("connexion fermée par l'autre côté");
const Error ErrClosed("connexion fermée");

bool isTimeout(const Error& err) {
  return isError(err, ErrTimeout) || isError(err, ErrDeadlineExceeded);
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The source is left with kInvalidSocket, so the descriptor has one owner and is not closed twice.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, kInvalidSocket)), bound_(std::move(other.bound_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, kInvalidSocket);
    bound_ = std::move(other.bound_);
  }
  return *this;
}

namespace detail {

Result<IpAddr> listenAddress(std::string_view host) {
  std::string_view h = host;
  if (h.empty()) h = "0.0.0.0";
  if (h == "localhost") h = "127.0.0.1";
  auto ip = IpAddr::parse(h);
  if (!ip) return fail(errorf("adresse d'écoute invalide \"{}\"", host));
  return *ip;
}

Error listenError(const IpAddr& ip, std::uint16_t port, const Error& cause) {
  return wrapf(cause, "écoute sur {} : %w", joinHostPort(ip.toString(), port));
}

std::optional<TimePoint> deadlineAfter(Duration timeout) {
  if (timeout <= Duration::zero()) return std::nullopt;
  auto now = Clock::now();
  // Comparing with the room left before the maximum avoids the overflow that now + timeout could
  // cause.
  if (timeout >= TimePoint::max() - now) return std::nullopt;  // too far to matter
  return now + timeout;
}

}  // namespace detail

Result<std::size_t> Socket::read(const Context& ctx, std::span<std::uint8_t> buf,
                                 Duration timeout) {
  // Buffered bytes are handed out first, without waiting and even when the socket is already
  // closed.
  if (!pending_.empty()) {
    std::size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  if (!isOpen()) return fail(wrap("lecture : %w", ErrClosed));
  if (buf.empty()) return std::size_t{0};
  return detail::readSome(ctx, fd_, buf, detail::deadlineAfter(timeout));
}

Result<std::string> Socket::readLine(const Context& ctx, Duration timeout, char end,
                                     std::size_t maxLength) {
  // One deadline covers all the rounds, so a peer sending a byte at a time cannot extend the
  // limit.
  const auto deadline = detail::deadlineAfter(timeout);
  std::size_t searched = 0;
  for (;;) {
    auto pos = pending_.find(end, searched);
    // The length excludes the end character: with maxLength 5, "hello" and its end pass at
    // position 5. An end found at position 6 is refused by the size check below, since at least 7
    // bytes are then pending.
    if (pos != std::string::npos && pos <= maxLength) {
      std::string line = pending_.substr(0, pos);
      pending_.erase(0, pos + 1);
      return line;
    }
    if (pending_.size() > maxLength) {
      return fail(errorf("lecture : ligne de plus de {} octets", maxLength));
    }
    // These bytes hold no end character, so the next search starts after them.
    searched = pending_.size();
    if (!isOpen()) return fail(wrap("lecture : %w", ErrClosed));
    std::uint8_t chunk[4096];
    auto n = detail::readSome(ctx, fd_, chunk, deadline);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(wrap("lecture : %w", ErrEof));
    pending_.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

}  // namespace varlo::net
