// Suspend, resume and shutdown as the login manager announces them on the system bus,
// turned into the control requests the service manager would send. On Windows the
// service manager sends those itself, to the control handler (power_watch_windows.cpp).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "service/host.h"

namespace varlo::service {

class PowerWatch {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) or
  // to `address` when given, subscribes to the login manager's announcements and takes
  // a delay lock, so that a suspend or a shutdown waits for the service to tell the
  // portal. Each announcement becomes a request pushed on `requests`: suspend, resume
  // and pre-shutdown. The request for a suspend or a shutdown holds the lock until the
  // handler is done with it. Fails when there is no bus to connect to.
  static Result<std::unique_ptr<PowerWatch>> start(RequestQueue& requests,
                                                   const std::string& address = {});
  // Stops watching and releases the lock it still holds.
  ~PowerWatch();
  PowerWatch(const PowerWatch&) = delete;
  PowerWatch& operator=(const PowerWatch&) = delete;

 private:
  struct State;
  explicit PowerWatch(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace varlo::service
