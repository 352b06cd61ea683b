/*
 * Implements contexts as shared states that end once, in ContextState::cancel(). A derived context
 * registers a callback on its parent, so a cancellation travels down the tree on the thread that
 * started it. Deadlines are served by one detached thread, which sleeps until the earliest entry
 * and then cancels that context. Callbacks run with the state's mutex released, so they may query
 * the context or cancel others.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace varlo {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");
const Error ErrTimeout("délai d'attente dépassé");
const Error ErrNotEnded("context not ended");

namespace detail {

class DeadlineTimer;

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool deadlineHit = false;
  std::optional<TimePoint> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  // Starts at 1 because a runningId of 0 means that no callback is running.
  unsigned long nextId = 1;
  // The callback being run by cancel(), and the thread running it.
  unsigned long runningId = 0;
  std::thread::id runner;
  // This flag and timerPos are guarded by the timer's mu_, not by mu; timerPos is valid only while
  // the flag is true.
  bool timerArmed = false;
  std::multimap<TimePoint, std::weak_ptr<ContextState>>::iterator timerPos;
  // Keeps this context registered on its parent (which cancels it).
  CancelRegistration parentReg;

  void cancel(bool byDeadline);
};

// One thread for every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Leaked on purpose: the thread may outlive static destruction.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  // Callers may hold the state's mu, so the lock order is mu, then mu_. The entry is weak and does
  // not keep the context alive.
  void arm(const std::shared_ptr<ContextState>& s, TimePoint when) {
    std::lock_guard lock(mu_);
    s->timerPos = entries_.emplace(when, s);
    s->timerArmed = true;
    cv_.notify_one();
  }

  void disarm(ContextState* s) {
    std::lock_guard lock(mu_);
    if (s->timerArmed) {
      entries_.erase(s->timerPos);
      s->timerArmed = false;
    }
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be erased by disarm() while this thread waits.
      const TimePoint when = first->first;
      // Looks at the first entry afresh after each wake-up, as an earlier deadline may have been
      // added or this one removed.
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto target = first->second.lock();
      // Cleared together with the erase, under mu_, so a later disarm() does not use a dead
      // iterator.
      if (target) target->timerArmed = false;
      entries_.erase(first);
      if (target) {
        // cancel() takes mu and runs callbacks that may arm or disarm timers, so holding mu_ here
        // could deadlock. The reference is also dropped before relocking, since it may be the last
        // one.
        lock.unlock();
        target->cancel(true);
        target.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<ContextState>> entries_;
};

void ContextState::cancel(bool byDeadline) {
  std::unique_lock lock(mu);
  if (done) return;
  // Once this is set, onCancel() adds nothing more to the map, so the loop below ends.
  done = true;
  deadlineHit = byDeadline;
  cv.notify_all();
  runner = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    // Set under the same lock that removes the entry: reset() finds the callback either still
    // registered or marked as running.
    runningId = it->first;
    auto fn = std::move(it->second);
    callbacks.erase(it);
    lock.unlock();
    fn();
    // Destroys the captures before runningId is cleared, so a reset() that waited returns after
    // they are gone.
    fn = nullptr;
    lock.lock();
    runningId = 0;
    cv.notify_all();
  }
  runner = {};
  lock.unlock();
  if (!byDeadline) DeadlineTimer::instance().disarm(this);
}

}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// On return the callback is neither running nor going to run, except when it is the callback
// itself that calls this. It may block, so the caller must not hold a lock the callback needs.
void CancelRegistration::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      // Already taken by cancel(): wait until it has run, unless it is this very
      // thread that runs it (a callback dropping its own registration).
      state_->cv.wait(lock, [&] {
        return state_->runningId != id_ || state_->runner == std::this_thread::get_id();
      });
    }
  }
  // Released outside the block above, because the last reference would otherwise destroy a locked
  // mutex.
  state_.reset();
  id_ = 0;
}

Context::Context() = default;

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::err() const {
  if (!state_) return ErrNotEnded;
  std::lock_guard lock(state_->mu);
  if (!state_->done) return ErrNotEnded;
  return state_->deadlineHit ? ErrDeadlineExceeded : ErrCanceled;
}

std::optional<TimePoint> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // set once, before the context is shared
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

bool Context::waitFor(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  if (!state_) return {};
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    lock.unlock();
    // Runs unlocked, so `fn` may use this same context.
    fn();
    return {};
  }
  auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(false);
}

namespace {

// The callback holds the child weakly, while the child's registration keeps the parent alive. If
// the parent has already ended, the child is cancelled before this returns.
std::shared_ptr<ContextState> derive(const Context& parent,
                                     const std::shared_ptr<ContextState>& parentState) {
  auto s = std::make_shared<ContextState>();
  if (parentState) {
    s->deadline = parentState->deadline;
    std::weak_ptr<ContextState> weak = s;
    s->parentReg = parent.onCancel([weak, parentState] {
      bool hit;
      {
        std::lock_guard lock(parentState->mu);
        hit = parentState->deadlineHit;
      }
      if (auto child = weak.lock()) child->cancel(hit);
    });
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto s = derive(parent, parent.state_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline) {
  auto s = derive(parent, parent.state_);
  // Only a tighter deadline gets its own timer entry: under a parent with 5 s left, asking for 10
  // s keeps the 5 s and relies on the parent's cancellation.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (Clock::now() >= deadline) {
      s->cancel(true);
    } else {
      // The parent may cancel `s` concurrently. Checking and arming under mu means a cancel either
      // is seen here or comes later and can disarm the entry.
      std::lock_guard lock(s->mu);
      if (!s->done) detail::DeadlineTimer::instance().arm(s, deadline);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Result<void> sleepCtx(const Context& ctx, Duration d) {
  // An ended context wins even if `d` runs out at the same moment.
  if (ctx.waitFor(d)) return fail(ctx.err());
  return {};
}

}  // namespace varlo
