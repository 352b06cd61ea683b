// varlo-demo-lan: the site's local network in the demo. A PJLink projector (the
// tests' simulator) on TCP 4352 and a listener for Wake-on-LAN magic packets on UDP
// ports 9 and 7, which prints one line per packet:
//   réveil : AA:BB:CC:DD:EE:FF (port 9, de 192.168.50.1)
// It runs until SIGINT or SIGTERM. The projector's password is read from the
// environment (VARLO_DEMO_PJLINK_PASSWORD), never from the command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/pjlink_sim.h"

namespace {

// The target of a magic packet: six 0xFF bytes, then sixteen times the same address.
std::string magicTarget(const unsigned char* p, std::size_t n) {
  if (n < 102) return {};
  for (int i = 0; i < 6; ++i) {
    if (p[i] != 0xFF) return {};
  }
  for (int r = 1; r < 16; ++r) {
    for (int i = 0; i < 6; ++i) {
      if (p[6 + r * 6 + i] != p[6 + i]) return {};
    }
  }
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", p[6], p[7], p[8], p[9], p[10],
                     p[11]);
}

int udpListener(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void listenWake(int fd, int port) {
  unsigned char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    std::string mac = magicTarget(buf, static_cast<std::size_t>(n));
    if (mac.empty()) continue;
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::printf("réveil : %s (port %d, de %s)\n", mac.c_str(), port, ip);
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  varlo::testsupport::PJLinkSimConfig config;
  config.address = "0.0.0.0";
  config.port = 4352;
  if (const char* pw = std::getenv("VARLO_DEMO_PJLINK_PASSWORD"); pw != nullptr) {
    config.password = pw;
  }
  auto sim = varlo::testsupport::PJLinkSim::start(config);
  if (!sim) {
    std::fprintf(stderr, "erreur : projecteur : %s\n", sim.error().message().c_str());
    return 1;
  }
  for (int port : {9, 7}) {
    int fd = udpListener(port);
    if (fd < 0) {
      std::fprintf(stderr, "erreur : écoute UDP %d impossible\n", port);
      return 1;
    }
    std::thread([fd, port] { listenWake(fd, port); }).detach();
  }
  std::printf("projecteur PJLink sur le port %d, réveil écouté sur UDP 9 et 7\n",
              static_cast<int>((*sim)->port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::fflush(stdout);
  std::_Exit(0);
}
