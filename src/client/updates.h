// The VPN connection, the portal reachability probe and the relay to the local
// service's control interface, through which the page shows and applies updates.
#pragma once

#include <string_view>

#include "base/error.h"
#include "client/app.h"
#include "net/http_server.h"

namespace varlo::client {

// GET /api/reach: {"reachable": the portal's /healthz answered 200 within the probe's
// limit (no token, a client of its own), "netbird": NetBird's program is found}.
void reach(App& app, http::Request& req, http::ResponseWriter& w);

// Relays `method` `path` to the control interface with X-Varlo "1" and no body: its
// status and at most the first kRelayCap bytes of its answer; 503 with a French text
// when it does not answer.
void relayService(App& app, std::string_view method, std::string_view path,
                  http::ResponseWriter& w);

// Starts NetBird's connection ("up --management-url ADDRESS"), not waited for.
[[nodiscard]] Result<void> connectVPN(const App& app);

}  // namespace varlo::client
