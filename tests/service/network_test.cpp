// The network and power reports: the choice of adapter, the hardware address text,
// the self reports against a fake portal, the reporter's pace and logs, the awake
// retries, and the real network position inside test namespaces.
#include "service/network.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include "base/log.h"
#include "platform/routes.h"
#include "support/fake_portal.h"
#include "support/netns.h"

namespace varlo::service {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePortal;
using testsupport::Reply;

using testsupport::LogCapture;

// Dereferences the parse result unchecked, so pass only literals that parse.
net::IpAddr ip(std::string_view s) {
  return *net::IpAddr::parse(s);
}
net::IpPrefix prefix(std::string_view s) {
  return *net::IpPrefix::parse(s);
}

// An address that is all zeros, or not exactly six bytes long, gives an empty text rather than an
// error. Callers therefore test for empty to know that there is no hardware address.
TEST(FormatMAC, SixNonZeroBytesOnly) {
  struct Case {
    std::vector<std::uint8_t> hw;
    std::string want;
  } cases[] = {
      {{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}, "00:11:22:AA:BB:CC"},
      {{0, 0, 0, 0, 0, 0}, ""},
      {{0x00, 0x11, 0x22, 0xaa, 0xbb}, ""},
      {{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatMAC(c.hw), c.want);
  }
}

TEST(IsVPNAddr, AbsentOrInTheVpnRange) {
  // An absent address counts as being in the range, so one negated test drops both a missing
  // gateway and a VPN one.
  EXPECT_TRUE(isVPNAddr(net::IpAddr()));
  EXPECT_TRUE(isVPNAddr(ip("100.64.0.1")));
  EXPECT_TRUE(isVPNAddr(ip("100.127.255.255")));
  // An IPv4 address mapped into IPv6 is judged by its IPv4 part, here 100.100.1.1.
  EXPECT_TRUE(isVPNAddr(ip("::ffff:100.100.1.1")));
  EXPECT_FALSE(isVPNAddr(ip("100.128.0.1")));
  EXPECT_FALSE(isVPNAddr(ip("192.168.1.1")));
}

Adapter adapter(std::string name, int metric, std::vector<std::string> gws,
                std::vector<std::string> addrs) {
  Adapter a;
  a.name = std::move(name);
  a.up = true;
  a.metric = metric;
  for (const auto& g : gws) a.gateways.push_back(ip(g));
  for (const auto& p : addrs) a.unicast.push_back(prefix(p));
  return a;
}

TEST(PickAdapter, LowestMetricFirstOnTiesSkippingWhatCannotServe) {
  // Both excluded adapters have metric 1 and a gateway, so either would be a candidate if its
  // state were not looked at.
  Adapter down = adapter("down", 1, {"192.168.9.1"}, {"192.168.9.2/24"});
  down.up = false;
  Adapter loop = adapter("lo", 1, {"127.0.0.2"}, {"127.0.0.1/8"});
  loop.loopback = true;
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    std::string iface, gateway, address;  // iface "" : none chosen
  } cases[] = {
      {"lower metric wins",
       {adapter("eth0", 35, {"192.168.1.1"}, {"192.168.1.23/24"}),
        adapter("eth1", 25, {"10.0.0.1"}, {"10.0.0.5/8"})},
       "eth1",
       "10.0.0.1",
       "10.0.0.5/8"},
      {"equal metrics: first listed",
       {adapter("eth0", 25, {"192.168.1.1"}, {"192.168.1.23/24"}),
        adapter("eth1", 25, {"10.0.0.1"}, {"10.0.0.5/8"})},
       "eth0",
       "192.168.1.1",
       "192.168.1.23/24"},
      {"vpn gateway never chosen",
       {adapter("wt0", 1, {"100.64.0.1"}, {"100.64.3.7/10"}),
        adapter("eth0", 50, {"0.0.0.0", "192.168.1.1"}, {"192.168.1.23/24"})},
       "eth0",
       "192.168.1.1",
       "192.168.1.23/24"},
      {"link-local and vpn addresses skipped",
       {adapter("eth0", 5, {"192.168.1.1"},
                {"fe80::1/64", "169.254.3.4/16", "100.64.1.1/10", "192.168.1.23/24"})},
       "eth0",
       "192.168.1.1",
       "192.168.1.23/24"},
      {"down and loopback skipped", {down, loop}, "", "", ""},
      {"no usable address", {adapter("eth0", 5, {"192.168.1.1"}, {"169.254.3.4/16"})}, "", "", ""},
      {"no gateway", {adapter("eth0", 5, {}, {"192.168.1.23/24"})}, "", "", ""},
      {"nothing", {}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pickAdapter(c.adapters);
    if (c.iface.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->info.Iface, c.iface);
    EXPECT_EQ(got->info.GatewayIP, c.gateway);
    EXPECT_EQ(got->info.Address, c.address);
    // The choice leaves the hardware address empty; currentNetwork, tested at the end, returns it
    // filled in when the router answers.
    EXPECT_EQ(got->info.GatewayMAC, "");
    EXPECT_EQ(got->gateway, ip(c.gateway));
  }
}

TEST(Routes, ParsesTheKernelTables) {
  // Addresses in the table are the native-endian value of the four bytes.
  auto hex = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t v;
    std::memcpy(&v, bytes, 4);
    return fmt::format("{:08X}", v);
  };
  std::string routes =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" +
      fmt::format("eth0\t00000000\t{}\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", hex(192, 168, 1, 1)) +
      fmt::format("eth0\t{}\t00000000\t0001\t0\t0\t100\t{}\t0\t0\t0\n", hex(192, 168, 1, 0),
                  hex(255, 255, 255, 0)) +
      fmt::format("wlan0\t00000000\t{}\t0003\t0\t0\t600\t00000000\t0\t0\t0\n", hex(10, 0, 0, 1)) +
      "broken line\n";
  auto got = platform::detail::parseProcRoutes(routes);
  // Of the four lines after the header, the subnet route of eth0 and the broken line give nothing.
  // The two default routes remain, in table order, which matters when metrics are equal.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (platform::Route{"eth0", ip("192.168.1.1"), 100}));
  EXPECT_EQ(got[1], (platform::Route{"wlan0", ip("10.0.0.1"), 600}));

  std::string arp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.1      0x1         0x2         00:1a:2b:3c:4d:5e     *        eth0\n";
  // The entry is found by address, not by position: the line before it belongs to another
  // neighbour and must be passed over.
  EXPECT_EQ(platform::detail::findProcArp(arp, ip("192.168.1.1")),
            (std::vector<std::uint8_t>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_TRUE(platform::detail::findProcArp(arp, ip("192.168.1.7")).empty());  // incomplete
  // An address missing from the table gives the same empty result as an unresolved one, so the
  // caller cannot tell them apart.
  EXPECT_TRUE(platform::detail::findProcArp(arp, ip("192.168.1.9")).empty());
}

// Positional initialisation: hardware address of the gateway, its IP, own address, interface.
// Reordering the fields of NetInfo would silently swap these texts.
const NetInfo kNet{"00:11:22:AA:BB:CC", "192.168.1.1", "192.168.1.23/24", "eth0"};

TEST(ReportNetwork, PostsThePositionAndReadsTheSite) {
  FakePortal portal;
  portal.on("POST", "/api/v1/self/network", Reply(200, R"({"site": "Lycée Hugo"})"));
  auto site = reportNetwork(Context(), portal.url(), "0.6.0", kNet);
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(*site, "Lycée Hugo");
  auto reqs = portal.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Compared as text, so member names, their order and the absence of blanks are all fixed here.
  EXPECT_EQ(reqs[0].body, R"({"gatewayMac":"00:11:22:AA:BB:CC","gatewayIp":"192.168.1.1",)"
                          R"("address":"192.168.1.23/24","iface":"eth0"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "VarloService/0.6.0");
  EXPECT_EQ(reqs[0].header("Authorization"), "");

  // An empty position still has its four members.
  EXPECT_TRUE(reportNetwork(Context(), portal.url(), "0.6.0", NetInfo{}));
  EXPECT_EQ(portal.requests()[1].body,
            R"({"gatewayMac":"","gatewayIp":"","address":"","iface":""})");
}

TEST(ReportNetwork, Answers) {
  // A 200 or 204 is a success even with an empty or unreadable body; the site is then just empty.
  // The member name is matched whatever its letter case. A 404 has a message of its own, while the
  // other failures give the status line and leave out the error text the portal sent.
  struct Case {
    Reply reply;
    std::string site, error;
  } cases[] = {
      {Reply(204, ""), "", ""},
      {Reply(200, "pas du json"), "", ""},
      {Reply(200, R"({"SITE": "Mairie"})"), "Mairie", ""},
      {Reply(404, R"({"error": "inconnu"})"), "", "PC absent du portail"},
      {Reply(500, ""), "", "500 Internal Server Error"},
      {Reply(403, R"({"error": "non"})"), "", "403 Forbidden"},
  };
  FakePortal portal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // Registering the same route again replaces the reply, so one portal serves every case in
    // turn.
    portal.on("POST", "/api/v1/self/network", c.reply);
    auto site = reportNetwork(Context(), portal.url(), "0.6.0", kNet);
    if (c.error.empty()) {
      ASSERT_TRUE(site) << site.error().message();
      EXPECT_EQ(*site, c.site);
    } else {
      ASSERT_FALSE(site);
      EXPECT_EQ(site.error().message(), c.error);
    }
  }
}

TEST(SelfReports, OnlyOverHttpsOrToALocalTestPortal) {
  FakePortal portal;
  portal.on("POST", "/api/v1/self/power", Reply(204, ""));
  // The same server under a name that is not 127.0.0.1: refused without sending.
  std::string plain = "http://localhost:" + std::to_string(portal.port());
  for (const auto& p :
       {plain, std::string("http://192.168.1.5"), std::string("ftp://x"),
        std::string("http://127.0.0.1.example.net"), std::string("http://127.0.0.10:8080"),
        // The real host of these is example.net: the reports would leave unencrypted.
        std::string("http://127.0.0.1:80@example.net"),
        std::string("http://127.0.0.1:@example.net"), std::string("http://127.0.0.1:99999")}) {
    SCOPED_TRACE(p);
    auto n = reportNetwork(Context(), p, "0.6.0", kNet);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "portail non configuré en HTTPS");
    auto r = reportPower(Context(), p, "0.6.0", "sleep");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "portail non configuré en HTTPS");
  }
  // Zero requests shows that the refusal comes before sending: the localhost address does lead to
  // this portal, and would have been counted.
  EXPECT_EQ(portal.requestCount(), 0u);
  EXPECT_TRUE(checkPortal("https://portail.example"));
  EXPECT_TRUE(checkPortal(portal.url()));
  EXPECT_TRUE(checkPortal("http://127.0.0.1"));
  EXPECT_TRUE(checkPortal("http://127.0.0.1/portail"));
}

TEST(ReportPower, PostsTheState) {
  FakePortal portal;
  // A body that is not JSON does no harm here: only the status of a power report counts.
  portal.on("POST", "/api/v1/self/power", Reply(200, "ignored"));
  ASSERT_TRUE(reportPower(Context(), portal.url(), "0.6.0", "sleep"));
  auto req = portal.requests().at(0);
  EXPECT_EQ(req.body, R"({"state":"sleep"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "VarloService/0.6.0");
  EXPECT_EQ(req.header("Authorization"), "");

  portal.on("POST", "/api/v1/self/power", Reply(503, R"({"error": "maintenance"})"));
  auto r = reportPower(Context(), portal.url(), "0.6.0", "off");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "503 Service Unavailable");
}

TEST(ReportPowerSoon, EndsAtItsOwnLimitAndLogs) {
  FakePortal portal;
  std::atomic<bool> release{false};
  portal.on("POST", "/api/v1/self/power", [&](http::Request&, http::ResponseWriter& w) {
    // Holds the answer for up to 500 times 10 ms, about 5 s, well past the 200 ms limit under
    // test. The bound lets the handler end even if nobody releases it.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    (void)http::writeJSON(w, 200, "{}");
  });
  LogCapture logs;
  auto start = Clock::now();
  reportPowerSoon(portal.url(), "0.6.0", "off", 200ms);
  // Below the 5 s the portal may hold the answer, so a call that waited for the reply would fail
  // here.
  EXPECT_LT(Clock::now() - start, 3s);
  release = true;
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The call returns nothing, so its outcome shows only in the log. Just the prefix is compared,
  // since the error text after it is not the subject.
  EXPECT_TRUE(lines[0].starts_with("power off: ")) << lines[0];

  portal.on("POST", "/api/v1/self/power", Reply(204, ""));
  reportPowerSoon(portal.url(), "0.6.0", "sleep", 2s);
  EXPECT_EQ(logs.lines().back(), "power sleep reported");
}

TEST(ReportAwake, RetriesUntilSuccessWithinItsAttempts) {
  FakePortal portal;
  std::atomic<int> calls{0};
  // The first three calls get 500 and the fourth 204, hence the four calls expected below.
  portal.on("POST", "/api/v1/self/power", [&](http::Request&, http::ResponseWriter& w) {
    (void)http::writeJSON(w, ++calls < 4 ? 500 : 204, "");
  });
  AwakeOptions fast{.attempts = 20, .attemptTimeout = 2s, .pause = 1ms};
  reportAwake(Context(), portal.url(), "0.6.0", fast);
  EXPECT_EQ(calls.load(), 4);
  for (const auto& r : portal.requests()) EXPECT_EQ(r.body, R"({"state":"awake"})");

  // A portal that always fails gets exactly the allowed attempts.
  calls = -100;
  // The counter now starts at -100, so five calls bring it only to -95, still below 4, and each
  // gets a 500. Earlier requests are dropped so that the count covers this run alone.
  portal.clearRequests();
  reportAwake(Context(), portal.url(), "0.6.0",
              {.attempts = 5, .attemptTimeout = 2s, .pause = 1ms});
  EXPECT_EQ(portal.requestCount(), 5u);

  // Cancelled during its pause: returns at once.
  auto [ctx, cancel] = withCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = Clock::now();
  // The counter is still negative, so the first attempt fails and the one-hour pause begins. Only
  // a pause that watches the context can end within the 10 s allowed below.
  reportAwake(ctx, portal.url(), "0.6.0", {.attempts = 20, .attemptTimeout = 2s, .pause = 1h});
  EXPECT_LT(Clock::now() - start, 10s);
  canceller.join();
}

TEST(PortalPower, ServesTheControlHandler) {
  FakePortal portal;
  portal.on("POST", "/api/v1/self/power", Reply(204, ""));
  // The handler's awake task may outlive this test by a moment: the reports object
  // lives as long as the process, as in the service.
  static auto power = std::make_shared<PortalPower>(
      "0.6.0", AwakeOptions{.attempts = 3, .attemptTimeout = 2s, .pause = 1ms});
  RequestQueue queue;
  HandlerDeps deps;
  // Stands in for the service's work: it blocks until the handler asks it to stop, as a real run
  // would.
  deps.serve = [](const Context& stop) { stop.wait(); };
  deps.portal = [&] { return portal.url(); };
  deps.power = power;
  deps.stopWait = 2s;
  std::jthread handler([&] {
    execute(
        queue, [](const StatusReport&) {}, deps);
  });
  queue.push({kControlPowerEvent, kPowerSuspend});
  queue.push({kControlPowerEvent, kPowerResumeAutomatic});
  // The awake report is sent by a task of its own. Shutdown is pushed only once both reports have
  // arrived; otherwise "off" could overtake "awake" and the order checked below would not be
  // certain.
  ASSERT_TRUE(portal.waitForRequests(2));
  queue.push({kControlShutdown, 0});
  // The shutdown request ends execute(), so after the join no further report comes from the
  // handler's own thread and the list can be read.
  handler.join();
  std::vector<std::string> bodies;
  for (const auto& r : portal.requests()) bodies.push_back(r.body);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], R"({"state":"sleep"})");  // waited for before the next request
  EXPECT_EQ(bodies[2], R"({"state":"off"})");
  EXPECT_EQ(bodies[1], R"({"state":"awake"})");
}

// The network reporter driven by a fake position and a fake clock.
struct NetLoopTest : ::testing::Test {
  FakePortal portal;
  std::mutex mu;
  NetInfo current = kNet;            // guarded by mu
  TimePoint now = TimePoint{} + 1h;  // guarded by mu
  int passes = 0;                    // guarded by mu
  std::condition_variable cv;

  // The callbacks hold a pointer to the fixture, so each test must cancel and join its loop before
  // it ends. The repeat interval is measured on the fake clock, while the 1 ms pass runs in real
  // time.
  NetLoopOptions options() {
    NetLoopOptions o;
    o.pass = 1ms;
    o.repeat = 10min;
    o.reportTimeout = 2s;
    o.network = [this] {
      std::lock_guard lock(mu);
      // Counted when the loop asks for the position, before it can act on the answer. That is why
      // the tests wait for several passes instead of one before they look at the portal.
      ++passes;
      cv.notify_all();
      return current;
    };
    o.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    return o;
  }
  // Waits until the loop has made `n` more passes.
  void passesMore(int n) {
    std::unique_lock lock(mu);
    int target = passes + n;
    // An ASSERT in a helper leaves only the helper: after a timeout the test is marked failed but
    // goes on.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return passes >= target; }));
  }
  void set(NetInfo n) {
    std::lock_guard lock(mu);
    current = std::move(n);
  }
  void advance(Duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
};

TEST_F(NetLoopTest, ReportsChangesAtOnceAndRepeatsAnUnchangedPosition) {
  portal.on("POST", "/api/v1/self/network", Reply(200, R"({"site": "Mairie"})"));
  LogCapture logs;
  auto [ctx, cancel] = withCancel(Context());
  std::jthread loop([&, ctx = ctx] { netLoop(ctx, portal.url(), "0.6.0", options()); });

  // The clock stands still during these passes, so only the first of them has something to report.
  passesMore(20);
  EXPECT_EQ(portal.requestCount(), 1u);  // unchanged: not repeated before 10 minutes

  advance(10min);  // exactly 10 minutes: not yet
  passesMore(5);
  EXPECT_EQ(portal.requestCount(), 1u);
  // Now 10 minutes and 1 second since the first report. The interval must be exceeded, not just
  // reached, before the position is sent again.
  advance(1s);
  passesMore(5);
  EXPECT_EQ(portal.requestCount(), 2u);

  // Only the gateway differs and the clock is not moved, so the third report is due to the change
  // alone.
  NetInfo moved = kNet;
  moved.GatewayIP = "192.168.1.254";
  set(moved);
  passesMore(5);
  EXPECT_EQ(portal.requestCount(), 3u);
  // The loop ends only through its context; joining without this call would block for good, and so
  // would the jthread's destructor.
  cancel();
  loop.join();

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);  // the repeat of an unchanged position is not logged
  EXPECT_EQ(lines[0], "network: router 00:11:22:AA:BB:CC (192.168.1.1) on eth0, site: Mairie");
  EXPECT_EQ(lines[1], "network: router 00:11:22:AA:BB:CC (192.168.1.254) on eth0, site: Mairie");
}

TEST_F(NetLoopTest, RetriesEveryPassAfterAFailureAndLogsTheOutageOnce) {
  // Calls 1 to 3 get 502 and the fourth 200. The fake clock never moves in this test, so the
  // retries cannot be owed to the 10-minute repeat.
  std::atomic<int> calls{0};
  portal.on("POST", "/api/v1/self/network", [&](http::Request&, http::ResponseWriter& w) {
    (void)http::writeJSON(w, ++calls <= 3 ? 502 : 200, R"({"site": "Mairie"})");
  });
  LogCapture logs;
  auto [ctx, cancel] = withCancel(Context());
  std::jthread loop([&, ctx = ctx] { netLoop(ctx, portal.url(), "0.6.0", options()); });
  ASSERT_TRUE(portal.waitForRequests(4));
  // Ten more passes after the success show that the retries have ended: the count stays at 4.
  passesMore(10);
  cancel();
  loop.join();
  EXPECT_EQ(portal.requestCount(), 4u);
  auto lines = logs.lines();
  // Three failures in a row give one line, and the success after them logs the position.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "network report: 502 Bad Gateway");
  EXPECT_EQ(lines[1], "network: router 00:11:22:AA:BB:CC (192.168.1.1) on eth0, site: Mairie");
}

TEST_F(NetLoopTest, AnUnusablePortalIsLoggedOnceAndTheNetworkLeftAlone) {
  LogCapture logs;
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<int> looks{0};
  NetLoopOptions o = options();
  o.network = [&] {
    ++looks;
    return kNet;
  };
  std::jthread loop([&, ctx = ctx] { netLoop(ctx, "http://portail.example", "0.6.0", o); });
  // A plain sleep, because there may be no pass to wait for: the portal is refused before the
  // position is looked at, which the zero below confirms.
  std::this_thread::sleep_for(30ms);
  cancel();
  loop.join();
  EXPECT_EQ(looks.load(), 0);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"network report: portail non configuré en HTTPS"}));
}

// The real position inside test namespaces: a relay PC with two routers, the
// preferred one (lower metric) on a LAN whose router answers ARP.
TEST(CurrentNetwork, ReadsInterfacesRoutesAndTheRoutersHardwareAddress) {
  VARLO_SKIP_UNLESS_NETNS();
  testsupport::TestNetwork net;
  auto pc = net.addHost(), lan = net.addHost(), other = net.addHost();
  ASSERT_TRUE(pc && lan && other);
  // The pair holds the interface names, first the one on pc, then the one on the router's side;
  // both are used below.
  auto l1 = net.link(*pc, "192.168.77.2/24", *lan, "192.168.77.1/24");
  auto l2 = net.link(*pc, "10.9.0.2/24", *other, "10.9.0.1/24");
  ASSERT_TRUE(l1 && l2);
  // The worse route goes in first, so choosing the first one added instead of the lowest metric
  // would fail.
  ASSERT_TRUE(net.ip(*pc, {"route", "add", "default", "via", "10.9.0.1", "metric", "50"}));
  ASSERT_TRUE(net.ip(*pc, {"route", "add", "default", "via", "192.168.77.1", "metric", "20"}));
  // The router's hardware address, as its own namespace shows it.
  auto link = net.ip(*lan, {"-br", "link", "show", "dev", l1->second});
  ASSERT_TRUE(link);
  std::istringstream fields(*link);
  std::string name, state, mac;
  fields >> name >> state >> mac;
  // formatMAC writes capitals while ip prints small letters. The cast is needed because toupper is
  // undefined for negative char values.
  for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  NetInfo got;
  ASSERT_TRUE(net.runIn(*pc, [&] { got = currentNetwork(); }));
  EXPECT_EQ(got.GatewayIP, "192.168.77.1");
  EXPECT_EQ(got.Address, "192.168.77.2/24");
  EXPECT_EQ(got.Iface, l1->first);
  EXPECT_EQ(got.GatewayMAC, mac);  // learned by making the kernel resolve the router

  // Equal metrics: the first route of the table wins; a router that never answers
  // ARP leaves the hardware address empty.
  ASSERT_TRUE(net.ip(*pc, {"route", "del", "default", "via", "192.168.77.1"}));
  // "append" places a second default route beside the one of equal metric, which "add" would
  // refuse as already existing.
  ASSERT_TRUE(net.ip(*pc, {"route", "append", "default", "via", "192.168.77.99", "metric", "50"}));
  ASSERT_TRUE(net.runIn(*pc, [&] { got = currentNetwork(); }));
  ASSERT_TRUE(got.GatewayIP == "10.9.0.1" || got.GatewayIP == "192.168.77.99") << got.GatewayIP;
  std::vector<platform::Route> routes;
  ASSERT_TRUE(net.runIn(
      *pc, [&] { routes = platform::defaultRoutes().value_or(std::vector<platform::Route>{}); }));
  ASSERT_EQ(routes.size(), 2u);
  // The order the kernel lists equal routes in is not assumed: whichever comes first in the table
  // must be the one reported.
  EXPECT_EQ(got.GatewayIP, routes[0].gateway.toString());
  if (got.GatewayIP == "192.168.77.99") {
    EXPECT_EQ(got.GatewayMAC, "");
  }
}

}  // namespace
}  // namespace varlo::service
