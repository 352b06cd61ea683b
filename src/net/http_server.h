// The HTTP/1.1 server every HTTP interface of the system runs on: the service's
// control interface, the file server, the client's loopback interface and the tests'
// fake portal. Semantics follow Go's net/http server:
//
//   - each connection is served on a thread of its own, with keep-alive;
//   - a header block must be complete within `readHeaderTimeout`, an idle kept-alive
//     connection is closed after `idleTimeout`, an optional `bodyReadTimeout` bounds
//     the reading of a body; a header block larger than `maxHeaderBytes` gets 431;
//   - a request body is read by the handler, piece by piece (Request::read), under a
//     cap (ServerOptions::maxBodyBytes, changed per request by Request::setBodyLimit
//     or per route by the router); reading past the cap fails with ErrBodyTooLarge;
//   - "Expect: 100-continue" is answered when the handler starts reading the body;
//   - the handler sets headers and status, then writes the body in pieces: with the
//     Content-Length it set, else chunked (a short answer written all at once gets a
//     Content-Length by itself); HEAD answers carry no body;
//   - shutdown(grace) stops accepting, closes idle connections, lets requests in
//     flight finish until the grace ends, then tears the rest down (their reads and
//     writes fail, their Context is cancelled) and returns;
//   - a client going away is seen by the handler as a failed read or write.
//
// Handlers run on the connection's thread; a Request and its ResponseWriter belong to
// that one thread. Server's methods are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/native_file.h"

namespace varlo::http {

// Reading past the body cap (like Go's MaxBytesReader).
extern const Error ErrBodyTooLarge;
// The client closed the connection, or it broke, while reading or writing.
extern const Error ErrClientGone;
// The request body is malformed (broken chunked encoding, short body).
extern const Error ErrBadBody;
// The connection was torn down by the server's shutdown.
extern const Error ErrServerClosed;
// Writing a body where the status or the method allows none (204, 304, 1xx).
extern const Error ErrBodyNotAllowed;
// Writing more than the Content-Length the handler declared.
extern const Error ErrContentLength;

// Time limits and caps a server applies; the defaults are the production values.
inline constexpr Duration kDefaultReadHeaderTimeout = std::chrono::seconds(10);
inline constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(120);
inline constexpr std::size_t kDefaultMaxHeaderBytes = 1 << 20;  // 1 MiB
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 1 << 20;  // 1 MiB
inline constexpr Duration kDefaultStragglerWait = std::chrono::milliseconds(250);
// A body that stops coming (no byte for this long) ends the request: a client that
// vanished in the middle of an upload does not hold its connection for ever.
inline constexpr Duration kDefaultBodyIdleTimeout = std::chrono::seconds(60);
// After the answer, the rest of a body the handler left unread is read and dropped
// for at most this long (so the connection can serve its next request); a client
// that takes longer is disconnected.
inline constexpr Duration kDefaultDrainTimeout = std::chrono::seconds(3);
// The connection cap from the open-file limit: each connection costs one socket and,
// while a file is served or received, one open file; the service runs two servers,
// and keeps some descriptors for everything else (logs, the portal, pull jobs).
inline constexpr std::size_t kReservedDescriptors = 64;
inline constexpr std::size_t kDescriptorsPerConnection = 4;
inline constexpr std::size_t kMinConnections = 16;
inline constexpr std::size_t kMaxConnections = 1024;
// connectionCap is the cap a server takes under the open-file limit `fileLimit` (0:
// unlimited): (fileLimit - 64) / 4, within [16, 1024].
std::size_t connectionCap(std::uint64_t fileLimit);

// Header fields: names compared without regard to letter case, order kept.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // get returns the first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  std::optional<std::string> find(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // set replaces every value of `name` with `value`; add appends one more.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// An address and port ("127.0.0.1", 8080; "::1", 443).
struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
  // "127.0.0.1:8080", "[::1]:443".
  std::string toString() const;
  bool operator==(const Endpoint&) const = default;
};

namespace detail {
// Where a request's body comes from: the connection, or a text for tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `buf.size()` bytes of the body; 0 at its end.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};
}  // namespace detail

// One request, as the handler sees it. Not thread-safe: it belongs to the
// connection's thread while the handler runs.
class Request {
 public:
  // A request without a connection, for handler tests and the fuzzer: `target` is
  // the request target ("/v1/jobs/7?x=1"); the body is read from `body`.
  static Result<Request> make(std::string method, std::string_view target, Headers headers = {},
                              std::string body = {});

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  const std::string& method() const { return method_; }
  // The request target as sent ("/a%20b?x=1").
  const std::string& target() const { return target_; }
  // The path, percent-decoded ("/a b"), and as sent ("/a%20b").
  const std::string& path() const { return path_; }
  const std::string& rawPath() const { return rawPath_; }
  // The query as sent, without "?" ("x=1&y=%20").
  const std::string& rawQuery() const { return rawQuery_; }
  // query returns the first decoded value of parameter `name` ("" when absent).
  std::string query(std::string_view name) const;
  std::optional<std::string> findQuery(std::string_view name) const;
  std::vector<std::string> queryValues(std::string_view name) const;

  const Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const { return headers_.get(name); }
  // The Host header (or the authority of an absolute request target).
  const std::string& host() const { return host_; }
  const Endpoint& remote() const { return remote_; }
  // The local address the request arrived on.
  const Endpoint& local() const { return local_; }
  int versionMajor() const { return version_ / 10; }
  int versionMinor() const { return version_ % 10; }

  // The value a route's wildcard matched ("/v1/jobs/{id}" -> pathValue("id")), or "".
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // The declared body length; nullopt when the body is chunked.
  std::optional<std::uint64_t> contentLength() const { return contentLength_; }

  // read fills `buf` with the next bytes of the body and returns how many; 0 at the
  // end of the body. Fails with ErrBodyTooLarge once the body goes past the cap (the
  // bytes up to the cap are delivered first), ErrClientGone, ErrTimeout, ErrBadBody or
  // ErrServerClosed. The first read answers "Expect: 100-continue".
  Result<std::size_t> read(std::span<char> buf);
  Result<std::size_t> read(char* buf, std::size_t len) { return read(std::span<char>(buf, len)); }
  // readAll reads the rest of the body (under the cap) into a text.
  Result<std::string> readAll();

  // The body cap for this request: reads past `limit` bytes fail; nullopt removes the
  // cap. Set by guards and by the router (per route) before the handler reads.
  void setBodyLimit(std::optional<std::uint64_t> limit) { bodyLimit_ = limit; }
  std::optional<std::uint64_t> bodyLimit() const { return bodyLimit_; }
  // Body bytes delivered so far.
  std::uint64_t bodyBytesRead() const { return bodyRead_; }
  // resetBody makes the rest of the body `body` (counted afresh against the cap): a
  // guard that read the body hands it on.
  void resetBody(std::string body);

  // Cancelled when the server tears the request down (shutdown past its grace) or
  // when the connection is seen to fail.
  const Context& context() const { return ctx_; }

 private:
  friend class RequestBuilder;
  Request();

  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawPath_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> queryParams_;
  Headers headers_;
  std::string host_;
  Endpoint remote_;
  Endpoint local_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::optional<std::uint64_t> contentLength_;
  std::shared_ptr<detail::BodySource> body_;  // shared with the connection
  std::optional<std::uint64_t> bodyLimit_;
  std::uint64_t bodyRead_ = 0;
  bool bodyTooLarge_ = false;
  Context ctx_;
};

// Builds requests from parsed pieces; used by the server's connection loop.
class RequestBuilder {
 public:
  // Splits and decodes `target`; fails on a target that is neither "/path?query" nor
  // an absolute "http://host/path" form, or on a bad percent escape in the path.
  static Result<Request> start(std::string method, std::string target, int version);
  static void setHeaders(Request& r, Headers h);
  static void setAddresses(Request& r, Endpoint remote, Endpoint local);
  static void setBody(Request& r, std::shared_ptr<detail::BodySource> body,
                      std::optional<std::uint64_t> contentLength);
  static void setContext(Request& r, Context ctx);
};

// The answer being written. Set headers (header()), then the status (writeHeader),
// then write the body; the first write sends status 200 when none was set. Writes
// after a failed write keep failing with the same error.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts. Headers changed afterwards are not
  // sent.
  virtual void writeHeader(int status) = 0;
  virtual Result<void> write(std::string_view data) = 0;
  // Sends `length` bytes of the open file `file` from `offset` (sendfile where the
  // connection allows it, else 64 KiB reads). Fails when the file is shorter.
  virtual Result<void> writeFile(net::NativeFile file, std::uint64_t offset, std::uint64_t length);
  // Sends what is buffered so far (the header block at least).
  virtual Result<void> flush() = 0;
  virtual bool wroteHeader() const = 0;
  // The status set (200 until one is).
  virtual int status() const = 0;
};

// A ResponseWriter that records the answer, for handler tests.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  Result<void> write(std::string_view data) override;
  Result<void> flush() override;
  bool wroteHeader() const override { return wrote_; }
  int status() const override { return status_; }

  const Headers& headers() const { return sent_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  Headers sent_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// A guard wraps a handler: `Handler guarded = requireKey(router.handler());`.
using Guard = std::function<Handler(Handler)>;

// writeText answers `status` with `text` as "text/plain; charset=utf-8".
Result<void> writeText(ResponseWriter& w, int status, std::string_view text);
// writeJSON answers `status` with `json` (already encoded) as
// "application/json; charset=utf-8".
Result<void> writeJSON(ResponseWriter& w, int status, std::string_view json);

// The standard reason phrase of `status` ("Not Found"), "" when unknown.
std::string_view reasonPhrase(int status);

struct ServerOptions {
  // A header block must be complete within this time after its first byte (after the
  // connection's start for its first request); else the connection closes.
  Duration readHeaderTimeout = kDefaultReadHeaderTimeout;
  // A kept-alive connection waiting for its next request closes after this time.
  Duration idleTimeout = kDefaultIdleTimeout;
  // When non-zero, the whole body must be read within this time after its header
  // block; reads past it fail with ErrTimeout.
  Duration bodyReadTimeout = Duration::zero();
  // When non-zero, each read of a body must get a byte within this time; else it
  // fails with ErrTimeout (the handler ends, the connection closes).
  Duration bodyIdleTimeout = kDefaultBodyIdleTimeout;
  // How long the rest of a body the handler left unread is drained after the answer.
  Duration drainTimeout = kDefaultDrainTimeout;
  // When non-zero, each write must make progress within this time.
  Duration writeTimeout = Duration::zero();
  // Connections served at once; 0: connectionCap(the process's open-file limit).
  // At the cap a new connection replaces the oldest one waiting for a request (never
  // sent one, or idle between two); when every one is busy it is closed at once.
  std::size_t maxConnections = 0;
  // A larger header block is answered with 431.
  std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  // Body cap of every request unless a guard or route changes it (nullopt: none).
  std::optional<std::uint64_t> maxBodyBytes = kDefaultMaxBodyBytes;
  // How long shutdown waits for the threads of torn-down requests after the grace.
  Duration stragglerWait = kDefaultStragglerWait;
  // Parent of every request's context.
  Context baseContext;
  // Prefix of the server's log lines ("files: "); empty: nothing is logged.
  std::string logPrefix;
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down with no grace when still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // listen binds `host`:`port` (port 0: any free port) and starts accepting on a
  // thread of its own. Fails when the address is invalid or in use, or when called
  // twice.
  Result<void> listen(std::string_view host, std::uint16_t port);
  // The bound port (0 before listen).
  std::uint16_t port() const;
  // The bound address ("127.0.0.1:41234").
  Endpoint address() const;

  // shutdown stops accepting, closes idle connections, lets requests in flight finish
  // until `grace` has passed, then tears down the remaining ones (their reads and
  // writes fail, their context is cancelled), waits a short while for their threads
  // and returns. Returns true when every request finished within the grace. Calling
  // it again does nothing more.
  bool shutdown(Duration grace);

  // Connections open now (accepted and not yet finished), for tests and status.
  std::size_t activeConnections() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

// serveBytes runs the connection loop over `input` as one connection's bytes and
// returns what the server wrote back; the parser, the body reader, the handler and
// the response writer all run as for a socket. For the fuzzer and parser tests.
std::string serveBytes(std::string_view input, const Handler& handler, ServerOptions options = {});

}  // namespace varlo::http
