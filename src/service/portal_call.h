// How the service calls the portal: the address rule, the service's User-Agent, the
// bearer key, a JSON body, answers read within a cap and the text of a refusal
// ({"error": "..."}). The site agent, the wake relay, the tools' password rotations,
// the network, power and awake reports and the updater's manifest load all build
// their requests here; each keeps its own reading of the answer.
//
// Thread-safety: a PortalCaller is immutable after construction; any number of
// threads may use one at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace varlo::http {
class Client;
class ClientResponse;
}  // namespace varlo::http

namespace varlo::service {

// Refusal of a portal address that is neither HTTPS nor the loopback test portal.
inline constexpr const char* kMsgPortalNotHTTPS = "portail non configuré en HTTPS";

// The most read of a refused call's answer, for its "error" text.
inline constexpr std::size_t kPortalErrorMax = 4096;

// One call: `path` is appended to the portal's address.
struct PortalRequest {
  std::string method = "GET";
  std::string path{};
  // Sent as "Authorization: Bearer <key>" when not empty.
  std::string bearer{};
  // A JSON text sent as the body, with its Content-Type.
  std::optional<std::string> json{};
};

class PortalCaller {
 public:
  // `portal` is the portal's base address (no trailing "/"), `version` the service's
  // version for its User-Agent "VarloService/<version>".
  PortalCaller(std::string portal, std::string version);

  const std::string& portal() const { return portal_; }

  // checkAddress fails with kMsgPortalNotHTTPS unless net::portalAddressAllowed:
  // HTTPS, or plain HTTP to 127.0.0.1 itself.
  Result<void> checkAddress() const;

  // send sends `req` with `client` and gives the answer once its headers arrived
  // (any status); the transport's error unchanged otherwise. It does not check the
  // address: callers that must, call checkAddress first.
  Result<http::ClientResponse> send(const Context& ctx, const http::Client& client,
                                    const PortalRequest& req) const;

 private:
  std::string portal_;
  std::string userAgent_;
};

// isSuccess is true for a 2xx status.
bool isSuccess(int status);

// readCapped reads at most `cap` bytes of the answer's body: a longer body is cut
// there (and then fails to decode), as a limited reader does.
Result<std::string> readCapped(http::ClientResponse& resp, const Context& ctx, std::size_t cap);

// portalErrorText reads at most kPortalErrorMax bytes of a refused call's answer and
// gives its "error" member (any letter case); "" when the answer cannot be read, is
// not that JSON or has no such text.
std::string portalErrorText(http::ClientResponse& resp, const Context& ctx);

}  // namespace varlo::service
