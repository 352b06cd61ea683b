// The Linux tables, read from /proc for the calling thread's network namespace
// (/proc/thread-self/net), so a thread that entered a namespace sees that
// namespace's routes and neighbours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/sockaddr.h"
#include "platform/routes.h"

namespace varlo::platform {

namespace {

// How often the neighbour table is looked at while the kernel resolves an address.
constexpr Duration kNeighbourPoll = std::chrono::milliseconds(20);
// The discard service: a datagram there makes the kernel resolve the host and is
// thrown away by it.
constexpr std::uint16_t kDiscardPort = 9;

Result<std::string> readNetTable(const char* name) {
  for (const char* base : {"/proc/thread-self/net/", "/proc/self/net/"}) {
    std::ifstream in(std::string(base) + name);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return fail(errorf("lecture de /proc/net/{} impossible", name));
}

// Sends one empty datagram from `from` to the host's discard port; the kernel must
// learn the host's hardware address to deliver it.
void provoke(const net::IpAddr& ip, const net::IpAddr& from) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (from.isValid()) {
    sockaddr_in local = net::sockaddr4(from.unmap(), 0);
    // Without the bind the system picks the source address itself, which is fine.
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  sockaddr_in dest = net::sockaddr4(ip.unmap(), kDiscardPort);
  // The datagram is only a means: its own fate does not matter.
  (void)::sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  ::close(fd);
}

}  // namespace

Result<std::vector<Route>> defaultRoutes() {
  auto text = readNetTable("route");
  if (!text) return fail(text.error());
  return detail::parseProcRoutes(*text);
}

Result<std::vector<std::uint8_t>> neighbourMac(const net::IpAddr& ip, const net::IpAddr& from,
                                               Duration wait) {
  net::IpAddr target = ip.unmap();
  if (!target.is4()) return fail(ErrNoNeighbour);
  auto lookup = [&]() -> std::vector<std::uint8_t> {
    auto text = readNetTable("arp");
    if (!text) return {};
    return detail::findProcArp(*text, target);
  };
  if (auto hw = lookup(); !hw.empty()) return hw;
  provoke(target, from);
  const TimePoint end = Clock::now() + wait;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Duration>(kNeighbourPoll, end - Clock::now()));
    if (auto hw = lookup(); !hw.empty()) return hw;
  }
  return fail(ErrNoNeighbour);
}

}  // namespace varlo::platform
