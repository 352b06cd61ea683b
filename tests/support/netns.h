// The network-namespace harness: tests that need the addresses the system insists on
// (the VPN range 100.64.0.0/10, private LAN ranges, broadcast) build a small network
// of their own in namespaces, never touching the host's interfaces.
//
//   VARLO_SKIP_UNLESS_NETNS();
//   TestNetwork net;
//   auto a = net.addHost(), b = net.addHost();
//   net.link(*a, "100.64.1.1/10", *b, "100.64.1.2/10");
//   net.runIn(*b, [&] { /* sockets made here live in b */ });
//
// Namespaces are named "vt-<pid>-<n>"; the TestNetwork deletes them, and kills the
// processes it started in them, when destroyed. Setup uses the ip command
// (iproute2). Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).
//
// Thread-safety: set a network up from one thread; runIn and threadIn may then be
// called from several.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/processes.h"

namespace varlo::testsupport {

// netnsUnavailable says why network namespaces cannot be used by this process (not
// root, no ip command, `ip netns add` refused), or nullopt when they can. Probed once.
std::optional<std::string> netnsUnavailable();

// Skips the current test, with the reason, when network namespaces are unavailable.
#define VARLO_SKIP_UNLESS_NETNS()                                          \
  do {                                                                     \
    if (auto varloWhy_ = ::varlo::testsupport::netnsUnavailable()) {       \
      GTEST_SKIP() << "needs root and network namespaces: " << *varloWhy_; \
    }                                                                      \
  } while (0)

class TestNetwork {
 public:
  TestNetwork();
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // The prefix of every namespace of this process ("vt-<pid>-").
  static std::string namePrefix();

  // addHost creates a namespace with its loopback up and returns its name.
  Result<std::string> addHost();

  // link joins hosts `a` and `b` with a veth pair, gives each end its address (IPv4
  // with prefix, "100.64.1.1/10"; the broadcast address is derived) and sets both up.
  // Returns the interface names in a and in b.
  Result<std::pair<std::string, std::string>> link(const std::string& a, const std::string& cidrA,
                                                   const std::string& b, const std::string& cidrB);

  struct Member {
    std::string host;
    std::string cidr;  // "192.168.77.2/24"
  };
  // lan joins several hosts through a bridge in a "switch" namespace of its own, as
  // on one Ethernet segment (broadcasts reach every member). Returns each member's
  // interface name, in order.
  Result<std::vector<std::string>> lan(const std::vector<Member>& members);

  // defaultRoute makes `gateway` the default route of `host`.
  Result<void> defaultRoute(const std::string& host, const std::string& gateway);

  // ip runs "ip -n host args..." and returns its output.
  Result<std::string> ip(const std::string& host, const std::vector<std::string>& args);

  // runIn runs `fn` on a thread that has entered `host`'s network namespace, and
  // waits for it. Sockets made there belong to the namespace, even when used later
  // from other threads. Fails, without running fn, when the namespace cannot be
  // entered.
  Result<void> runIn(const std::string& host, const std::function<void()>& fn);

  // threadIn starts `fn` on a thread inside `host`'s namespace and returns it once
  // the thread is inside. The caller stops and joins it.
  Result<std::jthread> threadIn(const std::string& host, std::function<void(std::stop_token)> fn);

  // startIn starts a program inside `host` (ip netns exec). The network owns the
  // process: it stays valid until the network is destroyed, which kills it.
  Result<platform::Process*> startIn(const std::string& host, const std::string& path,
                                     const std::vector<std::string>& args,
                                     const platform::ProcessOptions& opts = {});

 private:
  Result<std::string> newNamespace();
  std::string nextIf(const std::string& host, const char* stem);

  std::vector<std::string> namespaces_;
  std::vector<std::pair<std::string, int>> ifCounters_;
  std::vector<std::unique_ptr<platform::Process>> processes_;
};

}  // namespace varlo::testsupport
