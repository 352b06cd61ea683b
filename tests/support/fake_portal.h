// Test peers for HTTP code:
//   - FakePortal: a real HTTP server (ours) on 127.0.0.1:0 whose routes the test sets
//     and whose requests it records, standing in for the portal;
//   - RawConn: a loopback TCP client for tests that write and read the bytes
//     themselves (timeouts, broken requests, 100-continue);
//   - runCommand: runs a shell command line (curl as the peer) and captures its output.
// FakePortal is thread-safe; a RawConn belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "net/http_server.h"

namespace varlo::testsupport {

using namespace std::chrono_literals;

// A canned answer: status, body (JSON unless said otherwise), extra headers.
struct Reply {
  Reply(int s = 200, std::string b = {}, std::string type = "application/json; charset=utf-8")
      : status(s), body(std::move(b)), contentType(std::move(type)) {}
  int status;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct RecordedRequest {
  std::string method;
  std::string path;      // decoded
  std::string rawQuery;  // as sent
  http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return headers.get(name); }
  // The first decoded value of query parameter `name`.
  std::string query(std::string_view name) const;
};

class FakePortal {
 public:
  // Starts listening on 127.0.0.1 (any port); a failure is a test failure.
  explicit FakePortal(http::ServerOptions options = shortOptions());
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;
  std::uint16_t port() const;

  // on routes `method` and `pattern` ("/api/v1/jobs/{id}") to `handler`, or to a
  // canned reply. A later call for the same route replaces it. The handler sees the
  // request body as sent (the portal has already recorded it).
  void on(std::string_view method, std::string_view pattern, http::Handler handler);
  void on(std::string_view method, std::string_view pattern, Reply reply);

  // Every request so far, routed or not, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `n` requests arrived or `limit` passed; true when they did.
  bool waitForRequests(std::size_t n, Duration limit = 5s) const;
  void clearRequests();

  // Time limits short enough for tests.
  static http::ServerOptions shortOptions();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
};

// One parsed HTTP response.
struct RawResponse {
  int status = 0;
  http::Headers headers;
  std::string body;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:`port`; nullptr (and a test failure) when it cannot.
  static std::unique_ptr<RawConn> dial(std::uint16_t port);
  ~RawConn();

  // Writes all of `data`; false when the connection failed or `limit` passed.
  bool send(std::string_view data, Duration limit = 5s);
  // Bytes that arrive within `limit` (at least one unless the peer closed or the
  // time passed).
  std::string recvSome(Duration limit);
  // Everything until the peer closes or `limit` passes; peerClosed() tells which.
  std::string recvUntilClose(Duration limit);
  // One response: header block, then a body by Content-Length, chunked, or until
  // close. `head`: the answer to a HEAD request (no body). nullopt when the
  // connection ended or `limit` passed first.
  std::optional<RawResponse> readResponse(Duration limit = 5s, bool head = false);
  bool peerClosed() const { return peerClosed_; }
  // Closes at once; with `reset`, with a TCP reset (SO_LINGER 0).
  void close(bool reset = false);

 private:
  struct Impl;
  explicit RawConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string pending_;  // received, not yet consumed by readResponse
  bool peerClosed_ = false;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output
};
// Runs `command` with /bin/sh; standard error goes to the test's own.
CommandResult runCommand(const std::string& command);

}  // namespace varlo::testsupport
