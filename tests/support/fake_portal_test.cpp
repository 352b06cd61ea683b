/*
 * Drives the fake portal with curl as an outside client, then compares curl's output with the
 * reply that was set and with the requests the portal recorded. Each test owns its portal, so
 * routes and recordings do not carry over. Where runCommand is called in sequence, one curl has
 * ended before the next starts, which fixes the order of the recorded requests.
 */
#include "support/fake_portal.h"

#include <thread>

#include <gtest/gtest.h>

namespace varlo::testsupport {
namespace {

TEST(FakePortal, CannedAndHandlerRoutesAreServedAndRecorded) {
  FakePortal portal;
  ASSERT_EQ(portal.url(), "http://127.0.0.1:" + std::to_string(portal.port()));
  portal.on("GET", "/api/v1/manifest", Reply{200, R"({"components":[]})"});
  portal.on("POST", "/api/v1/jobs/{id}", [](http::Request& req, http::ResponseWriter& w) {
    // A failed read reports len 0; the five bytes of "hello" sent below give 5.
    auto body = req.readAll();
    (void)http::writeJSON(w, 201,
                          "{\"id\":\"" + req.pathValue("id") +
                              "\",\"len\":" + std::to_string(body ? body->size() : 0) + "}");
  });

  // The single quotes keep the shell from taking & as its background operator.
  auto manifest =
      runCommand("curl -sS -H 'X-Test: 1' '" + portal.url() + "/api/v1/manifest?site=a%20b&x=1'");
  EXPECT_EQ(manifest.output, R"({"components":[]})");
  auto job = runCommand("curl -sS -w ' %{http_code} %{content_type}' --data-binary 'hello' " +
                        portal.url() + "/api/v1/jobs/42");
  EXPECT_EQ(job.output, R"({"id":"42","len":5} 201 application/json; charset=utf-8)");
  auto missing = runCommand("curl -sS -o /dev/null -w '%{http_code}' -X DELETE " + portal.url() +
                            "/api/v1/manifest");
  EXPECT_EQ(missing.output, "404");  // unrouted, even on a known path

  ASSERT_TRUE(portal.waitForRequests(3));
  auto reqs = portal.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/manifest");
  EXPECT_EQ(reqs[0].rawQuery, "site=a%20b&x=1");
  EXPECT_EQ(reqs[0].query("site"), "a b");
  EXPECT_EQ(reqs[0].header("x-test"), "1");
  EXPECT_EQ(reqs[1].body, "hello");
  EXPECT_EQ(reqs[2].method, "DELETE");

  portal.clearRequests();
  EXPECT_EQ(portal.requestCount(), 0u);
}

TEST(FakePortal, WaitForRequestsHonoursItsLimit) {
  FakePortal portal;
  auto start = Clock::now();
  EXPECT_FALSE(portal.waitForRequests(1, 100ms));
  // Wide enough for a slow machine, yet below the 5s default, so an ignored limit argument would
  // show.
  EXPECT_LT(Clock::now() - start, 2s);

  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    (void)runCommand("curl -sS -o /dev/null " + portal.url() + "/late");
  });
  EXPECT_TRUE(portal.waitForRequests(1, 10s));
  // The thread uses portal by reference, so it must end before portal is destroyed.
  late.join();
  EXPECT_EQ(portal.requests().at(0).path, "/late");
}

TEST(FakePortal, RoutesCanChangeWhileServing) {
  FakePortal portal;
  portal.on("GET", "/v", Reply{200, "1"});
  EXPECT_EQ(runCommand("curl -sS " + portal.url() + "/v").output, "1");
  portal.on("GET", "/v", Reply{503, "2"});
  EXPECT_EQ(runCommand("curl -sS -w ' %{http_code}' " + portal.url() + "/v").output, "2 503");
}

}  // namespace
}  // namespace varlo::testsupport
