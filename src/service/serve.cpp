#include "service/serve.h"

#include <thread>

#include "base/buildinfo.h"
#include "base/log.h"
#include "service/control.h"

namespace varlo::service {

void serve(const Context& stop, const std::string& dir, const ServeOptions& options) {
  if (!log::toFile(dir + "/" + kLogName, kLogCutAbove)) log::toStderr();
  log::printf("Varlo service {} starting", build::kVersion);

  auto updater = newUpdater(dir, build::kVersion, options.platform, options.updater);

  // The control interface, loopback only; the service runs on without it.
  http::ServerOptions so;
  so.readHeaderTimeout = kControlReadHeaderTimeout;
  ControlOptions co;
  co.host = options.controlHost + ":" + std::to_string(options.controlPort);
  http::Server control(handler(updater, stop, co), so);
  if (auto r = control.listen(options.controlHost, options.controlPort); !r) {
    log::printf("control: {}", r.error());
  }

  for (const auto& activity : options.activities) {
    std::thread([activity, stop, updater] { activity(stop, updater); }).detach();
  }

  updater->Run(stop);
  control.shutdown(options.controlGrace);
}

}  // namespace varlo::service
