// Pieces shared by the server's files (connection loop, listener, router, file
// responses): not for use outside src/net.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "net/http_file.h"
#include "net/http_server.h"

namespace varlo::http::detail {

// Percent-decodes `s`; "+" becomes a blank when `plusAsSpace` (query texts). Fails on
// a malformed escape.
Result<std::string> percentDecode(std::string_view s, bool plusAsSpace);

using Deadline = std::optional<TimePoint>;

inline Deadline deadlineAfter(Duration d) {
  if (d <= Duration::zero()) return std::nullopt;
  return Clock::now() + d;
}

// The byte stream a connection is served over: a socket, or a buffer for the fuzzer.
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads some bytes, waiting until `deadline` at most; 0 when the peer closed.
  virtual Result<std::size_t> readSome(std::span<char> buf, Deadline deadline) = 0;
  // Writes some of the bytes of `bufs` (in order), waiting until `deadline` at most
  // for the socket to take any.
  virtual Result<std::size_t> writeSome(std::span<const std::string_view> bufs,
                                        Deadline deadline) = 0;
  // Copies `length` bytes of `file` from `offset` straight to the peer; false (and
  // nothing sent) when this transport cannot. Each wait for the socket is bounded by
  // `writeTimeout` when non-zero.
  virtual Result<bool> sendFile(net::NativeFile file, std::uint64_t offset, std::uint64_t length,
                                Duration writeTimeout) {
    (void)file, (void)offset, (void)length, (void)writeTimeout;
    return false;
  }
  // Ends the sending side (the peer reads the end of the answer, then end of file).
  virtual void closeWrite() {}
  virtual Endpoint remote() const = 0;
  virtual Endpoint local() const = 0;
};

// Writes all of `bufs`, each wait bounded by `writeTimeout` when non-zero.
Result<void> writeAll(Transport& t, std::span<const std::string_view> bufs, Duration writeTimeout);

// What the connection loop asks of its server.
class ConnControl {
 public:
  virtual ~ConnControl() = default;
  // The first bytes of a request arrived; false when the server is closing and the
  // connection must end without serving it.
  virtual bool beginRequest() = 0;
  // The request is answered; the connection is idle again.
  virtual void endRequest() = 0;
  // True once the server is shutting down: no more keep-alive.
  virtual bool closing() const = 0;
};

// Serves requests from `t` until the peer closes, a limit passes, the connection
// must close, or `ctl` says the server is closing. `serverCtx` is the parent of each
// request's context. `connStart` is when the connection was accepted.
void serveConnection(Transport& t, ConnControl& ctl, const Handler& handler,
                     const ServerOptions& options, const Context& serverCtx, TimePoint connStart);

// ---- Files, implemented per platform (serve_file_linux.cpp) ----

struct FileStat {
  std::uint64_t size = 0;
  SysTime modified{};
  bool regular = false;
};

Result<net::NativeFile> openFileForRead(const std::string& path);
void closeFile(net::NativeFile file);
Result<FileStat> statFile(net::NativeFile file);
// Reads up to `buf.size()` bytes at `offset`; 0 at the end of the file.
Result<std::size_t> readFileAt(net::NativeFile file, std::span<char> buf, std::uint64_t offset);

// Copies `length` bytes of `file` from `offset` to the non-blocking socket `sock`.
// `waitWritable` is called whenever the socket is full and fails when the wait did
// (timeout, shutdown). Returns false, having sent nothing, where the platform has no
// such call.
Result<bool> sendFileToSocket(std::intptr_t sock, net::NativeFile file, std::uint64_t offset,
                              std::uint64_t length,
                              const std::function<Result<void>()>& waitWritable);

// Makes writing to a closed socket an error instead of a process-killing signal.
void ignoreBrokenPipe();

// Waits until the socket `sock` can be read (`write` false) or written, or has hung
// up or failed (the next read or write tells which); ErrTimeout once `deadline`
// passes. A socket shut down from another thread wakes the wait at once; where the
// system does not promise that (Windows), the end of `abort` does.
Result<void> waitSocket(std::intptr_t sock, bool write, Deadline deadline, const Context& abort);

// Keep-alive probes on an accepted connection: a peer that vanished without a word
// (a dropped VPN session) is found after about 30 s + 4 x 15 s of silence, and the
// connection's reads and writes fail instead of waiting for ever.
inline constexpr int kKeepAliveIdleSeconds = 30;
inline constexpr int kKeepAliveIntervalSeconds = 15;
inline constexpr int kKeepAliveProbes = 4;
void enableKeepAlive(std::intptr_t sock);

// The process's open-file limit (the soft one), 0 when unlimited or unknown.
std::uint64_t descriptorLimit();

}  // namespace varlo::http::detail
