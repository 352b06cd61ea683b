// Broadcast datagrams on Linux: a UDP socket bound to the PC's address on the
// network, with SO_BROADCAST, connected to the network's broadcast address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/sockaddr.h"
#include "service/wake.h"

namespace varlo::service {

namespace {

// Owns one socket descriptor from construction to destruction. Copying is deleted because a second
// owner would close the same number again, by then perhaps reused for something else.
class UdpBroadcast : public BroadcastSocket {
 public:
  explicit UdpBroadcast(int fd) : fd_(fd) {}
  ~UdpBroadcast() override { ::close(fd_); }
  UdpBroadcast(const UdpBroadcast&) = delete;
  UdpBroadcast& operator=(const UdpBroadcast&) = delete;

  Result<void> send(std::span<const std::uint8_t> packet) override {
    // No address is passed because openBroadcast has already connected the socket to its
    // destination. MSG_NOSIGNAL makes a failure come back as an error instead of a signal.
    ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n < 0) return fail(errnoError(errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<BroadcastSocket>> openBroadcast(const net::IpAddr& local,
                                                       const net::IpAddr& bcast,
                                                       std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError(errno));
  // The wrapper takes the descriptor before the next step that can fail, so every early return
  // below closes it.
  auto sock = std::make_unique<UdpBroadcast>(fd);
  int on = 1;
  // This must come before connect, since Linux refuses a broadcast destination with EACCES while
  // SO_BROADCAST is off.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return fail(errnoError(errno));
  }
  // Port 0 lets the kernel pick a free source port.
  sockaddr_in from = net::sockaddr4(local.unmap(), 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    return fail(errnoError(errno));
  }
  sockaddr_in to = net::sockaddr4(bcast.unmap(), port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return fail(errnoError(errno));
  }
  return std::unique_ptr<BroadcastSocket>(std::move(sock));
}

}  // namespace varlo::service
