/*
 * Checks which targets may be polled, how drivers are looked up, the JSON form of targets and
 * results, and the polls themselves. A poll first applies the same check as CheckTarget, then runs
 * the driver named by the target, which connects through the dial function given in PollOptions.
 * Loopback addresses are refused as targets, so the tests name a private address and swap the dial
 * for one that goes to a local peer, fails, counts its calls or hangs. The driver registry is
 * shared between the tests, and one of them adds drivers to it.
 */
#include "devices/devices.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "net/dial.h"
#include "net/socket.h"
#include "support/pjlink_sim.h"

namespace varlo::devices {
namespace {

using namespace std::chrono_literals;

// A generous bound proving that a poll ended because of the limit under test.
constexpr Duration kPrompt = 2s;

// A loopback port nobody listens on: one the system just gave out and took back.
std::uint16_t closedLoopbackPort() {
  // Port 0 lets the system pick a free port. If the listener cannot open, the failure is recorded
  // and 0 is returned.
  auto l = net::Listener::open("127.0.0.1", 0);
  EXPECT_TRUE(l) << l.error().message();
  return l ? l->address().port : 0;
}

// A dialer that records what the poll asked for and connects to `port` on loopback
// instead, so a target with a private address reaches a local peer.
class Redirect {
 public:
  explicit Redirect(std::uint16_t port) : port_(port) {}
  // The returned function keeps a pointer to this object, so the Redirect must outlive each poll
  // that uses it.
  Dialer dialer() {
    return [this](const Context& ctx, const std::string& host, std::uint16_t port) {
      {
        // The lock covers only the record and is released before connecting, so a slow dial does
        // not block asked().
        std::lock_guard lock(mu_);
        asked_.emplace_back(host, port);
      }
      // port_ is the local peer's port. The parameter named port is what the poll asked for and is
      // only recorded.
      return net::dialTcp(ctx, "127.0.0.1", port_, net::kNoTimeout);
    };
  }
  std::vector<std::pair<std::string, std::uint16_t>> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::uint16_t port_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
};

// Whole seconds since the Unix epoch, the unit the tests compare with Status::at.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fixed end of the message for an address outside the local ranges. The whole text is compared, so
// a change of wording must be made here too.
constexpr std::string_view kRangeTail =
    " : seules les adresses du réseau local sont autorisées (192.168.x.x, 10.x.x.x, "
    "172.16-31.x.x)";

// The port is 64 bits wide so that the table can hold values no real port has, such as -1, 65536
// and 2^40.
struct CheckCase {
  std::string driver;
  std::string host;
  std::int64_t port;
  std::string error;  // empty: accepted
};

TEST(CheckTarget, AcceptsLocalLiteralsAndRefusesTheRestInOrder) {
  auto range = [](std::string_view a) {
    return "adresse " + std::string(a) + std::string(kRangeTail);
  };
  const CheckCase cases[] = {
      // Accepted: private and link-local, both families, IPv4-mapped by its IPv4 part.
      {"tcp", "192.168.1.20", 65535, ""},
      {"tcp", "192.168.1.20", 0, ""},
      {"pjlink", "10.0.0.1", 4352, ""},
      {"tcp", "172.16.0.1", 80, ""},
      {"tcp", "172.31.255.254", 80, ""},
      {"tcp", "169.254.10.1", 80, ""},
      {"tcp", "fd00::1", 80, ""},
      {"tcp", "fc00::1", 80, ""},
      {"tcp", "fe80::1", 80, ""},
      {"tcp", "fe80::1%eth0", 80, ""},
      {"tcp", "::ffff:10.0.0.1", 80, ""},
      {"tcp", "::ffff:192.168.0.9", 80, ""},
      // Step 1: unknown driver, before anything else.
      {"snmp", "192.168.1.20", 80, "driver inconnu \"snmp\""},
      {"", "192.168.1.20", 80, "driver inconnu \"\""},
      {"PJLink", "projector.local", 70000, "driver inconnu \"PJLink\""},
      {"x\"y", "8.8.8.8", 80, "driver inconnu \"x\\\"y\""},
      // Step 2: literal addresses only.
      {"tcp", "projector.local", 80, "adresse \"projector.local\" : une adresse IP est attendue"},
      {"tcp", "", 80, "adresse \"\" : une adresse IP est attendue"},
      {"tcp", "192.168.001.20", 80, "adresse \"192.168.001.20\" : une adresse IP est attendue"},
      {"tcp", "192.168.1.20:80", 80, "adresse \"192.168.1.20:80\" : une adresse IP est attendue"},
      {"tcp", "[fd00::1]", 80, "adresse \"[fd00::1]\" : une adresse IP est attendue"},
      {"tcp", "10.0.0.1%eth0", 80, "adresse \"10.0.0.1%eth0\" : une adresse IP est attendue"},
      // Step 3: local ranges only; the message shows the canonical form.
      {"tcp", "8.8.8.8", 80, range("8.8.8.8")},
      {"tcp", "127.0.0.1", 80, range("127.0.0.1")},
      {"tcp", "100.64.0.5", 80, range("100.64.0.5")},
      {"tcp", "172.32.0.1", 80, range("172.32.0.1")},
      {"tcp", "0.0.0.0", 80, range("0.0.0.0")},
      {"tcp", "224.0.0.1", 80, range("224.0.0.1")},
      {"tcp", "255.255.255.255", 80, range("255.255.255.255")},
      {"tcp", "::1", 80, range("::1")},
      {"tcp", "::", 80, range("::")},
      {"tcp", "ff02::1", 80, range("ff02::1")},
      {"tcp", "::ffff:8.8.8.8", 80, range("::ffff:8.8.8.8")},
      {"tcp", "::ffff:127.0.0.1", 80, range("::ffff:127.0.0.1")},
      {"tcp", "2001:DB8:0:0:0:0:0:1", 80, range("2001:db8::1")},
      {"tcp", "8.8.8.8", 70000, range("8.8.8.8")},
      // Step 4: the port.
      {"tcp", "192.168.1.20", 65536, "port 65536 invalide"},
      {"tcp", "192.168.1.20", -1, "port -1 invalide"},
      {"pjlink", "fd00::1", 1LL << 40, "port 1099511627776 invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver + " " + c.host + " " + std::to_string(c.port));
    auto r = CheckTarget(Target{.id = 1, .driver = c.driver, .host = c.host, .port = c.port});
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Port 0 stands for the driver's default, 80 or 4352 here. An unknown driver has no default, so
// its 0 is kept. An IPv6 zone such as %eth0 stays inside the brackets.
TEST(Target, AddrUsesDefaultPortsAndBracketsIPv6) {
  struct Case {
    Target t;
    std::string addr;
  } cases[] = {
      {{.driver = "tcp", .host = "192.168.1.20", .port = 0}, "192.168.1.20:80"},
      {{.driver = "pjlink", .host = "192.168.1.20", .port = 0}, "192.168.1.20:4352"},
      {{.driver = "pjlink", .host = "192.168.1.20", .port = 4353}, "192.168.1.20:4353"},
      {{.driver = "tcp", .host = "fe80::1%eth0", .port = 0}, "[fe80::1%eth0]:80"},
      {{.driver = "pjlink", .host = "fd00::10", .port = 0}, "[fd00::10]:4352"},
      {{.driver = "nope", .host = "10.0.0.1", .port = 0}, "10.0.0.1:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Addr(), c.addr);
  }
}

TEST(Registry, HoldsBothDriversAsDescribed) {
  auto all = Drivers();
  // A lower bound, not an exact count, because ResponseTimeRule registers further drivers. The two
  // built-in ones must still come first, in this order.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]->name, "tcp");
  EXPECT_EQ(all[1]->name, "pjlink");

  const Driver* tcp = Get("tcp");
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->label, "Présence réseau (TCP)");
  EXPECT_EQ(tcp->help,
            "Vérifie seulement que l'appareil répond sur son port. Pour le matériel sans driver "
            "dédié.");
  EXPECT_EQ(tcp->port, 80);
  EXPECT_FALSE(tcp->secret);
  EXPECT_TRUE(tcp->poll);

  const Driver* pj = Get("pjlink");
  ASSERT_NE(pj, nullptr);
  EXPECT_EQ(pj->label, "PJLink (vidéoprojecteurs, écrans)");
  EXPECT_EQ(pj->help,
            "Epson, Barco, Panasonic, Sony, NEC\u2026 \u00c0 activer dans le menu réseau du "
            "projecteur. Mot de passe : celui de PJLink, s'il y en a un.");
  EXPECT_EQ(pj->port, 4352);
  EXPECT_TRUE(pj->secret);
  EXPECT_TRUE(pj->poll);

  // Names match by exact case, and an empty name finds nothing instead of falling back to a
  // default driver.
  EXPECT_EQ(Get("TCP"), nullptr);
  EXPECT_EQ(Get(""), nullptr);
}

TEST(Json, StatusMembersInOrderAndEmptyOnesLeftOut) {
  // The id, time and online flag are written even when online is false, while the other members
  // disappear when empty or zero.
  Status bare{.id = 7, .at = 1700000000};
  EXPECT_EQ(json::encode(bare), R"({"id":7,"at":1700000000,"online":false})");

  Status full{.id = 3,
              .at = 5,
              .online = true,
              .error = "e",
              .power = "on",
              .input = "Numérique 1",
              .mute = "son",
              .name = "n",
              .maker = "m",
              .model = "x",
              .firmware = "f",
              .serial = "s",
              .lampHours = {1, 2},
              .filterHours = 9,
              .rtt = 12};
  // Alerts come out sorted by name, not in the order they were set: "Capot" is added second but
  // written first. Setting "Filtre" again must leave a single entry holding the last level.
  full.setAlert("Filtre", "warning");
  full.setAlert("Capot", "warning");
  full.setAlert("Filtre", "error");  // replaces
  full.setExtra("Informations", "a<b");
  EXPECT_EQ(json::encode(full),
            R"({"id":3,"at":5,"online":true,"error":"e","power":"on","input":"Numérique 1",)"
            R"("mute":"son","name":"n","maker":"m","model":"x","firmware":"f","serial":"s",)"
            R"("lampHours":[1,2],"filterHours":9,"alerts":{"Capot":"warning","Filtre":"error"},)"
            R"("extra":{"Informations":"a\u003cb"},"rtt":12})");
}

TEST(Json, TargetReadsThePortalsFormAndOmitsAnEmptySecret) {
  Target t;
  // The member "ID" fills id despite its case, and the unknown member "x" is ignored rather than
  // refused.
  ASSERT_TRUE(json::decode(
      R"({"ID":12,"driver":"pjlink","host":"192.168.1.20","port":0,"secret":"pw","x":1})", t));
  EXPECT_EQ(t.id, 12);
  EXPECT_EQ(t.driver, "pjlink");
  EXPECT_EQ(t.host, "192.168.1.20");
  EXPECT_EQ(t.port, 0);
  EXPECT_EQ(t.secret, "pw");
  // Only the empty secret is dropped when encoding; a port of 0 is still written.
  t.secret.clear();
  EXPECT_EQ(json::encode(t), R"({"id":12,"driver":"pjlink","host":"192.168.1.20","port":0})");
}

TEST(Poll, RefusedTargetsAreNeverDialled) {
  // Counts calls to the injected dial. It must still be 0 after the refused targets, which between
  // them fail on the driver, the address and the port.
  std::atomic<int> dials{0};
  PollOptions opts{
      .dial = [&](const Context&, const std::string&, std::uint16_t) -> Result<net::Socket> {
        ++dials;
        return fail("dialled");
      }};
  const Target refused[] = {
      {.id = 1, .driver = "tcp", .host = "8.8.8.8"},
      {.id = 2, .driver = "pjlink", .host = "127.0.0.1", .port = 4352},
      {.id = 3, .driver = "tcp", .host = "projector.local"},
      {.id = 4, .driver = "ping", .host = "192.168.1.2"},
      {.id = 5, .driver = "tcp", .host = "192.168.1.2", .port = 65536},
      {.id = 6, .driver = "pjlink", .host = "100.64.0.5", .secret = "pw"},
  };
  for (const auto& t : refused) {
    SCOPED_TRACE(t.host);
    // The clock is read before and after the poll, so the reported time must fall between the two
    // even if a second boundary passes.
    auto before = nowSeconds();
    Status st = Poll(Context(), t, opts);
    EXPECT_EQ(st.id, t.id);
    EXPECT_FALSE(st.online);
    // The poll hands on the check's message unchanged, so the user reads the same text from
    // either.
    EXPECT_EQ(st.error, CheckTarget(t).error().message());
    EXPECT_GE(st.at, before);
    EXPECT_LE(st.at, nowSeconds());
    EXPECT_EQ(st.rtt, 0);
  }
  EXPECT_EQ(dials.load(), 0);
}

TEST(Poll, TcpPresenceOnlineThroughTheInjectedDial) {
  // The simulator serves only as something that accepts connections. Its command log must stay
  // empty, which proves that the tcp driver sends it no PJLink command.
  auto sim = testsupport::PJLinkSim::start({});
  ASSERT_TRUE(sim) << sim.error().message();
  Redirect redirect((*sim)->port());
  Status st = Poll(Context(), {.id = 42, .driver = "tcp", .host = "192.168.1.20"},
                   {.dial = redirect.dialer()});
  EXPECT_TRUE(st.online);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.id, 42);
  EXPECT_GE(st.rtt, 0);
  EXPECT_EQ(st.power, "");  // presence only: nothing is asked of the device
  ASSERT_EQ(redirect.asked().size(), 1u);
  // The target left its port at 0, so the dial has to receive the driver's default, 80.
  EXPECT_EQ(redirect.asked()[0], (std::pair<std::string, std::uint16_t>{"192.168.1.20", 80}));
  EXPECT_TRUE((*sim)->commands().empty());
}

TEST(Poll, TcpPresenceOfflineNamesTheDialAddress) {
  const std::uint16_t closed = closedLoopbackPort();
  // Each dial goes to the closed loopback port, yet the message must name the target's own address
  // and port, since that is what the user configured.
  PollOptions opts{.dial = [&](const Context& ctx, const std::string&, std::uint16_t) {
    return net::dialTcp(ctx, "127.0.0.1", closed, net::kNoTimeout);
  }};
  struct Case {
    Target t;
    std::string error;
  } cases[] = {
      {{.id = 1, .driver = "tcp", .host = "192.168.1.20"}, "ne répond pas sur 192.168.1.20:80"},
      {{.id = 2, .driver = "tcp", .host = "fe80::1%lo", .port = 8080},
       "ne répond pas sur [fe80::1%lo]:8080"},
  };
  for (const auto& c : cases) {
    Status st = Poll(Context(), c.t, opts);
    EXPECT_FALSE(st.online);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.id, c.t.id);
    EXPECT_EQ(st.rtt, 0);
  }
}

// A dial that never connects: it waits for its context to end.
Result<net::Socket> hangingDial(const Context& ctx, const std::string&, std::uint16_t) {
  // Returns only once the context ends, so a poll using this dial can finish only through its time
  // limit or a cancellation.
  ctx.wait();
  return fail(ctx.err());
}

TEST(Poll, EndsAtItsLimitAndWhenCancelled) {
  const Target t{.id = 5, .driver = "tcp", .host = "10.1.2.3", .port = 9};
  {
    auto start = Clock::now();
    Status st = Poll(Context(), t, {.dial = hangingDial, .timeout = 200ms});
    EXPECT_LT(Clock::now() - start, kPrompt);
    // Running out of time gives the same message as a refused connection.
    EXPECT_EQ(st.error, "ne répond pas sur 10.1.2.3:9");
  }
  {
    auto [ctx, cancel] = withCancel(Context());
    // The thread takes its own copy of cancel. Being a jthread, it is joined at the end of this
    // block, before ctx goes away.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = Clock::now();
    // No timeout is given, so the default of about ten seconds applies. Ending within kPrompt, two
    // seconds, therefore shows that the cancellation stopped the poll.
    Status st = Poll(ctx, t, {.dial = hangingDial});
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_FALSE(st.online);
  }
}

TEST(Poll, DriverSeesTheTenSecondDeadline) {
  // Stays empty if the dial is never called or its context has no deadline; the ASSERT below
  // catches both.
  std::optional<Duration> left;
  PollOptions opts{
      .dial = [&](const Context& ctx, const std::string&, std::uint16_t) -> Result<net::Socket> {
        left = ctx.remaining();
        return fail("refusé");
      }};
  (void)Poll(Context(), {.driver = "tcp", .host = "10.0.0.2"}, opts);
  ASSERT_TRUE(left.has_value());
  // Some of the limit is already spent when the dial reads it, so the test accepts a range: above
  // 9 s and no more than kPollTimeout.
  EXPECT_GT(*left, 9s);
  EXPECT_LE(*left, kPollTimeout);
}

// An online result without a response time gets the duration of the whole poll, one that brings
// its own keeps it, and an offline result stays at 0. Each driver below produces one of these
// cases.
TEST(Poll, ResponseTimeRule) {
  // Drivers of this test only, registered before their polls.
  registerDriver(
      {.name = "test-slow", .port = 1, .poll = [](const Context&, const Target&, const Dialer&) {
         // sleep_for waits at least the time given, so 30 is a firm lower bound for the measured
         // milliseconds.
         std::this_thread::sleep_for(30ms);
         return Status{.online = true};
       }});
  registerDriver(
      {.name = "test-own-rtt", .port = 1, .poll = [](const Context&, const Target&, const Dialer&) {
         std::this_thread::sleep_for(30ms);
         return Status{.online = true, .rtt = 3};
       }});
  registerDriver(
      {.name = "test-offline", .port = 1, .poll = [](const Context&, const Target&, const Dialer&) {
         std::this_thread::sleep_for(30ms);
         // The id 99 and time 1 are deliberately wrong, to show that Poll replaces them with the
         // target's id and the current time.
         return Status{.id = 99, .at = 1, .error = "x"};
       }});
  registerDriver(
      {.name = "test-instant", .port = 1, .poll = [](const Context&, const Target&, const Dialer&) {
         return Status{.online = true};
       }});

  Status slow = Poll(Context(), {.id = 1, .driver = "test-slow", .host = "10.0.0.1"});
  EXPECT_GE(slow.rtt, 30);  // the poll's own duration
  Status own = Poll(Context(), {.id = 2, .driver = "test-own-rtt", .host = "10.0.0.1"});
  EXPECT_EQ(own.rtt, 3);
  Status off = Poll(Context(), {.id = 3, .driver = "test-offline", .host = "10.0.0.1"});
  EXPECT_EQ(off.rtt, 0);
  EXPECT_EQ(off.id, 3);  // the driver's id and time are overwritten
  EXPECT_GT(off.at, 1);

  auto start = Clock::now();
  Status instant = Poll(Context(), {.id = 4, .driver = "test-instant", .host = "10.0.0.1"});
  // This span encloses the poll's own measurement, so the reported time cannot be larger.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_LE(instant.rtt, took);
  // A poll shorter than a millisecond may round down to 0, and JSON then leaves the member out. On
  // a busy machine it can take longer, hence the condition.
  if (instant.rtt == 0) {
    EXPECT_EQ(json::encode(instant).find("rtt"), std::string::npos);
  }
}

}  // namespace
}  // namespace varlo::devices
