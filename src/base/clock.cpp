/*
 * Keeps the fake date in a mutex-guarded state shared with every WallClock made from it, so a
 * change shows in all of them.
 */
#include "base/clock.h"

#include <mutex>

namespace varlo {

struct FakeClock::State {
  std::mutex mu;
  SysTime t;  // guarded by mu
};

FakeClock::FakeClock(SysTime start) : state_(std::make_shared<State>()) {
  state_->t = start;
}

SysTime FakeClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->t;
}

void FakeClock::set(SysTime t) {
  std::lock_guard lock(state_->mu);
  state_->t = t;
}

void FakeClock::advance(std::chrono::system_clock::duration d) {
  std::lock_guard lock(state_->mu);
  state_->t += d;
}

// Captures the shared state, not `this`, which lets the result outlive the FakeClock.
WallClock FakeClock::clock() const {
  return WallClock([state = state_] {
    std::lock_guard lock(state->mu);
    return state->t;
  });
}

}  // namespace varlo
