// The wall clock: the date that is written in files and compared with expiries
// (password stamps, job retention, token expiry, the updater's schedule). What reads
// it takes a WallClock in its options, so a test sets the date with a FakeClock
// instead of waiting for it. Durations and deadlines use the monotonic Clock of
// base/context.h.
//
// Thread-safety: a WallClock is immutable and may be read from any thread; a
// FakeClock (and every WallClock made from it) may be read and moved from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace varlo {

using SysTime = std::chrono::system_clock::time_point;

class WallClock {
 public:
  // The system's clock.
  WallClock() = default;
  // A clock that asks `now` (a test's fake).
  explicit WallClock(std::function<SysTime()> now) : now_(std::move(now)) {}

  SysTime now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

 private:
  std::function<SysTime()> now_;
};

// A date that moves only when told. clock() gives a WallClock reading it, which may
// outlive the FakeClock.
class FakeClock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'800'000'000)));

  SysTime now() const;
  void set(SysTime t);
  void advance(std::chrono::system_clock::duration d);
  WallClock clock() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace varlo
