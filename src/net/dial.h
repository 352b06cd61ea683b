// Opening TCP connections under a Context and a time limit.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/socket.h"

namespace varlo::net {

// Connects to `host` (an IPv4 or IPv6 literal, a zone allowed, or a name) on
// `port`, within `timeout` (kNoTimeout: none of its own) and the Context's
// deadline; returns early with the Context's error when it is cancelled.
//
// A name is resolved by the system first. The resolver cannot be interrupted, so
// it runs on a task of its own and the dial stops waiting for it at the deadline
// or on cancellation. The addresses are tried in the resolver's order; while more
// than one remains, each gets an equal share of the time left (at least 2 s), so
// one silent address does not use up the whole time. The error of the first
// address is returned when none answers.
//
// Errors read "connexion à host:port : <cause>" with the cause ErrRefused,
// ErrTimeout, ErrDeadlineExceeded, ErrCanceled or the system's error.
[[nodiscard]] Result<Socket> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port,
                                     Duration timeout);

}  // namespace varlo::net
