/*
 * Checks how cancellation and deadlines spread through a tree of contexts, how waits end, and how
 * cancel callbacks are registered and released. Contexts are derived with withCancel, withTimeout
 * or withDeadline, each returning the context with the function that cancels it. Several tests use
 * real threads and short sleeps; their time limits are loose so that a slow machine does not fail
 * them.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace varlo {
namespace {

using namespace std::chrono_literals;

// Waiting reports whether the context ended, so waitFor gives false after the full time, while
// sleepCtx succeeds precisely because nothing interrupted it.
TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(isError(bg.err(), ErrCanceled));
  EXPECT_TRUE(isError(bg.err(), ErrNotEnded));
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.waitFor(1ms));
  EXPECT_TRUE(sleepCtx(bg, 1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = withCancel(Context());
  auto [child, cancelChild] = withCancel(parent);
  // One hour cannot elapse during the test, so the error must come from the cancellation above it
  // and not from this deadline.
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(isError(grandchild.err(), ErrCanceled));
  EXPECT_FALSE(parent.done());
  // A context still running is neither cancelled nor past its deadline.
  EXPECT_FALSE(isError(parent.err(), ErrCanceled));
  EXPECT_FALSE(isError(parent.err(), ErrDeadlineExceeded));
  cancelParent();
  cancelParent();  // twice is harmless
  EXPECT_TRUE(parent.done());
}

TEST(Context, DeadlineEndsContextAndItsChildren) {
  auto [ctx, cancel] = withTimeout(Context(), 30ms);
  auto [child, cancelChild] = withCancel(ctx);
  auto start = Clock::now();
  auto r = sleepCtx(child, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), ErrDeadlineExceeded));
  // The limit lies far above the 30 ms deadline and well below the 10 s sleep, so it only tells an
  // interrupted sleep from a complete one.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(isError(ctx.err(), ErrDeadlineExceeded));
}

// Two hours under a one-hour parent are cut to the parent's deadline, while one minute is kept
// because it is earlier.
TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [ctx, cancel] = withTimeout(Context(), 1h);
  auto [child, c2] = withTimeout(ctx, 2h);
  auto [tight, c3] = withTimeout(ctx, 1min);
  EXPECT_EQ(child.deadline(), ctx.deadline());
  EXPECT_LT(*tight.deadline(), *ctx.deadline());
  auto [past, c4] = withDeadline(ctx, Clock::now() - 1s);
  EXPECT_TRUE(past.done());
  // A deadline already passed leaves zero time remaining, not a negative duration.
  EXPECT_EQ(*past.remaining(), Duration::zero());
}

// The parent's cancellation is over before the child exists, so deriving must look at the parent's
// state and not wait for a later signal.
TEST(Context, DerivingFromACancelledContextIsCancelled) {
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  auto [child, c] = withCancel(ctx);
  EXPECT_TRUE(child.done());
}

TEST(Context, CallbacksRunOnceOnCancelAndNotAfterRelease) {
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<int> kept{0}, dropped{0};
  auto reg = ctx.onCancel([&] { ++kept; });
  {
    // The returned registration owns the callback. It is destroyed at the end of this block,
    // before the cancellation, so dropped must stay at 0.
    auto gone = ctx.onCancel([&] { ++dropped; });
  }
  std::thread t([cancel] { cancel(); });
  // Joining first makes the next cancel certain to be the second one; the callback must still have
  // run only once.
  t.join();
  cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  int late = 0;
  auto lateReg = ctx.onCancel([&] { ++late; });  // already done: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, CancelWakesAWaiterPromptly) {
  auto [ctx, cancel] = withCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

TEST(Context, ReleasingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<bool> entered{false}, finished{false};
  // Held by pointer so that the test can choose the moment of release. The callback uses local
  // variables by reference, which is why a release that returned early would be dangerous for such
  // callers.
  auto reg = std::make_unique<CancelRegistration>(ctx.onCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread t([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, CancellingBeforeTheDeadlineWhileTheTimerWaits) {
  // The timer thread waits for the earliest deadline; cancelling that context early
  // removes its entry under the waiting thread (a use after free before it was fixed,
  // seen by AddressSanitizer).
  for (int i = 0; i < 50; ++i) {
    // The pause lets the timer thread begin its wait on this deadline before the context is
    // cancelled.
    auto [ctx, cancel] = withTimeout(Context(), 1h);
    std::this_thread::sleep_for(1ms);
    cancel();
  }
  // After those early cancellations the timer must still serve a new, much shorter deadline.
  auto [ctx, cancel] = withTimeout(Context(), 20ms);
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_TRUE(isError(ctx.err(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace varlo
