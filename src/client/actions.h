// The actions on one machine: RustDesk remote control or file transfer, Remote
// Desktop, the machine's web page, its shared folders; and the checks of what the
// portal gave for them (RustDesk id, web address, IP addresses).
// Pure functions apart from the programs they start; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/portal.h"

namespace varlo::client {

// Runs `action` ("rdp", "web", "shares", "control", "files") on `m`; `password` is
// RustDesk's, passed only when not empty. Success means the program or the shell took
// the request.
[[nodiscard]] Result<void> runAction(std::string_view action, const Machine& m,
                                     const std::string& password);

// A RustDesk id: 1 to 32 ASCII letters, digits, "-" or "_".
bool validRustdeskId(std::string_view id);

// The machine's RustDesk id when valid, else its VPN address when valid, else "".
std::string rustdeskTarget(const Machine& m);

// `text` as a normalised http or https address with a host and no user information,
// else "".
std::string webURL(std::string_view text);

// `text` as an IPv4 or IPv6 address in canonical form (no port, brackets or zone),
// else "".
std::string validIP(std::string_view text);

}  // namespace varlo::client
