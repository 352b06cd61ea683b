/*
 * Runs TCP over non-blocking calls on Linux, offered as operations that wait under a Context and
 * an optional deadline. Reads, writes and accepts try the system call first; when it would block
 * they go to waitReady, which polls the socket together with an eventfd written on cancellation,
 * and then they try again. sendSome and recvSome never wait: they report "would block" and leave
 * the waiting to their caller. Socket and Listener each hold one descriptor, with kInvalidSocket
 * marking a closed one.
 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "net/ip.h"
#include "net/socket.h"
#include "net/sockaddr.h"
#include "net/socket_internal.h"

namespace varlo::net {

namespace detail {

namespace {

// An eventfd that becomes readable when the Context is cancelled, so that a poll
// on a socket wakes up at once.
class CancelWake {
 public:
  // If eventfd fails, fd_ stays negative and no callback is registered; waitReady tests fd()
  // before it polls. The callback holds a copy of the descriptor, not a pointer to this object.
  explicit CancelWake(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) return;
    reg_ = ctx.onCancel([fd = fd_] {
      std::uint64_t one = 1;
      // Nothing to do when it fails: the counter is then already non-zero.
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~CancelWake() {
    reg_.reset();  // waits for a running callback, which still writes to fd_
    if (fd_ >= 0) ::close(fd_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
  CancelRegistration reg_;
};

// Milliseconds for poll until `until`, rounded up so the wait never ends early.
int pollMillis(TimePoint until) {
  auto left = until - Clock::now();
  if (left <= Duration::zero()) return 0;
  // With 1.2 ms left this gives 2; rounding down would give 1 and wake the caller too early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap of 86,400,000 ms fits poll's int. After a capped wait, waitReady loops and computes
  // the rest.
  return static_cast<int>(std::min<decltype(ms)>(ms, 24 * 3600 * 1000));
}

}  // namespace

// Linux sockets need no library start-up; the Windows side does real work under this name.
void startNetworking() {}

// Three outcomes: an error, an empty optional when the socket would block, or the bytes taken,
// which may be fewer than offered. At most 16 non-empty pieces go out per call, so the caller must
// advance by the count and call again for the rest.
Result<std::optional<std::size_t>> sendSome(NativeSocket fd, std::span<const std::string_view> bufs) {
  constexpr std::size_t kMaxPieces = 16;
  iovec iov[kMaxPieces];
  std::size_t count = 0;
  for (auto b : bufs) {
    if (b.empty()) continue;
    if (count == kMaxPieces) break;
    iov[count].iov_base = const_cast<char*>(b.data());
    iov[count].iov_len = b.size();
    ++count;
  }
  // Nothing to send counts as a success of 0 bytes, distinct from the empty optional.
  if (count == 0) return std::optional<std::size_t>(0);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE could end the
    // process.
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return fail(errnoError(errno));
  }
}

// An empty optional means no data yet; a value of 0 means the peer ended its stream, or that buf
// was empty.
Result<std::optional<std::size_t>> recvSome(NativeSocket fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return fail(errnoError(errno));
  }
}

// Ends both directions but keeps the descriptor open, so its owner must still close it.
void shutdownBoth(NativeSocket fd) {
  (void)::shutdown(fd, SHUT_RDWR);
}

void setNoDelay(NativeSocket fd) {
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<void> waitReady(const Context& ctx, NativeSocket fd, bool forWrite,
                       std::optional<TimePoint> deadline) {
  if (ctx.done()) return fail(ctx.err());
  CancelWake wake(ctx);
  if (wake.fd() < 0) return fail(wrap("attente : %w", errnoError(errno)));
  const auto ctxDeadline = ctx.deadline();
  for (;;) {
    // Checked again now that the callback is registered: a cancellation during the set-up is
    // caught here, a later one makes the eventfd readable.
    if (ctx.done()) return fail(ctx.err());
    auto now = Clock::now();
    // The Context's timer may be a moment late to mark it done.
    if (ctxDeadline && now >= *ctxDeadline) return fail(ErrDeadlineExceeded);
    if (deadline && now >= *deadline) return fail(ErrTimeout);
    std::optional<TimePoint> until = deadline;
    // The earlier limit wins: with a deadline in 30 s and a Context deadline in 10 s, poll waits
    // 10 s. If both have passed, the check order above reports the Context's.
    if (ctxDeadline && (!until || *ctxDeadline < *until)) until = ctxDeadline;

    pollfd fds[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                     {wake.fd(), POLLIN, 0}};
    // Without any deadline the timeout is -1, and only the socket, a cancellation or a signal ends
    // the wait.
    int rc = ::poll(fds, 2, until ? pollMillis(*until) : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(wrap("attente : %w", errnoError(errno)));
    }
    if (fds[0].revents != 0) return {};  // ready, or an error the next call reports
    // Otherwise: cancelled or time up, both seen at the top of the loop.
  }
}

}  // namespace detail

namespace {

// A refused connection becomes ErrRefused, so callers can test for it without knowing errno
// values.
Error ioError(const char* what, int err) {
  return wrap(what, err == ECONNREFUSED ? ErrRefused : errnoError(err));
}

}  // namespace

// Returns as soon as some bytes arrive, so buf may be only partly filled; 0 is the end of the
// stream. The deadline is a fixed point in time, so repeated waits don't extend it, and it is
// looked at only when recv would block.
Result<std::size_t> detail::readSome(const Context& ctx, NativeSocket fd,
                                     std::span<std::uint8_t> buf,
                                     std::optional<TimePoint> deadline) {
  if (ctx.done()) return fail(wrap("lecture : %w", ctx.err()));
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(ioError("lecture : %w", errno));
    auto ready = detail::waitReady(ctx, fd, false, deadline);
    if (!ready) return fail(wrap("lecture : %w", ready.error()));
  }
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, kInvalidSocket)), pending_(std::move(other.pending_)) {
  // A moved-from container may still hold elements, so it is emptied explicitly.
  other.pending_.clear();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, self-assignment would close the very socket it should keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, kInvalidSocket);
    pending_ = std::move(other.pending_);
    other.pending_.clear();
  }
  return *this;
}

void Socket::close() {
  if (fd_ != kInvalidSocket) {
    ::close(fd_);
    // Makes a second close harmless: the system may already have given the same number to another
    // file.
    fd_ = kInvalidSocket;
  }
  pending_.clear();
}

// On failure part of the data may already have gone out, and the count is not reported. Empty data
// succeeds without a system call, provided the socket is open and ctx is not done.
Result<void> Socket::writeAll(const Context& ctx, std::span<const std::uint8_t> data,
                              Duration timeout) {
  if (!isOpen()) return fail(wrap("écriture : %w", ErrClosed));
  if (ctx.done()) return fail(wrap("écriture : %w", ctx.err()));
  // Computed once, so the timeout covers the whole write and does not restart with each piece.
  const auto deadline = detail::deadlineAfter(timeout);
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(ioError("écriture : %w", errno));
    auto ready = detail::waitReady(ctx, fd_, true, deadline);
    if (!ready) return fail(wrap("écriture : %w", ready.error()));
  }
  return {};
}

// The peer sees the end of the stream, while this side can still read.
Result<void> Socket::shutdownWrite() {
  if (!isOpen()) return fail(wrap("fermeture en écriture : %w", ErrClosed));
  if (::shutdown(fd_, SHUT_WR) != 0)
    return fail(wrap("fermeture en écriture : %w", errnoError(errno)));
  return {};
}

Result<SocketAddress> localAddress(NativeSocket fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(errnoError(errno));
  }
  return fromSockaddr(ss);
}

Result<SocketAddress> remoteAddress(NativeSocket fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(errnoError(errno));
  }
  return fromSockaddr(ss);
}

Result<Listener> Listener::open(std::string_view host, std::uint16_t port) {
  auto ip = detail::listenAddress(host);
  if (!ip) return fail(ip.error());
  // Takes the code by value, so errno is read at the failing call, before building the message can
  // change it.
  auto failed = [&](int err) { return fail(detail::listenError(*ip, port, errnoError(err))); };
  sockaddr_storage ss{};
  socklen_t len;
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
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return failed(errno);
  Listener l;
  l.fd_ = fd;
  int on = 1;
  // Allows a restart to bind again while old connections of the port are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return failed(errno);
  if (::listen(fd, SOMAXCONN) != 0) return failed(errno);
  // Asked from the system because port 0 lets it choose one; bound_ then holds the real port.
  auto bound = localAddress(fd);
  if (!bound) return fail(detail::listenError(*ip, port, bound.error()));
  l.bound_ = *bound;
  return l;
}

void Listener::close() {
  if (fd_ != kInvalidSocket) {
    ::close(fd_);
    fd_ = kInvalidSocket;
  }
}

// Waits without a deadline of its own; only ctx limits it. A Context error comes back without the
// "acceptation" prefix.
Result<Socket> Listener::accept(const Context& ctx) {
  if (!isOpen()) return fail(wrap("acceptation : %w", ErrClosed));
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are given here.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    int err = errno;
    // A connection reset before it was taken: the next one.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return fail(wrap("acceptation : %w", errnoError(err)));
    auto ready = detail::waitReady(ctx, fd_, false, std::nullopt);
    if (!ready) return fail(ready.error());
  }
}

}  // namespace varlo::net
