// The HTTP client's WinHTTP side against the project's own server on 127.0.0.1, in
// the same process: the head, pull-style bodies, limits, cancellation and errors.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/http_server.h"
#include "net/router.h"
#include "net/socket.h"

namespace varlo::http {
namespace {

using namespace std::chrono_literals;

constexpr Duration kPrompt = 2s;

// The server of a test, with what it saw.
struct Peer {
  Router router;
  std::unique_ptr<Server> server;
  std::mutex mu;
  std::vector<std::string> userAgents;

  void start() {
    ServerOptions o;
    o.maxBodyBytes = std::nullopt;
    server = std::make_unique<Server>(router.handler(), o);
    auto r = server->listen("127.0.0.1", 0);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server->port(), path);
  }
};

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// Waits on the request's context, so that the server's shutdown ends the handler.
void stall(Request& req) {
  (void)req.context().waitFor(30s);
}

class WinHttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.router.handle("GET", "/hello", [this](Request& req, ResponseWriter& w) {
      {
        std::lock_guard lock(peer.mu);
        peer.userAgents.push_back(req.header("User-Agent"));
      }
      w.header().set("X-Answer", "42");
      (void)writeText(w, 200, "bonjour");
    });
    peer.router.handle("GET", "/teapot", [](Request&, ResponseWriter& w) {
      (void)writeText(w, 418, "no coffee");
    });
    peer.router.handle("POST", "/count", [](Request& req, ResponseWriter& w) {
      auto body = req.readAll();
      if (!body) return (void)writeText(w, 400, body.error().message());
      (void)writeText(w, 200, fmt::format("{} {} {}", body->size(),
                                          req.contentLength() ? "length" : "chunked",
                                          body->empty() ? '-' : body->back()));
    });
    peer.router.handle("GET", "/big", [](Request&, ResponseWriter& w) {
      w.header().set("Content-Length", std::to_string(8 << 20));
      std::string piece(64 * 1024, '\0');
      for (int i = 0; i < 128; ++i) {
        std::fill(piece.begin(), piece.end(), static_cast<char>('a' + i % 26));
        if (!w.write(piece)) return;
      }
    });
    peer.router.handle("GET", "/redirect", [this](Request& req, ResponseWriter& w) {
      int left = std::stoi(req.query("n").empty() ? "0" : req.query("n"));
      w.header().set("Location",
                     left > 0 ? peer.url(fmt::format("/redirect?n={}", left - 1)) : peer.url("/hello"));
      (void)writeText(w, 302, "ailleurs");
    });
    peer.router.handle("POST", "/redirect", [this](Request&, ResponseWriter& w) {
      w.header().set("Location", peer.url("/hello"));
      (void)writeText(w, 303, "ailleurs");
    });
    peer.router.handle("GET", "/silent", [](Request& req, ResponseWriter&) { stall(req); });
    peer.router.handle("GET", "/half", [](Request& req, ResponseWriter& w) {
      w.header().set("Content-Length", "100");
      (void)w.write("debut");
      (void)w.flush();
      stall(req);
    });
    peer.start();
  }
  void TearDown() override { peer.server->shutdown(0s); }

  Peer peer;
};

TEST_F(WinHttpClient, GivesTheHeadThenPullsTheBody) {
  Client c(ClientOptions{.userAgent = "VarloService/test"});
  auto r = c.send(Context(), get(peer.url("/hello")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->statusText(), "200 OK");
  EXPECT_EQ(r->header("x-answer"), "42");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->contentLength(), 7u);
  EXPECT_EQ(r->effectiveUrl(), peer.url("/hello"));
  auto body = r->readAll(1024);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "bonjour");

  // A request's own User-Agent wins over the client's.
  ClientRequest own = get(peer.url("/hello"));
  own.headers.add("User-Agent", "Autre/1");
  auto r2 = c.send(Context(), own);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_TRUE(r2->readAll(1024));
  std::lock_guard lock(peer.mu);
  EXPECT_EQ(peer.userAgents, (std::vector<std::string>{"VarloService/test", "Autre/1"}));

  // Any status is an answer.
  auto teapot = c.send(Context(), get(peer.url("/teapot")));
  ASSERT_TRUE(teapot) << teapot.error().message();
  EXPECT_EQ(teapot->status(), 418);
  EXPECT_EQ(teapot->readAll(1024), "no coffee");
}

TEST_F(WinHttpClient, SendsBodiesFromMemoryAndFromReaders) {
  Client c;
  struct Case {
    const char* name;
    std::size_t size;
    bool reader;
    bool knownLength;
    const char* want;
  } cases[] = {
      {"memory", 300000, false, true, "300000 length z"},
      {"empty POST", 0, false, true, "0 length -"},
      {"reader, length known", 200001, true, true, "200001 length z"},
      {"reader, chunked", 150000, true, false, "150000 chunked z"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (!tc.knownLength && underWine()) {
      // Wine's WinHTTP announces "Content-Length: 0" beside the chunked framing of a
      // POST and sends nothing of the body; Windows sends it as told.
      std::printf("chunked upload skipped under Wine\n");
      continue;
    }
    std::string body(tc.size, 'z');
    ClientRequest req;
    req.method = "POST";
    req.url = peer.url("/count");
    if (tc.reader) {
      auto sent = std::make_shared<std::size_t>(0);
      req.bodyReader = [body, sent](char* buf, std::size_t n) -> Result<std::size_t> {
        std::size_t k = std::min({n, body.size() - *sent, std::size_t{7000}});
        std::memcpy(buf, body.data() + *sent, k);
        *sent += k;
        return k;
      };
      req.bodyLength = tc.knownLength ? static_cast<std::int64_t>(tc.size) : -1;
    } else {
      req.body = body;
    }
    auto r = c.send(Context(), req);
    ASSERT_TRUE(r) << r.error().message();
    auto answer = r->readAll(1024);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(r->status(), 200) << *answer;
    EXPECT_EQ(*answer, tc.want);
  }

  // A reader that fails aborts the request with its error.
  ClientRequest broken;
  broken.method = "POST";
  broken.url = peer.url("/count");
  broken.bodyReader = [](char*, std::size_t) -> Result<std::size_t> {
    return fail("disque illisible");
  };
  broken.bodyLength = 10;
  auto r = c.send(Context(), broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("POST {} : corps de la requête : disque illisible", peer.url("/count")));
}

TEST_F(WinHttpClient, StreamsAHugeBodyThroughASmallBuffer) {
  Client c(ClientOptions{.bufferSize = 64 * 1024});
  auto r = c.send(Context(), get(peer.url("/big")));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<char> buf(10000);
  std::uint64_t total = 0;
  bool inOrder = true;
  for (;;) {
    auto n = r->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != static_cast<char>('a' + ((total + i) / (64 * 1024)) % 26)) inOrder = false;
    }
    total += *n;
  }
  EXPECT_EQ(total, 8u << 20);
  EXPECT_TRUE(inOrder);

  // readAll stops one byte past its cap.
  auto again = c.send(Context(), get(peer.url("/big")));
  ASSERT_TRUE(again);
  auto all = again->readAll(1 << 20);
  ASSERT_FALSE(all);
  EXPECT_TRUE(isError(all.error(), ErrResponseTooLarge)) << all.error().message();
}

TEST_F(WinHttpClient, FollowsRedirectsForGetOnlyAndAtMostTen) {
  Client c;
  auto r = c.send(Context(), get(peer.url("/redirect?n=3")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->effectiveUrl(), peer.url("/hello"));
  EXPECT_EQ(r->readAll(1024), "bonjour");

  auto tooMany = c.send(Context(), get(peer.url("/redirect?n=12")));
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(isError(tooMany.error(), ErrRedirect)) << tooMany.error().message();

  ClientRequest post;
  post.method = "POST";
  post.url = peer.url("/redirect");
  post.body = "x";
  auto p = c.send(Context(), post);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->status(), 303);

  Client noFollow(ClientOptions{.followRedirects = false});
  auto g = noFollow.send(Context(), get(peer.url("/redirect?n=0")));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->status(), 302);
  EXPECT_EQ(g->header("Location"), peer.url("/hello"));
}

TEST_F(WinHttpClient, LimitsAndCancellationEndWaitsAtOnce) {
  {
    // No head within the header limit.
    Client c(ClientOptions{.responseHeaderTimeout = 200ms});
    auto start = Clock::now();
    auto r = c.send(Context(), get(peer.url("/silent")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(isError(r.error(), ErrTimeout)) << r.error().message();
    EXPECT_EQ(r.error().message(),
              fmt::format("GET {} : délai d'attente dépassé : pas de réponse 200 ms après la "
                          "fin de la requête",
                          peer.url("/silent")));
    EXPECT_LT(Clock::now() - start, kPrompt);
  }
  {
    // The overall limit covers reading the body.
    Client c(ClientOptions{.timeout = 300ms});
    auto r = c.send(Context(), get(peer.url("/half")));
    ASSERT_TRUE(r) << r.error().message();
    auto start = Clock::now();
    auto body = r->readAll(1024);
    ASSERT_FALSE(body);
    EXPECT_TRUE(isError(body.error(), ErrTimeout)) << body.error().message();
    EXPECT_LT(Clock::now() - start, kPrompt);
    // Once failed, always failed.
    char b[4];
    auto again = r->read(b, sizeof b);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), body.error().message());
  }
  {
    // Cancelling the read's context ends a stalled body at once.
    Client c;
    auto r = c.send(Context(), get(peer.url("/half")));
    ASSERT_TRUE(r) << r.error().message();
    char b[64];
    auto first = r->read(b, sizeof b);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(b, *first), "debut");
    auto [ctx, cancel] = withCancel(Context());
    std::thread later([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = Clock::now();
    auto n = r->read(ctx, b, sizeof b);
    later.join();
    ASSERT_FALSE(n);
    EXPECT_TRUE(isError(n.error(), ErrCanceled)) << n.error().message();
    EXPECT_LT(Clock::now() - start, kPrompt);
  }
  {
    // And the request's own context, while waiting for the head.
    Client c;
    auto [ctx, cancel] = withCancel(Context());
    std::thread later([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = Clock::now();
    auto r = c.send(ctx, get(peer.url("/silent")));
    later.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(isError(r.error(), ErrCanceled)) << r.error().message();
    EXPECT_LT(Clock::now() - start, kPrompt);
  }
}

TEST_F(WinHttpClient, ErrorsSayWhatWentWrong) {
  Client c;
  // Nobody listens there any more.
  std::uint16_t port;
  {
    auto l = net::Listener::open("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = l->address().port;
  }
  auto refused = c.send(Context(), get(fmt::format("http://127.0.0.1:{}/", port)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isError(refused.error(), ErrConnect)) << refused.error().message();

  for (const char* url : {"ftp://127.0.0.1/", "http://", "pas une adresse"}) {
    SCOPED_TRACE(url);
    auto bad = c.send(Context(), get(url));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(isError(bad.error(), ErrBadUrl)) << bad.error().message();
  }

  ClientRequest badHeader = get(peer.url("/hello"));
  badHeader.headers.add("X-Bad", "a\r\nInjected: 1");
  auto injected = c.send(Context(), badHeader);
  ASSERT_FALSE(injected);

  // A password in the address never shows in an error.
  auto secret = c.send(Context(), get(fmt::format("http://moi:secret@127.0.0.1:{}/", port)));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message().find("secret"), std::string::npos)
      << secret.error().message();

  // The certificate store is the system's; an extra authority is refused, never
  // trusted without a check.
  Client extra(ClientOptions{.extraCaFile = "ca.pem"});
  auto e = extra.send(Context(), get(peer.url("/hello")));
  ASSERT_FALSE(e);

  auto [done, cancel] = withCancel(Context());
  cancel();
  auto none = c.send(done, get(peer.url("/hello")));
  ASSERT_FALSE(none);
  EXPECT_TRUE(isError(none.error(), ErrCanceled));
}

TEST_F(WinHttpClient, ManyRequestsFromManyThreads) {
  Client c(ClientOptions{.reuseConnections = true});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = c.send(Context(), get(peer.url("/hello")));
        if (r && r->status() == 200 && r->readAll(1024) == "bonjour") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace varlo::http
