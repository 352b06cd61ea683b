/*
 * Runs an HTTP client against small scripted servers on the loopback interface and checks both
 * ends: what the server received and what the client handed back. A typical test gives a handler
 * to a peer, sends a request to the peer's address, then examines the response or its error.
 * Handlers work while the test is blocked in send or in a read, so what they share with the test
 * goes through a mutex or an atomic. Results carry either a value or an error, which is why tests
 * assert success before touching the value. The later tests replace the scripted peer with a full
 * backlog, an unlistened port or a Python TLS server.
 */
#include "net/http_client.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_client_peer.h"

namespace varlo::http {
namespace {

using namespace std::chrono_literals;
using testpeer::PeerConn;
using testpeer::PeerRequest;
using testpeer::PeerServer;

// The tests talk to loopback peers only: no proxy from the test environment.
const bool kProxyEnvCleared = [] {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(v);
  }
  // The value serves to make the loop above an initializer of a namespace-scope constant, so the
  // variables are gone before test bodies run and start threads that might read the environment.
  return true;
}();

// Records the requests a peer received.
struct Seen {
  // Handlers add requests while the test thread is inside send, so both sides take this lock.
  std::mutex mu;
  std::vector<PeerRequest> requests;
  void add(PeerRequest r) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }
  // Hands back a copy taken under the lock, so the caller can look through it while a handler goes
  // on adding. An expression such as seen.all()[0].header(...) works on a temporary that lives
  // until the end of that statement.
  std::vector<PeerRequest> all() {
    std::lock_guard lock(mu);
    return requests;
  }
};

// The status line comes without its line end, but extraHeaders must bring a CRLF after each field,
// because the blank line that closes the head is appended right behind it. Content-Length counts
// bytes, not characters: answer("HTTP/1.1 200 OK", "ok") yields a length of 2, while "reçu" in
// UTF-8 counts as 5.
std::string answer(std::string_view statusLine, std::string_view body,
                   std::string_view extraHeaders = "") {
  return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

std::string chunked(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  while (!body.empty()) {
    // Pieces of at most 300 bytes make a larger body span several chunks. A body of 1024 bytes
    // goes out as 300, 300, 300 and 124, with the hexadecimal sizes 12c, 12c, 12c and 7c. An empty
    // body skips the loop and consists of the closing zero chunk alone.
    auto n = std::min<std::size_t>(body.size(), 300);
    out += fmt::format("{:x}\r\n", n) + std::string(body.substr(0, n)) + "\r\n";
    body.remove_prefix(n);
  }
  return out + "0\r\n\r\n";
}

// Leaves the method at its default, which the tests rely on being GET.
ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// ---------------------------------------------------------------------------
// Status line and headers

TEST(HttpClient, HeaderListKeepsOrderAndIgnoresLetterCase) {
  HeaderList h{{"Accept", "a"}, {"X-Two", "1"}, {"accept", "b"}, {"Other", "o"}};
  // With two matching fields, get gives the first one and values gives both in list order.
  EXPECT_EQ(h.get("ACCEPT"), "a");
  EXPECT_EQ(h.values("Accept"), (std::vector<std::string>{"a", "b"}));
  h.set("ACCEPT", "c");  // replaces both, at the first one's place
  EXPECT_EQ(h.fields(), (std::vector<std::pair<std::string, std::string>>{
                            {"ACCEPT", "c"}, {"X-Two", "1"}, {"Other", "o"}}));
  // A name not yet in the list goes to the end, which is why New follows Other below.
  h.set("New", "n");
  h.remove("x-two");
  EXPECT_EQ(h.fields(), (std::vector<std::pair<std::string, std::string>>{
                            {"ACCEPT", "c"}, {"Other", "o"}, {"New", "n"}}));
  EXPECT_FALSE(h.get("X-Two"));
}

TEST(HttpClient, StatusTextKeepsTheServersPhraseOrUsesTheStandardOne) {
  struct Case {
    std::string statusLine;
    int status;
    // Expected text: the server's own phrase when it sent one, even a non-ASCII or unusual one,
    // else the standard phrase for the code. A trailing blank, as after 503, counts as no phrase,
    // and 599 has no standard phrase, so the number stands alone.
    std::string text;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 404", 404, "404 Not Found"},
      {"HTTP/1.0 503 ", 503, "503 Service Unavailable"},
      {"HTTP/1.1 200 Très bien", 200, "200 Très bien"},
      {"HTTP/1.1 201 created, thanks", 201, "201 created, thanks"},
      {"HTTP/1.1 599", 599, "599"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    PeerServer peer(testpeer::cannedAnswer(answer(c.statusLine, "", "Connection: close\r\n")));
    auto resp = client.send(Context(), get(peer.url()));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status(), c.status);
    EXPECT_EQ(resp->statusText(), c.text);
  }
}

TEST(HttpClient, HeadersAreFoundWithoutRegardToCaseAndSendReturnsBeforeTheBody) {
  // The body never comes: send must still return with the head.
  PeerServer peer([](PeerConn& c) {
    if (!c.readRequest()) return;
    c.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Multi: un\r\nx-multi: deux\r\n"
        "Content-Length: 10\r\n\r\n");
    // Keeps the handler waiting with the ten announced bytes unsent, so the connection doesn't end
    // early.
    c.waitStop();
  });
  // Should send wait for the body after all, this limit turns a hang into a failure.
  Client client(ClientOptions{.timeout = 10s});
  auto resp = client.send(Context(), get(peer.url("/tete")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->header("content-type"), "text/plain");
  // Fields whose names differ in letter case are gathered under one name, in order of arrival.
  EXPECT_EQ(resp->headers().values("X-MULTI"), (std::vector<std::string>{"un", "deux"}));
  EXPECT_EQ(resp->contentLength(), 10u);
  EXPECT_FALSE(resp->header("Location"));
  EXPECT_EQ(resp->effectiveUrl(), peer.url("/tete"));
}

TEST(HttpClient, HeadGivesTheHeadAndNoBody) {
  Seen seen;
  PeerServer peer([&](PeerConn& c) {
    auto req = c.readRequest();
    if (!req) return;
    seen.add(*req);
    // An answer to HEAD may announce a length that no body follows. A client that took the 1234
    // literally would wait for bytes that don't come, or report a body cut short.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
  });
  Client client;
  ClientRequest req = get(peer.url("/fichier"));
  req.method = "HEAD";
  auto resp = client.send(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->contentLength(), 1234u);
  // Must end at once with an empty string and no error, despite the length announced in the head.
  auto body = resp->readAll(1 << 20);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "");
  ASSERT_EQ(seen.all().size(), 1u);
  EXPECT_EQ(seen.all()[0].method, "HEAD");
}

// ---------------------------------------------------------------------------
// Request bodies and headers

TEST(HttpClient, RequestBodiesFromMemoryOrFromAReader) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;                 // from memory...
    std::vector<std::string> pieces;  // ...or from a reader when not empty
    std::int64_t length;              // for the reader
    // The header value the peer must see; nullopt means that the header must be absent. An empty
    // POST still announces 0, whereas GET and DELETE without a body announce nothing.
    std::optional<std::string> contentLength;
    bool chunked;
  } cases[] = {
      {"memory", "POST", "bonjour le monde", {}, -1, "16", false},
      {"empty post", "POST", "", {}, -1, "0", false},
      {"get without body", "GET", "", {}, -1, std::nullopt, false},
      {"delete without body", "DELETE", "", {}, -1, std::nullopt, false},
      {"get with a body", "GET", "abc", {}, -1, "3", false},
      {"reader with length", "PUT", "", {"abc", "defg", "hi"}, 9, "9", false},
      {"reader without length",
       "POST",
       "",
       {"un ", "deux ", std::string(70000, 'x')},
       -1,
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    PeerServer peer([&](PeerConn& conn) {
      auto req = conn.readRequest();
      if (!req) return;
      seen.add(*req);
      conn.write(answer("HTTP/1.1 200 OK", "reçu"));
    });
    Client client(ClientOptions{.userAgent = "VarloService/0.6.0"});
    ClientRequest req = get(peer.url("/v1/file?path=a%20b"));
    req.method = c.method;
    req.headers.add("X-Varlo", "1");
    req.headers.add("Authorization", "Bearer jeton");
    std::string expected = c.body;
    if (!c.pieces.empty()) {
      // Hands out the pieces one by one, a long one in several reads.
      auto piece = std::make_shared<std::size_t>(0);
      auto offset = std::make_shared<std::size_t>(0);
      // The position lives behind shared pointers because the lambda isn't mutable and so can't
      // change its captures, and because copies of it must continue from the same place.
      req.bodyReader = [pieces = c.pieces, piece, offset](char* buf,
                                                          std::size_t n) -> Result<std::size_t> {
        // A count of 0 means the end of the body. The pieces must therefore not be empty strings:
        // an empty one would end the body early.
        if (*piece == pieces.size()) return 0;
        const auto& p = pieces[*piece];
        // Copies no more than the buffer takes and the current piece still has. With a buffer of
        // 65536 bytes, the piece of 70000 would go out as 65536 and then 4464.
        std::size_t k = std::min(n, p.size() - *offset);
        std::memcpy(buf, p.data() + *offset, k);
        *offset += k;
        if (*offset == p.size()) {
          ++*piece;
          *offset = 0;
        }
        return k;
      };
      // A known length goes out as Content-Length, here 3 + 4 + 2 = 9. With -1 the length is
      // unknown and the body must be sent chunked.
      req.bodyLength = c.length;
      expected.clear();
      for (const auto& p : c.pieces) expected += p;
    } else {
      req.body = c.body;
    }
    auto resp = client.send(Context(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    // The fallback "?" differs from the expected body, so a failed read shows up as a mismatch.
    EXPECT_EQ(resp->readAll(100).value_or("?"), "reçu");
    auto got = seen.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    // The escape must arrive as written, neither decoded to a blank nor escaped a second time.
    EXPECT_EQ(got[0].target, "/v1/file?path=a%20b");
    EXPECT_EQ(got[0].version, "HTTP/1.1");
    EXPECT_EQ(got[0].body, expected);
    // Compares two optional values, so a header that is missing matches nullopt and one check
    // covers both kinds of case.
    EXPECT_EQ(got[0].header("Content-Length"), c.contentLength);
    EXPECT_EQ(got[0].header("Transfer-Encoding").has_value(), c.chunked);
    EXPECT_EQ(got[0].header("X-Varlo"), "1");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer jeton");
    EXPECT_EQ(got[0].header("User-Agent"), "VarloService/0.6.0");
    // Nothing of libcurl's own choosing.
    EXPECT_FALSE(got[0].header("Accept"));
    EXPECT_FALSE(got[0].header("Expect"));
    EXPECT_FALSE(got[0].header("Content-Type"));
  }
}

TEST(HttpClient, RequestsOwnUserAgentWins) {
  Seen seen;
  PeerServer peer([&](PeerConn& conn) {
    if (auto req = conn.readRequest()) {
      seen.add(*req);
      conn.write(answer("HTTP/1.1 204 No Content", ""));
    }
  });
  Client client(ClientOptions{.userAgent = "Varlo/0.6.0"});
  auto req = get(peer.url());
  // The lower-case name must still displace the client's own User-Agent option, since header names
  // ignore case.
  req.headers.set("user-agent", "autre/1");
  ASSERT_TRUE(client.send(Context(), req));
  ASSERT_EQ(seen.all().size(), 1u);
  EXPECT_EQ(seen.all()[0].header("User-Agent"), "autre/1");
}

TEST(HttpClient, ABodyReaderErrorAbortsTheRequest) {
  const Error readerFailure("disque illisible");
  PeerServer peer([](PeerConn& c) {
    (void)c.readRequest();  // broken off by the client
    c.waitStop(2000ms);
  });
  Client client;
  auto req = get(peer.url());
  req.method = "PUT";
  int calls = 0;
  req.bodyReader = [&](char* buf, std::size_t) -> Result<std::size_t> {
    // One byte comes through first, so the failure strikes a body that has already begun.
    if (calls++ == 0) {
      buf[0] = 'a';
      return 1;
    }
    return fail(readerFailure);
  };
  auto resp = client.send(Context(), std::move(req));
  ASSERT_FALSE(resp);
  // The reader's own error must stay recognizable in what send returns, not be replaced by a
  // general transfer error.
  EXPECT_TRUE(isError(resp.error(), readerFailure)) << resp.error().message();
}

TEST(HttpClient, InvalidRequestsFailBeforeAnyConnection) {
  // Would answer 200 to whatever reached it, so the refusals below have to come from the client.
  // It also counts the connections for the last check.
  PeerServer peer(testpeer::cannedAnswer(answer("HTTP/1.1 200 OK", "")));
  auto port = std::to_string(peer.port());
  struct Case {
    std::string name;
    ClientRequest req;
    // The kind of error expected; null accepts a failure of whatever kind.
    const Error* kind;
  } cases[] = {
      {"empty address", get(""), &ErrBadUrl},
      {"other scheme", get("ftp://127.0.0.1:" + port + "/x"), &ErrBadUrl},
      {"blank in address", get("http://127.0.0.1:" + port + "/a b"), &ErrBadUrl},
      {"broken address", get("http://[::1:" + port + "/"), &ErrBadUrl},
      {"header injection", get(peer.url()), nullptr},
      {"method injection", get(peer.url()), nullptr},
  };
  // The indices follow the order of the table above, so a case inserted before these two shifts
  // them. The CRLF inside the value would otherwise start a second header line on the wire.
  cases[4].req.headers.add("X-Test", "a\r\nX-Injected: b");
  // Here the line break would end the request line inside the method.
  cases[5].req.method = "GET / HTTP/1.1\r\nX:";
  Client client;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client.send(Context(), c.req);
    ASSERT_FALSE(resp);
    if (c.kind) {
      EXPECT_TRUE(isError(resp.error(), *c.kind)) << resp.error().message();
    }
  }
  EXPECT_EQ(peer.connections(), 0);
}

// ---------------------------------------------------------------------------
// Response bodies

TEST(HttpClient, ReadAllAcceptsExactlyItsCap) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    std::size_t length;
    std::size_t cap;
    bool chunkedBody;
    // The cap is inclusive: 1024 bytes fit a cap of 1024 and 1025 don't. The chunked cases
    // announce no length, so there the excess can be noticed only while reading.
    bool fits;
  } cases[] = {
      {0, 0, false, true},       {1024, 1024, false, true},      {1025, 1024, false, false},
      {kMiB, kMiB, false, true}, {kMiB + 1, kMiB, false, false}, {1024, 1024, true, true},
      {1025, 1024, true, false}, {5000, 0, false, false},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, cap {}, chunked {}", c.length, c.cap, c.chunkedBody));
    std::string body(c.length, 'j');
    // Changes letters at steps of 997 bytes, so the body isn't one uniform run that would hide
    // shifted data. Byte 0 becomes 'a' and byte 1994 becomes 's', as 1994 mod 26 is 18.
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    PeerServer peer(
        testpeer::cannedAnswer(c.chunkedBody ? chunked(body) : answer("HTTP/1.1 200 OK", body)));
    auto resp = client.send(Context(), get(peer.url()));
    ASSERT_TRUE(resp) << resp.error().message();
    auto all = resp->readAll(c.cap);
    if (c.fits) {
      ASSERT_TRUE(all) << all.error().message();
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of a mebibyte.
      EXPECT_TRUE(*all == body);
    } else {
      ASSERT_FALSE(all);
      EXPECT_TRUE(isError(all.error(), ErrResponseTooLarge)) << all.error().message();
    }
  }
}

TEST(HttpClient, ABodyCutShortIsAnErrorNotAnEnd) {
  PeerServer peer([](PeerConn& c) {
    // Sends 10 of the 100 announced bytes and returns, which leaves the body incomplete.
    if (c.readRequest()) c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  Client client;
  auto resp = client.send(Context(), get(peer.url()));
  ASSERT_TRUE(resp) << resp.error().message();
  char buf[200];
  std::size_t total = 0;
  Result<std::size_t> r;
  for (int i = 0; i < 100; ++i) {  // bounded
    // The result is declared outside the loop because the way it ended matters afterwards: an
    // error is right, a plain 0 would present the short body as complete.
    r = resp->read(buf, sizeof buf);
    if (!r || *r == 0) break;
    total += *r;
  }
  // The bytes that did arrive must be delivered before the error is.
  EXPECT_EQ(total, 10u);
  ASSERT_FALSE(r) << "the short body ended as if complete";
  // And it keeps failing.
  auto again = resp->read(buf, sizeof buf);
  ASSERT_FALSE(again);
  // The failure is kept: a second read reports the same error again, not a new one or an end of
  // body.
  EXPECT_TRUE(again.error().sameAs(r.error()));
}

// The generated body: byte o is (o / 64 KiB + o) mod 256, so a lost, repeated or
// misplaced piece shows. Any 64 KiB block of it is a slice of kPattern.
constexpr std::size_t kBlock = 1 << 16;
const std::vector<char> kPattern = [] {
  // The extra 256 bytes leave room for the shifted start of a block. The largest shift is 255, and
  // 255 + 65536 is 65791, still within the 65792 bytes held.
  std::vector<char> p(kBlock + 256);
  for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>(j & 0xff);
  return p;
}();
// Points at the bytes expected from offset o on, valid up to the end of the 64 KiB block holding
// o; beyond that the shift changes, so callers split at block borders. For o = 65537 the block is
// 1 and the offset in it 1, so the index is 2 and the byte is 2, which agrees with (1 + 65537) mod
// 256.
const char* expectedAt(std::uint64_t o) {
  return kPattern.data() + ((o / kBlock) & 0xff) + o % kBlock;
}

// A server that sends `total` bytes of the generated body.
PeerServer::Handler generator(std::uint64_t total) {
  // Captures the total by value, since the handler runs after this function has returned.
  return [total](PeerConn& c) {
    if (!c.readRequest()) return;
    if (!c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", total))) return;
    // Steps in whole blocks, so every write starts at a block border and one slice of the pattern
    // covers it. The check for stopping lets the peer shut down in the middle of a large body.
    for (std::uint64_t off = 0; off < total && !c.stopping(); off += kBlock) {
      auto n = std::min<std::uint64_t>(kBlock, total - off);
      if (!c.write(std::string_view(expectedAt(off), n))) return;
    }
  };
}

// Takes the resident size of the whole process from Linux's /proc. strtol skips the blanks after
// the six characters of "VmRSS:" and stops at the unit. Without such a line the result is 0.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

TEST(HttpClient, StreamsAHugeBodyInBoundedMemory) {
  constexpr std::uint64_t kTotal = 512ull << 20;
  PeerServer peer(generator(kTotal));
  Client client(ClientOptions{.timeout = 100s});
  // The peer runs in this same process, so its memory is part of both the base and the peak.
  long base = residentKiB();
  long peak = base;
  auto resp = client.send(Context(), get(peer.url("/gros")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->contentLength(), kTotal);
  std::vector<char> buf(100000);  // not a multiple of anything the peer or libcurl uses
  std::uint64_t off = 0;
  // Counted and checked once at the end, so damaged data gives one failure instead of thousands.
  std::uint64_t mismatches = 0;
  for (;;) {
    auto r = resp->read(buf.data(), buf.size());
    ASSERT_TRUE(r) << r.error().message();
    if (*r == 0) break;
    for (std::size_t i = 0; i < *r;) {  // compared block by block
      auto o = off + i;
      // Stops at the next block border, where the expected slice changes. At o = 65000 at most 536
      // bytes are compared before the next round starts at 65536.
      auto n = std::min<std::size_t>(*r - i, kBlock - o % kBlock);
      if (std::memcmp(buf.data() + i, expectedAt(o), n) != 0) ++mismatches;
      i += n;
    }
    // Shifting by 24 numbers the 16 MiB stretches, and a new number means a border was crossed:
    // going from 16,700,000 to 16,800,000 passes 16,777,216 and takes a measurement. Measuring at
    // each read would reopen /proc thousands of times.
    if ((off >> 24) != ((off + *r) >> 24)) peak = std::max(peak, residentKiB());  // every 16 MiB
    off += *r;
  }
  EXPECT_EQ(off, kTotal);
  EXPECT_EQ(mismatches, 0u);
  // The margin is 64 MiB, an eighth of the body, so a client that kept the whole body in memory
  // would exceed it.
  EXPECT_LT(peak - base, 64 * 1024) << "resident memory grew by " << (peak - base) << " KiB";
}

TEST(HttpClient, CloseDropsTheConnectionAndLaterReadsFail) {
  // Declared before the peer whose handler writes to it, so that it is destroyed after the peer.
  std::atomic<bool> clientClosed{false};
  PeerServer peer([&](PeerConn& c) {
    if (!c.readRequest()) return;
    // Far fewer bytes than announced, so the transfer is still under way when the client closes
    // it.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
    clientClosed = c.clientClosedWithin(5000ms);
  });
  Client client;
  auto resp = client.send(Context(), get(peer.url()));
  ASSERT_TRUE(resp) << resp.error().message();
  char buf[10];
  ASSERT_TRUE(resp->read(buf, sizeof buf));
  resp->close();
  EXPECT_FALSE(resp->read(buf, sizeof buf));
  EXPECT_EQ(resp->status(), 200);  // the head stays readable
  // The handler sets the flag from its own side, so the peer is stopped before the flag is read.
  peer.stop();
  EXPECT_TRUE(clientClosed);
}

// ---------------------------------------------------------------------------
// Redirects

TEST(HttpClient, RedirectsAreFollowedForGetOnlyAndAtMostTen) {
  // Captured by reference because the port is known only once the peer exists. It is filled in
  // before the first request, the earliest moment a handler can need it.
  int port = 0;
  PeerServer peer([&port](PeerConn& c) {
    // Serves further requests on the same connection, since a client following redirects may reuse
    // it.
    while (auto req = c.readRequest()) {
      std::string_view t = req->target;
      if (t.starts_with("/r/")) {
        // The number is how many redirects remain: /r/3 leads to /r/2, /r/1 and /r/0, which
        // answers 200. So /r/10 takes exactly ten redirects and passes, while /r/11 would need an
        // eleventh and fails. The final body names the method the last request used.
        int n = std::stoi(std::string(t.substr(3)));
        if (n == 0) {
          c.write(answer("HTTP/1.1 200 OK", "arrivé par " + req->method));
        } else {
          c.write(
              answer("HTTP/1.1 302 Found", "ailleurs", fmt::format("Location: /r/{}\r\n", n - 1)));
        }
      } else if (t == "/ftp") {
        c.write(answer("HTTP/1.1 301 Moved Permanently", "",
                       fmt::format("Location: ftp://127.0.0.1:{}/r/0\r\n", port)));
      } else if (t == "/file") {
        // A redirect must not lead out of HTTP; this one has to end in ErrRedirect, as the ftp one
        // does.
        c.write(answer("HTTP/1.1 302 Found", "", "Location: file:///etc/passwd\r\n"));
      } else {
        c.write(answer("HTTP/1.1 404 Not Found", ""));
      }
    }
  });
  port = peer.port();
  struct Case {
    std::string method;
    std::string path;
    bool follow;
    int status;  // 0: fails with ErrRedirect
    std::string body;
    std::string finalPath;
  } cases[] = {
      {"GET", "/r/3", true, 200, "arrivé par GET", "/r/0"},
      {"GET", "/r/10", true, 200, "arrivé par GET", "/r/0"},
      {"GET", "/r/11", true, 0, "", ""},
      {"GET", "/ftp", true, 0, "", ""},
      {"GET", "/file", true, 0, "", ""},
      {"POST", "/r/1", true, 302, "ailleurs", "/r/1"},
      {"PUT", "/r/1", true, 302, "ailleurs", "/r/1"},
      {"GET", "/r/1", false, 302, "ailleurs", "/r/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.follow ? "" : " (not following)"));
    Client client(ClientOptions{.followRedirects = c.follow});
    auto req = get(peer.url(c.path));
    req.method = c.method;
    auto resp = client.send(Context(), req);
    if (c.status == 0) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(isError(resp.error(), ErrRedirect)) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status(), c.status);
    // The address of the response is that of the last request made, or the original one when the
    // redirect is handed back unfollowed.
    EXPECT_EQ(resp->effectiveUrl(), peer.url(c.finalPath));
    EXPECT_EQ(resp->readAll(1000).value_or("?"), c.body);
    // The 302 cases in the table all ask for /r/1, hence the fixed target. Handing the redirect
    // back must keep its Location readable.
    if (c.status == 302) {
      EXPECT_EQ(resp->header("Location"), "/r/0");
    }
  }
}

// ---------------------------------------------------------------------------
// Time limits and cancellation

// Runs `fn` and says how long it took.
template <typename Fn>
Duration timed(Fn&& fn) {
  // Gives back the duration alone, so callers declare their result outside the lambda and assign
  // it inside.
  auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

TEST(HttpClient, ConnectTimeLimit) {
  testpeer::FullListener listener;
  // The test needs a connection attempt that stays pending. If the backlog can't be filled the
  // connection would succeed and the limit would have nothing to cut off.
  if (!listener.full()) {
    GTEST_SKIP() << "the kernel kept accepting connections on a full backlog; "
                    "the cancellation tests cover a connection that never completes";
  }
  Client client(ClientOptions{.connectTimeout = 200ms});
  Result<ClientResponse> resp;
  auto took = timed([&] {
    resp = client.send(Context(), get(fmt::format("http://127.0.0.1:{}/", listener.port())));
  });
  ASSERT_FALSE(resp);
  EXPECT_TRUE(isError(resp.error(), ErrTimeout)) << resp.error().message();
  // Much wider than the 200 ms limit, so a slow machine doesn't fail the test, yet short enough to
  // show that the limit ended the wait.
  EXPECT_LT(took, 5s);
}

TEST(HttpClient, ResponseHeaderTimeLimitEndsAServerThatNeverAnswers) {
  PeerServer peer([](PeerConn& c) {
    // The request is accepted and read, so connecting succeeds and the wait for the head is what
    // has to run out.
    if (c.readRequest()) c.waitStop();
  });
  Client client(ClientOptions{.responseHeaderTimeout = 200ms});
  Result<ClientResponse> resp;
  auto took = timed([&] { resp = client.send(Context(), get(peer.url())); });
  ASSERT_FALSE(resp);
  EXPECT_TRUE(isError(resp.error(), ErrTimeout)) << resp.error().message();
  EXPECT_LT(took, 5s);
}

TEST(HttpClient, ResponseHeaderTimeLimitStartsAtTheEndOfTheBody) {
  // The body takes about twice the header limit to trickle out; the server answers
  // as soon as it has it all.
  PeerServer peer([](PeerConn& c) {
    if (c.readRequest()) c.write(answer("HTTP/1.1 200 OK", "ok"));
  });
  Client client(ClientOptions{.responseHeaderTimeout = 250ms});
  auto req = get(peer.url());
  req.method = "POST";
  req.bodyLength = -1;
  int pieces = 0;
  req.bodyReader = [&](char* buf, std::size_t) -> Result<std::size_t> {
    // Five pieces at 100 ms each make about 500 ms of sending against a limit of 250 ms. Were the
    // clock started with the request, it would run out during the third piece.
    if (pieces == 5) return 0;
    std::this_thread::sleep_for(100ms);
    buf[0] = static_cast<char>('0' + pieces++);
    return 1;
  };
  auto resp = client.send(Context(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 200);
}

TEST(HttpClient, OverallTimeLimitCoversReadingTheBody) {
  struct Case {
    std::optional<Duration> limit;
    int bytes;
    bool completes;
  } cases[] = {
      {300ms, 1000, false},     // dribbling 1000 bytes takes 50 s
      {std::nullopt, 6, true},  // no overall limit: slow is fine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? "limited" : "unlimited");
    PeerServer peer([&](PeerConn& conn) {
      if (!conn.readRequest()) return;
      conn.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", c.bytes));
      // waitStop serves both as the 50 ms pause and as the check for shutdown, so an abandoned
      // dribble doesn't hold up the end of the test. Six bytes take about 300 ms.
      for (int i = 0; i < c.bytes && !conn.waitStop(50ms); ++i) {
        if (!conn.write("z")) return;
      }
    });
    Client client(ClientOptions{.timeout = c.limit});
    auto resp = client.send(Context(), get(peer.url()));
    // The head goes out at once, so send succeeds even under the 300 ms limit, which must then
    // strike inside readAll.
    ASSERT_TRUE(resp) << resp.error().message();
    Result<std::string> body;
    auto took = timed([&] { body = resp->readAll(1 << 20); });
    if (c.completes) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, std::string(c.bytes, 'z'));
    } else {
      ASSERT_FALSE(body);
      EXPECT_TRUE(isError(body.error(), ErrTimeout)) << body.error().message();
      EXPECT_LT(took, 5s);
    }
  }
}

TEST(HttpClient, CancellationEndsAStalledTransferAtOnce) {
  // Says where the cancelled context is attached: to send while no head has come, to send but felt
  // later in a plain read, or to the read alone, with send given a fresh context.
  enum class Stage { kHeaders, kBodyWithRequestContext, kBodyWithReadContext };
  struct Case {
    const char* name;
    Stage stage;
  } cases[] = {
      {"waiting for the headers", Stage::kHeaders},
      {"reading the body, request cancelled", Stage::kBodyWithRequestContext},
      {"reading the body, read cancelled", Stage::kBodyWithReadContext},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerServer peer([&](PeerConn& conn) {
      if (!conn.readRequest()) return;
      if (c.stage != Stage::kHeaders) {
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nquelques octets");
      }
      conn.waitStop();
    });
    Client client;  // no limit of its own: only the cancellation ends it
    auto [ctx, cancel] = withCancel(Context());
    std::atomic<TimePoint::rep> cancelledAt{0};
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(150ms);
      // Noted before cancel is called, so the time measured includes the cancellation itself.
      cancelledAt = Clock::now().time_since_epoch().count();
      cancel();
    });
    Error err("aucune");
    if (c.stage == Stage::kHeaders) {
      auto resp = client.send(ctx, get(peer.url()));
      ASSERT_FALSE(resp);
      err = resp.error();
    } else {
      auto resp =
          client.send(c.stage == Stage::kBodyWithRequestContext ? ctx : Context(), get(peer.url()));
      ASSERT_TRUE(resp) << resp.error().message();
      char buf[64];
      for (int i = 0; i < 100; ++i) {  // bounded; the stall comes after 15 bytes
        auto r = c.stage == Stage::kBodyWithReadContext ? resp->read(ctx, buf, sizeof buf)
                                                        : resp->read(buf, sizeof buf);
        if (!r) {
          err = r.error();
          break;
        }
        // A 0 would mean the end of the body, which can't be right with 15 of 100 bytes sent.
        ASSERT_GT(*r, 0u);
      }
    }
    // Taken before the join, so waiting for the other thread doesn't count as lateness. The join
    // in turn guarantees that cancelledAt is set when it is read below.
    auto endedAt = Clock::now();
    canceller.join();
    EXPECT_TRUE(isError(err, ErrCanceled)) << err.message();
    auto late = endedAt - TimePoint(Duration(cancelledAt.load()));
    EXPECT_LT(late, 1s) << "the transfer went on after the cancellation";
  }
}

TEST(HttpClient, AContextDeadlineGivesTheContextsError) {
  PeerServer peer([](PeerConn& c) {
    if (c.readRequest()) c.waitStop();
  });
  Client client;
  auto [ctx, cancel] = withTimeout(Context(), 200ms);
  auto resp = client.send(ctx, get(peer.url()));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(isError(resp.error(), ErrDeadlineExceeded)) << resp.error().message();
  // The caller's own deadline must stay distinct from the client's time limits, which report
  // ErrTimeout.
  EXPECT_FALSE(isError(resp.error(), ErrTimeout));
}

TEST(HttpClient, AnAlreadyCancelledContextSendsNothing) {
  PeerServer peer(testpeer::cannedAnswer(answer("HTTP/1.1 200 OK", "")));
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  Client client;
  auto resp = client.send(ctx, get(peer.url()));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(isError(resp.error(), ErrCanceled));
  // Checks that the context is looked at before connecting, not merely before the answer is read.
  EXPECT_EQ(peer.connections(), 0);
}

// ---------------------------------------------------------------------------
// Connections, proxies, TLS

TEST(HttpClient, ARefusedConnectionIsAConnectError) {
  // A bound socket that does not listen: connecting to its port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind takes a free one chosen by the kernel, and getsockname then reads
  // back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto url = fmt::format("http://127.0.0.1:{}/", ntohs(a.sin_port));
  Client client;
  // The socket stays open during the request, so no other process can take the port and start
  // answering on it.
  auto resp = client.send(Context(), get(url));
  ::close(fd);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(isError(resp.error(), ErrConnect)) << resp.error().message();
  // Pins the visible wording: method, address, then the French text before the detail. A change to
  // that message has to be made here too.
  EXPECT_TRUE(resp.error().message().starts_with("GET " + url + " : connexion impossible : "))
      << resp.error().message();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the pointer, not a copy of the name, so the name must outlive the object; a string
  // literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  // Removes the variable rather than restoring an earlier value, which suits the proxy variables
  // because they were cleared at startup.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(HttpClient, ProxyComesFromTheEnvironmentUnlessNoProxy) {
  Seen atProxy;
  PeerServer proxy([&](PeerConn& c) {
    if (auto req = c.readRequest()) {
      atProxy.add(*req);
      c.write(answer("HTTP/1.1 200 OK", "par le proxy"));
    }
  });
  PeerServer direct(testpeer::cannedAnswer(answer("HTTP/1.1 200 OK", "en direct")));
  // Uses the lower-case name, as libcurl doesn't read HTTP_PROXY in capitals for plain HTTP. Being
  // declared after the peers, it is unset before they are destroyed.
  ScopedEnv env("http_proxy", proxy.url());
  struct Case {
    bool noProxy;
    std::string body;
  } cases[] = {{false, "par le proxy"}, {true, "en direct"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy ? "no proxy" : "proxy from the environment");
    Client client(ClientOptions{.noProxy = c.noProxy});
    auto resp = client.send(Context(), get(direct.url("/p")));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->readAll(100).value_or("?"), c.body);
  }
  // Two requests were sent, and only the one without noProxy may have reached the proxy.
  ASSERT_EQ(atProxy.all().size(), 1u);
  // A proxy gets the full address in the request line, not just the path, so that it knows which
  // server is meant.
  EXPECT_EQ(atProxy.all()[0].target, direct.url("/p"));
}

// A TLS server with a self-signed certificate for 127.0.0.1 (python3 and openssl).
class TlsPeer {
 public:
  // Each step that fails returns early and leaves port_ at 0, which ready reports, so a machine
  // lacking a tool skips the test instead of failing it.
  TlsPeer() {
    cert_ = (dir_.path() / "cert.pem").string();
    auto key = (dir_.path() / "key.pem").string();
    // The address is given as a subjectAltName because the client connects by IP and that is where
    // an IP is looked up. Leaving the key unencrypted lets Python load it without asking for a
    // passphrase.
    testpeer::ChildProcess gen({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                cert_, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                "subjectAltName=IP:127.0.0.1"});
    if (gen.pid() == 0 || !gen.waitExit(30s) || gen.exitCode() != 0) return;
    // The server binds to port 0 and prints the port it got. The flush matters because output to a
    // pipe is buffered, and serve_forever doesn't return to empty the buffer.
    static const char* kScript = R"(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b"bonjour en TLS"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    server_ = std::make_unique<testpeer::ChildProcess>(
        std::vector<std::string>{"python3", "-c", kScript, cert_, key});
    if (server_->pid() == 0) return;
    // Waiting for the line also waits for the server: the port is printed after the socket is
    // bound and wrapped in TLS.
    auto line = server_->readLine(30s);
    if (line && !line->empty()) port_ = std::stoi(*line);
  }

  bool ready() const { return port_ > 0; }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/", port_); }
  const std::string& certFile() const { return cert_; }

 private:
  // Declared first, so it is ready when the constructor builds the paths, and destroyed last,
  // after the server that was given files in it.
  testpeer::TempDir dir_;
  std::string cert_;
  std::unique_ptr<testpeer::ChildProcess> server_;
  int port_ = 0;
};

TEST(HttpClient, TlsIsVerifiedAgainstTrustedAuthoritiesOnly) {
  TlsPeer peer;
  if (!peer.ready()) GTEST_SKIP() << "python3 or openssl could not start a TLS server";
  {
    SCOPED_TRACE("system store only: the self-signed certificate is refused");
    Client client;
    auto resp = client.send(Context(), get(peer.url()));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(isError(resp.error(), ErrTls)) << resp.error().message();
  }
  {
    SCOPED_TRACE("the certificate given as one more authority");
    // A self-signed certificate is its own issuer, so adding it as an authority is enough for the
    // chain to verify.
    Client client(ClientOptions{.extraCaFile = peer.certFile()});
    auto resp = client.send(Context(), get(peer.url()));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->readAll(100).value_or("?"), "bonjour en TLS");
  }
  {
    SCOPED_TRACE("an authority file without certificate");
    Client client(ClientOptions{.extraCaFile = "/dev/null"});
    // An authority file with nothing in it must make the request fail, not be passed over
    // silently. The kind of error is left open.
    EXPECT_FALSE(client.send(Context(), get(peer.url())));
  }
}

TEST(HttpClient, ManyRequestsInParallelFromManyThreads) {
  PeerServer peer([](PeerConn& c) {
    if (auto req = c.readRequest()) {
      // Sends the path back as the body, so an answer delivered to the wrong thread shows up as a
      // mismatch.
      c.write(answer("HTTP/1.1 200 OK", req->target, "Connection: close\r\n"));
    }
  });
  // One client is shared by the threads, and const makes the compiler confirm that send needs no
  // exclusive access by its signature.
  const Client client(ClientOptions{.timeout = 30s});
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto path = fmt::format("/t{}/r{}", t, i);
        auto resp = client.send(Context(), get(peer.url(path)));
        // Failures are passed over here and show up as a missing count at the end, where 8 threads
        // with 10 requests must give 80.
        if (!resp) continue;
        if (resp->readAll(100).value_or("") == path) ++good;
      }
    });
  }
  // Joining comes before the count is read, and before the client and the peer used by the threads
  // go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace varlo::http
