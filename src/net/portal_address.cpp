/*
 * Judges the address as text, without any lookup: HTTPS passes on its lowercase scheme alone,
 * plain HTTP only when the whole authority is the loopback address with an optional port.
 */
#include "net/portal_address.h"

#include <charconv>
#include <cstdint>

namespace varlo::net {

bool portalAddressAllowed(std::string_view portal) {
  if (portal.starts_with("https://")) return true;
  constexpr std::string_view kScheme = "http://";
  if (!portal.starts_with(kScheme)) return false;
  std::string_view rest = portal.substr(kScheme.size());
  // The authority runs to the first "/", "?" or "#"; only a path may follow it.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] != '/') return false;
  constexpr std::string_view kLoopback = "127.0.0.1";
  if (!authority.starts_with(kLoopback)) return false;
  std::string_view port = authority.substr(kLoopback.size());
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  port.remove_prefix(1);
  if (port.empty() || port.size() > 5) return false;
  std::uint32_t value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so `p` must reach the end:
  // "80@ab" fits the five characters but stops at "@".
  return ec == std::errc() && p == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace varlo::net
