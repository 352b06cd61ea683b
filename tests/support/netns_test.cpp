/*
 * Checks the namespace harness against the real kernel: traffic across a veth pair, isolation from
 * the host's interfaces, broadcast on a bridged LAN, programs started inside, and teardown.
 * Sockets are created in runIn callbacks, because a socket belongs to the namespace of the thread
 * that made it, and may then be used from the test's own thread. Results leave the callbacks
 * through captured variables and are mostly asserted afterwards. The fixture skips its tests when
 * namespaces are unavailable.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace varlo::testsupport {
namespace {

using namespace std::chrono_literals;

// Closes a socket at the end of its scope.
struct Sock {
  int fd = -1;
  explicit Sock(int f) : fd(f) {}
  // The source is left at -1, so the descriptor is closed once even when a vector of Sock
  // reallocates.
  Sock(Sock&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Ports travel in network byte order; port 0 lets the kernel choose a free one at bind.
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Bounds every blocking socket call of a test.
void setTimeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The IPv4 addresses of the interfaces this thread sees, with the interface names.
std::set<std::pair<std::string, std::string>> ipv4Interfaces() {
  std::set<std::pair<std::string, std::string>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so this must be tested before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    out.emplace(i->ifa_name, text);
  }
  ::freeifaddrs(list);
  return out;
}

class Netns : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps gtest from running the test body.
  void SetUp() override { VARLO_SKIP_UNLESS_NETNS(); }

  // Two hosts joined by a veth pair on the VPN range.
  void twoHosts(TestNetwork& net) {
    auto a = net.addHost();
    auto b = net.addHost();
    // A failed ASSERT returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(a && b);
    a_ = *a;
    b_ = *b;
    auto l = net.link(a_, "100.64.1.1/10", b_, "100.64.1.2/10");
    ASSERT_TRUE(l) << l.error().message();
    ifA_ = l->first;
  }

  std::string a_, b_, ifA_;
};

TEST_F(Netns, TcpEchoAcrossAVethPair) {
  TestNetwork net;
  ASSERT_NO_FATAL_FAILURE(twoHosts(net));

  // The listening socket is made inside a; it stays there.
  int listener = -1;
  // Stays 0 when bind fails, which the check after runIn turns into a clear failure.
  uint16_t port = 0;
  ASSERT_TRUE(net.runIn(a_, [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto local = addr("100.64.1.1", 0);
    socklen_t len = sizeof local;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len);
    port = ntohs(local.sin_port);
  }));
  Sock listenSock(listener);
  ASSERT_NE(port, 0) << "bind to 100.64.1.1 inside the namespace failed";
  // On Linux the receive timeout also bounds accept, so the echo thread cannot wait forever for a
  // client.
  setTimeouts(listener);

  // This thread stays in the host's namespace, yet the accepted connection lives in a, because it
  // inherits the listener's namespace.
  std::thread echo([&] {
    Sock conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) return;
    setTimeouts(conn.fd);
    char buf[64];
    ssize_t n = ::read(conn.fd, buf, sizeof buf);
    // The negation uses the result of write, since a plain cast to void does not silence the
    // unused-result warning in GCC.
    if (n > 0) (void)!::write(conn.fd, buf, static_cast<size_t>(n));
  });

  std::string got, peer;
  // An early return leaves got or peer empty, and the expectations at the end then fail.
  ASSERT_TRUE(net.runIn(b_, [&] {
    Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setTimeouts(s.fd);
    auto remote = addr("100.64.1.1", port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET_ADDRSTRLEN];
    peer = ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    if (::write(s.fd, "ping", 4) != 4) return;
    char buf[64];
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }));
  ::shutdown(listener, SHUT_RDWR);  // ends accept() if the client never came
  // Joined before any further check, as destroying a joinable std::thread would terminate the
  // program.
  echo.join();
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(peer, "100.64.1.2");
}

TEST_F(Netns, InsideSeesOnlyTheNamespaceInterfaces) {
  TestNetwork net;
  ASSERT_NO_FATAL_FAILURE(twoHosts(net));
  auto host = ipv4Interfaces();
  std::set<std::pair<std::string, std::string>> inside;
  ASSERT_TRUE(net.runIn(a_, [&] { inside = ipv4Interfaces(); }));

  EXPECT_EQ(inside, (std::set<std::pair<std::string, std::string>>{{"lo", "127.0.0.1"},
                                                                   {ifA_, "100.64.1.1"}}));
  for (const auto& [name, address] : host) {
    // Loopback has the same address in both namespaces, so it says nothing about isolation.
    if (address == "127.0.0.1") continue;
    EXPECT_FALSE(std::any_of(inside.begin(), inside.end(),
                             [&](const auto& i) { return i.second == address; }))
        << "host address " << address << " (" << name << ") visible inside";
  }
  // And the host does not see the namespace's.
  EXPECT_EQ(host.count({ifA_, "100.64.1.1"}), 0u);
}

TEST_F(Netns, BroadcastReachesEveryMemberOfALan) {
  TestNetwork net;
  std::vector<std::string> hosts;
  for (int i = 0; i < 3; ++i) {
    auto h = net.addHost();
    ASSERT_TRUE(h) << h.error().message();
    hosts.push_back(*h);
  }
  auto names = net.lan({{hosts[0], "192.168.77.1/24"},
                        {hosts[1], "192.168.77.2/24"},
                        {hosts[2], "192.168.77.3/24"}});
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(names->size(), 3u);

  constexpr uint16_t kPort = 40009;
  std::vector<int> receivers;
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(net.runIn(hosts[i], [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // Bound to the wildcard address because a Linux socket bound to the member's own address
      // would not receive datagrams sent to 192.168.77.255.
      auto any = addr("0.0.0.0", kPort);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0)
        receivers.push_back(fd);
      else
        ::close(fd);
    }));
  }
  ASSERT_EQ(receivers.size(), 2u);
  std::vector<Sock> owned;
  // Sock takes over the descriptors here, so that they are closed if a later assertion leaves the
  // test.
  for (int fd : receivers) {
    setTimeouts(fd);
    owned.emplace_back(fd);
  }

  ASSERT_TRUE(net.runIn(hosts[0], [&] {
    Sock s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
    int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    auto bcast = addr("192.168.77.255", kPort);
    ::sendto(s.fd, "wake", 4, 0, reinterpret_cast<sockaddr*>(&bcast), sizeof bcast);
  }));
  // Both sockets were bound before the send, so each datagram waits in its receive queue and the
  // sockets can be read one after the other. A member that was not reached fails after the 5s
  // timeout with n equal to -1.
  for (int fd : receivers) {
    char buf[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "wake");
    char text[INET_ADDRSTRLEN];
    // The source is the sender's LAN address, which shows that the bridge forwarded the frame
    // without address translation.
    EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), "192.168.77.1");
  }
}

TEST_F(Netns, ProgramsStartInsideWithTheirRoutes) {
  TestNetwork net;
  ASSERT_NO_FATAL_FAILURE(twoHosts(net));
  ASSERT_TRUE(net.defaultRoute(a_, "100.64.1.2"));
  // Runs ip itself as the program inside a, so the routes it prints are those of that namespace.
  auto p =
      net.startIn(a_, "ip", {"-4", "route", "show"}, {.capture = platform::Capture::kCombined});
  ASSERT_TRUE(p) << p.error().message();
  auto st = (*p)->wait(10s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->success());
  // Matching the device name as well shows that the route leaves through the veth end in a.
  EXPECT_NE((*p)->output().find("default via 100.64.1.2 dev " + ifA_), std::string::npos)
      << (*p)->output();
}

TEST_F(Netns, TeardownLeavesNoNamespaceOrProcess) {
  pid_t pid = 0;
  {
    // The inner scope runs the network's destructor before the checks below.
    TestNetwork net;
    ASSERT_NO_FATAL_FAILURE(twoHosts(net));
    auto h = net.addHost();
    ASSERT_TRUE(h);
    // a_ already has its veth interface, so this also covers a host attached to two links.
    ASSERT_TRUE(net.lan({{a_, "192.168.78.1/24"}, {*h, "192.168.78.2/24"}}));
    // Sleeps long enough to be still running at teardown, so its absence afterwards comes from the
    // kill.
    auto p = net.startIn(b_, "sleep", {"30"});
    ASSERT_TRUE(p);
    pid = (*p)->pid();
    auto list = net.ip(a_, {"link"});  // any command: the namespace is there
    ASSERT_TRUE(list) << list.error().message();
  }
  auto out =
      platform::run(Context(), "ip", {"netns", "list"}, {.capture = platform::Capture::kCombined});
  ASSERT_TRUE(out.ok());
  // The prefix holds this process's pid, so namespaces of test processes running in parallel do
  // not disturb the check.
  EXPECT_EQ(out.stdOut.find(TestNetwork::namePrefix()), std::string::npos) << out.stdOut;
  // Signal 0 still succeeds on a zombie, so this requires that the process was reaped as well as
  // killed.
  EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " outlived its network";
}

}  // namespace
}  // namespace varlo::testsupport
