// ctest-timeout: 300
#include "net/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/router.h"
#include "platform/fd.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"

namespace varlo::http {
namespace {

using namespace std::chrono_literals;
using testsupport::RawConn;
using testsupport::runCommand;

// Short header and idle limits let the tests that wait for the server to drop a connection finish
// in well under a second each. Tests that pause between requests on one connection must stay below
// 300 ms, or pass options of their own.
ServerOptions fastOptions() {
  ServerOptions o;
  o.readHeaderTimeout = 300ms;
  o.idleTimeout = 300ms;
  return o;
}

// Port 0 lets the kernel pick a free port, so tests can run side by side; callers read the real
// one from port(). EXPECT is used because ASSERT cannot stand in a function that returns a value,
// so a failed listen marks the test as failed and still hands back the server.
std::unique_ptr<Server> startServer(Handler h, ServerOptions o = fastOptions()) {
  auto s = std::make_unique<Server>(std::move(h), std::move(o));
  auto r = s->listen("127.0.0.1", 0);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return s;
}

std::string url(const Server& s, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
}

// Waits until `pred` holds, up to `limit`.
template <typename Pred>
bool eventually(Pred pred, Duration limit = 3s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // The last check after the deadline catches a condition that came true during the final sleep.
  // The predicate may run many times, so it must tolerate being repeated.
  return pred();
}

// Reads the whole body and answers its size, or the read error.
void countBody(Request& req, ResponseWriter& w) {
  // One fixed buffer is reused for every read, so the handler's own memory does not grow with the
  // body. The constant-memory test depends on this.
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    // A read has three outcomes: an error, a count of bytes, or zero for the end of the body.
    auto n = req.read(buf.data(), buf.size());
    if (!n) {
      // Only the body cap becomes 413; broken chunks, short bodies and timeouts all become 400.
      // The error text is sent as the body, which lets tests tell apart failures that share a
      // status.
      int status = isError(n.error(), ErrBodyTooLarge) ? 413 : 400;
      (void)writeText(w, status, n.error().message());
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  (void)writeText(w, 200, std::to_string(total));
}

TEST(HttpServer, RouterAnswersOnTheWire) {
  Router r;
  // The handler reports both ends of the connection, so the GET below checks the peer address and
  // the local port in one string.
  r.handle("GET", "/a", [](Request& req, ResponseWriter& w) {
    (void)writeText(w, 200, req.remote().ip + " " + std::to_string(req.local().port));
  });
  r.handle("POST", "/a", countBody);
  auto s = startServer(r.handler());
  auto c = RawConn::dial(s->port());
  ASSERT_TRUE(c);

  // Every request in this test uses the same connection, so the 404 and 405 answers must also be
  // framed well enough for the next request to work.
  ASSERT_TRUE(c->send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto notFound = c->readResponse();
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, "404 page not found\n");
  EXPECT_EQ(notFound->headers.get("Content-Type"), "text/plain; charset=utf-8");

  ASSERT_TRUE(c->send("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  auto notAllowed = c->readResponse();
  ASSERT_TRUE(notAllowed);
  EXPECT_EQ(notAllowed->status, 405);
  // Only GET and POST were registered for this path; HEAD is listed because the router lets a GET
  // route answer it.
  EXPECT_EQ(notAllowed->headers.get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(notAllowed->body, "Method Not Allowed\n");

  // HEAD then GET on one connection: the second answer parses only if the first
  // carried no body.
  ASSERT_TRUE(c->send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The answer to HEAD announces the length a GET would have, yet no body follows, so the reader
  // must be told not to wait for one.
  auto head = c->readResponse(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::string expected = "127.0.0.1 " + std::to_string(s->port());
  EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(expected.size()));
  auto get = c->readResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, expected);
}

TEST(HttpServer, ResponseFraming) {
  Router r;
  r.handle("GET", "/small", [](Request&, ResponseWriter& w) { (void)w.write("hello"); });
  // Three writes of 5000 bytes make 15000 bytes without a declared length, and the table below
  // expects them chunked. The single 5-byte write above is expected with a Content-Length instead.
  r.handle("GET", "/big", [](Request&, ResponseWriter& w) {
    for (int i = 0; i < 3; ++i) (void)w.write(std::string(5000, 'a' + i));
  });
  r.handle("GET", "/declared", [](Request&, ResponseWriter& w) {
    // A length set by the handler is binding: "abc" fills it, and the fourth byte is refused
    // instead of reaching the client, where it would be taken for the start of the next response.
    w.header().set("Content-Length", "3");
    EXPECT_TRUE(w.write("abc"));
    EXPECT_TRUE(isError(w.write("d").error(), ErrContentLength));
  });
  r.handle("GET", "/nocontent", [](Request&, ResponseWriter& w) {
    // A 204 answer has no body, so the write fails and the client sees neither a length nor
    // chunked encoding.
    w.writeHeader(204);
    EXPECT_TRUE(isError(w.write("x").error(), ErrBodyNotAllowed));
  });
  auto s = startServer(r.handler());
  auto c = RawConn::dial(s->port());
  ASSERT_TRUE(c);

  struct Case {
    std::string path;
    int status;
    std::string lengthHeader;
    std::string transferEncoding;
    std::size_t bodySize;
  };
  const Case cases[] = {
      {"/small", 200, "5", "", 5},
      {"/big", 200, "", "chunked", 15000},
      {"/declared", 200, "3", "", 3},
      {"/nocontent", 204, "", "", 0},
  };
  // The cases share one connection, so a stray or missing byte in one response would break the
  // parsing of the next.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    ASSERT_TRUE(c->send("GET " + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = c->readResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, k.status);
    EXPECT_EQ(resp->headers.get("Content-Length"), k.lengthHeader);
    EXPECT_EQ(resp->headers.get("Transfer-Encoding"), k.transferEncoding);
    EXPECT_EQ(resp->body.size(), k.bodySize);
    EXPECT_FALSE(resp->headers.get("Date").empty());
  }

  // HTTP/1.0 without keep-alive: no chunks, the body ends with the connection.
  auto old = RawConn::dial(s->port());
  ASSERT_TRUE(old->send("GET /big HTTP/1.0\r\n\r\n"));
  auto all = old->recvUntilClose(5s);
  EXPECT_TRUE(old->peerClosed());
  // The raw bytes are searched, headers included, because without a length or chunks the body is
  // delimited only by the close.
  EXPECT_EQ(all.find("chunked"), std::string::npos);
  // The third write must arrive as one unbroken run of 5000 letters, which shows both that the
  // body is complete and that no chunk header was put inside it.
  EXPECT_NE(all.find(std::string(5000, 'c')), std::string::npos);
}

TEST(HttpServer, KeepAliveUntilIdleTimeout) {
  auto s = startServer([](Request&, ResponseWriter& w) { (void)writeText(w, 200, "ok"); });
  auto c = RawConn::dial(s->port());
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = c->readResponse();
    ASSERT_TRUE(resp) << "request " << i;
    EXPECT_EQ(resp->body, "ok");
    std::this_thread::sleep_for(100ms);  // well within the 300 ms idle limit
  }
  // No further request follows, so the idle limit must end the connection. The 5 s is just how
  // long the test is willing to wait.
  auto rest = c->recvUntilClose(5s);
  EXPECT_TRUE(c->peerClosed()) << "idle connection still open";
  EXPECT_EQ(rest, "");
  // The client may see the close before the server has updated its count, so the count is polled.
  EXPECT_TRUE(eventually([&] { return s->activeConnections() == 0; }));
}

TEST(HttpServer, IncompleteHeaderClosesAfterReadHeaderTimeout) {
  auto s = startServer([](Request&, ResponseWriter& w) { (void)writeText(w, 200, "ok"); });
  {
    SCOPED_TRACE("stalled");
    auto c = RawConn::dial(s->port());
    // The blank line that ends the header block is missing, so the request never becomes complete
    // and the handler has nothing to answer.
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(c->recvUntilClose(5s), "");
    EXPECT_TRUE(c->peerClosed());
  }
  {
    SCOPED_TRACE("trickling");  // bytes keep coming, but the block never completes in time
    auto c = RawConn::dial(s->port());
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n"));
    // Each round adds a complete field and waits up to 100 ms, about 5 s over 50 rounds against a
    // limit of 300 ms. A limit that restarted with each arriving byte would not fire here, so it
    // must cover the whole header block.
    for (int i = 0; i < 50 && !c->peerClosed(); ++i) {
      // A failed send means the server has already closed, which is the outcome checked after the
      // loop.
      if (!c->send("X-A: b\r\n")) break;
      c->recvSome(100ms);
    }
    EXPECT_TRUE(c->peerClosed());
  }
  {
    SCOPED_TRACE("silent");  // connected, nothing sent
    auto c = RawConn::dial(s->port());
    EXPECT_EQ(c->recvUntilClose(5s), "");
    EXPECT_TRUE(c->peerClosed());
  }
}

TEST(HttpServer, BodyCap) {
  ServerOptions o = fastOptions();
  o.maxBodyBytes = 1000;
  auto s = startServer(countBody, o);
  // Encodes n bytes in chunks of at most 300: for 1000 the sizes are 300, 300, 300 and 100,
  // written in hex as 12c, 12c, 12c and 64, followed by the zero chunk that ends the body.
  auto chunked = [](std::size_t n) {
    std::string body;
    for (std::size_t left = n; left > 0;) {
      std::size_t k = std::min<std::size_t>(left, 300);
      body += fmt::format("{:x}\r\n{}\r\n", k, std::string(k, 'z'));
      left -= k;
    }
    return body + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // The cap is inclusive: 1000 bytes pass and 1001 are refused. The chunked body of 1000 bytes is
  // longer than that on the wire, so its passing shows that the cap counts decoded data and not
  // the chunk framing. Each request text starts at its framing header, since the loop puts the
  // request line and Host before it.
  const Case cases[] = {
      {"at cap", "Content-Length: 1000\r\n\r\n" + std::string(1000, 'x'), 200, "1000"},
      {"past cap", "Content-Length: 1001\r\n\r\n" + std::string(1001, 'x'), 413,
       ErrBodyTooLarge.message()},
      {"chunked at cap", "Transfer-Encoding: chunked\r\n\r\n" + chunked(1000), 200, "1000"},
      {"chunked past cap", "Transfer-Encoding: chunked\r\n\r\n" + chunked(1500), 413,
       ErrBodyTooLarge.message()},
      {"far past cap", "Content-Length: 3000000\r\n\r\n" + std::string(3000000, 'x'), 413,
       ErrBodyTooLarge.message()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = RawConn::dial(s->port());
    // The whole request goes out before the answer is read. With 3000000 bytes the server must
    // therefore keep taking input after the handler has given up, or the send could fail and the
    // 413 be lost.
    ASSERT_TRUE(c->send("POST /up HTTP/1.1\r\nHost: x\r\n" + k.request));
    auto resp = c->readResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, k.status);
    EXPECT_EQ(resp->body, k.body);
  }
}

// Reads one number from the kernel's status text for this process, or -1 if the field is missing.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon and the match at position 0 keep a longer field name from matching. For a line
    // such as "VmRSS:   1234 kB", stol skips the blanks and stops at the unit, giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST(HttpServer, UncappedRouteStreamsGigabytesInConstantMemory) {
  Router r;
  r.handle("PUT", "/up", countBody, BodyLimit::none());
  r.handle("PUT", "/capped", countBody);
  auto s = startServer(r.handler());

#if defined(__SANITIZE_ADDRESS__)
  // Both sizes exceed what a signed 32-bit integer can hold, so a byte counter of that width
  // anywhere on the path would show up. The ULL suffix keeps the shift itself in 64 bits.
  const std::uint64_t size = 2ULL << 30;  // the sanitizer build is slower
#else
  const std::uint64_t size = 3ULL << 30;
#endif
  // Reset the peak so that it measures this transfer only.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // The stream above is a temporary, destroyed at the end of its statement, so the reset has been
  // written before this baseline is taken.
  long before = statusKiB("VmRSS");
  // The server runs inside the test process while curl and head are children, so the memory
  // figures cover the server and not the client. Reading from a pipe, curl cannot know the size
  // and sends the body chunked.
  auto res = runCommand("head -c " + std::to_string(size) + " /dev/zero | curl -sS -T - " +
                        url(*s, "/up"));
  long peak = statusKiB("VmHWM");
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.output, std::to_string(size));
  // A missing field gives -1, which would make the difference below meaningless, so the baseline
  // is checked first.
  ASSERT_GT(before, 0);
  // The figures are in KiB, so the bound is 64 MiB for a transfer of at least 2 GiB; buffering the
  // body anywhere in the server would break it.
  EXPECT_LT(peak - before, 64 * 1024) << "peak RSS grew by " << (peak - before) << " KiB";

  // The same upload on a capped route stops at the default cap.
  auto capped =
      runCommand("head -c 50M /dev/zero 2>/dev/null | curl -sS -T - " + url(*s, "/capped"));
  // Only the printed answer is compared, not the exit code, because an upload cut short by the
  // server may count as a failure for curl.
  EXPECT_EQ(capped.output, ErrBodyTooLarge.message());
}

TEST(HttpServer, ExpectContinue) {
  Router r;
  r.handle("PUT", "/up", countBody, BodyLimit::none());
  r.handle("PUT", "/refuse", [](Request&, ResponseWriter& w) { (void)writeText(w, 403, "no"); });
  auto s = startServer(r.handler());

  {
    SCOPED_TRACE("curl");
    testsupport::TempDir dir{"expect"};
    auto file = (dir.path() / "expect_upload.bin").string();
    { std::ofstream(file) << std::string(200 * 1024, 'e'); }
    auto start = Clock::now();
    // curl holds the body back for up to 20 s unless told to go on.
    auto res = runCommand("curl -sS --expect100-timeout 20 -H 'Expect: 100-continue' -T " + file +
                          " " + url(*s, "/up"));
    EXPECT_EQ(res.output, std::to_string(200 * 1024));
    // The 10 s bound lies well below curl's own 20 s wait, so passing it means that the interim
    // answer arrived and not that curl gave up waiting.
    EXPECT_LT(Clock::now() - start, 10s) << "no 100 Continue: curl waited for its timeout";
  }
  {
    SCOPED_TRACE("raw");
    auto c = RawConn::dial(s->port());
    ASSERT_TRUE(c->send(
        "PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The interim answer must arrive on its own, before any body byte is sent. If the server
    // waited for the body first, both sides would wait for each other.
    EXPECT_EQ(c->recvSome(5s), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c->send("hello"));
    auto resp = c->readResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "5");
  }
  {
    SCOPED_TRACE("refused without reading");
    auto c = RawConn::dial(s->port());
    ASSERT_TRUE(c->send(
        "PUT /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // This handler does not read the body, so nothing asks the client to go on and the first
    // status line must already be the final one.
    auto resp = c->readResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 403);  // and no 100 Continue before it
    // The client may or may not still send its 5 bytes, so the start of a next request could not
    // be told from body data. Closing avoids that ambiguity.
    EXPECT_EQ(resp->headers.get("Connection"), "close");
  }
}

TEST(HttpServer, ShutdownLetsRequestInFlightFinish) {
  // Set on a server thread and polled from the test thread, hence atomic.
  std::atomic<bool> started{false};
  auto s = startServer([&](Request&, ResponseWriter& w) {
    started = true;
    std::this_thread::sleep_for(300ms);
    (void)writeText(w, 200, "done");
  });
  auto idle = RawConn::dial(s->port());  // an idle connection is closed at once
  std::optional<testsupport::RawResponse> resp;
  std::thread client([&] {
    auto c = RawConn::dial(s->port());
    if (c && c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) resp = c->readResponse(5s);
  });
  // Shutdown must start while the handler is running; any earlier, the request might be turned
  // away instead of being allowed to finish.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The handler needs about 300 ms, well inside the 5 s of grace, so shutdown must report that
  // everything ended in time.
  EXPECT_TRUE(s->shutdown(5s));
  // The client thread writes resp without a lock, so it must be joined before resp is read.
  client.join();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(resp->headers.get("Connection"), "close");
  idle->recvUntilClose(1s);
  EXPECT_TRUE(idle->peerClosed());
  // The count is read directly and not polled: once shutdown has returned true, no connection may
  // be left.
  EXPECT_EQ(s->activeConnections(), 0u);
  auto after = runCommand("curl -sS --max-time 2 " + url(*s, "/") + " 2>/dev/null");
  EXPECT_NE(after.exitCode, 0) << "still accepting after shutdown";
}

TEST(HttpServer, ShutdownReturnsAfterGraceWhenRequestHangs) {
  std::atomic<bool> started{false}, sawCancel{false}, writeFailed{false}, ended{false};
  auto s = startServer([&](Request& req, ResponseWriter& w) {
    started = true;
    // Waits for the request's context to be cancelled, at most 20 s. Shutdown is expected to
    // cancel it once the grace period is over, which lets a handler that cooperates stop early.
    sawCancel = req.context().waitFor(20s);
    // A small write may just land in a buffer and succeed, so the flush is needed to bring the
    // failure out. Either one failing counts.
    writeFailed = !w.write("late").has_value() || !w.flush().has_value();
    // Set last, so that once the test sees it, the other two flags have their final values.
    ended = true;
  });
  // These two are plain variables written by the client thread, and are read only after the join.
  std::string got;
  bool closed = false;
  std::thread client([&] {
    auto c = RawConn::dial(s->port());
    if (!c || !c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return;
    got = c->recvUntilClose(10s);
    closed = c->peerClosed();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto begin = Clock::now();
  // False means that the grace period ran out with a request still active. The time check that
  // follows shows that shutdown did not sit out the handler's 20 s wait.
  EXPECT_FALSE(s->shutdown(200ms));
  EXPECT_LT(Clock::now() - begin, 3s);
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(writeFailed);
  client.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(eventually([&] { return s->activeConnections() == 0; }));
}

TEST(HttpServer, PeerGoneIsAFailedReadOrWrite) {
  // Shared by both handlers and the test thread; as in the hanging-request test, ended is stored
  // last and announces that the other flags are final.
  struct Outcome {
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> ctxDone{false};
  };
  Outcome out;
  Router r;
  r.handle("GET", "/stream", [&](Request& req, ResponseWriter& w) {
    std::string piece(64 * 1024, 's');
    // The loop normally ends at the first failed write. The limit of 262144 pieces of 64 KiB, 16
    // GiB in total, keeps it finite if no failure is ever reported.
    for (int i = 0; i < 1 << 18 && !out.failed; ++i) out.failed = !w.write(piece).has_value();
    out.ctxDone = req.context().done();
    out.ended = true;
  });
  r.handle(
      "PUT", "/upload",
      [&](Request& req, ResponseWriter&) {
        // Only 3 of the 100000 declared bytes arrive before the close, so reading the whole body
        // must fail instead of returning a short one.
        out.failed = !req.readAll().has_value();
        out.ctxDone = req.context().done();
        out.ended = true;
      },
      BodyLimit::none());
  auto s = startServer(r.handler());

  struct Case {
    std::string name;
    std::string request;
    bool reset;
  };
  const Case cases[] = {
      {"mid-response close", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"mid-response reset", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"mid-body close", "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc",
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The flags can be cleared here because the previous round waited for its handler to end and
    // for the connection count to reach zero.
    out.ended = out.failed = out.ctxDone = false;
    auto c = RawConn::dial(s->port());
    ASSERT_TRUE(c->send(k.request));
    // Receiving data proves that the response is under way before the connection is cut. The
    // upload handler sends nothing, so waiting there would just use up the time limit.
    if (k.request.starts_with("GET")) {
      EXPECT_FALSE(c->recvSome(5s).empty());
    }
    std::this_thread::sleep_for(50ms);
    c->close(k.reset);
    EXPECT_TRUE(eventually([&] { return out.ended.load(); }, 10s));
    EXPECT_TRUE(out.failed);
    EXPECT_TRUE(out.ctxDone);
    EXPECT_TRUE(eventually([&] { return s->activeConnections() == 0; }));
  }
}

TEST(HttpServer, OversizedHeaderGets431) {
  auto s = startServer([](Request&, ResponseWriter& w) { (void)writeText(w, 200, "ok"); });
  auto c = RawConn::dial(s->port());
  ASSERT_TRUE(
      c->send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1536 * 1024, 'a') + "\r\n\r\n"));
  auto resp = c->readResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 431);

  // Just under the cap passes (a single field holds at most 64 KiB, a longer one gets 431).
  std::string fields;
  // Fifteen values of 60000 bytes give about 900 KB in total, each below the limit for a single
  // field. This separates the total cap from the per-field one.
  for (int i = 0; i < 15; ++i)
    fields += "X-F" + std::to_string(i) + ": " + std::string(60000, 'a') + "\r\n";
  auto ok = RawConn::dial(s->port());
  ASSERT_TRUE(ok->send("GET / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
  auto fine = ok->readResponse();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);

  // 70000 bytes are far less than the total accepted just above, so this refusal comes from the 64
  // KiB limit of a single field, 65536 bytes.
  auto single = RawConn::dial(s->port());
  ASSERT_TRUE(
      single->send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"));
  auto refused = single->readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
}

// Broken requests, fed without sockets: every one gets an error answer (or none) and
// the process lives on.
TEST(HttpServer, BrokenRequestsFromBytes) {
  struct Case {
    std::string name;
    std::string input;
    std::string firstLine;  // expected start of the output ("" for none)
  };
  // The rows break one rule each. The huge chunk size has 20 hex digits, 80 bits, which no 64-bit
  // integer holds; in "chunk without CRLF" an X stands where the line end must follow the three
  // data bytes. "length and chunked" asks just for some HTTP/1.1 answer, leaving the status open.
  const Case cases[] = {
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"huge chunk size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
       "HTTP/1.1 400"},
      {"chunk without CRLF",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"truncated chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "HTTP/1.1 400"},
      {"short body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 400"},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 "},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505"},
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"bad expect", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417"},
      {"empty", "", ""},
      {"two requests", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto out = serveBytes(k.input, countBody);
    // Taking a prefix from position 0 does not throw when the output is shorter than expected; the
    // comparison fails and prints the output instead.
    EXPECT_EQ(out.substr(0, k.firstLine.size()), k.firstLine) << out;
    // An empty prefix matches any output, so the rows that expect silence need an exact check of
    // their own.
    if (k.firstLine.empty()) {
      EXPECT_EQ(out, "");
    }
  }
  // Relies on "two requests" being the last row, so new rows must go before it. Searching from
  // index 1 skips the status line at the very start, and a hit must belong to the second response.
  auto two = serveBytes(cases[std::size(cases) - 1].input, countBody);
  EXPECT_EQ(two.find("HTTP/1.1 200", 1) != std::string::npos, true) << two;
}

TEST(HttpServer, BrokenChunkedBodyOverSocketLeavesServerServing) {
  auto s = startServer(countBody);
  // "zz" is not hex, "-1" carries a sign that a chunk size may not have, and "5" is followed by
  // eight letters, so an f stands where the line end is due after abcde.
  for (auto body : {"zz\r\n", "5\r\nabcdefgh\r\n", "-1\r\n"}) {
    SCOPED_TRACE(body);
    auto c = RawConn::dial(s->port());
    ASSERT_TRUE(c->send(
        std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") + body));
    auto resp = c->readResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 400);
  }
  auto res = runCommand("curl -sS --data-binary abc " + url(*s, "/"));
  EXPECT_EQ(res.output, "3");
}

// A declared body that never comes: the answer still goes out, and the connection
// ends within the drain bound. A body that does come keeps the connection for the
// next request.
TEST(HttpServer, UnreadBodyIsDrainedWithinItsBound) {
  ServerOptions o = fastOptions();
  // Limits how long the server waits for the rest of a body that the handler left unread.
  o.drainTimeout = 300ms;
  Router r;
  r.handle("POST", "/refuse", [](Request&, ResponseWriter& w) { (void)writeText(w, 403, "non"); });
  r.handle("POST", "/count", countBody);
  auto s = startServer(r.handler(), o);
  {
    SCOPED_TRACE("refused, declared body never sent");
    auto c = RawConn::dial(s->port());
    ASSERT_TRUE(c->send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    auto resp = c->readResponse(5s);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 403);
    EXPECT_EQ(resp->body, "non");
    EXPECT_EQ(c->recvUntilClose(5s), "");
    EXPECT_TRUE(c->peerClosed());
  }
  {
    SCOPED_TRACE("refused, body sent: the connection serves the next request");
    auto c = RawConn::dial(s->port());
    // The handler ignores these five bytes, so the server has to discard them. Left in the stream,
    // "abcde" would be read as the beginning of the next request line.
    ASSERT_TRUE(c->send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"));
    auto first = c->readResponse(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 403);
    ASSERT_TRUE(c->send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"));
    auto second = c->readResponse(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "2");
  }
  EXPECT_TRUE(eventually([&] { return s->activeConnections() == 0; }));
}

// A body that stops halfway (the client vanished) ends the handler's read within the
// body's idle bound.
TEST(HttpServer, BodyThatStopsComingEndsTheRead) {
  ServerOptions o = fastOptions();
  o.bodyIdleTimeout = 300ms;
  auto s = startServer(countBody, o);
  auto c = RawConn::dial(s->port());
  // Ten of 1000 bytes arrive and then nothing more, while the client keeps its socket open; the
  // end must come from the timeout and not from a close.
  ASSERT_TRUE(c->send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                      std::string(10, 'x')));
  auto resp = c->readResponse(5s);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 400);
  // The status 400 covers several failures, so the text is what proves that the read ended by
  // timeout.
  EXPECT_EQ(resp->body, ErrTimeout.message());
  // The missing 990 bytes leave no way to find a next request, so the connection has to be closed.
  EXPECT_EQ(c->recvUntilClose(5s), "");
  EXPECT_TRUE(c->peerClosed());
}

// The process id is taken here, not in the shell, so the listing covers the test process, which
// holds both the client and the server end of each connection.
std::size_t openDescriptors() {
  auto res = runCommand("ls /proc/" + std::to_string(::getpid()) + "/fd | wc -l");
  return static_cast<std::size_t>(std::stoul(res.output));
}

// A connection that sends nothing, at the cost of one descriptor on this side.
platform::Fd silentConnection(std::uint16_t port) {
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect shows just that the kernel completed the handshake; the server may not
  // have accepted yet, which is why the test polls the connection count afterwards.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Past the cap, connections waiting for a request make room for new ones (oldest
// first), so silent connections cannot lock requests out; when every connection is
// busy, a new one is closed at once. A connection costs the server one descriptor.
TEST(HttpServer, ConnectionCap) {
  constexpr std::size_t kCap = 8;
  ServerOptions o = fastOptions();
  o.readHeaderTimeout = 60s;  // the silent connections stay as long as the test
  o.maxConnections = kCap;
  std::atomic<bool> release{false};
  Router r;
  r.handle("GET", "/", [](Request&, ResponseWriter& w) { (void)writeText(w, 200, "ok"); });
  r.handle("GET", "/hold", [&](Request&, ResponseWriter& w) {
    while (!release) std::this_thread::sleep_for(5ms);
    (void)writeText(w, 200, "held");
  });
  auto s = startServer(r.handler(), o);

  auto before = openDescriptors();
  std::vector<platform::Fd> silent;
  for (std::size_t i = 0; i < kCap; ++i) silent.push_back(silentConnection(s->port()));
  ASSERT_TRUE(eventually([&] { return s->activeConnections() == kCap; }));
  // Each connection: the test's socket and the server's.
  EXPECT_LE(openDescriptors(), before + 2 * kCap);

  // Forty more connections arrive at a full server, each expected to push out the oldest waiting
  // one. The real request after them must still get a place.
  for (std::size_t i = 0; i < 5 * kCap; ++i) silent.push_back(silentConnection(s->port()));
  auto c = RawConn::dial(s->port());
  ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto resp = c->readResponse(5s);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_TRUE(eventually([&] { return s->activeConnections() <= kCap; }));
  // Closing the client ends and waiting for zero gives the second half a server whose eight places
  // are all free.
  silent.clear();
  c.reset();
  ASSERT_TRUE(eventually([&] { return s->activeConnections() == 0; }));

  std::vector<std::unique_ptr<RawConn>> busy;
  for (std::size_t i = 0; i < kCap; ++i) {
    busy.push_back(RawConn::dial(s->port()));
    ASSERT_TRUE(busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // The count can reach the cap before the requests have been parsed, and until then a connection
  // still counts as waiting and could be pushed out; hence the extra pause.
  ASSERT_TRUE(eventually([&] { return s->activeConnections() == kCap; }));
  std::this_thread::sleep_for(50ms);  // every request has begun
  auto refused = RawConn::dial(s->port());
  EXPECT_EQ(refused->recvUntilClose(5s), "");
  EXPECT_TRUE(refused->peerClosed());
  // Must come before the reads below, since the held handlers answer only once this is set.
  release = true;
  for (auto& b : busy) {
    auto held = b->readResponse(5s);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "held");
  }
}

// The server asks for keep-alive probes on what it accepts, so a peer that vanished
// without a word is noticed.
TEST(HttpServer, AcceptedConnectionsProbeTheirPeer) {
  auto s = startServer([](Request&, ResponseWriter& w) { (void)writeText(w, 200, "ok"); });
  auto c = RawConn::dial(s->port());
  // The probe setting belongs to the accepted socket, so the server must have accepted before the
  // socket is inspected.
  ASSERT_TRUE(eventually([&] { return s->activeConnections() == 1; }));
  // Filtering on the source port picks the server's end; the client's end has this port as its
  // destination. The -o option prints the socket timers, where keep-alive shows up.
  auto res =
      runCommand("ss -tnoH state established '( sport = :" + std::to_string(s->port()) + " )'");
  EXPECT_NE(res.output.find("keepalive"), std::string::npos) << res.output;
}

TEST(HttpServer, ListenFailures) {
  auto first = startServer(countBody);
  Server second(countBody);
  // The port is still held by the first server, so binding it again must be reported through the
  // result.
  EXPECT_FALSE(second.listen("127.0.0.1", first->port()).has_value());
  Server bad(countBody);
  EXPECT_FALSE(bad.listen("not an address", 0).has_value());
}

}  // namespace
}  // namespace varlo::http
