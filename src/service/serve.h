// The run loop of the service: opens the log, starts every activity of the service,
// keeps the updater's schedule in the foreground and shuts down when `stop` ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "service/platform.h"
#include "service/updater.h"

namespace varlo::service {

// The service log is emptied at start when larger than this.
inline constexpr unsigned long long kLogCutAbove = 5'242'880;
inline constexpr const char* kLogName = "service.log";

// An activity started beside the updater's schedule, in a task of its own; it ends by
// itself once `stop` is cancelled.
using Activity = std::function<void(const Context& stop, const std::shared_ptr<Updater>& updater)>;

struct ServeOptions {
  // The operating system as the updater sees it.
  std::shared_ptr<Platform> platform;
  UpdaterOptions updater;
  std::string controlHost = "127.0.0.1";
  std::uint16_t controlPort = 47811;
  Duration controlGrace = std::chrono::seconds(3);
  // How long the stop waits for the activities once the updater's schedule returned.
  Duration activityGrace = std::chrono::milliseconds(2500);
  // The site agent, the reports and the file server, in their order of start.
  std::vector<Activity> activities;
};

// Runs until `stop` is cancelled and the updater's schedule has returned, then shuts
// the control interface down within its grace and waits for the activities within
// theirs. True when every activity has ended; false when some still run (left to
// themselves).
bool serve(const Context& stop, const std::string& dir, const ServeOptions& options);

}  // namespace varlo::service
