// poll_many_bench: one monitoring cycle over many simulated PJLink devices.
//
//   poll_many_bench sims N SLOW_MS PORTFILE
//       starts N PJLink simulators (class 2) on 127.0.0.1, the second half answering
//       each query after SLOW_MS milliseconds, writes "fast PORT" / "slow PORT" lines
//       to PORTFILE (then renames PORTFILE.tmp into place) and serves until killed.
//   poll_many_bench poll PORTFILE
//       gives each simulator a LAN address (192.168.x.y), polls one fast and one slow
//       device alone to learn the per-device times, then runs one cycle: one task per
//       device, at most 8 polls at once, through the injected dial. Prints the cycle's
//       duration against ceil(N/8) x the slow per-device time, and the resident memory
//       of this process during the cycle.
//
// The simulators run in a process of their own so that the memory figure is the
// poller's alone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devices/devices.h"
#include "net/dial.h"
#include "support/pjlink_sim.h"

namespace {

using namespace std::chrono_literals;
using namespace varlo;
using namespace varlo::devices;

// At most this many polls at once, as in the monitoring cycle.
constexpr int kPermits = 8;

int runSims(int n, int slowMs, const std::string& portFile) {
  // Blocked before the simulators start their threads, so that sigwait receives the
  // stop request.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::vector<std::unique_ptr<testsupport::PJLinkSim>> sims;
  std::string out;
  for (int i = 0; i < n; ++i) {
    const bool slow = i >= n / 2;
    testsupport::PJLinkSimConfig cfg{.deviceClass = '2'};
    if (slow) cfg.delay = std::chrono::milliseconds(slowMs);
    auto sim = testsupport::PJLinkSim::start(cfg);
    if (!sim) {
      fmt::print(stderr, "poll_many: {}\n", sim.error().message());
      return 1;
    }
    out += fmt::format("{} {}\n", slow ? "slow" : "fast", (*sim)->port());
    sims.push_back(std::move(*sim));
  }
  {
    std::ofstream f(portFile + ".tmp");
    f << out;
  }
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

// Resident memory of this process in KiB ("VmRSS" or "VmHWM").
long memoryKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size() + 1);
  }
  return -1;
}

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

int runPoll(const std::string& portFile) {
  struct Device {
    Target target;
    bool slow;
  };
  std::vector<Device> devices;
  std::map<std::string, std::uint16_t> portOf;
  std::ifstream f(portFile);
  std::string kind;
  int port = 0;
  while (f >> kind >> port) {
    int i = static_cast<int>(devices.size());
    std::string host = fmt::format("192.168.{}.{}", 1 + i / 250, 1 + i % 250);
    portOf[host] = static_cast<std::uint16_t>(port);
    devices.push_back({Target{.id = i + 1, .driver = "pjlink", .host = host}, kind == "slow"});
  }
  if (devices.empty()) {
    fmt::print(stderr, "poll_many: no device in {}\n", portFile);
    return 1;
  }
  PollOptions opts{.dial = [&portOf](const Context& ctx, const std::string& host, std::uint16_t) {
    return net::dialTcp(ctx, "127.0.0.1", portOf.at(host), net::kNoTimeout);
  }};

  // Per-device times: the slowest of three lone polls of each kind.
  auto lone = [&](bool slow) {
    auto it = std::find_if(devices.begin(), devices.end(),
                           [slow](const Device& d) { return d.slow == slow; });
    Duration worst{};
    for (int k = 0; it != devices.end() && k < 3; ++k) {
      auto start = Clock::now();
      Status st = Poll(Context(), it->target, opts);
      worst = std::max(worst, Clock::now() - start);
      if (!st.error.empty()) fmt::print(stderr, "poll_many: {}\n", st.error);
    }
    return worst;
  };
  const Duration fastTime = lone(false);
  const Duration slowTime = lone(true);
  const long rssBefore = memoryKiB("VmRSS:");

  // Resident memory sampled while the cycle runs.
  std::atomic<long> rssPeak{rssBefore};
  std::atomic<bool> running{true};
  std::jthread sampler([&] {
    while (running.load()) {
      long now = memoryKiB("VmRSS:");
      if (now > rssPeak.load()) rssPeak.store(now);
      std::this_thread::sleep_for(5ms);
    }
  });

  // The cycle: one task per device, started at once; 8 permits; one slot each.
  std::vector<Status> slots(devices.size());
  std::counting_semaphore<kPermits> permits(kPermits);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      tasks.emplace_back([&, i] {
        permits.acquire();
        slots[i] = Poll(Context(), devices[i].target, opts);
        permits.release();
      });
    }
  }
  const Duration cycle = Clock::now() - start;
  running.store(false);
  sampler.join();

  int online = 0, complete = 0;
  for (const auto& s : slots) {
    online += s.online ? 1 : 0;
    complete += s.online && s.error.empty() && !s.serial.empty() ? 1 : 0;
  }
  const int n = static_cast<int>(devices.size());
  const int slow = static_cast<int>(
      std::count_if(devices.begin(), devices.end(), [](const Device& d) { return d.slow; }));
  const int groups = (n + kPermits - 1) / kPermits;
  const Duration bound = groups * slowTime;
  fmt::print("devices            {} ({} slow), at most {} polls at once\n", n, slow, kPermits);
  fmt::print("per-device time    fast {:.3f} s, slow {:.3f} s\n", seconds(fastTime),
             seconds(slowTime));
  fmt::print("cycle              {:.3f} s\n", seconds(cycle));
  fmt::print("bound              ceil({}/{}) x {:.3f} s = {:.3f} s (cycle/bound {:.2f})\n", n,
             kPermits, seconds(slowTime), seconds(bound), seconds(cycle) / seconds(bound));
  fmt::print("limit bound        ceil({}/{}) x 10 s = {} s\n", n, kPermits, groups * 10);
  fmt::print("statuses           {} online, {} complete\n", online, complete);
  fmt::print("resident memory    before {} KiB, peak during the cycle {} KiB, high-water {} KiB\n",
             rssBefore, rssPeak.load(), memoryKiB("VmHWM:"));
  return complete == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "sims") {
    return runSims(std::stoi(args[1]), std::stoi(args[2]), args[3]);
  }
  if (args.size() == 2 && args[0] == "poll") return runPoll(args[1]);
  fmt::print(stderr,
             "usage: poll_many_bench sims N SLOW_MS PORTFILE | poll_many_bench poll PORTFILE\n");
  return 2;
}
