// Broadcast datagrams on Windows: a Winsock UDP socket bound to the PC's address on
// the network, with SO_BROADCAST, connected to the network's broadcast address.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "base/win32.h"
#include "net/sockaddr.h"
#include "service/wake.h"

namespace varlo::service {

namespace {

// Winsock is started once for the process and left running.
Result<void> startWinsock() {
  static std::once_flag once;
  static int status = 0;
  // Later callers skip the lambda and read the stored status, so a failed start is reported on
  // each call and not tried again. WSAStartup returns its error code directly, which is why status
  // is kept instead of asking WSAGetLastError.
  std::call_once(once, [] {
    WSADATA data;
    status = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) return fail(win32::lastError(static_cast<std::uint32_t>(status)));
  return {};
}

// Owns the socket and closes it once; copying is deleted to keep a single owner.
class UdpBroadcast : public BroadcastSocket {
 public:
  explicit UdpBroadcast(SOCKET s) : s_(s) {}
  ~UdpBroadcast() override { ::closesocket(s_); }
  UdpBroadcast(const UdpBroadcast&) = delete;
  UdpBroadcast& operator=(const UdpBroadcast&) = delete;

  Result<void> send(std::span<const std::uint8_t> packet) override {
    int n = ::send(s_, reinterpret_cast<const char*>(packet.data()),
                   static_cast<int>(packet.size()), 0);
    if (n == SOCKET_ERROR) return fail(win32::lastError(static_cast<std::uint32_t>(::WSAGetLastError())));
    return {};
  }

 private:
  SOCKET s_;
};

// Call this straight after the failing Winsock call, because the next one may replace the thread's
// last error. In openBroadcast the value is read before the wrapper's destructor calls
// closesocket.
Error socketError() {
  return win32::lastError(static_cast<std::uint32_t>(::WSAGetLastError()));
}

}  // namespace

Result<std::unique_ptr<BroadcastSocket>> openBroadcast(const net::IpAddr& local,
                                                       const net::IpAddr& bcast,
                                                       std::uint16_t port) {
  // unmap comes first so that an IPv4-mapped IPv6 address passes as IPv4. Other families are
  // turned away before any socket exists.
  if (!local.unmap().is4() || !bcast.unmap().is4()) {
    return fail(win32::lastError(WSAEAFNOSUPPORT));
  }
  if (auto r = startWinsock(); !r) return fail(r.error());
  // The flag keeps child processes from inheriting the socket and holding it open.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(socketError());
  auto sock = std::make_unique<UdpBroadcast>(s);
  BOOL on = TRUE;
  // Needed before connect, which Winsock refuses for a broadcast address without this option.
  if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return fail(socketError());
  }
  sockaddr_in from = net::sockaddr4(local.unmap(), 0);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    return fail(socketError());
  }
  sockaddr_in to = net::sockaddr4(bcast.unmap(), port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return fail(socketError());
  }
  return std::unique_ptr<BroadcastSocket>(std::move(sock));
}

}  // namespace varlo::service
