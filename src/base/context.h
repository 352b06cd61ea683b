// Context: a cancellation signal with an optional deadline, handed to every
// long-running activity. Contexts form a tree: cancelling one cancels everything
// derived from it. Cheap to copy; all copies share one state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace varlo {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// The error of a cancelled context, and of one whose deadline passed.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;
// A time limit of an operation of its own passed (a read, a connection, a wait for a
// program); a context whose deadline passed gives ErrDeadlineExceeded instead. The
// one time-out error of every layer.
extern const Error ErrTimeout;
// What err() answers for a context that has not ended: neither of the two above.
extern const Error ErrNotEnded;

namespace detail {
struct ContextState;
}

// Keeps a cancellation callback registered; unregisters it when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> state, unsigned long id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  unsigned long id_ = 0;
};

class CancelFunc;

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; ErrNotEnded before (never taken
  // for a cancellation by isError).
  Error err() const;
  std::optional<TimePoint> deadline() const;
  // Time left before the deadline (zero when passed), or nullopt without one.
  std::optional<Duration> remaining() const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool waitFor(Duration d) const;
  void wait() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, when it
  // already is). `fn` runs on the cancelling thread: keep it short and non-blocking.
  // The callback is dropped when the registration is destroyed.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> withCancel(const Context&);
  friend std::pair<Context, CancelFunc> withDeadline(const Context&, TimePoint);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels the context it came with; copies cancel the same context; calling it
// again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> withCancel(const Context&);
  friend std::pair<Context, CancelFunc> withDeadline(const Context&, TimePoint);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout);

// Waits `d` unless the context ends first; then returns the context's error.
Result<void> sleepCtx(const Context& ctx, Duration d);

}  // namespace varlo
