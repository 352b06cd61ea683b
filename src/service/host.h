// The service host: the control handler that the service manager drives, the console
// run, and the run loop's place in both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"

namespace varlo::service {

// Status values reported to the service manager (their Windows numbers).
enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Controls accepted while running: stop, shutdown, power events and pre-shutdown.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;
inline constexpr std::uint32_t kAcceptedWhileRunning =
    kAcceptStop | kAcceptShutdown | kAcceptPowerEvent | kAcceptPreshutdown;

// Control requests and power event types (their Windows numbers).
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kControlPreshutdown = 15;
inline constexpr std::uint32_t kPowerSuspend = 4;
inline constexpr std::uint32_t kPowerResumeSuspend = 7;
inline constexpr std::uint32_t kPowerResumeAutomatic = 18;

struct StatusReport {
  ServiceState state = ServiceState::kStartPending;
  std::uint32_t accepts = 0;
  bool operator==(const StatusReport&) const = default;
};

struct ControlRequest {
  ControlRequest(std::uint32_t c = 0, std::uint32_t e = 0, std::shared_ptr<void> h = {})
      : control(c), eventType(e), hold(std::move(h)) {}
  std::uint32_t control = 0;
  std::uint32_t eventType = 0;
  // Kept until the handler is done with the request: what it holds (a lock that
  // delays a suspend, say) is let go then.
  std::shared_ptr<void> hold;
};

// Control requests in arrival order; pop blocks until one arrives or the queue is closed.
class RequestQueue {
 public:
  void push(ControlRequest r);
  void close();
  std::optional<ControlRequest> pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ControlRequest> items_;
  bool closed_ = false;
};

using StatusSink = std::function<void(const StatusReport&)>;

// The power reports the handler sends to the portal.
class PowerReports {
 public:
  virtual ~PowerReports() = default;
  // Sends a power state ("off", "sleep"); returns when sent or when ctx ends.
  virtual void reportPower(const Context& ctx, const std::string& portal,
                           const std::string& state) = 0;
  // The "awake" report with its retries; watches stop.
  virtual void reportAwake(const Context& stop, const std::string& portal) = 0;
};

// What the handler needs from the rest of the service. The bounds are those of the
// service; tests shorten them.
struct HandlerDeps {
  // The run loop; returns after `stop` is cancelled.
  std::function<void(const Context& stop)> serve;
  // The portal address, read from the configuration once the run loop is started.
  std::function<std::string()> portal;
  // Shared with the report tasks, which may outlive execute() by their bound.
  std::shared_ptr<PowerReports> power;
  Duration stopWait = std::chrono::seconds(5);
  Duration offWait = std::chrono::seconds(2);
  Duration sleepWait = std::chrono::milliseconds(1500);
};

// The service control handler: starts the run loop in a task of its own, reports the
// service running, handles control requests one at a time, and on stop or shutdown
// cancels the run and waits for it within `stopWait`.
void execute(RequestQueue& requests, const StatusSink& statuses, const HandlerDeps& deps);

}  // namespace varlo::service
