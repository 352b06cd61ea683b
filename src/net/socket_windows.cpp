// Winsock side of the socket layer: non-blocking sockets, waits with select() on the
// socket and on a loopback datagram socket the Context's cancellation writes to.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/win32.h"
#include "net/ip.h"
#include "net/socket.h"
#include "net/sockaddr.h"
#include "net/socket_internal.h"
#include "net/socket_windows.h"

namespace varlo::net {

namespace detail {

void startNetworking() {
  // Any thread may come first; the others wait until WSAStartup has returned, so none opens a
  // socket too early.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // A failure shows in the first socket call (WSANOTINITIALISED).
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Error wsaError(int code) {
  // Gives a refused connection the same error value as on Linux, so callers need no platform test.
  if (code == WSAECONNREFUSED) return ErrRefused;
  return win32::lastError(static_cast<std::uint32_t>(code));
}

Result<NativeSocket> newSocket(int family) {
  startNetworking();
  // Never inherited by the programs the service starts.
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // WSAEINVAL can mean that the system does not know the no-inherit flag. The socket is then made
  // without it and inheritance is switched off afterwards.
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (s == INVALID_SOCKET) return fail(wsaError(::WSAGetLastError()));
  // r already holds the error, so closesocket cannot overwrite it.
  if (auto r = setNonBlocking(s); !r) {
    ::closesocket(s);
    return fail(r.error());
  }
  return static_cast<NativeSocket>(s);
}

// recvSome and sendSome depend on this mode: Winsock has no per-call flag like MSG_DONTWAIT, and
// on a blocking socket they would wait instead of returning an empty optional.
Result<void> setNonBlocking(NativeSocket fd) {
  u_long on = 1;
  if (::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on) != 0) {
    return fail(wsaError(::WSAGetLastError()));
  }
  return {};
}

namespace {

// A datagram socket on 127.0.0.1 that becomes readable when the Context is
// cancelled (the callback sends it one byte), so that a select on a socket wakes up
// at once.
class CancelWake {
 public:
  // The socket sends to itself. It is bound to port 0, so the system picks a free port, and
  // getsockname writes that port into the address the callback uses as destination.
  explicit CancelWake(const Context& ctx) {
    startNetworking();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
      // Saved at once, since later Winsock calls may replace the thread's last error.
      err_ = ::WSAGetLastError();
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      err_ = ::WSAGetLastError();
      ::closesocket(s);
      return;
    }
    // Set only after every step has succeeded, so INVALID_SOCKET tells waitReady that the set-up
    // failed and error() holds the code.
    sock_ = s;
    // The callback works on copies of the handle and address, so it needs nothing from this object
    // except that the socket stays open.
    reg_ = ctx.onCancel([s, a] {
      char one = 1;
      // Nothing to do when it fails: the waiter sees the cancellation at its next
      // look, at the latest after kMaxSlice.
      (void)::sendto(s, &one, 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    });
  }
  ~CancelWake() {
    reg_.reset();  // waits for a running callback, which still sends to sock_
    if (sock_ != INVALID_SOCKET) ::closesocket(sock_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  SOCKET socket() const { return sock_; }
  int error() const { return err_; }

 private:
  SOCKET sock_ = INVALID_SOCKET;
  int err_ = 0;
  CancelRegistration reg_;
};

// Longest single select: a lost wake-up costs at most this much.
constexpr auto kMaxSlice = std::chrono::seconds(1);

// The time for one select: the smaller of the slice and what is left. With 250 ms left it gives 0
// s and 250,000 µs; with 5 s left, or no limit, it gives 1 s and 0 µs.
timeval selectTime(std::optional<TimePoint> until) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(kMaxSlice);
  if (until) {
    // Rounded up, so that a last fraction of a microsecond does not become a zero wait.
    auto l = std::chrono::ceil<std::chrono::microseconds>(*until - Clock::now());
    if (l < left) left = l;
  }
  // The limit may pass between the caller's check and this one; a negative time is not valid for
  // select.
  if (left.count() < 0) left = std::chrono::microseconds(0);
  timeval tv;
  tv.tv_sec = static_cast<long>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<long>(left.count() % 1'000'000);
  return tv;
}

}  // namespace

// Success means the socket is worth another try, not that the next call must succeed, so callers
// loop. Cancellation and both time limits come back as distinct errors.
Result<void> waitReady(const Context& ctx, NativeSocket fd, bool forWrite,
                       std::optional<TimePoint> deadline) {
  if (ctx.done()) return fail(ctx.err());
  CancelWake wake(ctx);
  if (wake.socket() == INVALID_SOCKET) return fail(wrap("attente : %w", wsaError(wake.error())));
  const auto ctxDeadline = ctx.deadline();
  const auto s = static_cast<SOCKET>(fd);
  for (;;) {
    // Repeated after the callback is registered, so a cancellation during the set-up is not
    // missed; it also picks up each later wake-up.
    if (ctx.done()) return fail(ctx.err());
    auto now = Clock::now();
    // The Context's timer may be a moment late to mark it done.
    if (ctxDeadline && now >= *ctxDeadline) return fail(ErrDeadlineExceeded);
    if (deadline && now >= *deadline) return fail(ErrTimeout);
    std::optional<TimePoint> until = deadline;
    // Keeps the nearer of the two limits, so one select timeout serves both.
    if (ctxDeadline && (!until || *ctxDeadline < *until)) until = ctxDeadline;

    // select overwrites the sets with its results, so they are filled again on every pass.
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(wake.socket(), &readable);
    // Winsock reports a failed connection attempt in the exception set, not as writable; without
    // it such a wait would run on to its limit.
    if (forWrite) {
      FD_SET(s, &writable);
      FD_SET(s, &failed);  // a connection attempt that failed
    } else {
      FD_SET(s, &readable);
    }
    timeval tv = selectTime(until);
    // Winsock ignores the first argument, so 0 will do.
    int rc = ::select(0, &readable, &writable, &failed, &tv);
    if (rc == SOCKET_ERROR) return fail(wrap("attente : %w", wsaError(::WSAGetLastError())));
    // The socket comes before the wake-up: if both are ready, the wait succeeds and the caller
    // tries its operation.
    if (FD_ISSET(s, &readable) || FD_ISSET(s, &writable) || FD_ISSET(s, &failed)) {
      return {};  // ready, or an error the next call reports
    }
    // Otherwise: cancelled, time up or a slice over, all seen at the top of the loop.
  }
}

// Same contract as on Linux: an error, an empty optional for "would block", or the bytes taken.
// Pieces beyond the sixteenth are left for the caller's next call.
Result<std::optional<std::size_t>> sendSome(NativeSocket fd,
                                            std::span<const std::string_view> bufs) {
  constexpr std::size_t kMaxPieces = 16;
  std::array<WSABUF, kMaxPieces> wb{};
  DWORD count = 0;
  for (auto b : bufs) {
    if (b.empty()) continue;
    if (count == kMaxPieces) break;
    wb[count].buf = const_cast<char*>(b.data());
    wb[count].len = static_cast<ULONG>(std::min<std::size_t>(b.size(), INT_MAX));
    ++count;
    // A piece this large was cut short, so nothing may follow it: for a 3 GiB piece only the first
    // 2,147,483,647 bytes are offered, and adding the next piece would leave a gap in the stream.
    if (b.size() > INT_MAX) break;
  }
  if (count == 0) return std::optional<std::size_t>(0);
  DWORD sent = 0;
  if (::WSASend(static_cast<SOCKET>(fd), wb.data(), count, &sent, 0, nullptr, nullptr) == 0) {
    // May be less than the total offered; the caller advances by this count.
    return std::optional<std::size_t>(sent);
  }
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return std::optional<std::size_t>();
  return fail(wsaError(err));
}

Result<std::optional<std::size_t>> recvSome(NativeSocket fd, std::span<char> buf) {
  // recv takes an int length, so a larger buffer is filled only up to INT_MAX.
  int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
  int n = ::recv(static_cast<SOCKET>(fd), buf.data(), want, 0);
  // 0 is a value here, not an empty optional: the peer ended its stream, or the buffer was empty.
  if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return std::optional<std::size_t>();
  return fail(wsaError(err));
}

// The handle stays open after this; its owner still has to close it.
void shutdownBoth(NativeSocket fd) {
  (void)::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
}

// Turns off Nagle's algorithm so small writes leave without delay. This is best effort: a failure
// is ignored, as the connection works either way.
void setNoDelay(NativeSocket fd) {
  BOOL on = TRUE;
  (void)::setsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_NODELAY,
                     reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace detail

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, kInvalidSocket)), pending_(std::move(other.pending_)) {
  // Moving need not empty the source, so its leftover bytes are cleared explicitly.
  other.pending_.clear();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Releases the socket held so far, which would otherwise leak when fd_ is replaced.
    close();
    fd_ = std::exchange(other.fd_, kInvalidSocket);
    pending_ = std::move(other.pending_);
    other.pending_.clear();
  }
  return *this;
}

void Socket::close() {
  if (fd_ != kInvalidSocket) {
    ::closesocket(static_cast<SOCKET>(fd_));
    // Marks the object closed, so a second call cannot close a handle value that has been reused.
    fd_ = kInvalidSocket;
  }
  pending_.clear();
}

Result<std::size_t> detail::readSome(const Context& ctx, NativeSocket fd,
                                     std::span<std::uint8_t> buf,
                                     std::optional<TimePoint> deadline) {
  if (ctx.done()) return fail(wrap("lecture : %w", ctx.err()));
  for (;;) {
    auto n = detail::recvSome(fd, std::span(reinterpret_cast<char*>(buf.data()), buf.size()));
    if (!n) return fail(wrap("lecture : %w", n.error()));
    // Tests whether there is a count, not whether it is non-zero: a count of 0 is returned too, as
    // the end of the stream.
    if (*n) return **n;
    auto ready = detail::waitReady(ctx, fd, false, deadline);
    if (!ready) return fail(wrap("lecture : %w", ready.error()));
  }
}

// A failure can come after part of the data has been sent, and the caller is not told how much.
// Retrying the same data on this socket could therefore repeat bytes.
Result<void> Socket::writeAll(const Context& ctx, std::span<const std::uint8_t> data,
                              Duration timeout) {
  if (!isOpen()) return fail(wrap("écriture : %w", ErrClosed));
  if (ctx.done()) return fail(wrap("écriture : %w", ctx.err()));
  // One limit for the whole write; progress does not renew it.
  const auto deadline = detail::deadlineAfter(timeout);
  while (!data.empty()) {
    // Offers all that remains; sendSome may take less, and the loop moves data forward by what was
    // taken.
    std::array<std::string_view, 1> piece{
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size())};
    auto n = detail::sendSome(fd_, piece);
    if (!n) return fail(wrap("écriture : %w", n.error()));
    if (*n) {
      data = data.subspan(**n);
      continue;
    }
    auto ready = detail::waitReady(ctx, fd_, true, deadline);
    if (!ready) return fail(wrap("écriture : %w", ready.error()));
  }
  return {};
}

// Only the sending side ends: the peer reads the end of the stream and can still answer.
Result<void> Socket::shutdownWrite() {
  if (!isOpen()) return fail(wrap("fermeture en écriture : %w", ErrClosed));
  if (::shutdown(static_cast<SOCKET>(fd_), SD_SEND) != 0) {
    return fail(wrap("fermeture en écriture : %w", detail::wsaError(::WSAGetLastError())));
  }
  return {};
}

Result<SocketAddress> localAddress(NativeSocket fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(detail::wsaError(::WSAGetLastError()));
  }
  return fromSockaddr(ss);
}

// Fails on a socket that is not connected, as it has no peer address.
Result<SocketAddress> remoteAddress(NativeSocket fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(detail::wsaError(::WSAGetLastError()));
  }
  return fromSockaddr(ss);
}

Result<Listener> Listener::open(std::string_view host, std::uint16_t port) {
  auto ip = detail::listenAddress(host);
  if (!ip) return fail(ip.error());
  // Adds the address and port asked for to every failure from here on, whichever step it comes
  // from.
  auto failed = [&](const Error& cause) { return fail(detail::listenError(*ip, port, cause)); };
  sockaddr_storage ss{};
  int len;
  if (ip->is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    auto b = ip->as4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip->as16().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // The family filled in above selects IPv4 or IPv6; the socket arrives already non-blocking, as
  // accept needs.
  auto fd = detail::newSocket(ss.ss_family);
  if (!fd) return failed(fd.error());
  Listener l;
  l.fd_ = *fd;
  const auto s = static_cast<SOCKET>(*fd);
  // No other socket may take the same address and port (SO_REUSEADDR would let one).
  BOOL on = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(s, SOMAXCONN) != 0) {
    return failed(detail::wsaError(::WSAGetLastError()));
  }
  // Read back after bind, because with port 0 only the system knows which port was assigned.
  auto bound = localAddress(*fd);
  if (!bound) return failed(bound.error());
  l.bound_ = *bound;
  return l;
}

void Listener::close() {
  if (fd_ != kInvalidSocket) {
    ::closesocket(static_cast<SOCKET>(fd_));
    fd_ = kInvalidSocket;
  }
}

Result<Socket> Listener::accept(const Context& ctx) {
  if (!isOpen()) return fail(wrap("acceptation : %w", ErrClosed));
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    // The listener is non-blocking, so a connection that vanished after select reported it yields
    // WSAEWOULDBLOCK and another wait, not a stuck call.
    SOCKET s = ::accept(static_cast<SOCKET>(fd_), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // Wrapped at once, so the handle has an owner before the next steps.
      Socket sock(static_cast<NativeSocket>(s));
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      // A connection that cannot be made non-blocking is given up and the next one is taken; used
      // as it is, it could block in recvSome.
      if (!detail::setNonBlocking(sock.native())) continue;
      return sock;
    }
    int err = ::WSAGetLastError();
    // A connection reset before it was taken: the next one.
    if (err == WSAECONNRESET || err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return fail(wrap("acceptation : %w", detail::wsaError(err)));
    // No deadline applies here; the wait ends with a connection, an error or the Context.
    auto ready = detail::waitReady(ctx, fd_, false, std::nullopt);
    if (!ready) return fail(ready.error());
  }
}

}  // namespace varlo::net
