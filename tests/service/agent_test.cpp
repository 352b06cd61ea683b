// The site agent: the key, the portal calls, the enrollment, the monitoring cycle and
// its loop against a fake portal and device simulators on loopback, the program's
// enroll and relay commands, and the whole relay inside test namespaces (a LAN with
// a router, a PJLink projector, a TCP device and Wake-on-LAN receivers).
#include "service/agent.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "net/dial.h"
#include "net/http_client.h"
#include "platform/file_protection.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "support/fake_portal.h"
#include "support/netns.h"
#include "support/pjlink_sim.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::service {
namespace {

using testsupport::readText;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FakePortal;
using testsupport::Reply;

using testsupport::LogCapture;

// Gives each test an empty data folder and a portal answering over loopback. Agents are locals of
// the test bodies, so they are destroyed before the portal and the folder they use.
struct AgentTest : ::testing::Test {
  testsupport::TempDir tmp{"varlo-agent"};
  // Built from `tmp`, which therefore has to be declared first.
  fs::path dir = tmp.path();
  FakePortal portal;

  // Options for tests: short waits, no real network position or wake sending.
  AgentOptions fast() {
    AgentOptions o;
    o.requestTimeout = 5s;
    o.idleWait = 60s;
    // The two bounds are far apart so that an expected wait tells which one applied: 10 s for an
    // interval that is missing or too small, 600 s for one too large.
    o.minWait = 10s;
    o.maxWait = 600s;
    // An empty position has no router hardware address, and the reports then carry no "network"
    // member.
    o.network = [] { return NetInfo{}; };
    o.hostname = [] { return std::string("PC-SALLE-1"); };
    // Claims one packet sent without opening a socket.
    o.wake = [](const std::string&, const std::string&) -> Result<int> { return 1; };
    return o;
  }
};

// Intervals from 10 to 600 seconds pass unchanged, as 30 does; 5, 0 and -7 rise to 10, and 3600
// drops to 600. INT64_MAX seconds cannot be expressed in a finer unit without overflow, so the
// bound has to be applied before any such conversion.
TEST(CycleWait, ClampedToTheBounds) {
  struct Case {
    std::int64_t interval;
    Duration want;
  } cases[] = {{30, 30s},   {5, 10s},     {0, 10s},          {-7, 10s},
               {600, 600s}, {3600, 600s}, {INT64_MAX, 600s}, {10, 10s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(cycleWait(c.interval), c.want);
  }
}

TEST_F(AgentTest, KeyComesFromTheFixedKeyElseTheFileReadAfresh) {
  // The same agent is kept while the file changes under it, so a key remembered from an earlier
  // call would fail the next check. Each stream is a temporary, closed at the end of its
  // statement, before key() reads the file.
  Agent agent(dir.string(), portal.url(), "0.6.0", fast());
  EXPECT_EQ(agent.key(), "");
  std::ofstream(dir / "agent.json") << R"({"key": "vsite_abc"})";
  EXPECT_EQ(agent.key(), "vsite_abc");
  // Broken JSON counts as no key rather than as an error, so a file caught in the middle of a
  // write merely looks like a PC that is not enrolled yet.
  std::ofstream(dir / "agent.json") << R"({"key": )";  // half-written
  EXPECT_EQ(agent.key(), "");
  // The member's name is matched without regard to case.
  std::ofstream(dir / "agent.json") << R"({"KEY": "vsite_upper"})";
  EXPECT_EQ(agent.key(), "vsite_upper");
  fs::remove(dir / "agent.json");
  EXPECT_EQ(agent.key(), "");

  AgentOptions o = fast();
  o.fixedKey = "vsite_env";
  // The file holds a valid key as well, to show that the fixed one wins and not merely fills a
  // gap.
  std::ofstream(dir / "agent.json") << R"({"key": "vsite_file"})";
  EXPECT_EQ(Agent(dir.string(), portal.url(), "0.6.0", o).key(), "vsite_env");
}

TEST_F(AgentTest, CallSendsTheKeyAndExplainsRefusals) {
  Agent agent(dir.string(), portal.url(), "0.6.0", fast());
  // The message comes from the answer's "error" member, whatever its case. An empty body, an empty
  // "error" or a body that is not JSON falls back on the status line, as in "portail : 401
  // Unauthorized".
  struct Case {
    Reply reply;
    bool wantAnswer;
    std::string error;  // "" : success
  } cases[] = {
      {Reply(200, R"({"interval": 30, "devices": []})"), true, ""},
      {Reply(204, ""), false, ""},
      {Reply(403, R"({"Error": "clé révoquée"})"), true, "portail : clé révoquée"},
      {Reply(401, ""), true, "portail : 401 Unauthorized"},
      {Reply(500, R"({"error": ""})"), false, "portail : 500 Internal Server Error"},
      {Reply(400, "<html>nope</html>", "text/html"), false, "portail : 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    portal.on("POST", "/api/v1/agent/report", c.reply);
    DeviceList list;
    // A null decoder means that the caller expects no answer, which is how the 204 row succeeds
    // with an empty body.
    auto r = agent.call(Context(), "vsite_k", "POST", "/api/v1/agent/report",
                        std::string(R"({"a":1})"), c.wantAnswer ? decodeInto(list) : nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The first row's request, kept by the portal along with those of the later rows.
  auto req = portal.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer vsite_k");
  EXPECT_EQ(req.header("User-Agent"), "VarloService/0.6.0");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"a":1})");

  // Without a body: no Content-Type. A 2xx answer with an empty body fails to decode.
  portal.on("GET", "/api/v1/agent/devices", Reply(200, ""));
  DeviceList list;
  // std::nullopt stands for no body at all, which differs from an empty one.
  auto r = agent.call(Context(), "vsite_k", "GET", "/api/v1/agent/devices", std::nullopt,
                      decodeInto(list));
  EXPECT_FALSE(r);
  EXPECT_EQ(portal.requests().back().header("Content-Type"), "");
}

// Enrollment: the key test, agent.json's exact form and its protection.
TEST_F(AgentTest, EnrollWritesTheTrimmedKeyInAProtectedFile) {
  portal.on("GET", "/api/v1/agent/devices",
            Reply(200, R"({"interval": 30, "devices": [{"id": 1, "driver": "tcp",
              "host": "192.168.1.20"}, {"id": 2, "driver": "pjlink", "host": "192.168.1.21"}]})"));
  EnrollOptions eo;
  // Starts with a value that no file holds, so the comparison with "" below also proves that the
  // hook was called.
  std::string seenAtProtection = "unset";
  // The hook looks at the file, then applies the real protection, so the permissions checked
  // further down are those the platform code sets.
  eo.restrict = [&](const std::string& path) -> Result<void> {
    seenAtProtection = readText(path);
    return platform::restrictFile(path);
  };
  // The blanks and the line ending around the key, as left by a copy and paste, must appear
  // neither in the file nor in the Authorization header.
  auto line = enroll(dir.string(), portal.url(), "0.6.0", "  vsite_abc123\r\n", eo);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line,
            "PC associé au site. 2 appareil(s) à surveiller ; premier relevé dans moins d'une "
            "minute.\n");
  EXPECT_EQ(seenAtProtection, "");  // protected before anything was written
  // Compared byte for byte: two spaces of indentation and no final newline.
  EXPECT_EQ(readText(dir / "agent.json"), "{\n  \"key\": \"vsite_abc123\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "agent.json").c_str(), &st), 0);
  // The mask removes the file type from st_mode and keeps the permission bits; 0600 lets only the
  // owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(portal.requests().at(0).header("Authorization"), "Bearer vsite_abc123");
  EXPECT_EQ(Agent(dir.string(), portal.url(), "0.6.0").key(), "vsite_abc123");
}

TEST_F(AgentTest, EnrollRefusals) {
  portal.on("GET", "/api/v1/agent/devices", Reply(403, R"({"error": "clé inconnue"})"));
  // Wrong prefix or too short: nothing asked, nothing written.
  for (const char* key : {"abc", "", "vsite", "VSITE_abc", "xsite_abcdef"}) {
    SCOPED_TRACE(key);
    auto r = enroll(dir.string(), portal.url(), "0.6.0", key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "clé invalide : copie la commande complète affichée par le portail");
  }
  // Counted before any valid key is tried, so a single request made for a malformed key would
  // show.
  EXPECT_EQ(portal.requestCount(), 0u);

  // The prefix alone passes the check and is tested against the portal.
  auto r = enroll(dir.string(), portal.url(), "0.6.0", "vsite_");
  ASSERT_FALSE(r);
  // The portal's own reason is kept and the hint about the VPN is added after it.
  EXPECT_EQ(r.error().message(), "portail : clé inconnue (le VPN Varlo est-il connecté ?)");
  EXPECT_EQ(portal.requestCount(), 1u);
  EXPECT_FALSE(fs::exists(dir / "agent.json"));

  // A portal that cannot be reached.
  r = enroll(dir.string(), "http://127.0.0.1:1", "0.6.0", "vsite_x");
  ASSERT_FALSE(r);
  // Only the ending is compared, since the start carries the network error's own text.
  EXPECT_TRUE(r.error().message().ends_with(" (le VPN Varlo est-il connecté ?)"));

  // Protection that fails: the file is removed.
  portal.on("GET", "/api/v1/agent/devices", Reply(200, R"({"devices": []})"));
  EnrollOptions eo;
  // The protection is applied to a file that already exists, so enroll() has to delete it on
  // failure, or an unprotected agent.json would stay behind.
  eo.restrict = [](const std::string&) -> Result<void> { return fail(Error("accès refusé")); };
  r = enroll(dir.string(), portal.url(), "0.6.0", "vsite_x", eo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protection du fichier impossible : accès refusé");
  EXPECT_FALSE(fs::exists(dir / "agent.json"));

  // A folder where the file cannot be created.
  r = enroll((dir / "absent").string(), portal.url(), "0.6.0", "vsite_x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "enregistrement impossible (PowerShell lancé en administrateur ?) : "))
      << r.error().message();
}

// Devices on loopback: a dial that sends each private address to a local port.
devices::Dialer loopbackDial(std::map<std::string, std::uint16_t> ports) {
  // The map is captured by value because the dialer outlives this call. The port asked for is
  // ignored: only the host decides where the connection goes.
  return
      [ports](const Context& ctx, const std::string& host, std::uint16_t) -> Result<net::Socket> {
        auto it = ports.find(host);
        std::uint16_t port = it == ports.end() ? 1 : it->second;  // port 1: refused
        // No time limit of its own; the caller's context is what ends a slow connection.
        return net::dialTcp(ctx, "127.0.0.1", port, net::kNoTimeout);
      };
}

TEST_F(AgentTest, CyclePollsEveryDeviceAndReportsInListOrder) {
  auto sim = testsupport::PJLinkSim::start({});
  ASSERT_TRUE(sim);
  // The projector answers slowly, so the later devices finish first.
  testsupport::PJLinkSimConfig slow;
  slow.delay = 30ms;
  auto slowSim = testsupport::PJLinkSim::start(slow);
  ASSERT_TRUE(slowSim);
  // The identifiers 7, 3, 9, 4 are in no sorted order, so a report sorted by identifier or by time
  // of completion would be told apart from one in list order.
  portal.on("GET", "/api/v1/agent/devices", Reply(200, R"({"interval": 30, "devices": [
              {"id": 7, "driver": "pjlink", "host": "192.168.1.20"},
              {"id": 3, "driver": "tcp", "host": "192.168.1.21", "port": 80},
              {"id": 9, "driver": "tcp", "host": "8.8.8.8"},
              {"id": 4, "driver": "pjlink", "host": "192.168.1.22", "secret": "x"}]})"));
  portal.on("POST", "/api/v1/agent/report", Reply(204, ""));
  AgentOptions o = fast();
  o.poll.dial = loopbackDial({{"192.168.1.20", (*slowSim)->port()},
                              {"192.168.1.22", (*sim)->port()},
                              {"192.168.1.21", portal.port()}});
  Agent agent(dir.string(), portal.url(), "0.6.0", o);
  CycleResult r = agent.Cycle(Context(), "vsite_k");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.wait, 30s);
  // The device with a forbidden address is counted too.
  EXPECT_EQ(r.devices, 4);

  auto reqs = portal.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/v1/agent/report");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer vsite_k");
  const std::string& body = reqs[1].body;
  // Members sorted; no "network" without the router's hardware address.
  EXPECT_TRUE(body.starts_with(R"({"hostname":"PC-SALLE-1","statuses":[{"id":7,)")) << body;
  // The raw text is examined because json::parse builds a sorted object, which would hide the
  // order in which the members were written.
  EXPECT_TRUE(body.ends_with(R"(],"version":"0.6.0"})")) << body;
  auto report = json::parse(body);
  auto& st = report["statuses"];
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0]["id"], 7);
  EXPECT_EQ(st[0]["online"], true);
  EXPECT_EQ(st[0]["power"], "on");
  EXPECT_EQ(st[0]["input"], "Numérique 1");
  EXPECT_EQ(st[1]["id"], 3);
  EXPECT_EQ(st[1]["online"], true);
  EXPECT_EQ(st[2]["id"], 9);
  // A device that may not be polled still gets its status, offline with the reason, and does not
  // make the cycle fail.
  EXPECT_EQ(st[2]["online"], false);
  EXPECT_EQ(st[2]["error"],
            "adresse 8.8.8.8 : seules les adresses du réseau local sont autorisées (192.168.x.x, "
            "10.x.x.x, 172.16-31.x.x)");
  EXPECT_EQ(st[3]["id"], 4);
  EXPECT_EQ(st[3]["online"], true);
  // Seconds since the Unix epoch; a time left at 0 would fail.
  EXPECT_GT(st[3]["at"].get<std::int64_t>(), 1'700'000'000);
}

TEST_F(AgentTest, CycleReportShapes) {
  // A null list is treated as an empty one, and the report must still contain "statuses" as []
  // rather than null or nothing.
  portal.on("GET", "/api/v1/agent/devices", Reply(200, R"({"devices": null})"));
  portal.on("POST", "/api/v1/agent/report", Reply(200, ""));
  AgentOptions o = fast();
  o.network = [] { return NetInfo{"00:11:22:AA:BB:CC", "192.168.1.1", "192.168.1.23/24", "eth0"}; };
  Agent agent(dir.string(), portal.url(), "0.6.0", o);
  CycleResult r = agent.Cycle(Context(), "vsite_k");
  ASSERT_FALSE(r.error);
  // A missing interval counts as 0 and is raised to minWait.
  EXPECT_EQ(r.wait, 10s);  // no interval
  EXPECT_EQ(r.devices, 0);
  // The whole body is compared as text. Unlike the top level, "network" is not in alphabetical
  // order: gatewayMac comes before gatewayIp, and address after both.
  EXPECT_EQ(portal.requests().at(1).body,
            R"({"hostname":"PC-SALLE-1","network":{"gatewayMac":"00:11:22:AA:BB:CC",)"
            R"("gatewayIp":"192.168.1.1","address":"192.168.1.23/24","iface":"eth0"},)"
            R"("statuses":[],"version":"0.6.0"})");
}

TEST_F(AgentTest, CycleFailures) {
  AgentOptions o = fast();
  Agent agent(dir.string(), portal.url(), "0.6.0", o);
  // Refused at the first step, the cycle has no devices to poll and ends without a report.
  portal.on("GET", "/api/v1/agent/devices", Reply(401, ""));
  CycleResult r = agent.Cycle(Context(), "vsite_k");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "portail : 401 Unauthorized");
  EXPECT_EQ(r.wait, 60s);
  EXPECT_EQ(portal.requestCount(), 1u);  // no report

  portal.on(
      "GET", "/api/v1/agent/devices",
      Reply(200, R"({"interval": 3600, "devices": [{"id": 1, "driver": "x", "host": "h"}]})"));
  portal.on("POST", "/api/v1/agent/report", Reply(503, R"({"error": "maintenance"})"));
  // The interval of 3600 would be brought down to 600 s, so a wait of 60 s proves that it was not
  // used. The unknown driver "x" is not the cause of the error, which comes from the 503 to the
  // report.
  r = agent.Cycle(Context(), "vsite_k");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "portail : maintenance");
  EXPECT_EQ(r.wait, 60s);  // a failed report is retried after 60 s whatever the interval
  // The count is filled in even when the report fails.
  EXPECT_EQ(r.devices, 1);
}

TEST_F(AgentTest, AtMostEightPollsAtOnce) {
  std::string devicesJson;
  for (int i = 1; i <= 16; ++i) {
    devicesJson += fmt::format(R"({}{{"id": {}, "driver": "tcp", "host": "10.0.0.{}"}})",
                               i == 1 ? "" : ",", i, i);
  }
  portal.on("GET", "/api/v1/agent/devices", Reply(200, R"({"devices": [)" + devicesJson + "]}"));
  portal.on("POST", "/api/v1/agent/report", Reply(204, ""));
  std::mutex mu;
  std::condition_variable cv;
  // `running` counts the dials in progress and `most` keeps its peak; both, like `order`, are
  // touched by the polling threads under `mu`.
  int running = 0, most = 0;
  std::vector<std::string> order;
  AgentOptions o = fast();
  // Waiting on the condition releases the mutex, which lets the other dials enter and the count
  // climb. The test on order.size() frees the last ones: once all sixteen have started, fewer than
  // eight may remain, and they would otherwise sit out the full 2 seconds.
  o.poll.dial = [&](const Context&, const std::string& host, std::uint16_t) -> Result<net::Socket> {
    std::unique_lock lock(mu);
    order.push_back(host);
    most = std::max(most, ++running);
    cv.notify_all();
    // Hold each dial until eight run side by side (bounded, in case fewer ever do).
    cv.wait_for(lock, 2s, [&] { return running >= 8 || order.size() == 16; });
    --running;
    // No socket is needed: a refused dial makes the device offline, and the cycle still succeeds.
    return fail(Error("refusé"));
  };
  Agent agent(dir.string(), portal.url(), "0.6.0", o);
  CycleResult r = agent.Cycle(Context(), "vsite_k");
  ASSERT_FALSE(r.error);
  // Equality checks both sides: never more than eight, and really eight in parallel.
  EXPECT_EQ(most, 8);
  ASSERT_EQ(order.size(), 16u);
  // Devices start in list order (the first eight before the last eight).
  for (int i = 0; i < 8; ++i) {
    int n = std::stoi(order[static_cast<std::size_t>(i)].substr(7));
    EXPECT_LE(n, 8) << order[static_cast<std::size_t>(i)];
  }
  auto st = json::parse(portal.requests().back().body)["statuses"];
  for (std::size_t i = 0; i < st.size(); ++i) EXPECT_EQ(st[i]["id"], i + 1);
}

TEST_F(AgentTest, RunLogsAnOutageOnceAndTheRecoveryOnce) {
  // Atomic because the portal's handler and the test thread both use it.
  std::atomic<int> lists{0};
  portal.on("GET", "/api/v1/agent/devices", [&](http::Request&, http::ResponseWriter& w) {
    // List requests 2, 3 and 4 fail and the others succeed: one good pass, an outage of three
    // passes, then the recovery at the fifth.
    int n = ++lists;
    if (n >= 2 && n <= 4) {
      (void)http::writeJSON(w, 500, "");
      return;
    }
    (void)http::writeJSON(w, 200, R"({"interval": 1, "devices": [
        {"id": 1, "driver": "tcp", "host": "10.0.0.1"},
        {"id": 2, "driver": "tcp", "host": "10.0.0.2"}]})");
  });
  portal.on("POST", "/api/v1/agent/report", Reply(204, ""));
  portal.on("GET", "/api/v1/agent/wake", [](http::Request&, http::ResponseWriter& w) {
    // The pause keeps the wake relay from asking in a tight loop, as an answer without jobs makes
    // it ask again.
    std::this_thread::sleep_for(20ms);
    (void)http::writeJSON(w, 200, R"({"seq": 1, "jobs": []})");
  });
  AgentOptions o = fast();
  o.idleWait = 5ms;
  o.minWait = 5ms;
  o.maxWait = 5ms;
  // With an empty map, each dial goes to port 1 and is refused. Both devices are thus offline
  // throughout, which must not be logged as an outage of the agent.
  o.poll.dial = loopbackDial({});
  Agent agent(dir.string(), portal.url(), "0.6.0", o);
  // Capturing starts before the thread, so that no line of the loop is missed.
  LogCapture logs;
  auto [ctx, cancel] = withCancel(Context());
  std::jthread run([&, ctx = ctx] { agent.Run(ctx); });

  // Not enrolled: nothing is asked. The key file is read afresh at each pass.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(portal.requestCount(), 0u);
  std::ofstream(dir / "agent.json") << R"({"key": "vsite_run"})";
  // Waits for the seventh list request, at most about 5 seconds. The recovery belongs to the fifth
  // pass, so its line is already written when the seventh begins.
  for (int i = 0; i < 500 && lists < 7; ++i) std::this_thread::sleep_for(10ms);
  auto start = Clock::now();
  cancel();
  run.join();  // the wake relay has stopped too
  // Run() has to leave its waits and any pending request soon after the cancellation.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_GE(lists.load(), 7);

  std::vector<std::string> agentLines;
  for (const auto& l : logs.lines()) {
    if (l.starts_with("agent: ")) agentLines.push_back(l);
  }
  // Exactly two lines: three failures in a row give one, and the successful first pass does not
  // count as a recovery.
  EXPECT_EQ(agentLines, (std::vector<std::string>{"agent: portail : 500 Internal Server Error",
                                                  "agent: back to normal, 2 device(s)"}));
  bool wakeAsked = false;
  for (const auto& r : portal.requests()) wakeAsked = wakeAsked || r.path == "/api/v1/agent/wake";
  EXPECT_TRUE(wakeAsked);
}

TEST_F(AgentTest, RelayAgentTakesItsKeyAndPortalFromTheEnvironment) {
  {
    // The key is trimmed and both trailing slashes are removed from the portal's address.
    platform::ScopedEnvironment env(
        {{"VARLO_AGENT_KEY", " vsite_env \n"}, {"VARLO_PORTAL", "https://portail.test//"}});
    auto a = relayAgent(dir.string());
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ((*a)->key(), "vsite_env");
    EXPECT_EQ((*a)->portal(), "https://portail.test");
  }
  {
    // std::nullopt leaves the variable unset, while "" sets it to nothing; an empty VARLO_PORTAL
    // falls back on the built-in address, as checked below.
    platform::ScopedEnvironment env({{"VARLO_AGENT_KEY", std::nullopt}, {"VARLO_PORTAL", ""}});
    auto a = relayAgent(dir.string());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(),
              "clé du site manquante : VARLO_AGENT_KEY=vsite_… (portail, page du site, « PC du "
              "site »)");
    // With no key in the environment, the one in agent.json is used.
    std::ofstream(dir / "agent.json") << R"({"key": "vsite_file"})";
    a = relayAgent(dir.string());
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->key(), "vsite_file");
    EXPECT_EQ((*a)->portal(), "https://portail.varlo.example");
    // A key from the file has to pass the same prefix check, and the message names the variable
    // all the same.
    std::ofstream(dir / "agent.json") << R"({"key": "autre"})";
    a = relayAgent(dir.string());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "VARLO_AGENT_KEY doit commencer par vsite_");
  }
  {
    platform::ScopedEnvironment env({{"VARLO_AGENT_KEY", "cle"}, {"VARLO_PORTAL", std::nullopt}});
    auto a = relayAgent(dir.string());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "VARLO_AGENT_KEY doit commencer par vsite_");
  }
}

// The program itself: enroll and relay from a copy in an empty folder.
struct AgentProgram : AgentTest {
  // The program is copied into the test's folder because it looks for service.json and agent.json
  // beside itself; each test thus has its own pair.
  fs::path exe = dir / "varlo-service";
  void SetUp() override {
    AgentTest::SetUp();
    auto here = platform::executableDir();
    ASSERT_TRUE(here);
    fs::copy_file(fs::path(*here) / ".." / "bin" / "varlo-service", exe);
    // The address ends with a slash on purpose: the program must drop it for its requests to match
    // the portal's routes.
    std::ofstream(dir / "service.json") << R"({"portal": ")" << portal.url() << R"(/"})";
  }
  platform::Output run(std::vector<std::string> args) {
    platform::ProcessOptions o;
    // The streams are kept apart because the tests compare each with an exact text.
    o.capture = platform::Capture::kSeparate;
    // systemd sets INVOCATION_ID for the processes of a unit. It is emptied so that tests started
    // from such a unit do not pass it on to the program.
    o.env = {{"INVOCATION_ID", ""}};
    // A program that hangs is cut off after a minute instead of blocking the tests.
    auto [ctx, cancel] = withTimeout(Context(), 60s);
    return platform::run(ctx, exe.string(), args, o);
  }
};

TEST_F(AgentProgram, EnrollCommand) {
  portal.on("GET", "/api/v1/agent/devices",
            Reply(200, R"({"devices": [{"id": 1, "driver": "tcp", "host": "192.168.1.20"}]})"));
  auto out = run({"enroll", "vsite_prog"});
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.status->code, 0) << out.stdErr;
  EXPECT_EQ(out.stdOut,
            "PC associé au site. 1 appareil(s) à surveiller ; premier relevé dans moins d'une "
            "minute.\n");
  EXPECT_EQ(readText(dir / "agent.json"), "{\n  \"key\": \"vsite_prog\"\n}");

  // Without a key, the usage goes to standard error with code 1, like any other refusal.
  auto usage = run({"enroll"});
  ASSERT_TRUE(usage.status);
  EXPECT_EQ(usage.status->code, 1);
  EXPECT_EQ(usage.stdErr, "erreur : usage : varlo-service enroll <clé affichée par le portail>\n");

  auto bad = run({"enroll", "nope"});
  ASSERT_TRUE(bad.status);
  EXPECT_EQ(bad.status->code, 1);
  EXPECT_EQ(bad.stdErr,
            "erreur : clé invalide : copie la commande complète affichée par le portail\n");
}

TEST_F(AgentProgram, RelayRunsUntilTerminated) {
  // After its first report the relay has 600 seconds to wait, so SIGTERM reaches it during that
  // wait and has to cut it short.
  portal.on("GET", "/api/v1/agent/devices", Reply(200, R"({"interval": 600, "devices": []})"));
  portal.on("POST", "/api/v1/agent/report", Reply(204, ""));
  portal.on("GET", "/api/v1/agent/wake", [](http::Request&, http::ResponseWriter& w) {
    std::this_thread::sleep_for(50ms);
    (void)http::writeJSON(w, 200, R"({"seq": 1, "jobs": []})");
  });
  platform::ProcessOptions o;
  o.capture = platform::Capture::kSeparate;
  // The key comes only from the environment: no agent.json is written to this folder.
  o.env = {{"INVOCATION_ID", ""},
           {"VARLO_AGENT_KEY", "vsite_relay"},
           {"VARLO_PORTAL", portal.url() + "/"}};
  auto proc = platform::startProcess(exe.string(), {"relay"}, o);
  ASSERT_TRUE(proc) << proc.error().message();
  bool reported = false;
  for (int i = 0; i < 500 && !reported; ++i) {
    for (const auto& r : portal.requests()) reported = reported || r.path == "/api/v1/agent/report";
    if (!reported) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reported);
  ::kill(static_cast<pid_t>((*proc)->pid()), SIGTERM);
  // Past 10 seconds the process is killed, so a relay that ignores the signal fails the test
  // instead of holding it up.
  auto status = (*proc)->wait(Context(), {.limit = 10s, .killOnTimeout = true});
  ASSERT_TRUE(status) << status.error().message();
  const std::string& stdOut = (*proc)->output();
  EXPECT_EQ(status->code, 0) << (*proc)->errorOutput();
  // Code 0 with signal 0 means that the program caught SIGTERM and returned by itself; dying from
  // the signal would show here.
  EXPECT_EQ(status->signal, 0);
  // The address is printed without the slash given in VARLO_PORTAL. The text is searched for, not
  // compared from the start, because other characters precede it on the line.
  EXPECT_NE(stdOut.find(" Varlo relay 0.6.0 for " + portal.url() + "\n"), std::string::npos)
      << stdOut;
  EXPECT_EQ(stdOut.find("vsite_relay"), std::string::npos);  // the key is never logged
  EXPECT_EQ(portal.requests().at(0).header("Authorization"), "Bearer vsite_relay");

  // run() sets no key, and the relay above saved none, so the program must stop at once.
  auto missing = run({"relay"});
  ASSERT_TRUE(missing.status);
  EXPECT_EQ(missing.status->code, 1);
  EXPECT_TRUE(missing.stdErr.starts_with("erreur : clé du site manquante : VARLO_AGENT_KEY=vsite_"))
      << missing.stdErr;
}

// A UDP receiver inside a namespace.
struct Receiver {
  int fd = -1;
  explicit Receiver(std::uint16_t port) {
    // A socket belongs to the network namespace of the thread that creates it and stays there. The
    // receiver must therefore be built inside runIn(), but can be read from any thread afterwards.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // The address is left at zero, which means any: datagrams sent to the host's address and
    // broadcasts both arrive.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Receiver() { ::close(fd); }
  int count(Duration quiet) {
    int n = 0;
    // Empties the queue until no datagram comes for `quiet`, with at most twenty reads so that
    // steady traffic cannot keep it going.
    for (int i = 0; i < 20; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet / 1ms)) <= 0) break;
      char buf[2048];
      // A Wake-on-LAN packet is 6 bytes of 0xFF and 16 copies of a 6-byte hardware address: 6 + 16
      // × 6 = 102. Datagrams of another size are read but not counted.
      if (::recv(fd, buf, sizeof buf, 0) == 102) ++n;
    }
    return n;
  }
};

// The whole relay inside test namespaces: the relay PC (with the portal on its own
// loopback) joined by a veth link to a LAN holding the router, a PJLink projector, a
// TCP device and Wake-on-LAN receivers.
TEST(AgentInNamespaces, PollsReportsTheRouterAndWakes) {
  VARLO_SKIP_UNLESS_NETNS();
  testsupport::TestNetwork net;
  auto relay = net.addHost(), lan = net.addHost();
  ASSERT_TRUE(relay && lan);
  auto link = net.link(*relay, "192.168.77.2/24", *lan, "192.168.77.1/24");
  ASSERT_TRUE(link);
  // One LAN host plays all the parts: .1 is the router, .10 the projector and .11 the TCP device.
  for (const char* a : {"192.168.77.10/24", "192.168.77.11/24"}) {
    ASSERT_TRUE(net.ip(*lan, {"addr", "add", a, "dev", link->second}));
  }
  // The reported router is found through this route.
  ASSERT_TRUE(net.defaultRoute(*relay, "192.168.77.1"));
  // The brief form of `ip link` prints the name, the state and the hardware address in columns;
  // the third is the one expected as gatewayMac.
  auto shown = net.ip(*lan, {"-br", "link", "show", "dev", link->second});
  ASSERT_TRUE(shown);
  std::istringstream fields(*shown);
  std::string name, state, mac;
  fields >> name >> state >> mac;
  // `ip` prints lower-case digits while the report has capitals. The cast to unsigned char is
  // needed because std::toupper is undefined for negative values.
  for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::unique_ptr<testsupport::PJLinkSim> projector;
  int tcpDevice = -1;
  std::unique_ptr<Receiver> r9, r7;
  // Whatever opens a socket for the LAN is made in here, so that it belongs to that namespace. An
  // ASSERT inside the lambda leaves only the lambda, not the test.
  ASSERT_TRUE(net.runIn(*lan, [&] {
    // 4352 is PJLink's standard port. The device list names no port for the projector, so the
    // agent has to know it.
    auto sim = testsupport::PJLinkSim::start({.address = "192.168.77.10", .port = 4352});
    ASSERT_TRUE(sim) << sim.error().message();
    projector = std::move(*sim);
    tcpDevice = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The second device has no port in the list either, and is online only if the agent tries 80.
    sa.sin_port = htons(80);
    // In hexadecimal, C0 is 192, A8 is 168, 4D is 77 and 0B is 11.
    sa.sin_addr.s_addr = htonl(0xC0A84D0B);  // 192.168.77.11
    ASSERT_EQ(::bind(tcpDevice, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nothing calls accept: the kernel completes the connection from the queue, which is enough
    // for a device that only has to answer.
    ASSERT_EQ(::listen(tcpDevice, 8), 0);
    r9 = std::make_unique<Receiver>(9);
    r7 = std::make_unique<Receiver>(7);
  }));

  std::unique_ptr<FakePortal> portal;
  // Created in the relay's namespace, whose loopback is separate from the test's. The test reads
  // the requests through the object, not over the network.
  ASSERT_TRUE(net.runIn(*relay, [&] { portal = std::make_unique<FakePortal>(); }));
  portal->on("GET", "/api/v1/agent/devices", Reply(200, R"({"interval": 600, "devices": [
      {"id": 1, "driver": "pjlink", "host": "192.168.77.10"},
      {"id": 2, "driver": "tcp", "host": "192.168.77.11"},
      {"id": 3, "driver": "tcp", "host": "192.168.77.11", "port": 81}]})"));
  portal->on("POST", "/api/v1/agent/report", Reply(204, ""));
  std::atomic<int> wakes{0};
  portal->on("GET", "/api/v1/agent/wake", [&](http::Request&, http::ResponseWriter& w) {
    // Only the first request gets the job; the later ones get the same sequence number with no
    // jobs.
    if (wakes++ == 0) {
      (void)http::writeJSON(w, 200, R"({"seq": 5, "jobs": [{"seq": 5,
          "mac": "00-11-22-AA-BB-CC", "lanIp": "192.168.77.50", "name": "PC-07"}]})");
      return;
    }
    std::this_thread::sleep_for(50ms);
    (void)http::writeJSON(w, 200, R"({"seq": 5, "jobs": []})");
  });

  testsupport::TempDir tmp{"varlo-agent-ns"};
  const fs::path& dir = tmp.path();
  std::ofstream(dir / "agent.json") << R"({"key": "vsite_lan"})";
  // Default options, unlike fast(): the network position is really looked up and the wake packets
  // are really sent.
  AgentOptions o;
  o.poll.timeout = 3s;
  Agent agent(dir.string(), portal->url(), "0.6.0", o);
  auto [ctx, cancel] = withCancel(Context());
  // The agent runs on a thread inside the relay's namespace, so the sockets it opens can reach the
  // LAN and the portal.
  auto running = net.threadIn(*relay, [&, ctx = ctx](std::stop_token) { agent.Run(ctx); });
  ASSERT_TRUE(running);
  bool reported = false;
  std::string body;
  for (int i = 0; i < 1000 && !reported; ++i) {
    for (const auto& r : portal->requests()) {
      if (r.path == "/api/v1/agent/report") {
        reported = true;
        body = r.body;
      }
    }
    if (!reported) std::this_thread::sleep_for(10ms);
  }
  // The packets have been queuing in the receivers since they were bound, so none sent before this
  // point is lost. Counting comes before the cancellation so that a wake still in progress can
  // finish.
  int got9 = r9->count(500ms), got7 = r7->count(500ms);
  cancel();
  running->join();
  ::close(tcpDevice);

  // Checked only after the thread has been joined, so that a failure does not return while the
  // agent is running.
  ASSERT_TRUE(reported);
  auto report = json::parse(body);
  auto& st = report["statuses"];
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0]["online"], true);
  EXPECT_EQ(st[0]["power"], "on");
  EXPECT_EQ(st[0]["lampHours"], json::array({1234}));
  EXPECT_EQ(st[1]["online"], true);
  EXPECT_EQ(st[2]["online"], false);
  // Nothing listens on port 81, and a refused connection is reported as a device that does not
  // answer.
  EXPECT_EQ(st[2]["error"], "ne répond pas sur 192.168.77.11:81");
  EXPECT_EQ(report["network"]["gatewayIp"], "192.168.77.1");
  EXPECT_EQ(report["network"]["gatewayMac"], mac);
  EXPECT_EQ(report["network"]["address"], "192.168.77.2/24");
  EXPECT_EQ(report["network"]["iface"], link->first);
  // Three packets on each port for the single job; the later answers without jobs must add none.
  EXPECT_EQ(got9, 3);
  EXPECT_EQ(got7, 3);
}

// The same site as a running service: `varlo-service enroll` inside the relay's
// namespace writes agent.json, then the service in console mode polls the devices,
// reports them, relays the wake job and tells the portal where it sits and that it
// is awake.
TEST(AgentInNamespaces, EnrolledServiceReportsAndWakes) {
  VARLO_SKIP_UNLESS_NETNS();
  testsupport::TestNetwork net;
  auto relay = net.addHost(), lan = net.addHost();
  ASSERT_TRUE(relay && lan);
  // Another subnet than the test above, with the same layout: the relay at .2 and the router at
  // .1.
  auto link = net.link(*relay, "192.168.78.2/24", *lan, "192.168.78.1/24");
  ASSERT_TRUE(link);
  // A single device address is enough here: the projector answers on it, and port 81 of the same
  // host serves as the device that is offline.
  ASSERT_TRUE(net.ip(*lan, {"addr", "add", "192.168.78.10/24", "dev", link->second}));
  ASSERT_TRUE(net.defaultRoute(*relay, "192.168.78.1"));

  std::unique_ptr<testsupport::PJLinkSim> projector;
  std::unique_ptr<Receiver> r9, r7;
  ASSERT_TRUE(net.runIn(*lan, [&] {
    auto sim = testsupport::PJLinkSim::start({.address = "192.168.78.10", .port = 4352});
    ASSERT_TRUE(sim) << sim.error().message();
    projector = std::move(*sim);
    r9 = std::make_unique<Receiver>(9);
    r7 = std::make_unique<Receiver>(7);
  }));

  std::unique_ptr<FakePortal> portal;
  ASSERT_TRUE(net.runIn(*relay, [&] { portal = std::make_unique<FakePortal>(); }));
  portal->on("GET", "/api/v1/agent/devices", Reply(200, R"({"interval": 600, "devices": [
      {"id": 1, "driver": "pjlink", "host": "192.168.78.10"},
      {"id": 2, "driver": "tcp", "host": "192.168.78.10", "port": 81}]})"));
  portal->on("POST", "/api/v1/agent/report", Reply(204, ""));
  portal->on("POST", "/api/v1/self/network", Reply(200, R"({"site": "Lycée"})"));
  portal->on("POST", "/api/v1/self/power", Reply(204, ""));
  std::atomic<int> wakes{0};
  portal->on("GET", "/api/v1/agent/wake", [&](http::Request&, http::ResponseWriter& w) {
    if (wakes++ == 0) {
      (void)http::writeJSON(w, 200, R"({"seq": 9, "jobs": [{"seq": 9,
          "mac": "00:11:22:aa:bb:cc", "lanIp": "192.168.78.50", "name": "PC-12"}]})");
      return;
    }
    std::this_thread::sleep_for(50ms);
    (void)http::writeJSON(w, 200, R"({"seq": 9, "jobs": []})");
  });

  auto here = platform::executableDir();
  ASSERT_TRUE(here);
  testsupport::TempDir tmp{"varlo-site-ns"};
  const fs::path& dir = tmp.path();
  fs::path exe = dir / "varlo-service";
  fs::copy_file(fs::path(*here) / ".." / "bin" / "varlo-service", exe);
  // Here the portal's address comes from service.json alone; no variable overrides it.
  std::ofstream(dir / "service.json") << R"({"portal": ")" << portal->url() << R"("})";

  platform::ProcessOptions o;
  o.capture = platform::Capture::kSeparate;
  o.env = {{"INVOCATION_ID", ""}};
  // Started from the root folder, the program must find its files beside itself and not in the
  // working directory.
  o.workDir = "/";
  // Enrollment asks the portal, which listens on the relay's loopback, so it has to run in that
  // namespace. The blanks around the key check the trimming through the real command line.
  auto enroll = net.startIn(*relay, exe.string(), {"enroll", "  vsite_site12\n"}, o);
  ASSERT_TRUE(enroll) << enroll.error().message();
  auto enrolled = (*enroll)->wait(Context(), {.limit = 30s, .killOnTimeout = true});
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->code, 0) << (*enroll)->errorOutput();
  EXPECT_EQ(readText(dir / "agent.json"), "{\n  \"key\": \"vsite_site12\"\n}");

  // No argument: the program runs as the service in the console.
  auto service = net.startIn(*relay, exe.string(), {}, o);
  ASSERT_TRUE(service) << service.error().message();
  // Returns the bodies received for a path, in order of arrival.
  auto seen = [&](const char* path) {
    std::vector<std::string> bodies;
    for (const auto& r : portal->requests()) {
      if (r.path == path) bodies.push_back(r.body);
    }
    return bodies;
  };
  // Waits at most about 15 seconds for all four signs. The second wake request shows that the
  // service has come back after receiving the job.
  for (int i = 0; i < 1500; ++i) {
    if (!seen("/api/v1/agent/report").empty() && !seen("/api/v1/self/network").empty() &&
        !seen("/api/v1/self/power").empty() && wakes >= 2) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  int got9 = r9->count(500ms), got7 = r7->count(500ms);

  auto reports = seen("/api/v1/agent/report");
  ASSERT_FALSE(reports.empty());
  auto report = json::parse(reports.front());
  ASSERT_EQ(report["statuses"].size(), 2u) << reports.front();
  EXPECT_EQ(report["statuses"][0]["online"], true);
  EXPECT_EQ(report["statuses"][0]["power"], "on");
  EXPECT_EQ(report["statuses"][1]["online"], false);
  EXPECT_EQ(report["network"]["gatewayIp"], "192.168.78.1");
  auto network = seen("/api/v1/self/network");
  ASSERT_FALSE(network.empty());
  EXPECT_EQ(json::parse(network.front())["gatewayIp"], "192.168.78.1") << network.front();
  auto power = seen("/api/v1/self/power");
  ASSERT_FALSE(power.empty());
  EXPECT_EQ(json::parse(power.front())["state"], "awake") << power.front();
  // Each request under /api/v1/agent/ must carry the enrolled key; the /self/ routes are left out
  // of this check.
  for (const auto& r : portal->requests()) {
    if (r.path.starts_with("/api/v1/agent/")) {
      EXPECT_EQ(r.header("Authorization"), "Bearer vsite_site12") << r.path;
    }
  }
  EXPECT_EQ(got9, 3);
  EXPECT_EQ(got7, 3);
  auto log = readText(dir / "service.log");
  EXPECT_EQ(log.find("vsite_site12"), std::string::npos);  // the key is never logged
}

}  // namespace
}  // namespace varlo::service
