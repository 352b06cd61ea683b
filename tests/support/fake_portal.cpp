#include "support/fake_portal.h"

#include <array>
#include <condition_variable>
#include <cstdio>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/router.h"

namespace varlo::testsupport {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- FakePortal ----

namespace {
// The portal's largest bodies (uploads of logs) stay well under this.
constexpr std::uint64_t kRecordCap = 64ULL << 20;

// Kept so that on() can build the router again from the full list.
struct RouteSpec {
  std::string method;
  std::string pattern;
  http::Handler handler;
};
}  // namespace

// The server's handler holds a shared_ptr of its own to this, so requests still running can use it
// while the portal is being destroyed.
struct FakePortal::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> recorded;       // guarded by mu
  std::vector<RouteSpec> routes;               // guarded by mu
  std::shared_ptr<const http::Router> router;  // guarded by mu; rebuilt by on()

  void serve(http::Request& req, http::ResponseWriter& w) {
    RecordedRequest rec;
    rec.method = req.method();
    rec.path = req.path();
    rec.rawQuery = req.rawQuery();
    rec.headers = req.headers();
    req.setBodyLimit(kRecordCap);
    auto body = req.readAll();
    // After a failed read the body stays empty, and the request is still recorded below.
    if (body) rec.body = *body;
    std::shared_ptr<const http::Router> r;
    {
      // The record and the router pointer are taken under one lock, but the handler runs without
      // it, so it may itself call on() or requests().
      std::lock_guard lock(mu);
      // Copied, not moved, because rec.body is handed to the handler further down.
      recorded.push_back(rec);
      r = router;
      cv.notify_all();
    }
    if (!body) {
      (void)http::writeText(w, 400, "bad body\n");  // the client is gone or broke the body
      return;
    }
    // There is no router before the first on(); the empty match then leads to the 404.
    auto m = r ? r->lookup(req.method(), req.rawPath()) : http::Router::Match{};
    if (!m.handler) {
      (void)http::writeText(w, 404, "404 page not found\n");  // as above
      return;
    }
    for (auto& [k, v] : m.values) req.setPathValue(k, v);
    // readAll() has used up the body, so it is put back for the handler to read from the start.
    req.resetBody(std::move(rec.body));
    (*m.handler)(req, w);
  }
};

std::string RecordedRequest::query(std::string_view name) const {
  // Builds a request around the recorded query, so its decoding is that of http::Request:
  // "a=1&b=2" becomes "/?a=1&b=2". A query that cannot be parsed gives an empty string.
  auto r = http::Request::make("GET", "/?" + rawQuery);
  return r ? r->query(name) : std::string();
}

http::ServerOptions FakePortal::shortOptions() {
  http::ServerOptions o;
  o.readHeaderTimeout = 5s;
  o.idleTimeout = 5s;
  o.maxBodyBytes = std::nullopt;
  return o;
}

FakePortal::FakePortal(http::ServerOptions options) : state_(std::make_shared<State>()) {
  server_ = std::make_unique<http::Server>(
      [s = state_](http::Request& req, http::ResponseWriter& w) { s->serve(req, w); },
      std::move(options));
  // Port 0 lets the system pick a free port, which port() and url() then report. A failed listen
  // marks the test as failed but does not stop it.
  if (auto r = server_->listen("127.0.0.1", 0); !r) {
    ADD_FAILURE() << "fake portal: " << r.error().message();
  }
}

FakePortal::~FakePortal() {
  server_->shutdown(1s);
}

std::string FakePortal::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

std::uint16_t FakePortal::port() const {
  return server_->port();
}

void FakePortal::on(std::string_view method, std::string_view pattern, http::Handler handler) {
  std::lock_guard lock(state_->mu);
  auto& routes = state_->routes;
  // The same method and pattern text replaces the earlier route: a second on("GET", "/a", ...)
  // leaves only the new handler.
  std::erase_if(routes,
                [&](const RouteSpec& r) { return r.method == method && r.pattern == pattern; });
  routes.push_back({std::string(method), std::string(pattern), std::move(handler)});
  // A new router rather than a change to the current one, which serve() uses outside the lock once
  // it has taken the pointer.
  auto router = std::make_shared<http::Router>();
  for (const auto& r : routes) router->handle(r.method, r.pattern, r.handler);
  state_->router = std::move(router);
}

void FakePortal::on(std::string_view method, std::string_view pattern, Reply reply) {
  // The reply is captured by value, so it serves any number of requests after the caller's object
  // is gone.
  on(method, pattern, [reply](http::Request&, http::ResponseWriter& w) {
    for (const auto& [k, v] : reply.headers) w.header().set(k, v);
    w.header().set("Content-Type", reply.contentType);
    w.header().set("Content-Length", std::to_string(reply.body.size()));
    w.writeHeader(reply.status);
    (void)w.write(reply.body);  // a client gone away is the test's to notice
  });
}

std::vector<RecordedRequest> FakePortal::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

std::size_t FakePortal::requestCount() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded.size();
}

// Counts from the last clearRequests(). serve() notifies before it routes, so true does not mean
// that the handler has run or the reply was sent.
bool FakePortal::waitForRequests(std::size_t n, Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->recorded.size() >= n; });
}

void FakePortal::clearRequests() {
  std::lock_guard lock(state_->mu);
  state_->recorded.clear();
}

// ---- RawConn ----

struct RawConn::Impl {
  asio::io_context ioc{1};
  tcp::socket sock{ioc};

  // Runs one asynchronous operation to its end or until `limit`, then cancels it.
  template <typename Start>
  std::pair<boost::system::error_code, std::size_t> run(Start start, Duration limit) {
    boost::system::error_code ec = asio::error::timed_out;
    std::size_t n = 0;
    bool done = false;
    start([&](const boost::system::error_code& e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    // An io_context that ran out of work stays stopped; without the restart, run_for would return
    // at once from the second operation on.
    ioc.restart();
    ioc.run_for(limit);
    // The handler writes to this function's locals, so after the cancel the context must run until
    // it has been called. The abort is then reported as a timeout, while an operation that ended
    // just before the cancel keeps its own result.
    if (!done) {
      boost::system::error_code ignored;
      sock.cancel(ignored);
      ioc.restart();
      ioc.run();
      if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    }
    return {ec, n};
  }
};

RawConn::RawConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawConn::~RawConn() = default;

std::unique_ptr<RawConn> RawConn::dial(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    ADD_FAILURE() << "connect to 127.0.0.1:" << port << ": " << ec.message();
    return nullptr;
  }
  return std::unique_ptr<RawConn>(new RawConn(std::move(impl)));
}

// On false, part of the data may already have gone out.
bool RawConn::send(std::string_view data, Duration limit) {
  auto [ec, n] = impl_->run(
      [&](auto handler) { asio::async_write(impl_->sock, asio::buffer(data), handler); }, limit);
  return !ec && n == data.size();
}

std::string RawConn::recvSome(Duration limit) {
  // Bytes left by readResponse() come first, without touching the socket.
  if (!pending_.empty()) return std::exchange(pending_, {});
  std::array<char, 64 * 1024> buf;
  auto [ec, n] = impl_->run(
      [&](auto handler) { impl_->sock.async_read_some(asio::buffer(buf), handler); }, limit);
  // A timeout returns an empty string and leaves the connection open; another error, such as end
  // of stream or a reset, marks the peer as gone.
  if (ec && ec != asio::error::timed_out) peerClosed_ = true;
  return std::string(buf.data(), n);
}

std::string RawConn::recvUntilClose(Duration limit) {
  auto end = Clock::now() + limit;
  std::string out = std::exchange(pending_, {});
  while (!peerClosed_ && Clock::now() < end) {
    // The limit covers the whole call, so each read gets only the time that is left. What has come
    // is returned even if the peer did not close.
    out += recvSome(end - Clock::now());
  }
  return out;
}

std::optional<RawResponse> RawConn::readResponse(Duration limit, bool head) {
  auto end = Clock::now() + limit;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(8 << 20);
  // A reply to HEAD may carry a Content-Length but has no body; without the skip the parser would
  // wait for those bytes.
  if (head) parser.skip(true);
  std::string buf = std::exchange(pending_, {});
  for (;;) {
    std::size_t used = 0;
    // put() may stop once the header is complete, so it is called again with the rest for the
    // body.
    while (used < buf.size() && !parser.is_done()) {
      boost::system::error_code ec;
      auto n = parser.put(asio::buffer(buf.data() + used, buf.size() - used), ec);
      // A header cut in the middle stays in `buf` and is put again together with the next bytes.
      if (ec == bhttp::error::need_more) break;
      if (ec) return std::nullopt;
      used += n;
      if (n == 0) break;
    }
    buf.erase(0, used);
    if (parser.is_done()) break;
    // Reached when the peer closed or the time is up. With 40 of 100 bytes announced by
    // Content-Length, put_eof fails and the result is nullopt.
    if (peerClosed_ || Clock::now() >= end) {
      boost::system::error_code ec;
      parser.put_eof(ec);  // a body that ends with the connection
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
    auto more = recvSome(end - Clock::now());
    buf += more;
  }
  // Bytes after this response, such as the start of a second one on the same connection, wait for
  // the next read.
  pending_ = std::move(buf);
  RawResponse out;
  auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    out.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = msg.body();
  return out;
}

void RawConn::close(bool reset) {
  boost::system::error_code ec;
  // Linger with a zero time makes close send a reset instead of an orderly end and drop unsent
  // data; it has to be set before the close.
  if (reset) impl_->sock.set_option(asio::socket_base::linger(true, 0), ec);
  impl_->sock.close(ec);
}

// ---- runCommand ----

// (A POSIX shell's; the Windows tests have no use for it.)
#if !defined(_WIN32)
CommandResult runCommand(const std::string& command) {
  CommandResult out;
  // The pipe carries standard output only; a command that wants its errors included must redirect
  // them with 2>&1.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.output.append(buf.data(), n);
  // Called after reading to the end, so the command is not stuck on a full pipe while pclose waits
  // for it.
  int status = ::pclose(p);
  // A shell ending with exit 3 gives 3; one ended by a signal has no exit code and gives -1.
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}
#endif

}  // namespace varlo::testsupport
