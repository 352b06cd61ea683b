// The run loop of the service: opens the log, starts every activity of the service,
// keeps the updater's schedule in the foreground and shuts down when `stop` ends.
#pragma once

#include <string>

#include "base/context.h"

namespace varlo::service {

// The service log is emptied at start when larger than this.
inline constexpr unsigned long long kLogCutAbove = 5'242'880;
inline constexpr const char* kLogName = "service.log";

// Runs until `stop` is cancelled and every foreground activity has returned.
void serve(const Context& stop, const std::string& dir);

}  // namespace varlo::service
