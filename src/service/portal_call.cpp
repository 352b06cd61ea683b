/*
 * Builds and sends the service's HTTP requests to the portal and reads answers within a size cap.
 * send joins address and path as they stand and leaves the address rule to checkAddress, which a
 * caller runs beforehand. For a refused call, portalErrorText reads the body through readCapped
 * and extracts its error text.
 */
#include "service/portal_call.h"

#include <algorithm>

#include "base/json.h"
#include "net/http_client.h"
#include "net/portal_address.h"

namespace varlo::service {

namespace {

// The failure answer of the portal.
struct ErrorAnswer {
  std::string Error;
};
void describe(ErrorAnswer& a, json::Fields& f) {
  f("error", a.Error);
}

}  // namespace

PortalCaller::PortalCaller(std::string portal, std::string version)
    : portal_(std::move(portal)), userAgent_("VarloService/" + version) {}

Result<void> PortalCaller::checkAddress() const {
  if (net::portalAddressAllowed(portal_)) return {};
  return fail(Error(kMsgPortalNotHTTPS));
}

Result<http::ClientResponse> PortalCaller::send(const Context& ctx, const http::Client& client,
                                                const PortalRequest& req) const {
  http::ClientRequest out;
  out.method = req.method;
  out.url = portal_ + req.path;
  if (!req.bearer.empty()) out.headers.set("Authorization", "Bearer " + req.bearer);
  out.headers.set("User-Agent", userAgent_);
  // An absent `json` sends neither body nor Content-Type, while an empty string still sets both.
  if (req.json) {
    out.headers.set("Content-Type", "application/json");
    out.body = *req.json;
  }
  return client.send(ctx, std::move(out));
}

bool isSuccess(int status) {
  return status >= 200 && status < 300;
}

Result<std::string> readCapped(http::ClientResponse& resp, const Context& ctx, std::size_t cap) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < cap) {
    // Asking for no more than what is left keeps the total within `cap`: for 20000 the requests
    // are at most 16384, then 3616 bytes.
    auto n = resp.read(ctx, buf, std::min(sizeof buf, cap - out.size()));
    if (!n) return fail(n.error());
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string portalErrorText(http::ClientResponse& resp, const Context& ctx) {
  auto text = readCapped(resp, ctx, kPortalErrorMax);
  if (!text) return "";
  ErrorAnswer answer;
  // An error body that is not the expected JSON only loses its text.
  if (!json::decode(*text, answer)) return "";
  return answer.Error;
}

}  // namespace varlo::service
