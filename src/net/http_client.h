// The HTTP client used for every outgoing request of both programs: portal calls,
// installer downloads, file-server calls and pull jobs. A Client holds per-client
// limits (overall time, connect time, response-header time), the proxy rule and the
// User-Agent; `send` returns as soon as the status line and headers have arrived and
// the body is then pulled with `read`, so a 1 MiB-capped JSON answer, a download
// hashed on the fly and a copy into a temporary file all use the same path, in
// bounded memory.
//
// TLS is always verified against the system's certificate store; there is no way to
// turn that off. Redirects are followed (at most 10, to http and https only) for GET.
// Cancelling the request's Context interrupts a transfer at once, whether it waits
// for the headers or for body bytes.
//
// Thread-safety: a Client is immutable after construction; any number of threads may
// call `send` on one Client at the same time. A ClientResponse belongs to one thread
// at a time (it may be handed over to another one between calls).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace varlo::http {

// A time limit passed. The HTTP layer has one such sentinel, shared with the server
// (declared in http_server.h as well, defined with the server). The client fails with
// it when its connect, response-header or overall limit passes; a context's own
// deadline gives the context's error (ErrDeadlineExceeded) instead.
extern const Error ErrTimeout;
// The server could not be reached: connection refused, unknown host, no route.
extern const Error ErrConnect;
// The secure connection failed: untrusted certificate, wrong name, handshake error.
extern const Error ErrTls;
// A redirect was not followed: more than 10 of them, or to another scheme than
// http or https.
extern const Error ErrRedirect;
// The address is not a valid http or https URL.
extern const Error ErrBadUrl;
// readAll met more bytes than its cap allowed.
extern const Error ErrResponseTooLarge;

// Default connection time limit.
inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(30);
// Redirects followed for one GET request before failing.
inline constexpr int kMaxRedirects = 10;

// Header fields in their order, names compared without regard to letter case.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(std::initializer_list<std::pair<std::string, std::string>> fields);

  // add appends a field (several fields may share a name).
  void add(std::string name, std::string value);
  // set replaces every field named `name` with one field (at the first one's place).
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // get gives the first value named `name`.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Streams a request body: copies at most `n` bytes into `buf` and returns how many,
// 0 at the end. An error aborts the request (the error is the request's cause).
using BodyReader = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// Every member of ClientRequest and ClientOptions has a default initializer, so a
// designated initializer names only what it changes: ClientOptions{.timeout = 15s}.
struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  // Sent as given, after Host. Content-Length and Transfer-Encoding are the client's
  // to set and are ignored here. No header is added except Host, the body framing
  // and the client's User-Agent (when the request has none).
  HeaderList headers{};
  // The body, from memory...
  std::string body{};
  // ...or streamed from `bodyReader` when it is set, with `bodyLength` bytes
  // (-1: unknown, the body is sent chunked).
  BodyReader bodyReader{};
  std::int64_t bodyLength = -1;
};

struct ClientOptions {
  // Overall limit from the call to `send` to the end of the body, reading included;
  // nullopt for none (a file may take as long as it takes).
  std::optional<Duration> timeout{};
  // Limit to establish the connection (TCP and TLS).
  Duration connectTimeout = kDefaultConnectTimeout;
  // Limit from the end of the request body to the response's headers; nullopt for
  // none (the other limits still apply).
  std::optional<Duration> responseHeaderTimeout{};
  // Requests go straight to the server whatever the environment says. By default the
  // proxy comes from the environment (http_proxy, https_proxy, no_proxy, ...).
  bool noProxy = false;
  // GET requests follow redirects (at most kMaxRedirects, http and https only);
  // other methods always get the 3xx answer itself.
  bool followRedirects = true;
  // User-Agent of every request that sets none ("VarloService/0.6.0"); empty: none.
  std::string userAgent{};
  // One more certificate authority (PEM file) trusted besides the system's store, for
  // tests with a self-signed server. It never weakens the verification.
  std::string extraCaFile{};
  // Response bytes held while the reader is not reading; the transfer pauses above.
  std::size_t bufferSize = 256 * 1024;
  // Connections are kept open after a request whose answer was read to its end, and
  // reused by the next request of this Client (and of its copies) to the same server.
  // By default each request has a connection of its own.
  bool reuseConnections = false;
};

namespace detail {
struct Transfer;
struct ConnectionPool;
}

// The answer to a request: status and headers, then the body pulled with read.
// The destructor closes it (dropping an unread body closes the connection).
class ClientResponse {
 public:
  ClientResponse();
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  int status() const;
  // "<code> <reason phrase>" as the server sent it ("404 Not Found"), with the
  // standard phrase when the server sent none.
  std::string statusText() const;
  const HeaderList& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  // The declared body length (Content-Length), when there is one.
  std::optional<std::uint64_t> contentLength() const;
  // The address that answered, after redirects.
  std::string effectiveUrl() const;

  // read copies at most `n` (> 0) body bytes into `buf`; 0 means the body has ended. It
  // waits for bytes unless `ctx` or the request's context ends (their error) or a
  // time limit of the client passes (ErrTimeout); a broken transfer fails too. Once
  // it failed, it keeps failing with the same error.
  Result<std::size_t> read(const Context& ctx, char* buf, std::size_t n);
  Result<std::size_t> read(char* buf, std::size_t n);

  // readAll reads the whole body, which must not be longer than `cap` bytes: one
  // byte more fails with ErrResponseTooLarge.
  Result<std::string> readAll(const Context& ctx, std::size_t cap);
  Result<std::string> readAll(std::size_t cap);

  // close releases the transfer; reading afterwards fails. Calling it again is harmless.
  void close();

 private:
  friend class Client;
  explicit ClientResponse(std::unique_ptr<detail::Transfer> t);
  std::unique_ptr<detail::Transfer> t_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // send sends `req` and waits for the status line and headers of the answer (the
  // final one, after redirects). It fails with ErrConnect, ErrTls, ErrTimeout,
  // ErrRedirect or ErrBadUrl (their text in French, the transfer library's own
  // description appended), with the body reader's error, or with the context's error
  // when `ctx` ends first. Any HTTP status is a success.
  Result<ClientResponse> send(const Context& ctx, ClientRequest req) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<const std::string> caBundle_;  // system store + extraCaFile, if set
  std::shared_ptr<detail::ConnectionPool> pool_;  // with reuseConnections
  std::optional<Error> setupError_;
};

// The standard reason phrase of an HTTP status ("Not Found"), empty when unknown.
std::string_view statusPhrase(int code);

}  // namespace varlo::http
