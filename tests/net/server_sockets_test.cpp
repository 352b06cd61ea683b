// The HTTP server on the socket layer, driven over loopback by plain sockets: what
// runs the same on every system (Linux, and Windows under Wine).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/dial.h"
#include "net/http_server.h"
#include "net/router.h"
#include "net/serve_file.h"
#include "net/socket.h"

namespace varlo::http {
namespace {

using namespace std::chrono_literals;

// Upper limit for what should happen at once. It lies well below the 5 s socket timeouts, so an
// operation that merely ran out of time does not pass for a quick one.
constexpr Duration kPrompt = 2s;

// A header sent twice keeps its last value, and `headers[...]` on a missing name gives an empty
// string.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The cast to unsigned char is required: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Loops because one read may bring fewer bytes than asked. Each read asks for no more than what is
// left, so the start of the next answer stays on the connection: for n = 20000 the first asks for
// 16384, and if that comes whole the next asks for 3616. The 5 s apply to each read, and bytes
// already gathered are dropped on failure.
Result<std::string> readExactly(net::Socket& s, std::size_t n) {
  std::string out;
  std::uint8_t buf[16384];
  while (out.size() < n) {
    auto got = s.read(Context(), std::span(buf, std::min(sizeof buf, n - out.size())), 5s);
    if (!got) return fail(got.error());
    // Zero bytes means the peer closed; without this the loop would never end.
    if (*got == 0) return fail(net::ErrEof);
    out.append(reinterpret_cast<char*>(buf), *got);
  }
  return out;
}

// Strips the "\r" so that the blank line after the headers comes out as an empty string, which is
// what readAnswer stops on.
Result<std::string> readHttpLine(net::Socket& s) {
  auto line = s.readLine(Context(), 5s);
  if (!line) return fail(line.error());
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

// Reads one answer (Content-Length or chunked; none for HEAD) off `s`.
Result<Answer> readAnswer(net::Socket& s, bool head = false) {
  Answer a;
  auto status = readHttpLine(s);
  if (!status) return fail(status.error());
  // "HTTP/1.1 200" is 12 characters long, with the code at positions 9 to 11.
  if (status->size() < 12) return fail(errorf("ligne d'état : {}", *status));
  a.status = std::stoi(status->substr(9, 3));
  for (;;) {
    auto line = readHttpLine(s);
    if (!line) return fail(line.error());
    if (line->empty()) break;
    auto colon = line->find(':');
    // Skips the colon and exactly one space, so the server must write "Name: value": in
    // "Content-Length: 5" the colon is at 14 and the value starts at 16.
    a.headers[lower(line->substr(0, colon))] = line->substr(colon + 2);
  }
  // The headers of a HEAD answer may announce a length, but no body follows; reading on would wait
  // for nothing.
  if (head) return a;
  if (a.headers["transfer-encoding"] == "chunked") {
    for (;;) {
      auto size = readHttpLine(s);
      if (!size) return fail(size.error());
      // Chunk sizes are hexadecimal: "1388" is 5000.
      auto n = std::stoul(*size, nullptr, 16);
      // The two extra bytes are the line end after the data. For the last chunk, n = 0, they are
      // the blank line that closes the body, so the next answer starts cleanly.
      auto data = readExactly(s, n + 2);
      if (!data) return fail(data.error());
      if (n == 0) break;
      a.body += data->substr(0, n);
    }
  } else if (a.headers.contains("content-length")) {
    auto body = readExactly(s, std::stoul(a.headers["content-length"]));
    if (!body) return fail(body.error());
    a.body = *body;
  }
  return a;
}

// ASSERT_ macros need a void function, so a failed connection is recorded here and an empty socket
// returned.
net::Socket dial(const Server& srv) {
  auto s = net::dialTcp(Context(), "127.0.0.1", srv.port(), 5s);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : net::Socket();
}

// Port 0 lets the system choose a free port, which the tests read back with port(). The tests
// declare their router, and whatever its handlers capture by reference, before the server, so
// these are destroyed after it.
std::unique_ptr<Server> start(Handler h, ServerOptions o = {}) {
  auto s = std::make_unique<Server>(std::move(h), std::move(o));
  auto r = s->listen("127.0.0.1", 0);
  EXPECT_TRUE(r) << r.error().message();
  return s;
}

Router echoRouter() {
  Router r;
  r.handle("GET", "/who", [](Request& req, ResponseWriter& w) {
    (void)writeText(w, 200, fmt::format("{} {}", req.remote().ip, req.local().port));
  });
  // Answers with the body's size instead of the body, so large uploads are checked with a short
  // text. A failed read becomes a 400 carrying the reader's message.
  r.handle("POST", "/count", [](Request& req, ResponseWriter& w) {
    auto body = req.readAll();
    if (!body) return (void)writeText(w, 400, body.error().message());
    (void)writeText(w, 200, std::to_string(body->size()));
  });
  r.handle("GET", "/stream", [](Request&, ResponseWriter& w) {
    // No length is announced before the three writes (15000 bytes in all), which is why the client
    // expects a chunked answer.
    for (int i = 0; i < 3; ++i) (void)w.write(std::string(5000, static_cast<char>('a' + i)));
  });
  return r;
}

// Four requests share one socket, so each answer must be read to its last byte or the next one
// would start in the wrong place. The oversized upload comes last: nothing after it needs the
// connection.
TEST(ServerSockets, AnswersOnKeptAliveConnections) {
  auto r = echoRouter();
  auto srv = start(r.handler());
  auto s = dial(*srv);

  ASSERT_TRUE(s.writeAll(Context(), "GET /who HTTP/1.1\r\nHost: x\r\n\r\n", 5s));
  auto who = readAnswer(s);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->status, 200);
  EXPECT_EQ(who->body, fmt::format("127.0.0.1 {}", srv->port()));

  // Many times the size of a single read, yet under the 1 MiB body cap (1048576).
  std::string body(300000, 'z');
  ASSERT_TRUE(s.writeAll(
      Context(),
      fmt::format("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()) +
          body,
      5s));
  auto count = readAnswer(s);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count->status, 200);
  EXPECT_EQ(count->body, "300000");

  ASSERT_TRUE(s.writeAll(Context(), "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", 5s));
  auto stream = readAnswer(s);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(stream->body,
            std::string(5000, 'a') + std::string(5000, 'b') + std::string(5000, 'c'));

  // Over the body cap (1 MiB by default): 400 with the reader's error.
  ASSERT_TRUE(s.writeAll(
      Context(), "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 5s));
  // Sent from a second thread because the server may answer before taking all 2000000 bytes; a
  // blocking write here could then hold up reading the answer. The write's result is ignored for
  // the same reason.
  std::thread feed([&] { (void)s.writeAll(Context(), std::string(2000000, 'q'), 5s); });
  auto tooLarge = readAnswer(s);
  // Joined before the assertion, which may leave the function: destroying a thread that is still
  // joinable ends the program.
  feed.join();
  ASSERT_TRUE(tooLarge) << tooLarge.error().message();
  EXPECT_EQ(tooLarge->status, 400);
  EXPECT_EQ(tooLarge->body, ErrBodyTooLarge.message());
}

// The case that made the server leave Asio's acceptor on Windows: several clients at
// once, new connections and kept-alive ones mixed; every request gets its answer.
TEST(ServerSockets, ServesParallelClients) {
  auto r = echoRouter();
  auto srv = start(r.handler());
  // 6 x 10 x 5 = 300 requests in all.
  constexpr int kClients = 6, kConnections = 10, kRequests = 5;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < kConnections; ++k) {
        auto s = net::dialTcp(Context(), "127.0.0.1", srv->port(), 5s);
        // Failures inside a client are not reported on the spot; they show as a total below 300.
        if (!s) continue;
        for (int q = 0; q < kRequests; ++q) {
          // The size is different for each request, so an answer that reached the wrong client is
          // noticed: client 3, connection 7, request 2 sends 372 bytes. The very first one, 0,
          // also covers an empty body.
          std::string body(static_cast<std::size_t>(c * 100 + k * 10 + q), 'b');
          auto sent = s->writeAll(
              Context(),
              fmt::format("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                          body.size(), body),
              5s);
          if (!sent) break;
          auto a = readAnswer(*s);
          if (a && a->status == 200 && a->body == std::to_string(body.size())) ++answered;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kConnections * kRequests);
  // The clients have finished, so no request is left to use up the grace period.
  EXPECT_TRUE(srv->shutdown(2s));
}

TEST(ServerSockets, IdleConnectionsCloseAndShutdownTearsDownStuckRequests) {
  std::atomic<bool> entered{false};
  // Set when the handler's read has returned, whether it failed or not; readError tells the
  // failure.
  std::atomic<bool> readFailed{false};
  std::optional<Error> readError;
  Router r;
  r.handle("POST", "/slow", [&](Request& req, ResponseWriter&) {
    entered = true;
    char buf[64];
    auto n = req.read(buf, sizeof buf);  // the body never comes
    if (!n) readError = n.error();
    // Written after readError, which is not atomic: the test reads readError only once it has seen
    // this flag.
    readFailed = true;
  });
  ServerOptions o;
  // Far below kPrompt, so the elapsed time shows which limit closed the connection.
  o.idleTimeout = 200ms;
  o.readHeaderTimeout = 2s;
  auto srv = start(r.handler(), o);

  // A kept-alive connection with nothing to do is closed after idleTimeout.
  auto idle = dial(*srv);
  // With a length of 0 the handler has no body to wait for, and the connection becomes idle after
  // the answer.
  ASSERT_TRUE(idle.writeAll(Context(), "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                            5s));
  auto first = readAnswer(idle);
  ASSERT_TRUE(first) << first.error().message();
  std::uint8_t buf[16];
  // From here on this local variable hides the start() helper.
  auto start = Clock::now();
  auto n = idle.read(Context(), buf, 5s);
  EXPECT_TRUE(!n || *n == 0) << "the idle connection stayed open";
  // A read that timed out after 5 s is an error too and would pass the check above; the elapsed
  // time rules it out.
  EXPECT_LT(Clock::now() - start, kPrompt);
  // The first request set both flags; left as they are, the waits below would pass at once.
  readFailed = false;
  entered = false;

  // A request waiting for its body holds the connection until shutdown's grace ends;
  // then its read fails at once.
  auto stuck = dial(*srv);
  // Announces 10 bytes and sends none, so the handler blocks in its read.
  ASSERT_TRUE(stuck.writeAll(Context(),
                             "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 5s));
  // Shutdown must not begin before the handler is running, or there would be no stuck request to
  // tear down.
  auto end = Clock::now() + 5s;
  while (!entered && Clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  start = Clock::now();
  // False because the request was still running when the 100 ms of grace ended.
  EXPECT_FALSE(srv->shutdown(100ms));
  EXPECT_LT(Clock::now() - start, kPrompt);
  end = Clock::now() + 5s;
  while (!readFailed && Clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(readFailed);
  ASSERT_TRUE(readError);
  EXPECT_TRUE(isError(*readError, ErrServerClosed)) << readError->message();

  // Nothing accepts any more.
  auto after = net::dialTcp(Context(), "127.0.0.1", srv->port(), 2s);
  EXPECT_FALSE(after);
}

TEST(ServerSockets, ServesFilesWithRanges) {
  // The clock value in the name keeps separate runs out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("varlo-serve-{}", std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::create_directories(dir);
  auto path = (dir / "notes.txt").string();
  std::string content;
  // The repeating alphabet makes a wrong offset visible: 19990 % 26 is 22, so the tail requested
  // below is "wxyzabcdef".
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
  {
    // The inner scope closes the stream, so the whole text is on disk before the first request.
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  Router r;
  r.handle("GET", "/file", [&](Request& req, ResponseWriter& w) {
    auto res = serveFile(req, w, path);
    // Once the header has gone out the status can no longer change, so the 500 is written only
    // before that.
    if (!res && !w.wroteHeader()) (void)writeText(w, 500, res.error().message());
  });
  auto srv = start(r.handler());
  auto s = dial(*srv);

  ASSERT_TRUE(s.writeAll(Context(), "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", 5s));
  auto whole = readAnswer(s);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(whole->headers["last-modified"].empty());
  // Compared with == so that a mismatch does not print two texts of 20000 characters.
  EXPECT_TRUE(whole->body == content);

  ASSERT_TRUE(
      s.writeAll(Context(), "GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=19990-\r\n\r\n", 5s));
  auto tail = readAnswer(s);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(tail->status, 206);
  // Both ends are inclusive: 19990 to 19999 is 10 bytes.
  EXPECT_EQ(tail->headers["content-range"], "bytes 19990-19999/20000");
  EXPECT_EQ(tail->body, content.substr(19990));

  // A conditional request with the announced date: nothing to send again.
  ASSERT_TRUE(s.writeAll(Context(),
                         "GET /file HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " +
                             whole->headers["last-modified"] + "\r\n\r\n",
                         5s));
  // readAnswer does not know that a 304 has no body: a Content-Length above 0 on it would make
  // this wait for bytes that never come.
  auto same = readAnswer(s);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->status, 304);

  // The server goes first, so no handler still has the file open when the folder is removed;
  // Windows can refuse to delete an open file. A failed removal does not fail the test.
  srv.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace varlo::http
