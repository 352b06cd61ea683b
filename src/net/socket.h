// A connected TCP socket owned by one object, with reads and writes that end on a
// time limit or when a Context is cancelled. Made by dialTcp (net/dial.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace varlo::net {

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

namespace detail {

// The moment a time limit ends, from now; nullopt for kNoTimeout.
std::optional<TimePoint> deadlineAfter(Duration timeout);

// Waits until `fd` can be read (or written, with `forWrite`), or an error is
// pending on it. Fails with the Context's error once it is done, with
// ErrDeadlineExceeded when its deadline passes, with ErrTimeout at `deadline`.
[[nodiscard]] Result<void> waitReady(const Context& ctx, NativeSocket fd, bool forWrite,
                                     std::optional<TimePoint> deadline);

}  // namespace detail

}  // namespace varlo::net
