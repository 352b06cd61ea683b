/*
 * Puts three routes behind a guard that answers 403 before the router sees a refused request. Each
 * of the three ends by writing the updater's status, so a caller gets the same format whatever it
 * asked for. A refresh runs inside its request under a time limit, whereas an update runs on its
 * own thread and can outlast the request.
 */
#include "service/control.h"

#include <thread>

#include "base/log.h"
#include "net/router.h"

namespace varlo::service {

namespace {

// Admits only requests made for this interface by a local program: the exact Host,
// no Origin (a browser page never gets through), and X-Varlo "1" on every POST.
http::Handler guard(http::Handler next, std::string host) {
  return [next = std::move(next), host = std::move(host)](http::Request& req,
                                                          http::ResponseWriter& w) {
    bool ok = req.host() == host && req.header("Origin").empty();
    if (ok && req.method() == "POST") ok = req.header("X-Varlo") == "1";
    if (!ok) {
      (void)http::writeText(w, 403, "forbidden\n");
      return;
    }
    next(req, w);
  };
}

}  // namespace

void writeJSON(http::ResponseWriter& w, const Status& status) {
  (void)http::writeJSON(w, 200, encodeStatus(status) + "\n");
}

http::Handler handler(std::shared_ptr<Updater> updater, const Context& stop,
                      ControlOptions options) {
  http::Router router;
  router.handle("GET", "/status", [updater](http::Request&, http::ResponseWriter& w) {
    writeJSON(w, updater->Status());
  });
  router.handle(
      "POST", "/check",
      [updater, limit = options.refreshLimit](http::Request& req, http::ResponseWriter& w) {
        auto [ctx, cancel] = withTimeout(req.context(), limit);
        updater->Refresh(ctx);
        cancel();
        writeJSON(w, updater->Status());
      });
  router.handle(
      "POST", "/update",
      [updater, stop, pause = options.updatePause](http::Request&, http::ResponseWriter& w) {
        // The thread captures copies of the shared pointer and of the stop context, since it is
        // detached and may still run after the handler has returned.
        std::thread([updater, stop] {
          if (auto r = updater->Check(stop, true); !r) {
            log::printf("update: {}", r.error());
          }
        }).detach();
        // The answer does not wait for the pass to end: it shows the status as it stands after
        // this pause, and a failure goes only to the log.
        std::this_thread::sleep_for(pause);
        writeJSON(w, updater->Status());
      });
  return guard(router.handler(), options.host);
}

}  // namespace varlo::service
