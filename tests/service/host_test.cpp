/*
 * Runs `execute()`, the loop that answers the service's control requests, on a queue filled
 * beforehand, and checks which reports it makes and in what order. The `Handler` fixture supplies
 * a run that lasts until its context is stopped, a portal address and short limits for each wait.
 * `Recorder` puts status and power reports into one list, so that their relative order can be
 * compared. A test sets its delays, queues its requests or closes the queue, calls `execute()` and
 * then reads the list. Tasks may outlive that call, so whatever they use is held through shared
 * pointers.
 */
#include "service/host.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varlo::service {
namespace {

using namespace std::chrono_literals;

// Records what the handler reports, and in which order relative to power reports.
struct Recorder : PowerReports {
  // Guards `events`, as reports may be added from tasks while the test thread reads the list.
  std::mutex mu;
  std::vector<std::string> events;
  Duration powerDelay = 0ms;
  std::atomic<int> awakeStarted{0};

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  void reportPower(const Context& ctx, const std::string& portal,
                   const std::string& state) override {
    // Recorded before the delay, so a report that is abandoned for being too slow still appears in
    // the list.
    add("power " + state + " " + portal);
    ctx.waitFor(powerDelay);
  }
  void reportAwake(const Context& stop, const std::string&) override {
    ++awakeStarted;
    stop.waitFor(10s);  // a portal that never answers
  }
  StatusSink sink() {
    return [this](const StatusReport& r) {
      add("status " + std::to_string(static_cast<int>(r.state)) + " " + std::to_string(r.accepts));
    };
  }
};

struct Handler : ::testing::Test {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  Recorder& rec = *recorder;
  RequestQueue queue;
  // Shared with the run's task, which may outlive the test when it overstays.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& serveStopped = *stopped;
  Duration serveLinger = 0ms;
  HandlerDeps deps() {
    HandlerDeps d;
    // Captures copies only, never the fixture, because a run that overstays may finish after the
    // test. The delay is read when `deps()` is called, so a test must set `serveLinger` before
    // that.
    d.serve = [stopped = stopped, linger = serveLinger](const Context& stop) {
      stop.wait();
      std::this_thread::sleep_for(linger);
      *stopped = true;
    };
    d.portal = [] { return std::string("https://portail.test"); };
    d.power = recorder;
    d.stopWait = 300ms;
    d.offWait = 200ms;
    d.sleepWait = 150ms;
    return d;
  }
};

TEST_F(Handler, StopReportsPendingCancelsAndWaitsForTheRun) {
  // The interrogation makes the handler repeat its current status, which is why "status 4 325" is
  // expected twice.
  queue.push({kControlInterrogate, 0});
  queue.push({kControlStop, 0});
  execute(queue, rec.sink(), deps());
  EXPECT_TRUE(serveStopped);
  EXPECT_EQ(rec.snapshot(),
            (std::vector<std::string>{"status 2 0", "status 4 325", "status 4 325", "status 3 0"}));
}

TEST_F(Handler, ShutdownSendsOffBeforeStopPending) {
  for (auto control : {kControlShutdown, kControlPreshutdown}) {
    // A fresh recorder per control, so the positions checked below start from zero each time.
    auto local = std::make_shared<Recorder>();
    RequestQueue q;
    q.push({control, 0});
    auto d = deps();
    d.power = local;
    execute(q, local->sink(), d);
    auto ev = local->snapshot();
    ASSERT_EQ(ev.size(), 4u) << control;
    EXPECT_EQ(ev[2], "power off https://portail.test");
    EXPECT_EQ(ev[3], "status 3 0");
  }
}

TEST_F(Handler, SlowPowerReportsAndRunAreBounded) {
  rec.powerDelay = 5s;
  serveLinger = 5s;
  queue.push({kControlPowerEvent, kPowerSuspend});
  queue.push({kControlShutdown, 0});
  auto start = Clock::now();
  execute(queue, rec.sink(), deps());
  // 150 ms for sleep, 200 ms for off, 300 ms for the run: well under the delays.
  EXPECT_LT(Clock::now() - start, 3s);
  auto ev = rec.snapshot();
  // Start pending, running, sleep, off and stop pending.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[2], "power sleep https://portail.test");
  EXPECT_EQ(ev[3], "power off https://portail.test");
}

TEST_F(Handler, ResumeStartsAwakeWithoutBlockingAndOtherEventsAreIgnored) {
  queue.push({kControlPowerEvent, kPowerResumeSuspend});
  queue.push({kControlPowerEvent, kPowerResumeAutomatic});
  queue.push({kControlPowerEvent, 10});  // power status change: ignored
  queue.push({99, 0});
  queue.push({kControlStop, 0});
  auto start = Clock::now();
  execute(queue, rec.sink(), deps());
  EXPECT_LT(Clock::now() - start, 3s);
  for (int i = 0; i < 200 && rec.awakeStarted < 2; ++i) std::this_thread::sleep_for(5ms);
  // Awake reports are counted apart and never enter `events`, so the list holds only status lines.
  EXPECT_EQ(rec.awakeStarted.load(), 2);
  EXPECT_EQ(rec.snapshot().size(), 3u);  // start pending, running, stop pending
}

// A report task that outlives execute() keeps its reports object alive: dropping the
// caller's hold on it right after execute() returns leaves the task a live object.
TEST_F(Handler, ReportTasksShareTheReportsObject) {
  struct Watched : Recorder {
    // The flags are shared pointers copied out by the test, so they can still be read once the
    // object itself is gone.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> usedAfterGone = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    ~Watched() override { *gone = true; }
    void reportAwake(const Context& stop, const std::string&) override {
      stop.wait();
      std::this_thread::sleep_for(50ms);  // still working when execute() has returned
      if (*gone) ++*usedAfterGone;
      *ended = true;
    }
  };
  auto watched = std::make_shared<Watched>();
  auto gone = watched->gone;
  auto usedAfterGone = watched->usedAfterGone;
  auto ended = watched->ended;
  queue.push({kControlPowerEvent, kPowerResumeSuspend});
  queue.push({kControlStop, 0});
  auto d = deps();
  d.power = watched;
  execute(queue, rec.sink(), d);
  d.power.reset();
  // With both of the test's holds dropped, only the task's own keeps the object alive.
  watched.reset();
  for (int i = 0; i < 400 && !*ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(usedAfterGone->load(), 0);
  for (int i = 0; i < 400 && !*gone; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*gone);  // and it goes once the task is done
}

TEST_F(Handler, ClosedQueueCancelsAndReturnsWithoutReports) {
  queue.close();
  execute(queue, rec.sink(), deps());
  EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"status 2 0", "status 4 325"}));
  // `execute()` may return before the run has noticed the cancel, so this allows it about a
  // second.
  for (int i = 0; i < 200 && !serveStopped; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(serveStopped);
}

}  // namespace
}  // namespace varlo::service
