/*
 * Builds small test networks by running the ip command against named namespaces, and runs threads
 * or programs inside them. Setup steps pass through runIp, which turns a failed command into an
 * error carrying its output, and new links are polled until they can carry traffic before they are
 * handed back. A TestNetwork remembers the namespaces and processes it created, and its destructor
 * ends the processes before deleting the namespaces. Threads enter a namespace through setns,
 * programs through ip netns exec.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace varlo::testsupport {
namespace {

using namespace std::chrono_literals;

// Every ip command ends within this time.
constexpr Duration kIpLimit = 20s;
// A process started inside a namespace gets this long to end once killed.
constexpr Duration kKillWait = 5s;

// Shared by all TestNetwork objects of the process, so two alive at once cannot pick the same
// name.
std::atomic<int> nsCounter{0};

// Runs the ip command with `args`; the error carries its output.
Result<std::string> runIp(const std::vector<std::string>& args) {
  auto [ctx, cancel] = withTimeout(Context(), kIpLimit);
  // Both output streams are captured together, so the text in the error includes what ip wrote to
  // standard error.
  auto out = platform::run(ctx, "ip", args, {.capture = platform::Capture::kCombined});
  if (!out.ok()) {
    return fail(wrapf(*out.error, "ip {} : %w : {}", fmt::join(args, " "), out.stdOut));
  }
  return out.stdOut;
}

// Deletes the namespaces left by test processes that died before their teardown
// ("vt-<pid>-..." whose pid no longer exists); those of live processes stay.
void removeStaleNamespaces() {
  auto list = runIp({"netns", "list"});
  if (!list) return;
  std::istringstream lines(*list);
  for (std::string line; std::getline(lines, line);) {
    // ip may print an id after the name, as in "vt-1234-7 (id: 0)"; the cut at the first space
    // keeps "vt-1234-7".
    std::string name = line.substr(0, line.find(' '));
    int pid = 0;
    char dash = 0;
    // "vt-1234-7" parses as pid 1234 and '-'. Names with another prefix become an empty string,
    // fail the extraction and are skipped, so namespaces that do not follow this scheme are left
    // alone.
    std::istringstream parts(name.size() > 3 && name.starts_with("vt-") ? name.substr(3) : "");
    if (!(parts >> pid >> dash) || dash != '-' || pid <= 0) continue;
    // Signal 0 delivers nothing and only tests existence. ESRCH alone counts as dead: EPERM would
    // mean a live process of another user.
    if (::kill(pid, 0) != 0 && errno == ESRCH) (void)runIp({"netns", "del", name});
  }
}

// Waits until `dev` in `host` carries traffic. The kernel activates a device's queue
// a moment after "link set up" (at most about a second later when links change
// often); until then whatever is sent through it is dropped. A bridge port must also
// have reached the forwarding state.
Result<void> waitUsable(const std::string& host, const std::string& dev, bool bridgePort = false) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // The -d flag is needed for the bridge_slave details that the forwarding check looks for.
    auto out = runIp({"-n", host, "-d", "link", "show", "dev", dev});
    if (!out) return fail(out.error());
    last = *out;
    // A device can be UP while its queue is still "noop", which discards packets, so both
    // conditions must hold.
    bool up = last.find(" state UP ") != std::string::npos &&
              last.find("qdisc noop") == std::string::npos;
    if (up && (!bridgePort || last.find("bridge_slave state forwarding") != std::string::npos)) {
      return {};
    }
    std::this_thread::sleep_for(10ms);
  }
  return fail(errorf("{} dans {} n'est pas prêt : {}", dev, host, last));
}

}  // namespace

std::optional<std::string> netnsUnavailable() {
  static std::once_flag once;
  static std::optional<std::string> why;
  // Concurrent callers wait here until the first has finished probing, so why is complete when it
  // is read and does not change afterwards.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      why = "not running as root";
      return;
    }
    // Comes after the root check because deleting namespaces needs privileges.
    removeStaleNamespaces();
    std::string probe = TestNetwork::namePrefix() + "probe";
    if (auto r = runIp({"netns", "add", probe}); !r) {
      why = r.error().message();
      return;
    }
    (void)runIp({"netns", "del", probe});  // a leftover probe only costs a name
  });
  return why;
}

std::string TestNetwork::namePrefix() {
  return fmt::format("vt-{}-", ::getpid());
}

TestNetwork::TestNetwork() = default;

TestNetwork::~TestNetwork() {
  // Processes go first: one still running inside a namespace would keep it and its devices alive
  // after its name is deleted. The wait is bounded, so a stuck process cannot hang teardown.
  for (auto& p : processes_) {
    (void)p->kill();  // already ended: nothing to do
    (void)p->wait(kKillWait);
  }
  processes_.clear();
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    if (auto r = runIp({"netns", "del", *it}); !r) {
      ADD_FAILURE() << "removing namespace " << *it << ": " << r.error().message();
    }
  }
}

Result<std::string> TestNetwork::newNamespace() {
  std::string name = namePrefix() + std::to_string(++nsCounter);
  auto r = runIp({"netns", "add", name});
  if (!r) return fail(r.error());
  // Recorded before loopback is brought up, so that the destructor also removes a namespace whose
  // setup failed halfway.
  namespaces_.push_back(name);
  if (auto up = runIp({"-n", name, "link", "set", "lo", "up"}); !up) return fail(up.error());
  return name;
}

Result<std::string> TestNetwork::addHost() {
  return newNamespace();
}

// Numbers interfaces per host with one counter shared by all stems: a host that already has
// "veth0" gets "eth1" next. The first call returns 0 and stores 1 as the next number.
std::string TestNetwork::nextIf(const std::string& host, const char* stem) {
  for (auto& [h, n] : ifCounters_) {
    if (h == host) return fmt::format("{}{}", stem, n++);
  }
  ifCounters_.emplace_back(host, 1);
  return fmt::format("{}0", stem);
}

Result<std::pair<std::string, std::string>> TestNetwork::link(const std::string& a,
                                                              const std::string& cidrA,
                                                              const std::string& b,
                                                              const std::string& cidrB) {
  // Interface names are per namespace, so they never meet the host's own.
  std::string ifA = nextIf(a, "veth"), ifB = nextIf(b, "veth");
  // The peer is created directly in b, so neither end appears in the host's namespace, even
  // briefly.
  auto r = runIp({"-n", a, "link", "add", ifA, "type", "veth", "peer", "name", ifB, "netns", b});
  if (!r) return fail(r.error());
  for (const auto& [host, dev, cidr] : {std::tuple{a, ifA, cidrA}, std::tuple{b, ifB, cidrB}}) {
    if (auto s = runIp({"-n", host, "addr", "add", cidr, "brd", "+", "dev", dev}); !s) {
      return fail(s.error());
    }
    if (auto s = runIp({"-n", host, "link", "set", dev, "up"}); !s) return fail(s.error());
  }
  // A separate loop, because a veth end has no carrier until its peer is up too; waiting inside
  // the loop above would time out on the first end.
  for (const auto& [host, dev] : {std::pair{a, ifA}, std::pair{b, ifB}}) {
    if (auto w = waitUsable(host, dev); !w) return fail(w.error());
  }
  return std::pair{ifA, ifB};
}

Result<std::vector<std::string>> TestNetwork::lan(const std::vector<Member>& members) {
  auto sw = newNamespace();
  if (!sw) return fail(sw.error());
  if (auto r = runIp({"-n", *sw, "link", "add", "br0", "type", "bridge"}); !r) {
    return fail(r.error());
  }
  if (auto r = runIp({"-n", *sw, "link", "set", "br0", "up"}); !r) return fail(r.error());
  std::vector<std::string> names;
  for (const auto& m : members) {
    std::string dev = nextIf(m.host, "eth"), port = nextIf(*sw, "port");
    // The port joins the bridge before either end is up, and the member's address is set before
    // its link comes up. The steps run in order and stop at the first failure; what was made so
    // far goes away with its namespaces.
    std::vector<std::vector<std::string>> steps = {
        {"-n", m.host, "link", "add", dev, "type", "veth", "peer", "name", port, "netns", *sw},
        {"-n", *sw, "link", "set", port, "master", "br0"},
        {"-n", *sw, "link", "set", port, "up"},
        {"-n", m.host, "addr", "add", m.cidr, "brd", "+", "dev", dev},
        {"-n", m.host, "link", "set", dev, "up"},
    };
    for (const auto& s : steps) {
      if (auto r = runIp(s); !r) return fail(r.error());
    }
    if (auto w = waitUsable(m.host, dev); !w) return fail(w.error());
    if (auto w = waitUsable(*sw, port, true); !w) return fail(w.error());
    names.push_back(dev);
  }
  return names;
}

Result<void> TestNetwork::defaultRoute(const std::string& host, const std::string& gateway) {
  // "replace" also works when a default route exists, where "add" would fail.
  auto r = runIp({"-n", host, "route", "replace", "default", "via", gateway});
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> TestNetwork::ip(const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-n", host};
  all.insert(all.end(), args.begin(), args.end());
  return runIp(all);
}

Result<std::jthread> TestNetwork::threadIn(const std::string& host,
                                           std::function<void(std::stop_token)> fn) {
  std::string path = "/run/netns/" + host;
  // Opened in the calling thread, so an unknown host fails before a thread is created.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(wrapf(errnoError(errno), "{} : %w", path));
  std::promise<int> entered;
  auto result = entered.get_future();
  std::jthread t(
      [fd, fn = std::move(fn), entered = std::move(entered)](std::stop_token stop) mutable {
        // setns moves just the calling thread; the rest of the process keeps its network
        // namespace.
        int rc = ::setns(fd, CLONE_NEWNET);
        // errno is saved before close can overwrite it.
        int err = rc == 0 ? 0 : errno;
        ::close(fd);
        entered.set_value(err);
        // Never run fn outside the namespace: its traffic would reach the host's network.
        if (err == 0) fn(stop);
      });
  // Blocks until the thread reports its setns result: 0 means fn is starting inside the namespace,
  // anything else is the errno and fn does not run.
  if (int err = result.get(); err != 0) {
    t.join();
    return fail(wrapf(errnoError(err), "entrée dans {} : %w", host));
  }
  return t;
}

Result<void> TestNetwork::runIn(const std::string& host, const std::function<void()>& fn) {
  // Capturing fn by reference is sound because the join below outlasts its use.
  auto t = threadIn(host, [&fn](std::stop_token) { fn(); });
  if (!t) return fail(t.error());
  t->join();
  return {};
}

Result<platform::Process*> TestNetwork::startIn(const std::string& host, const std::string& path,
                                                const std::vector<std::string>& args,
                                                const platform::ProcessOptions& opts) {
  std::vector<std::string> all = {"netns", "exec", host, path};
  all.insert(all.end(), args.begin(), args.end());
  auto p = platform::startProcess("ip", all, opts);
  if (!p) return fail(p.error());
  // The vector holds unique_ptrs, so pointers returned earlier stay valid when it grows.
  processes_.push_back(std::move(*p));
  return processes_.back().get();
}

}  // namespace varlo::testsupport
