// Where the system's reports and requests to the portal may go: over HTTPS, or in
// plain HTTP to a test portal on this machine's loopback address only.
#pragma once

#include <string_view>

namespace varlo::net {

// portalAddressAllowed tells whether `portal` (the portal's base address) may be
// used: "https://..." or "http://127.0.0.1" with an optional port (1 to 65535), then
// nothing or a path. The host is read as a URL reads it, so "http://127.0.0.1.evil.net",
// "http://127.0.0.1:80@evil.net" (user "127.0.0.1", host evil.net) or
// "http://127.0.0.1?x" are refused.
bool portalAddressAllowed(std::string_view portal);

}  // namespace varlo::net
