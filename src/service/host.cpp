/*
 * Control requests pass through a blocking queue to one loop, which turns them into status
 * reports, power reports to the portal or the end of the run. The run itself works on a detached
 * thread, told to end by a cancelled context and awaited through a shared flag. Waits on detached
 * threads are bounded, so a stuck one cannot hold up the loop for good.
 */
#include "service/host.h"

#include <memory>
#include <thread>

namespace varlo::service {

void RequestQueue::push(ControlRequest r) {
  std::lock_guard lock(mu_);
  // A request arriving after close is dropped silently.
  if (closed_) return;
  items_.push_back(std::move(r));
  cv_.notify_one();
}

void RequestQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<ControlRequest> RequestQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  // Empty here means closed: requests queued before close are still handed out first.
  if (items_.empty()) return std::nullopt;
  auto r = std::move(items_.front());
  items_.pop_front();
  return r;
}

namespace {

// Set by the run loop's task when it returns; waited for with a bound.
struct RunDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Sends one power state and waits for it at most `bound`; the report goes on in the
// background if it takes longer, bounded by the same deadline.
void reportPowerBounded(const std::shared_ptr<PowerReports>& power, const std::string& portal,
                        const char* state, Duration bound) {
  if (!power) return;
  auto [ctx, cancel] = withTimeout(Context(), bound);
  // Shared with the thread, which may still set the flag after this function has timed out and
  // returned.
  auto finished = std::make_shared<RunDone>();
  std::thread([power, portal, st = std::string(state), ctx = ctx, finished] {
    power->reportPower(ctx, portal, st);
    std::lock_guard lock(finished->mu);
    finished->done = true;
    finished->cv.notify_all();
  }).detach();
  std::unique_lock lock(finished->mu);
  finished->cv.wait_for(lock, bound, [&] { return finished->done; });
  (void)cancel;
}

}  // namespace

void execute(RequestQueue& requests, const StatusSink& statuses, const HandlerDeps& deps) {
  StatusReport current{ServiceState::kStartPending, 0};
  statuses(current);

  auto [stop, cancelStop] = withCancel(Context());
  auto run = std::make_shared<RunDone>();
  std::thread([serve = deps.serve, stop = stop, run] {
    if (serve) serve(stop);
    std::lock_guard lock(run->mu);
    run->done = true;
    run->cv.notify_all();
  }).detach();

  std::string portal = deps.portal ? deps.portal() : std::string();

  current = {ServiceState::kRunning, kAcceptedWhileRunning};
  statuses(current);

  for (bool loop = true; loop;) {
    auto req = requests.pop();
    // A closed, drained queue ends the loop with no stop-pending status and no wait for the run.
    if (!req) {
      cancelStop();
      return;
    }
    switch (req->control) {
      case kControlInterrogate:
        statuses(current);
        break;
      case kControlStop:
        loop = false;
        break;
      case kControlShutdown:
      case kControlPreshutdown:
        // Sent before the run is cancelled, so with the default bounds a shutdown can take 2 s
        // here and 5 s below, 7 s in all.
        reportPowerBounded(deps.power, portal, "off", deps.offWait);
        loop = false;
        break;
      case kControlPowerEvent:
        if (req->eventType == kPowerSuspend) {
          // Waiting here keeps the request, and so its hold, alive until the report returns or, by
          // default, 1.5 s pass.
          reportPowerBounded(deps.power, portal, "sleep", deps.sleepWait);
        } else if (req->eventType == kPowerResumeSuspend ||
                   req->eventType == kPowerResumeAutomatic) {
          if (deps.power) {
            std::thread([power = deps.power, stop = stop, portal] {
              power->reportAwake(stop, portal);
            }).detach();
          }
        }
        break;
      default:
        break;
    }
  }

  current = {ServiceState::kStopPending, 0};
  statuses(current);
  cancelStop();
  std::unique_lock lock(run->mu);
  run->cv.wait_for(lock, deps.stopWait, [&] { return run->done; });
}

}  // namespace varlo::service
