// A connected TCP socket owned by one object, with reads and writes that end on a
// time limit or when a Context is cancelled. Made by dialTcp (net/dial.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace varlo::net {

class IpAddr;

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;
#endif

// The peer refused the connection.
extern const Error ErrRefused;
// The peer closed the connection before the expected data arrived.
extern const Error ErrEof;
// The socket was closed (or moved from) on this side.
extern const Error ErrClosed;

// True for every "time is up" error: ErrTimeout or ErrDeadlineExceeded in the chain.
bool isTimeout(const Error& err);

// "host:port", with IPv6 hosts in brackets: "[fe80::1%eth0]:4352".
std::string joinHostPort(std::string_view host, std::uint16_t port);

// A time limit of zero (or less) means: no limit of the operation's own, only the
// Context's deadline and cancellation.
inline constexpr Duration kNoTimeout = Duration::zero();

// Longest line readLine accepts by default.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

class Socket {
 public:
  Socket() = default;
  // Takes ownership of a connected stream socket.
  explicit Socket(NativeSocket fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool isOpen() const { return fd_ != kInvalidSocket; }
  NativeSocket native() const { return fd_; }
  // Closes the socket (nothing when already closed).
  void close();

  // Reads what is available, at least one byte, waiting for it at most `timeout`.
  // Returns 0 only at the end of the stream (the peer closed its side).
  [[nodiscard]] Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buf,
                                         Duration timeout);
  // Reads up to the next `end` character within `timeout` and returns the line
  // without it. Fails with ErrEof when the stream ends first, and when the line is
  // longer than `maxLength`. Bytes after the line are kept for the next read.
  [[nodiscard]] Result<std::string> readLine(const Context& ctx, Duration timeout, char end = '\n',
                                             std::size_t maxLength = kMaxLineLength);
  // Writes all of `data` within `timeout`.
  [[nodiscard]] Result<void> writeAll(const Context& ctx, std::span<const std::uint8_t> data,
                                      Duration timeout);
  [[nodiscard]] Result<void> writeAll(const Context& ctx, std::string_view text, Duration timeout) {
    return writeAll(ctx, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                    timeout);
  }
  // Tells the peer that nothing more will be written (its reads then see the end).
  [[nodiscard]] Result<void> shutdownWrite();

 private:
  NativeSocket fd_ = kInvalidSocket;
  std::string pending_;  // read past the end of the last line
};

// An address and port of a socket, the address as text ("127.0.0.1", "::1"); an
// IPv4-mapped IPv6 address is given as the IPv4 address.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// The local and the remote address of the connected or bound socket `fd`.
[[nodiscard]] Result<SocketAddress> localAddress(NativeSocket fd);
[[nodiscard]] Result<SocketAddress> remoteAddress(NativeSocket fd);

// A listening TCP socket, owned. Accepted connections come out non-blocking, for
// Socket's reads and writes.
class Listener {
 public:
  Listener() = default;
  ~Listener() { close(); }
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `host` (an IPv4 or IPv6 literal; "" is 0.0.0.0, "localhost" 127.0.0.1) and
  // `port` (0: a free one) and listens. Another socket listening on the same address
  // and port makes it fail. Errors read "adresse d'écoute invalide "<host>"" and
  // "écoute sur <address:port> : <cause>".
  [[nodiscard]] static Result<Listener> open(std::string_view host, std::uint16_t port);

  bool isOpen() const { return fd_ != kInvalidSocket; }
  NativeSocket native() const { return fd_; }
  // The bound address (the port the system chose for port 0).
  const SocketAddress& address() const { return bound_; }
  void close();

  // Waits for the next connection until the Context ends (its error). A connection
  // that broke while it waited is skipped; other failures (out of descriptors) are
  // returned, the listener staying usable.
  [[nodiscard]] Result<Socket> accept(const Context& ctx);

 private:
  NativeSocket fd_ = kInvalidSocket;
  SocketAddress bound_;
};

namespace detail {

// Sockets need the system's network library started (Winsock on Windows; nothing
// elsewhere). Done once per process; every function here calls it.
void startNetworking();

// One send of `bufs` in order (gathered), without waiting: the bytes sent, or
// nullopt when the socket takes none now. Fails with ErrClosed-like system errors
// (a reset peer, a shut-down socket).
[[nodiscard]] Result<std::optional<std::size_t>> sendSome(NativeSocket fd,
                                                          std::span<const std::string_view> bufs);
// One receive without waiting: the bytes read (0 at the end of the stream), or
// nullopt when nothing is there yet.
[[nodiscard]] Result<std::optional<std::size_t>> recvSome(NativeSocket fd, std::span<char> buf);
// Shuts both directions of `fd` down (a wait in progress on it then ends); the socket
// stays open.
void shutdownBoth(NativeSocket fd);
// Sets TCP_NODELAY on `fd`.
void setNoDelay(NativeSocket fd);

// The address Listener::open binds for `host`: "" is 0.0.0.0, "localhost" 127.0.0.1,
// else an IP literal.
[[nodiscard]] Result<IpAddr> listenAddress(std::string_view host);
// "écoute sur <address:port> : <cause>".
Error listenError(const IpAddr& ip, std::uint16_t port, const Error& cause);

// The moment a time limit ends, from now; nullopt for kNoTimeout.
std::optional<TimePoint> deadlineAfter(Duration timeout);

// Waits until `fd` can be read (or written, with `forWrite`), or an error is
// pending on it. Fails with the Context's error once it is done, with
// ErrDeadlineExceeded when its deadline passes, with ErrTimeout at `deadline`.
[[nodiscard]] Result<void> waitReady(const Context& ctx, NativeSocket fd, bool forWrite,
                                     std::optional<TimePoint> deadline);

}  // namespace detail

}  // namespace varlo::net
