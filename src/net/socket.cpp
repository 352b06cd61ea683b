#include "net/socket.h"

#include <fmt/format.h>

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

namespace detail {

std::optional<TimePoint> deadlineAfter(Duration timeout) {
  if (timeout <= Duration::zero()) return std::nullopt;
  auto now = Clock::now();
  if (timeout >= TimePoint::max() - now) return std::nullopt;  // too far to matter
  return now + timeout;
}

}  // namespace detail

}  // namespace varlo::net
