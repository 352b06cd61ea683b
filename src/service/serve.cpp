#include "service/serve.h"

#include "base/buildinfo.h"
#include "base/log.h"

namespace varlo::service {

void serve(const Context& stop, const std::string& dir) {
  if (!log::toFile(dir + "/" + kLogName, kLogCutAbove)) log::toStderr();
  log::printf("Varlo service {} starting", build::kVersion);

  // The foreground activity: runs until the stop signal.
  stop.wait();
}

}  // namespace varlo::service
