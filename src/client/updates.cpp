/*
 * Backs the page's portal probe, its requests to the local service and its VPN start. The probe
 * reports failure inside a normal answer, the relay streams the service's reply through a fixed
 * buffer, and the VPN start returns its error to the caller.
 */
#include "client/updates.h"

#include <array>

#include "client/system.h"
#include "net/http_client.h"

namespace varlo::client {

namespace {

struct reachAnswer {
  bool reachable = false;
  bool netbird = false;
};
void describe(reachAnswer& a, json::Fields& f) {
  f("reachable", a.reachable);
  f("netbird", a.netbird);
}

}  // namespace

void reach(App& app, http::Request& req, http::ResponseWriter& w) {
  http::ClientOptions o;
  o.timeout = app.options().reachTimeout;
  o.connectTimeout = app.options().reachTimeout;
  // A portal on the loopback address is reached directly, since a proxy would resolve loopback to
  // itself.
  o.noProxy = isLoopbackAddress(app.portal().base());
  http::Client probe(o);
  http::ClientRequest get;
  get.url = app.portal().base() + "/healthz";
  reachAnswer answer;
  // A failed request leaves `reachable` false, and the page still gets a 200 with the answer.
  if (auto resp = probe.send(req.context(), std::move(get)); resp) {
    answer.reachable = resp->status() == 200;
  }
  answer.netbird = !netbirdPath().empty();
  writeJSON(w, 200, answer);
}

void relayService(App& app, std::string_view method, std::string_view path,
                  http::ResponseWriter& w) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = app.options().serviceAddress + std::string(path);
  req.headers.set("X-Varlo", "1");
  auto resp = app.serviceClient().send(Context(), std::move(req));
  // Only a missing response becomes 503; an error status from the service itself is relayed
  // unchanged.
  if (!resp) {
    writeError(w, 503, "Le service Varlo ne répond pas. Il est installé avec l'installeur Varlo.");
    return;
  }
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(resp->status());
  std::array<char, 64 * 1024> buf;
  std::size_t copied = 0;
  while (copied < kRelayCap) {
    // The last read is shortened to what remains of the cap, so `copied` cannot pass `kRelayCap`.
    auto n = resp->read(buf.data(), std::min(buf.size(), kRelayCap - copied));
    if (!n || *n == 0) break;  // the end, or the service broke off: the page gets what came
    if (!w.write(std::string_view(buf.data(), *n))) break;
    copied += *n;
  }
  resp->close();
}

Result<void> connectVPN(const App& app) {
  std::string program = netbirdPath();
  if (program.empty()) return fail("NetBird n'est pas installé sur ce PC.");
  return startDetached(program, {"up", "--management-url", app.options().netbirdManagement});
}

}  // namespace varlo::client
