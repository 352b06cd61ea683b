#include "net/socket.h"

#include <utility>

#include <fmt/format.h>

#include "net/ip.h"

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
  if (timeout >= TimePoint::max() - now) return std::nullopt;  // too far to matter
  return now + timeout;
}

}  // namespace detail

}  // namespace varlo::net
