#include "service/serve.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/buildinfo.h"
#include "base/log.h"
#include "service/control.h"

namespace varlo::service {

bool serve(const Context& stop, const std::string& dir, const ServeOptions& options) {
  if (!log::toFile(dir + "/" + kLogName, kLogCutAbove)) log::toStderr();
  log::printf("Varlo service {} starting", build::kVersion);

  auto updater = newUpdater(dir, build::kVersion, options.platform, options.updater);

  // The control interface, loopback only; the service runs on without it.
  http::ServerOptions so;
  so.readHeaderTimeout = kControlReadHeaderTimeout;
  so.logPrefix = "control: ";
  ControlOptions co;
  co.host = options.controlHost + ":" + std::to_string(options.controlPort);
  http::Server control(handler(updater, stop, co), so);
  if (auto r = control.listen(options.controlHost, options.controlPort); !r) {
    log::printf("control: {}", r.error());
  }

  // Each activity signals its end, so the stop below waits for them with a bound.
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;
  };
  auto ended = std::make_shared<Ended>();
  std::vector<std::thread> tasks;
  for (const auto& activity : options.activities) {
    tasks.emplace_back([activity, stop, updater, ended] {
      activity(stop, updater);
      std::lock_guard lock(ended->mu);
      ++ended->count;
      ended->cv.notify_all();
    });
  }

  updater->Run(stop);
  control.shutdown(options.controlGrace);

  // The activities were told to stop with the same signal: give them (the file
  // server's grace for requests in flight included) their time to end.
  bool all;
  {
    std::unique_lock lock(ended->mu);
    all = ended->cv.wait_for(lock, options.activityGrace,
                             [&] { return ended->count == tasks.size(); });
  }
  for (auto& t : tasks) {
    if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
  if (!all) log::printf("stop: some activities are still running");
  return all;
}

}  // namespace varlo::service
