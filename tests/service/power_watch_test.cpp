#include "service/power_watch.h"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes.h"
#include "support/fake_logind.h"
#include "support/temp_dir.h"

namespace varlo::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeLogind;

// The next request; control 0 when none came within 5 s (the queue is then closed).
ControlRequest next(RequestQueue& q) {
  auto f = std::async(std::launch::async, [&] { return q.pop(); });
  if (f.wait_for(5s) != std::future_status::ready) q.close();
  return f.get().value_or(ControlRequest{});
}

struct PowerWatchTest : ::testing::Test {
  testsupport::TempDir tmp{"varlo-logind"};
  fs::path dir = tmp.path();
  std::unique_ptr<FakeLogind> logind;
  RequestQueue requests;

  void SetUp() override {
    auto l = FakeLogind::start(dir.string());
    ASSERT_TRUE(l) << l.error().message();
    logind = std::move(*l);
  }
  void TearDown() override { logind.reset(); }
};

// A suspend or a shutdown waits on the lock until the handler lets the request go;
// the return from sleep takes a new lock, and so does a shutdown called off.
TEST_F(PowerWatchTest, AnnouncementsBecomeRequestsThatHoldTheDelayLock) {
  auto watch = PowerWatch::start(requests, logind->address());
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_TRUE(logind->waitLocks(1, 1));
  EXPECT_EQ(logind->locks().lastWhat, "sleep:shutdown");
  EXPECT_EQ(logind->locks().lastMode, "delay");

  logind->announceSleep(true);
  auto suspend = next(requests);
  EXPECT_EQ(suspend.control, kControlPowerEvent);
  EXPECT_EQ(suspend.eventType, kPowerSuspend);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logind->locks().held, 1) << "let go before the handler was done";
  suspend = {};  // the handler is done with it
  EXPECT_TRUE(logind->waitLocks(1, 0));

  logind->announceSleep(false);
  auto resume = next(requests);
  EXPECT_EQ(resume.control, kControlPowerEvent);
  EXPECT_EQ(resume.eventType, kPowerResumeAutomatic);
  EXPECT_TRUE(logind->waitLocks(2, 1));

  logind->announceShutdown(true);
  auto shutdown = next(requests);
  EXPECT_EQ(shutdown.control, kControlPreshutdown);
  shutdown = {};
  EXPECT_TRUE(logind->waitLocks(2, 0));
  logind->announceShutdown(false);  // called off
  EXPECT_TRUE(logind->waitLocks(3, 1));
}

// Announcements from anyone but the login manager's name owner are not taken.
TEST_F(PowerWatchTest, OthersOnTheBusCannotAnnounce) {
  auto watch = PowerWatch::start(requests, logind->address());
  ASSERT_TRUE(watch) << watch.error().message();
  // Another connection sends the same signal from the same path.
  auto out =
      platform::run(Context(), "dbus-send",
                    {"--bus=" + logind->address(), "--type=signal", "/org/freedesktop/login1",
                     "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:true"});
  ASSERT_TRUE(out.ok()) << out.stdOut << out.error->message();
  logind->announceShutdown(true);  // the real one, after it
  EXPECT_EQ(next(requests).control, kControlPreshutdown);
}

TEST_F(PowerWatchTest, WithoutABusOrWhenItGoesAway) {
  auto none = PowerWatch::start(requests, "unix:path=" + (dir / "nothing").string());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("bus système"), std::string::npos)
      << none.error().message();

  auto watch = PowerWatch::start(requests, logind->address());
  ASSERT_TRUE(watch) << watch.error().message();
  logind.reset();  // the bus ends
  std::this_thread::sleep_for(200ms);
  watch->reset();  // and the watch still stops cleanly
}

}  // namespace
}  // namespace varlo::service
