// The IP helper's lists on this machine (under Wine in CI, which mirrors the host's
// interfaces and knows no gateways): the loopback interface as the system's tools
// show it, routes only through real IPv4 gateways, no neighbour for what is no
// neighbour. Nothing leaves the machine.
#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/netinfo.h"
#include "platform/routes.h"

namespace varlo::platform {
namespace {

TEST(IpHelper, ListsTheLoopbackInterfaceWithItsAddress) {
  auto ifs = interfaces();
  ASSERT_TRUE(ifs) << ifs.error().message();
  auto lo = std::find_if(ifs->begin(), ifs->end(), [](const Interface& i) { return i.loopback; });
  ASSERT_NE(lo, ifs->end());
  EXPECT_TRUE(lo->up);
  EXPECT_FALSE(lo->name.empty());
  EXPECT_GT(lo->index, 0);
  EXPECT_FALSE(lo->broadcast);
  const net::IpPrefix want(net::IpAddr::v4(127, 0, 0, 1), 8);
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), want), lo->addrs.end());
  for (const auto& itf : *ifs) {
    SCOPED_TRACE(itf.name);
    for (const auto& p : itf.addrs) EXPECT_TRUE(p.isValid());
  }
  auto all = interfaceAddrs();
  ASSERT_TRUE(all);
  EXPECT_NE(std::find(all->begin(), all->end(), want), all->end());
}

TEST(IpHelper, DefaultRoutesGoThroughIPv4Gateways) {
  auto routes = defaultRoutes();
  ASSERT_TRUE(routes) << routes.error().message();
  for (const auto& r : *routes) {
    EXPECT_TRUE(r.gateway.is4());
    EXPECT_NE(r.gateway, net::IpAddr::v4(0, 0, 0, 0));
    EXPECT_FALSE(r.iface.empty());
  }
}

TEST(IpHelper, NoHardwareAddressForWhatIsNoNeighbour) {
  const auto lo = net::IpAddr::v4(127, 0, 0, 1);
  for (const auto& ip : {lo, *net::IpAddr::parse("::1"), net::IpAddr()}) {
    SCOPED_TRACE(ip.toString());
    auto hw = neighbourMac(ip, lo);
    ASSERT_FALSE(hw);
    EXPECT_TRUE(isError(hw.error(), ErrNoNeighbour));
  }
}

}  // namespace
}  // namespace varlo::platform
