// Power events on Windows: the service manager hands them to the control handler
// (SERVICE_CONTROL_POWEREVENT with its PBT_* type, accepted through
// SERVICE_ACCEPT_POWEREVENT), so there is no bus to watch as on Linux. What the watch
// does there happens here in the control handler's thread: each control becomes a
// request, and a suspend is held back until the handler has told the portal.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "service/service_manager.h"

namespace varlo::service::detail {

void queueControl(RequestQueue& requests, std::uint32_t control, std::uint32_t eventType,
                  Duration suspendHold) {
  if (control != kControlPowerEvent || eventType != kPowerSuspend) {
    requests.push({control, eventType});
    return;
  }
  // Released when the handler is done with the request (or drops it).
  struct Released {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto released = std::make_shared<Released>();
  std::shared_ptr<void> hold(released.get(), [released](void*) {
    std::lock_guard lock(released->mu);
    released->done = true;
    released->cv.notify_all();
  });
  requests.push({control, eventType, std::move(hold)});
  // The system waits about two seconds for the control handler; the hold is bounded
  // so that a handler that never lets go cannot keep the machine awake.
  std::unique_lock lock(released->mu);
  released->cv.wait_for(lock, suspendHold, [&] { return released->done; });
}

}  // namespace varlo::service::detail
