/*
 * Runs serve() in a temporary folder on a fake platform and checks what shows from outside: its
 * return value, its service.log and its HTTP status page. The fixture prepares the folder, the
 * platform and a free loopback port, and tests add activities or grace times to opts before the
 * call. The stop context steers each run: cancelled beforehand, serve is called on the test's own
 * thread; cancelled later, it runs on a second thread, joined before the locals it refers to go
 * away.
 */
#include "service/serve.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/fake_platform.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::service {
namespace {

using testsupport::readText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Serve : ::testing::Test {
  testsupport::TempDir tmp{"serve"};
  fs::path dir = tmp.path();
  ServeOptions opts;
  void SetUp() override {
    std::ofstream(dir / "service.json") << R"({"portal": "http://127.0.0.1:9"})";
    opts.platform = std::make_shared<testsupport::FakePlatform>();
    opts.controlPort = testsupport::unusedLoopbackPort();
    opts.controlGrace = 200ms;
  }
  // Runs before tmp is destroyed, so the log no longer points into the folder when that goes.
  void TearDown() override { log::toStderr(); }
};

TEST_F(Serve, LogIsCutAtStartOnlyAboveFiveMebibytes) {
  auto [stop, cancel] = withCancel(Context());
  cancel();
  // 5 * 1024 * 1024 = 5'242'880 bytes is the largest log kept; one byte more is cut.
  for (auto [size, kept] : {std::pair{5'242'880, true}, std::pair{5'242'881, false}}) {
    std::ofstream(dir / "service.log", std::ios::binary) << std::string(size, 'x');
    serve(stop, dir.string(), opts);
    // Takes the log off the file before it is read here and overwritten by the next round.
    log::toStderr();
    auto text = readText(dir / "service.log");
    // A kept log is its filler plus the new lines, so longer than size; a cut one falls below it.
    EXPECT_EQ(text.size() > std::size_t(size), kept) << size;
    EXPECT_TRUE(text.ends_with(" Varlo service 0.6.0 starting\n"));
  }
}

TEST_F(Serve, RunsControlAndActivitiesUntilStopped) {
  std::atomic<int> activitiesStopped{0};
  for (int i = 0; i < 2; ++i) {
    // i is copied because the loop variable is gone by the time the activity runs.
    opts.activities.push_back([&, i](const Context& stop, const std::shared_ptr<Updater>& u) {
      EXPECT_NE(u, nullptr);
      stop.wait();
      // One activity needs a moment to end (requests in flight): serve waits for it.
      if (i == 1) std::this_thread::sleep_for(150ms);
      ++activitiesStopped;
    });
  }
  auto [stop, cancel] = withCancel(Context());
  std::atomic<bool> returned{false};
  bool allEnded = false;
  std::thread runner([&, stop = stop] {
    allEnded = serve(stop, dir.string(), opts);
    returned = true;
  });
  http::Client client;
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(opts.controlPort) + "/status";
  int status = 0;
  // The interface comes up on the other thread; a refused connection leaves status at 0 and is
  // tried again.
  for (int i = 0; i < 100 && status != 200; ++i) {
    if (auto r = client.send(Context(), req)) status = r->status();
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(returned);
  cancel();
  runner.join();
  // allEnded is a plain bool, readable only after the join.
  EXPECT_TRUE(allEnded);
  EXPECT_EQ(activitiesStopped.load(), 2);
  // The control interface is gone with the run.
  EXPECT_FALSE(client.send(Context(), req));
}

TEST_F(Serve, AnActivityPastItsGraceIsLeftRunning) {
  // The activity keeps going for a while after the stop; it holds only what it owns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  opts.activities.push_back([done](const Context& stop, const std::shared_ptr<Updater>&) {
    stop.wait();
    std::this_thread::sleep_for(2s);
    *done = true;
  });
  // Far below the activity's 2 s, so serve gives up first and returns false.
  opts.activityGrace = 100ms;
  auto [stop, cancel] = withCancel(Context());
  cancel();
  EXPECT_FALSE(serve(stop, dir.string(), opts));
  EXPECT_FALSE(*done);  // serve did not wait for it
  log::toStderr();
  EXPECT_NE(readText(dir / "service.log").find(" stop: some activities are still running\n"),
            std::string::npos);
  // Waits up to 4 s, so the leftover activity does not run on into later tests.
  for (int i = 0; i < 400 && !*done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*done);
}

TEST_F(Serve, TakenControlPortIsLoggedAndTheRestRuns) {
  http::Server squatter([](http::Request&, http::ResponseWriter& w) { w.writeHeader(204); });
  // Must hold the port before serve starts, so that serve's own listen fails.
  ASSERT_TRUE(squatter.listen("127.0.0.1", opts.controlPort));
  std::vector<std::string> lines;
  std::mutex mu;
  auto [stop, cancel] = withCancel(Context());
  std::thread runner([&, stop = stop] { serve(stop, dir.string(), opts); });
  // serve opens its log file first; read it once the line is there.
  std::string text;
  for (int i = 0; i < 200 && text.find("control: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = readText(dir / "service.log");
  }
  EXPECT_NE(text.find(" control: "), std::string::npos) << text;
  cancel();
  runner.join();
  squatter.shutdown(0s);
}

}  // namespace
}  // namespace varlo::service
