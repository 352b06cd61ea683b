/*
 * Serves real files from a temporary folder through a Server on the loopback address and checks
 * the answers as a client reads them from the connection. SetUp writes the files, registers one
 * route that calls serveFile and starts the server; get then sends a request as raw text and
 * parses the reply. Requests made with get share one connection within a test, so an answer of the
 * wrong length would also upset the next one. The handler leaves its outcome in lastError_ and
 * served_, which the test of a departing client reads.
 */
#include "net/serve_file.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "net/router.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"

namespace varlo::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::RawConn;
using testsupport::RawResponse;

// Modification time given to the files that put writes. It is in whole seconds because HTTP dates
// carry no fraction, so a condition with the same date matches exactly.
const SysTime kModified = SysTime(std::chrono::seconds(1700000000));

// Letters that repeat every 26 bytes, beginning a, h, o, v, c. Neighbours differ, so a slice
// shifted by a few bytes does not compare equal.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = pattern(100000);
    put("notes.txt", content_);
    put("blob", std::string("\x89PNG\r\n\x1a\n", 8) + pattern(1000));

    router_.handle("GET", "/files/{name}", [this](Request& req, ResponseWriter& w) {
      auto r = serveFile(req, w, (dir_ / req.pathValue("name")).string());
      if (!r) {
        lastError_ = r.error().message();
        // Once the header has gone out the status can't change, so a failure in mid-body is only
        // recorded.
        if (!w.wroteHeader()) (void)writeText(w, 500, "erreur");
      }
      // Comes after the write to lastError_: a test that has seen this atomic counter rise can
      // then read the string without a race.
      served_++;
    });
    ServerOptions o;
    o.readHeaderTimeout = 2s;
    o.idleTimeout = 2s;
    server_ = std::make_unique<Server>(router_.handler(), o);
    // Port 0 lets the system choose a free port, which get reads back with port().
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
  }

  void TearDown() override {
    // The client side closes first, then the server is shut down while the members its handler
    // uses through this still exist.
    conn_.reset();
    if (server_) server_->shutdown(1s);
  }

  void put(const std::string& name, const std::string& data) {
    auto p = dir_ / name;
    { std::ofstream(p, std::ios::binary) << data; }
    // The block above has closed the stream by now; a later flush would replace this time with the
    // current one.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(kModified));
  }

  // The connection is made on first use: the first request's header timer runs
  // from the connection's start.
  RawResponse get(const std::string& path, const std::string& extraHeaders = "",
                  const std::string& method = "GET") {
    if (!conn_) conn_ = RawConn::dial(server_->port());
    EXPECT_TRUE(
        conn_->send(method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "\r\n"));
    // A HEAD answer announces a Content-Length but sends no body, so the reader has to be told not
    // to wait for one.
    auto r = conn_->readResponse(10s, method == "HEAD");
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  testsupport::TempDir tmp_{"serve_file"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::string content_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<RawConn> conn_;
  std::string lastError_;
  std::atomic<int> served_{0};
};

TEST_F(ServeFileTest, WholeFileAndContentType) {
  auto r = get("/files/notes.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == content_);
  EXPECT_EQ(r.headers.get("Content-Length"), "100000");
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // This name has no extension, so the type has to come from the PNG signature at the start of the
  // data. Those 8 bytes and the 1000 of the pattern make 1008.
  auto sniffed = get("/files/blob");
  EXPECT_EQ(sniffed.status, 200);
  EXPECT_EQ(sniffed.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(sniffed.body.size(), 1008u);
}

TEST_F(ServeFileTest, RangesAndConditions) {
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  // One second earlier, the smallest step an HTTP date can show, and enough to flip each
  // condition: 304 becomes 200, 200 becomes 412, and a 206 under If-Range becomes the whole file.
  const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    std::string name;
    std::string headers;
    int status;
    std::string body;          // exact body expected
    std::string contentRange;  // expected Content-Range ("" for none)
  };
  // Range ends are inclusive, so 10-19 is 10 bytes. A suffix of 5 starts at 100000 - 5 = 99995,
  // and an open range runs to the last byte, 99999.
  const Case cases[] = {
      {"single range", "Range: bytes=10-19\r\n", 206, content_.substr(10, 10),
       "bytes 10-19/100000"},
      {"suffix range", "Range: bytes=-5\r\n", 206, content_.substr(99995),
       "bytes 99995-99999/100000"},
      {"open range", "Range: bytes=99990-\r\n", 206, content_.substr(99990),
       "bytes 99990-99999/100000"},
      {"unsatisfiable", "Range: bytes=200000-\r\n", 416, "", "bytes */100000"},
      {"not modified", "If-Modified-Since: " + date + "\r\n", 304, "", ""},
      {"modified since", "If-Modified-Since: " + older + "\r\n", 200, content_, ""},
      {"unmodified since older", "If-Unmodified-Since: " + older + "\r\n", 412, "", ""},
      {"unmodified since same", "If-Unmodified-Since: " + date + "\r\n", 200, content_, ""},
      {"if-range matching", "Range: bytes=0-3\r\nIf-Range: " + date + "\r\n", 206,
       content_.substr(0, 4), "bytes 0-3/100000"},
      {"if-range older", "Range: bytes=0-3\r\nIf-Range: " + older + "\r\n", 200, content_, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = get("/files/notes.txt", k.headers);
    EXPECT_EQ(r.status, k.status);
    // The text of a 416 answer is left open; its Content-Range still has to give the file's size.
    if (k.status != 416) {
      EXPECT_TRUE(r.body == k.body) << r.body.size() << " bytes";
    }
    EXPECT_EQ(r.headers.get("Content-Range"), k.contentRange);
    if (k.status == 304) {
      EXPECT_FALSE(r.headers.has("Content-Type"));
    }
  }
}

TEST_F(ServeFileTest, MultipleRangesAreMultipart) {
  auto r = get("/files/notes.txt", "Range: bytes=0-4,100-109,99999-\r\n");
  ASSERT_EQ(r.status, 206);
  auto type = r.headers.get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  auto boundary = type.substr(prefix.size());
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));

  // Parse the parts back: "--b\r\n" headers "\r\n\r\n" data "\r\n" ... "--b--".
  struct Part {
    std::string range;
    std::string data;
  };
  std::vector<Part> parts;
  // A view into r.body, which must stay unchanged while parsing; the parts take copies.
  std::string_view rest = r.body;
  const std::string delim = "--" + boundary;
  for (;;) {
    auto at = rest.find(delim);
    ASSERT_NE(at, std::string_view::npos);
    rest.remove_prefix(at + delim.size());
    // Two dashes right after the delimiter mark the closing one and are the loop's normal way out.
    if (rest.starts_with("--")) break;
    auto headEnd = rest.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string_view::npos);
    auto head = rest.substr(0, headEnd);
    rest.remove_prefix(headEnd + 4);
    auto cr = head.find("Content-Range: ");
    ASSERT_NE(cr, std::string_view::npos);
    // 15 is the length of "Content-Range: ". If this is the last header, no line end is found and
    // the huge count that results is cut by substr to the end of head.
    auto range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    auto next = rest.find("\r\n" + delim);
    ASSERT_NE(next, std::string_view::npos);
    parts.push_back({std::string(range), std::string(rest.substr(0, next))});
    // Drops the data but keeps the line end and delimiter after it, which the next turn looks for.
    rest.remove_prefix(next);
  }
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].range, "bytes 0-4/100000");
  EXPECT_EQ(parts[0].data, content_.substr(0, 5));
  EXPECT_EQ(parts[1].range, "bytes 100-109/100000");
  EXPECT_EQ(parts[1].data, content_.substr(100, 10));
  EXPECT_EQ(parts[2].range, "bytes 99999-99999/100000");
  EXPECT_EQ(parts[2].data, content_.substr(99999));
}

TEST_F(ServeFileTest, HeadHasNoBody) {
  auto head = get("/files/notes.txt", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "100000");
  // The connection is still in step: the next answer parses whole.
  auto r = get("/files/notes.txt", "Range: bytes=0-1\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, content_.substr(0, 2));
}

TEST_F(ServeFileTest, GarbageRangesNeverBreakTheConnection) {
  std::string many = "bytes=";
  // Makes 5000 one-byte ranges with a comma after the last, a header value of nearly 48 KB.
  for (int i = 0; i < 5000; ++i) many += std::to_string(i) + "-" + std::to_string(i) + ",";
  const std::string ranges[] = {
      "bytes=",        "bytes=a-b",   "bytes=5-1",   "kilobytes=1-2",
      "bytes=-",       "bytes=0-1,,", "bytes=--1",   "bytes=99999999999999999999999-",
      "bytes=0-0,-0",  "bytes= 1-2",  "bytes=1-2 3", "bytes=-99999999999999999999",
      many,
  };
  for (const auto& range : ranges) {
    SCOPED_TRACE(range.substr(0, 40));
    auto r = get("/files/notes.txt", "Range: " + range + "\r\n");
    // A range may be ignored, honoured or refused, but each request must get a complete answer,
    // since the next one goes over the same connection.
    EXPECT_TRUE(r.status == 200 || r.status == 206 || r.status == 416) << r.status;
    if (r.status == 200) {
      EXPECT_TRUE(r.body == content_);
    }
  }
  auto after = get("/files/notes.txt");
  EXPECT_TRUE(after.body == content_);
}

TEST_F(ServeFileTest, LargeFileThroughSocketAndRecorder) {
  std::string big = pattern(8 << 20);
  put("big.bin", big);
  auto r = get("/files/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big) << "body differs";

  // Without a socket: the 64 KiB copy path.
  int fd = ::open((dir_ / "big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto req = Request::make("GET", "/big.bin");
  ResponseRecorder w;
  // This overload takes an open descriptor, which the test closes itself at the end.
  EXPECT_TRUE(serveFile(*req, w, fd, "big.bin"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.body() == big);

  // A folder is refused before anything is written.
  int dfd = ::open(dir_.c_str(), O_RDONLY);
  ResponseRecorder wd;
  // Opening a folder for reading succeeds, so the refusal has to come from serveFile.
  EXPECT_FALSE(serveFile(*req, wd, dfd, "x"));
  EXPECT_FALSE(wd.wroteHeader());
  ::close(dfd);
  ::close(fd);
}

TEST_F(ServeFileTest, ClientLeavingMidFileEndsTheHandler) {
  // 64 MiB is meant to be far more than the socket buffers take in, so the handler is still
  // sending when the client leaves.
  put("huge.bin", pattern(64 << 20));
  conn_ = RawConn::dial(server_->port());
  ASSERT_TRUE(conn_->send("GET /files/huge.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits for the first bytes, so the connection is closed during the answer and not before it.
  EXPECT_FALSE(conn_->recvSome(5s).empty());
  conn_->close(true);
  auto end = Clock::now() + 5s;
  while (served_ == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(served_, 1);
  EXPECT_FALSE(lastError_.empty());
  // The handler returns before its connection is taken off the count, so this gets a wait of its
  // own.
  end = Clock::now() + 3s;
  while (server_->activeConnections() > 0 && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->activeConnections(), 0u);
}

}  // namespace
}  // namespace varlo::http
