// The control interface: a small HTTP interface on the loopback address through which
// programs of the same PC read the update status, ask for a manifest refresh or start
// an update.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "net/http_server.h"
#include "service/updater.h"

namespace varlo::service {

inline constexpr const char* kControlHost = "127.0.0.1";
inline constexpr std::uint16_t kControlPort = 47811;
inline constexpr Duration kControlReadHeaderTimeout = std::chrono::seconds(5);
inline constexpr Duration kControlShutdownGrace = std::chrono::seconds(3);
inline constexpr Duration kControlRefreshLimit = std::chrono::seconds(4);
inline constexpr Duration kControlUpdatePause = std::chrono::milliseconds(200);

struct ControlOptions {
  // The only Host header admitted.
  std::string host = "127.0.0.1:47811";
  Duration refreshLimit = kControlRefreshLimit;
  Duration updatePause = kControlUpdatePause;
};

// The handler of the control interface: the guard, then GET /status, POST /check and
// POST /update. Update passes started here are bound to `stop`, not to the request.
http::Handler handler(std::shared_ptr<Updater> updater, const Context& stop,
                      ControlOptions options = {});

// writeJSON answers 200 with the status as JSON followed by a newline.
void writeJSON(http::ResponseWriter& w, const Status& status);

}  // namespace varlo::service
