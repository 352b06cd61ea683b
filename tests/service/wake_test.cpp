// The Wake-on-LAN relay: the magic packet, the choice of networks, the sending (with
// a recording socket, then for real inside test namespaces), and the long-poll loop
// against a fake portal.
#include "service/wake.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include "base/log.h"
#include "service/agent.h"
#include "support/fake_portal.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace varlo::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::FakePortal;
using testsupport::Reply;

using testsupport::LogCapture;

net::IpAddr ip(std::string_view s) {
  // The result is used without a check, so pass only literals that parse.
  return *net::IpAddr::parse(s);
}

// Builds the packet independently of the code under test: six 0xFF bytes, then the address sixteen
// times, 6 + 16 * 6 = 102 bytes. That is the 102 seen in the recorded sends.
std::vector<std::uint8_t> expectedPacket(std::vector<std::uint8_t> hw) {
  std::vector<std::uint8_t> p(6, 0xFF);
  for (int i = 0; i < 16; ++i) p.insert(p.end(), hw.begin(), hw.end());
  return p;
}

TEST(MagicPacket, ThreeNotationsGiveTheSamePacket) {
  auto want = expectedPacket({0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc});
  ASSERT_EQ(want.size(), kMagicPacketSize);
  for (const char* mac : {"00:11:22:aa:bb:cc", "00-11-22-AA-BB-CC", "0011.22aa.bbcc"}) {
    SCOPED_TRACE(mac);
    auto p = magicPacket(mac);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, want);
  }
}

// Covers missing, mixed and trailing separators, wrong lengths, a short group and a digit outside
// hexadecimal. An eight-byte address is well formed in itself but does not fit a magic packet.
TEST(MagicPacket, Refusals) {
  for (const char* mac : {"001122aabbcc", "00:11:22:33:44:55:66:77", "0011.2233.4455.6677",
                          "00:11:22:aa:bb:cg", "00:11:22:aa:bb", "00:11-22:aa:bb:cc",
                          "00:11:22:aa:bb:cc:", "0:11:22:aa:bb:cc", "", "a\"b"}) {
    SCOPED_TRACE(mac);
    auto p = magicPacket(mac);
    ASSERT_FALSE(p);
    // The message shows the input in quotes with inner quotes escaped, so a"b appears as "a\"b".
    // The other inputs need no escaping.
    std::string quoted = std::string(mac) == "a\"b" ? "\"a\\\"b\"" : "\"" + std::string(mac) + "\"";
    EXPECT_EQ(p.error().message(), "adresse MAC invalide : " + quoted);
  }
}

// Gives an interface that qualifies as it stands. Tests then change one flag, so that a rejection
// has a single possible cause.
platform::Interface iface(std::string name, std::vector<std::string> addrs) {
  platform::Interface i;
  i.name = std::move(name);
  i.up = true;
  i.broadcast = true;
  i.multicast = true;
  for (const auto& a : addrs) i.addrs.push_back(*net::IpPrefix::parse(a));
  return i;
}

TEST(BroadcastTargets, KeepsBroadcastCapableLocalNetworks) {
  auto down = iface("down0", {"192.168.50.2/24"});
  down.up = false;
  auto nobcast = iface("tun0", {"192.168.51.2/24"});
  nobcast.broadcast = false;
  auto ptp = iface("ppp0", {"192.168.52.2/24"});
  ptp.pointToPoint = true;
  auto lo = iface("lo", {"127.0.0.1/8"});
  lo.loopback = true;
  std::vector<platform::Interface> ifs = {
      lo,
      iface("eth0",
            {"192.168.1.23/24", "fe80::1/64", "169.254.3.4/16", "10.1.2.3/31", "10.1.2.9/32"}),
      iface("wt0", {"100.64.3.7/10"}),
      down,
      nobcast,
      ptp,
      iface("eth1", {"10.0.0.5/24", "172.16.4.5/23"}),
      iface("eth2", {"::ffff:192.168.9.9/120"}),
  };
  auto got = broadcastTargets(ifs, ip("10.0.0.7"));
  // The last entry comes from an IPv4-mapped address: its /120 minus the 96 mapped bits is a /24,
  // hence 192.168.9.255.
  std::vector<BcastTarget> want = {
      {ip("192.168.1.23"), ip("192.168.1.255"), false},
      {ip("10.0.0.5"), ip("10.0.0.255"), true},
      {ip("172.16.4.5"), ip("172.16.5.255"), false},  // a /23: the last nine bits set
      {ip("192.168.9.9"), ip("192.168.9.255"), false},
  };
  EXPECT_EQ(got, want);
  // Without a LAN address nothing is marked.
  for (const auto& t : broadcastTargets(ifs, net::IpAddr())) EXPECT_FALSE(t.contains);
}

// A socket opener that records what is opened and sent, failing where told.
struct Recorder {
  // Guards the events and is also held while the failure settings are read. Tests set those before
  // sending.
  std::mutex mu;
  // Holds successful sends only, in order. An opened socket leaves no entry of its own; its
  // addresses and port appear in the text of its sends.
  std::vector<std::string> events;
  std::set<std::uint16_t> failOpen;
  bool failSend = false;

  struct Sock : BroadcastSocket {
    // Not owned: the Recorder must outlive the sockets it hands out.
    Recorder* r;
    std::string where;
    Result<void> send(std::span<const std::uint8_t> p) override {
      std::lock_guard lock(r->mu);
      if (r->failSend) return fail(Error("réseau inaccessible"));
      r->events.push_back("send " + where + " " + std::to_string(p.size()));
      return {};
    }
  };
  MagicOptions options(std::vector<platform::Interface> ifs) {
    MagicOptions o;
    // The list is copied into the function, while the opener below keeps a pointer to this
    // Recorder. The options must therefore not be used after it is gone.
    o.interfaces = [ifs] { return ifs; };
    o.open = [this](const net::IpAddr& local, const net::IpAddr& bcast,
                    std::uint16_t port) -> Result<std::unique_ptr<BroadcastSocket>> {
      std::lock_guard lock(mu);
      if (failOpen.count(port)) return fail(Error("socket refusée"));
      auto s = std::make_unique<Sock>();
      s->r = this;
      s->where = fmt::format("{}->{}:{}", local.toString(), bcast.toString(), port);
      return std::unique_ptr<BroadcastSocket>(std::move(s));
    };
    return o;
  }
};

const std::vector<platform::Interface> kTwoLans = {iface("eth0", {"192.168.1.23/24"}),
                                                   iface("eth1", {"10.0.0.5/24"})};

TEST(SendMagic, PrefersTheNetworkHoldingTheLanAddress) {
  Recorder rec;
  auto n = sendMagic("00:11:22:aa:bb:cc", "10.0.0.7", rec.options(kTwoLans));
  ASSERT_TRUE(n) << n.error().message();
  // The result counts networks, not datagrams: one network here, although six packets go out.
  EXPECT_EQ(*n, 1);
  std::vector<std::string> want;
  // The order is part of the check: three packets to port 9, then three to port 7.
  for (int port : {9, 7})
    for (int i = 0; i < 3; ++i)
      want.push_back(fmt::format("send 10.0.0.5->10.0.0.255:{} 102", port));
  EXPECT_EQ(rec.events, want);
}

// None of these values lies in either LAN, and one is not an address at all. That is no error: the
// packet goes everywhere, 2 networks * 2 ports * 3 packets = 12.
TEST(SendMagic, EveryNetworkWithoutAMatchingLanAddress) {
  for (const char* lan : {"", "8.8.8.8", "fd00::7", "pas une adresse", "::ffff:172.20.0.1"}) {
    SCOPED_TRACE(lan);
    Recorder rec;
    auto n = sendMagic("00:11:22:aa:bb:cc", lan, rec.options(kTwoLans));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(rec.events.size(), 12u);
  }
  // An IPv4-mapped LAN address counts as its IPv4 form.
  Recorder rec;
  ASSERT_EQ(sendMagic("00:11:22:aa:bb:cc", "::ffff:192.168.1.50", rec.options(kTwoLans)), 1);
  EXPECT_EQ(rec.events.front(), "send 192.168.1.23->192.168.1.255:9 102");
}

TEST(SendMagic, Failures) {
  {
    Recorder rec;  // port 9 refused, port 7 open: still reached
    // A network counts as reached when one of its ports worked, so the result is still 1, with the
    // three packets of port 7.
    rec.failOpen = {9};
    auto n = sendMagic("00:11:22:aa:bb:cc", "10.0.0.7", rec.options(kTwoLans));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(rec.events.size(), 3u);
  }
  {
    Recorder rec;
    // When no network could be reached the call fails, and the cause from the socket follows the
    // common prefix. A refused opening, tested next, is reported in the same way.
    rec.failSend = true;
    auto n = sendMagic("00:11:22:aa:bb:cc", "", rec.options(kTwoLans));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "envoi impossible : réseau inaccessible");
  }
  {
    Recorder rec;
    rec.failOpen = {9, 7};
    auto n = sendMagic("00:11:22:aa:bb:cc", "", rec.options(kTwoLans));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "envoi impossible : socket refusée");
  }
  {
    Recorder rec;  // only the VPN, loopback and a /32
    auto lo = iface("lo", {"127.0.0.1/8"});
    lo.loopback = true;
    // Having no network to send on is a different error from a failed send. The VPN, the loopback
    // and the /32 are all ruled out before a socket is opened.
    auto n = sendMagic(
        "00:11:22:aa:bb:cc", "",
        rec.options({lo, iface("wt0", {"100.64.1.1/10"}), iface("eth0", {"192.168.1.23/32"})}));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "aucun réseau local sur ce PC");
  }
  {
    Recorder rec;
    auto n = sendMagic("001122aabbcc", "", rec.options(kTwoLans));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "adresse MAC invalide : \"001122aabbcc\"");
    // A bad MAC address must stop the call before anything is sent.
    EXPECT_TRUE(rec.events.empty());
  }
}

// The long poll against a fake portal, with the sending replaced.
struct WakeLoop : ::testing::Test {
  testsupport::TempDir tmp{"varlo-wake"};
  fs::path dir = tmp.path();
  FakePortal portal;
  std::mutex mu;
  std::vector<std::string> sent;  // guarded by mu
  // Read by the portal's handler without a lock, so fill it before the loop starts.
  std::vector<Reply> script;      // answers in order; then an empty long poll
  std::atomic<std::size_t> served{0};

  void SetUp() override {
    portal.on("GET", "/api/v1/agent/wake", [this](http::Request&, http::ResponseWriter& w) {
      // The counter is atomic and each request takes its own index, so request i gets script[i].
      std::size_t i = served++;
      if (i < script.size()) {
        w.writeHeader(script[i].status);
        (void)w.write(script[i].body);
        return;
      }
      // Without this delay the loop would ask again at full speed once the script has run out.
      std::this_thread::sleep_for(20ms);  // the portal holds the request a while
      (void)http::writeJSON(w, 200, R"({"seq": 99, "jobs": []})");
    });
  }

  AgentOptions options() {
    AgentOptions o;
    // A fixed key lets the loop start without an agent.json.
    o.fixedKey = "vsite_k";
    // Very short waits keep the tests fast. The request limit stays far above the 20 ms for which
    // the fake portal holds a request.
    o.idleWait = 5ms;
    o.wakePause = 5ms;
    o.wakeRequestTimeout = 2s;
    // Takes the place of sendMagic. The MAC "bad" fails and any other reports two networks, the
    // number expected later in the log line.
    o.wake = [this](const std::string& mac, const std::string& lan) -> Result<int> {
      std::lock_guard lock(mu);
      sent.push_back(mac + " " + lan);
      if (mac == "bad") return fail(Error("adresse MAC invalide : \"bad\""));
      return 2;
    };
    return o;
  }
  void runUntil(Agent& agent, std::size_t requests) {
    auto [ctx, cancel] = withCancel(Context());
    // The thread joins when it goes out of scope, so cancel() must come first. That is why the
    // wait uses EXPECT: an ASSERT would leave before cancel() and the join would not end.
    std::jthread loop([&, ctx = ctx] { agent.wakeLoop(ctx); });
    EXPECT_TRUE(portal.waitForRequests(requests, 10s));
    cancel();
  }
};

TEST_F(WakeLoop, FollowsThePositionAndResetsItAfterAFailure) {
  script = {
      Reply(200, R"({"seq": 41, "jobs": [
        {"seq": 40, "mac": "00:11:22:aa:bb:cc", "lanIp": "192.168.1.7", "name": "PC-01"},
        {"seq": 41, "mac": "bad", "lanIp": "", "name": "PC-02"}]})"),
      Reply(200, R"({"seq": 42, "jobs": []})"),
      Reply(500, ""),
      Reply(502, R"({"error": "passerelle"})"),
      Reply(200, R"({"seq": 43, "jobs": []})"),
  };
  LogCapture logs;
  Agent agent(dir.string(), portal.url(), "0.6.0", options());
  // Five scripted answers but six requests: the sixth shows which position the loop uses after the
  // last scripted answer. When this returns the loop has ended, so what it sent and logged is
  // final.
  runUntil(agent, 6);
  auto reqs = portal.requests();
  ASSERT_GE(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].rawQuery, "");
  // The position is the "seq" of the previous answer: 41, then 42. A failure clears it, so the two
  // requests after the 500 and the 502 carry no position, and the answer with 43 sets it again.
  EXPECT_EQ(reqs[1].rawQuery, "after=41");
  EXPECT_EQ(reqs[2].rawQuery, "after=42");
  EXPECT_EQ(reqs[3].rawQuery, "");  // after a failure
  EXPECT_EQ(reqs[4].rawQuery, "");
  EXPECT_EQ(reqs[5].rawQuery, "after=43");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer vsite_k");
  EXPECT_EQ(reqs[0].header("User-Agent"), "VarloService/0.6.0");
  {
    std::lock_guard lock(mu);
    // The job that fails neither stops the loop nor is tried again. "bad " ends in a space because
    // its LAN address is empty.
    EXPECT_EQ(sent, (std::vector<std::string>{"00:11:22:aa:bb:cc 192.168.1.7", "bad "}));
  }
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "wake PC-01 (00:11:22:aa:bb:cc): magic packet sent on 2 network(s)");
  EXPECT_EQ(lines[1], "wake PC-02 (bad): adresse MAC invalide : \"bad\"");
  EXPECT_EQ(lines[2], "wake relay: portail : 500 Internal Server Error");  // once per outage
  EXPECT_EQ(lines[3], "wake relay: listening again");
  // Exactly four lines: the 502 that follows the 500 belongs to the same outage and adds none.
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(WakeLoop, WaitsForAKeyAndStopsOnCancel) {
  AgentOptions o = options();
  o.fixedKey.clear();  // agent.json decides
  Agent agent(dir.string(), portal.url(), "0.6.0", o);
  auto [ctx, cancel] = withCancel(Context());
  std::jthread loop([&, ctx = ctx] { agent.wakeLoop(ctx); });
  // Ten times the idle wait of 5 ms, so the loop has had time to look for a key several times.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(portal.requestCount(), 0u);  // not enrolled: nothing asked
  // The temporary stream is flushed and closed at the end of this statement. The running loop must
  // find the key by itself, without a restart.
  std::ofstream(dir / "agent.json") << R"({"key": "vsite_file"})";
  ASSERT_TRUE(portal.waitForRequests(1));
  EXPECT_EQ(portal.requests()[0].header("Authorization"), "Bearer vsite_file");
  auto start = Clock::now();
  // The loop may be inside a held request or a pause at this moment; either way it has to end well
  // within the limit below.
  cancel();
  loop.join();
  EXPECT_LT(Clock::now() - start, 5s);
}

// A UDP receiver inside a namespace: the datagrams that reach one port.
struct Receiver {
  int fd = -1;
  // On Linux a socket stays in the network namespace in which it was created. The constructor must
  // therefore run inside runIn(), while drain() can be called from outside.
  explicit Receiver(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Zeroed, so the address is the wildcard one. Bound to the host's own address, the socket
    // would not get packets sent to the broadcast address.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Receiver() { ::close(fd); }
  // Datagrams arriving until none came for `quiet` (at most `max`).
  std::vector<std::vector<std::uint8_t>> drain(Duration quiet, int max = 20) {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < max; ++i) {
      pollfd p{fd, POLLIN, 0};
      int ms =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count());
      // Zero means that the quiet time ran out and a negative value is an error; both end the
      // collection. The quiet time starts again after each datagram.
      if (::poll(&p, 1, ms) <= 0) break;
      // Far larger than the 102 bytes expected, so a packet that is too long shows up as a
      // difference instead of being cut to size.
      std::vector<std::uint8_t> buf(2048);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      buf.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(buf));
    }
    return out;
  }
};

// A relay PC on two LANs: a job whose LAN address lies in one of them is broadcast
// there only, three times to port 9 and three times to port 7.
TEST(SendMagicForReal, BroadcastsOnlyInsideTheTestNetworks) {
  VARLO_SKIP_UNLESS_NETNS();
  testsupport::TestNetwork net;
  auto relay = net.addHost(), lanA = net.addHost(), lanB = net.addHost();
  ASSERT_TRUE(relay && lanA && lanB);
  ASSERT_TRUE(net.link(*relay, "192.168.1.2/24", *lanA, "192.168.1.1/24"));
  ASSERT_TRUE(net.link(*relay, "10.0.0.2/24", *lanB, "10.0.0.1/24"));

  // The receivers must be bound before anything is sent, because a datagram for a port without a
  // socket is lost.
  std::unique_ptr<Receiver> a9, a7, b9, b7;
  ASSERT_TRUE(net.runIn(*lanA, [&] {
    a9 = std::make_unique<Receiver>(9);
    a7 = std::make_unique<Receiver>(7);
  }));
  ASSERT_TRUE(net.runIn(*lanB, [&] {
    b9 = std::make_unique<Receiver>(9);
    b7 = std::make_unique<Receiver>(7);
  }));

  Result<int> n = 0;
  // No options are given, so the real interfaces and sockets are used. The call has to run inside
  // the relay's namespace to see the two test LANs.
  ASSERT_TRUE(net.runIn(*relay, [&] { n = sendMagic("0011.22aa.bbcc", "10.0.0.7"); }));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto want = expectedPacket({0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc});
  for (auto* r : {b9.get(), b7.get()}) {
    auto got = r->drain(500ms);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& d : got) EXPECT_EQ(d, want);
  }
  EXPECT_TRUE(a9->drain(100ms).empty());
  EXPECT_TRUE(a7->drain(100ms).empty());

  // No LAN address: both networks.
  ASSERT_TRUE(net.runIn(*relay, [&] { n = sendMagic("00:11:22:aa:bb:cc", ""); }));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // Both LANs are covered with one port each. The earlier packets were drained above, so three
  // means three new ones.
  EXPECT_EQ(a9->drain(500ms).size(), 3u);
  EXPECT_EQ(b7->drain(500ms).size(), 3u);
}

}  // namespace
}  // namespace varlo::service
