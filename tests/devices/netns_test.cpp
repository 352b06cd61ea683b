// Polls that dial for real: a relay and a LAN device in network namespaces of the
// test's own, joined by a veth pair on 192.168.50.0/24. Root only.
#include <gtest/gtest.h>

#include "devices/devices.h"
#include "support/netns.h"
#include "support/pjlink_sim.h"

namespace varlo::devices {
namespace {

using namespace std::chrono_literals;
using testsupport::PJLinkSim;
using testsupport::TestNetwork;

constexpr Duration kPrompt = 5s;

TEST(NetnsPoll, RelayPollsDevicesOnItsLan) {
  VARLO_SKIP_UNLESS_NETNS();
  TestNetwork net;
  auto relay = net.addHost();
  auto lan = net.addHost();
  ASSERT_TRUE(relay && lan);
  auto link = net.link(*relay, "192.168.50.1/24", *lan, "192.168.50.10/24");
  ASSERT_TRUE(link) << link.error().message();

  // The projector on its standard port, with a password, and a web page on port 80.
  std::unique_ptr<PJLinkSim> projector, web;
  auto started = net.runIn(*lan, [&] {
    auto p = PJLinkSim::start(
        {.address = "192.168.50.10", .port = 4352, .password = "motdepasse", .deviceClass = '2'});
    auto w = PJLinkSim::start({.address = "192.168.50.10", .port = 80});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(w) << w.error().message();
    projector = std::move(*p);
    web = std::move(*w);
  });
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(projector && web);

  const Target targets[] = {
      {.id = 1, .driver = "pjlink", .host = "192.168.50.10", .secret = "motdepasse"},
      {.id = 2, .driver = "tcp", .host = "192.168.50.10"},
      {.id = 3, .driver = "tcp", .host = "192.168.50.10", .port = 81},
      {.id = 4, .driver = "tcp", .host = "192.168.50.11"},
      {.id = 5, .driver = "pjlink", .host = "::ffff:192.168.50.10", .secret = "motdepasse"},
  };
  std::vector<Status> got;
  auto start = Clock::now();
  auto polled = net.runIn(*relay, [&] {
    for (const auto& t : targets) got.push_back(Poll(Context(), t, {.timeout = 1s}));
  });
  ASSERT_TRUE(polled) << polled.error().message();
  EXPECT_LT(Clock::now() - start, 5 * 1s + kPrompt);
  ASSERT_EQ(got.size(), 5u);

  EXPECT_TRUE(got[0].online);
  EXPECT_EQ(got[0].error, "");
  EXPECT_EQ(got[0].power, "on");
  EXPECT_EQ(got[0].serial, "X4AB0123");

  EXPECT_TRUE(got[1].online) << got[1].error;
  EXPECT_EQ(got[1].error, "");
  EXPECT_EQ(web->connections(), 1);

  EXPECT_FALSE(got[2].online);
  EXPECT_EQ(got[2].error, "ne répond pas sur 192.168.50.10:81");

  EXPECT_FALSE(got[3].online);
  EXPECT_EQ(got[3].error, "ne répond pas sur 192.168.50.11:80");

  // The IPv4-mapped form passes the check and reaches the IPv4 host.
  EXPECT_TRUE(got[4].online) << got[4].error;
  EXPECT_EQ(got[4].model, "EB-L1500U");
  EXPECT_EQ(projector->connections(), 2);
}

}  // namespace
}  // namespace varlo::devices
