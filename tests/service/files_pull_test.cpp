// Pull jobs: the source address rules, the job table, and copies between real file
// servers — on loopback (with the source's address mapped to a loopback server) and,
// as root, between two file servers in two network namespaces joined by a veth link,
// on their VPN addresses and the real port.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files_peer.h"
#include "service/files/pull.h"
#include "service/files/write_file.h"
#include "support/fake_portal.h"
#if !defined(_WIN32)
#include "support/netns.h"
#endif

namespace varlo::filestest {
namespace {

using service::files::jobView;
using service::files::pullSource;
using service::files::sourceURL;

// The source address the loopback tests name; resolved to a loopback server.
constexpr std::string_view kFakeSource = "http://100.64.9.9:47812";

// A token's claims: the destination's shares ("docs" writable, "ro" read-only), or
// with `source` the source's one share, "src".
filetoken::Claims claimsFor(const std::string& ip, const fs::path& share, bool source = false) {
  // The third value of a root says whether it may be written to. `User` is fixed because the tests
  // compare whole log lines that begin "files: alice".
  filetoken::Claims c;
  c.IP = ip;
  c.User = "alice";
  if (source) {
    c.Roots = {{"src", share.string(), false}};
  } else {
    c.Roots = {{"docs", share.string(), true}, {"ro", share.string(), false}};
  }
  // The expiry is in whole seconds since the epoch, one hour ahead. The cast is needed because the
  // system clock may tick in finer units, and a raw count would then be far too large.
  c.Exp = std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count() +
          3600;
  return c;
}

// `root` and `path` name the target on the destination, while `srcPath` lies in the source's share
// "src", the one name that `claimsFor` gives a source token. Without `overwrite`, a target that
// already exists ends the job as "skipped".
std::string pullBody(const std::string& path, const std::string& srcPath,
                     const std::string& srcToken, bool overwrite = false,
                     std::string_view url = kFakeSource, const std::string& root = "docs") {
  service::files::pullRequest r;
  r.Root = root;
  r.Path = path;
  r.Overwrite = overwrite;
  r.From = pullSource{std::string(url), srcToken, "src", srcPath};
  return json::encode(r);
}

TEST(SourceURL, Table) {
  struct Case {
    std::string url;
    std::string want;  // the address, or the error text
  } cases[] = {
      {"http://100.64.1.2:47812", "http://100.64.1.2:47812/v1/file?path=a%2Fb+c%26d.txt&root=S+1"},
      {"http://100.64.1.2:47812/", "http://100.64.1.2:47812/v1/file?path=a%2Fb+c%26d.txt&root=S+1"},
      {"HTTP://100.127.255.254:47812",
       "http://100.127.255.254:47812/v1/file?path=a%2Fb+c%26d.txt&root=S+1"},
      {"https://100.64.1.2:47812", "source invalide"},
      {"ftp://100.64.1.2:47812", "source invalide"},
      {"http://100.64.1.2:47812/v1", "source invalide"},
      {"http://100.64.1.2:47812//", "source invalide"},
      {"http://100.64.1.2:47812?x=1", "source invalide"},
      {"http://100.64.1.2:47812/?", "source invalide"},
      {"http://100.64.1.2:47812/#top", "source invalide"},
      {"http://user@100.64.1.2:47812", "source invalide"},
      {"http://user:pw@100.64.1.2:47812", "source invalide"},
      {"http://100.64.1.2:port", "source invalide"},
      {"http://100.64.1.2 :47812", "source invalide"},
      {"http://100.64.1.%32:47812", "source invalide"},
      {"100.64.1.2:47812", "source invalide"},
      {"", "source invalide"},
      {"http://", "source invalide"},
      {"http://pc.example:47812", "la source doit être un PC du réseau Varlo"},
      {"http://10.0.0.2:47812", "la source doit être un PC du réseau Varlo"},
      {"http://100.128.0.1:47812", "la source doit être un PC du réseau Varlo"},
      {"http://100.63.255.255:47812", "la source doit être un PC du réseau Varlo"},
      {"http://100.64.1.2", "la source doit être un PC du réseau Varlo"},
      {"http://100.64.1.2:", "la source doit être un PC du réseau Varlo"},
      {"http://100.64.1.2:80", "la source doit être un PC du réseau Varlo"},
      {"http://100.64.1.2:047812", "la source doit être un PC du réseau Varlo"},
      {"http://[::ffff:100.64.1.2]:47812", "la source doit être un PC du réseau Varlo"},
      {"http://100.064.1.2:47812", "la source doit être un PC du réseau Varlo"},
  };
  for (const auto& c : cases) {
    // The path and root hold a space, a slash and an ampersand on purpose, to exercise the query
    // encoding. Value and error text are folded into one string, so a row needs a single expected
    // column.
    auto r = sourceURL(pullSource{c.url, "tok", "S 1", "a/b c&d.txt"});
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.url;
  }
}

// A source that the test controls: it answers with part of a file, then waits until
// released (or until the test ends).
class StallingSource {
 public:
  StallingSource() {
    // The handler announces 1,048,576 bytes but sends only 262,144, so a job reading it knows its
    // total yet cannot finish. Once released, the handler returns without the rest, and the reader
    // sees an answer cut short.
    portal_.on("GET", "/v1/file", [this](http::Request&, http::ResponseWriter& w) {
      w.header().set("Content-Length", std::to_string(kSize));
      w.header().set("X-Varlo-Mtime", "1600000000000");
      w.writeHeader(200);
      (void)w.write(std::string(kSize / 4, 'n'));
      (void)w.flush();
      // Counted after the flush, so a test that sees `started()` above zero knows the handler has
      // already written the first quarter.
      started_.fetch_add(1);
      std::unique_lock lock(mu_);
      // The 20 s bound keeps a forgotten release from hanging the test run. `released_` is never
      // set back, so a request that arrives after the release does not stall at all.
      cv_.wait_for(lock, 20s, [&] { return released_; });
    });
  }
  ~StallingSource() { release(); }
  void release() {
    {
      // The flag changes under the mutex that the handler holds when it checks it. Otherwise the
      // notification could fall between that check and the start of the wait, and the handler
      // would sleep out its full 20 s.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string url() const { return portal_.url(); }
  int started() const { return started_.load(); }
  static constexpr std::size_t kSize = 1 << 20;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> started_{0};
  // Declared last so that it is destroyed first: its handler uses the mutex, the condition
  // variable and the counter above, which must still exist while the server closes.
  testsupport::FakePortal portal_;
};

class FilesPull : public ::testing::Test {
 protected:
  // The two paths are built from `tmp_`, which works because `tmp_` is declared before them and so
  // is constructed first.
  FilesPull() : share_(tmp_.path() / "dst"), srcShare_(tmp_.path() / "src") {
    fs::create_directories(share_);
    fs::create_directories(srcShare_);
  }

  // The destination server; its pulls of kFakeSource go to `sourceBase`.
  void startDestination(std::string sourceBase, Duration maxWait = service::files::kMaxJobWait) {
    ServerUnderTest::Options o;
    o.pull.maxWait = maxWait;
    // The job table's clock runs ahead of the real one by `skew_`, which a test may change at any
    // moment. Jobs can thus be aged by minutes without waiting.
    o.pull.clock = WallClock([this] { return std::chrono::system_clock::now() + skew_.load(); });
    o.pull.resolve = [sourceBase](const pullSource& s) -> Result<std::string> {
      auto u = sourceURL(s);
      if (!u) return u;
      return sourceBase + u->substr(kFakeSource.size());
    };
    dst_ = std::make_unique<ServerUnderTest>(signer_, o);
  }
  void startSource() {
    src_ = std::make_unique<ServerUnderTest>(signer_, ServerUnderTest::Options{});
  }

  Caller caller() const {
    return Caller(dst_->url(), signer_.token(claimsFor("127.0.0.1", share_)));
  }
  // The address in the token must be that of the server it is shown to, here the loopback source.
  // Passing another `ip` makes the source refuse it.
  std::string srcToken(const std::string& ip = "127.0.0.1") const {
    return signer_.token(claimsFor(ip, srcShare_, /*source=*/true));
  }

  // Starts a pull and returns its first view.
  jobView startPull(const std::string& body) {
    // The checks here are EXPECT because a function that returns a value cannot use ASSERT. After
    // a failure the caller goes on with an empty view, so later failures in the same test may only
    // be consequences.
    auto a = caller().post("/v1/pull", body);
    EXPECT_EQ(a.status, 202) << a.body;
    jobView v;
    EXPECT_TRUE(json::decode(a.body, v)) << a.body;
    return v;
  }
  // Polls the job until it is no longer running (at most 10 s).
  jobView waitEnd(const std::string& id) {
    jobView v;
    // Any state other than "running" counts as an end, so callers must check which one they got.
    // On a timeout the last view read is returned, still "running", along with a recorded failure.
    auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      auto a = caller().get("/v1/jobs/" + id);
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_TRUE(json::decode(a.body, v));
      if (v.State != "running") return v;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job " << id << " still running";
    return v;
  }
  std::vector<std::string> copyLines() const {
    std::vector<std::string> out;
    // Keeps the two kinds of line a finished pull writes: "files: alice copies ..." for a success
    // and "files: copy to ..." for a skip or an error. Other lines, such as the source's "alice
    // reads", are left out so that tests can compare the whole list.
    for (auto& l : log_.matching("files: ")) {
      if (l.find(" copies ") != std::string::npos || l.starts_with("files: copy to ")) {
        out.push_back(l);
      }
    }
    return out;
  }

  TempDir tmp_;
  fs::path share_;
  fs::path srcShare_;
  Signer signer_;
  LogCapture log_;
  std::atomic<std::chrono::system_clock::duration> skew_{std::chrono::system_clock::duration{}};
  std::unique_ptr<ServerUnderTest> src_;
  // The servers come last so that they are destroyed first, the destination before the source. The
  // destination's clock reads `skew_` through the fixture, and its jobs write into the directories
  // under `tmp_`, so all of these must outlive it.
  std::unique_ptr<ServerUnderTest> dst_;
};

TEST_F(FilesPull, CopiesFromAnotherFileServer) {
  startSource();
  startDestination(src_->url());
  // The length, 3,145,745 bytes, is not a multiple of any usual buffer size, so the last read is a
  // short one. The contents repeat every 251 bytes, a prime, so a block lost or written at a
  // power-of-two offset would not match.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  writeText(srcShare_ / "dir" / "data.bin", data);
  // Through the share's handle: the C runtime of the Windows build sets whole seconds.
  auto srcFolder = service::files::SharedFolder::openRoot(srcShare_.string());
  ASSERT_TRUE(srcFolder);
  ASSERT_TRUE(srcFolder->setTimes("dir/data.bin", 1700000000123));

  // The target mixes a backslash with a slash and names folders that do not exist yet. The view
  // gives the cleaned path with the share's name in front, and the copy creates the folders.
  auto first = startPull(pullBody("copy\\new/data.bin", "dir/data.bin", srcToken()));
  EXPECT_TRUE(std::regex_match(first.ID, std::regex("[0-9a-f]{32}"))) << first.ID;
  EXPECT_EQ(first.Path, "docs/copy/new/data.bin");
  EXPECT_EQ(first.State, "running");
  // A total of -1 means the size is not known. The first view is returned before the source's
  // length has been read.
  EXPECT_EQ(first.Total, -1);
  EXPECT_EQ(first.Done, 0);

  auto end = waitEnd(first.ID);
  EXPECT_EQ(end.State, "done") << end.Error;
  EXPECT_EQ(end.Total, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(end.Done, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(readText(share_ / "copy" / "new" / "data.bin"), data);
  // The 123 ms at the end show that the source's time survives the transfer in milliseconds, not
  // rounded to a second.
  EXPECT_EQ(mtimeMillis(share_ / "copy" / "new" / "data.bin"), 1700000000123);
  // The data file must be alone in its folder: the temporary file used during the copy is gone by
  // the time the job is "done".
  EXPECT_EQ(namesIn(share_ / "copy" / "new"), std::vector<std::string>{"data.bin"});
  // Waits for the line instead of assuming that it was written before the job's end became
  // visible.
  EXPECT_TRUE(log_.waitFor("files: alice copies "));
  EXPECT_EQ(copyLines(), std::vector<std::string>{fmt::format(
                             "files: alice copies {}:src/dir/data.bin to docs/copy/new/data.bin "
                             "({} bytes)",
                             kFakeSource, data.size())});
  // The source served it as an ordinary read.
  EXPECT_FALSE(log_.matching("files: alice reads src/dir/data.bin").empty());

  // Over an existing file: skipped unless asked to overwrite.
  auto skipped = waitEnd(startPull(pullBody("copy/new/data.bin", "dir/data.bin", srcToken())).ID);
  EXPECT_EQ(skipped.State, "skipped");
  EXPECT_EQ(skipped.Error, "existe déjà");
  EXPECT_TRUE(log_.waitFor("files: copy to "));
  EXPECT_EQ(copyLines().back(), "files: copy to docs/copy/new/data.bin: skipped: existe déjà");

  // The new content is 11 bytes against more than 3 MiB before, so anything left over from the old
  // file would show in the comparison.
  writeText(srcShare_ / "dir" / "data.bin", "replacement");
  auto again =
      waitEnd(startPull(pullBody("copy/new/data.bin", "dir/data.bin", srcToken(), true)).ID);
  EXPECT_EQ(again.State, "done");
  EXPECT_EQ(readText(share_ / "copy" / "new" / "data.bin"), "replacement");
}

TEST_F(FilesPull, SourceRefusalsAndUnreachableSources) {
  startSource();
  startDestination(src_->url());
  writeText(srcShare_ / "f.txt", "x");
  struct Case {
    std::string srcPath;
    std::string token;
    std::string error;
  } cases[] = {
      {"f.txt", srcToken("100.64.1.1"), "PC source : Accès refusé : jeton prévu pour un autre PC."},
      {"f.txt", "garbage", "PC source : Accès refusé : jeton invalide."},
      {"missing.txt", srcToken(), "PC source : Fichier introuvable ou illisible."},
  };
  // The job is accepted with 202 in each case, since the destination learns of the refusal only
  // when it contacts the source. The source's own error text is then passed on behind "PC source :
  // ". All rows share one target, so a single check after the loop shows that no failure left a
  // file.
  for (const auto& c : cases) {
    auto v = waitEnd(startPull(pullBody("t.txt", c.srcPath, c.token)).ID);
    EXPECT_EQ(v.State, "error") << c.srcPath;
    EXPECT_EQ(v.Error, c.error);
  }
  EXPECT_FALSE(fs::exists(share_ / "t.txt"));
  EXPECT_TRUE(log_.waitFor("files: copy to docs/t.txt: error: PC source : Fichier"));

  // A refusal that is not JSON gives the status line.
  testsupport::FakePortal plain;
  plain.on("GET", "/v1/file", testsupport::Reply(503, "busy", "text/plain"));
  // Ends the old server before the new one is built. Assigning over `dst_` alone would create the
  // second server while the first was still running.
  dst_.reset();
  startDestination(plain.url());
  auto v = waitEnd(startPull(pullBody("t.txt", "f.txt", srcToken())).ID);
  EXPECT_EQ(v.Error, "PC source : 503 Service Unavailable");

  // Nobody listening.
  int port;
  {
    // Opens a server only to learn a port number, then closes it at the end of the block, which
    // leaves a valid port with no listener.
    testsupport::FakePortal gone;
    port = gone.port();
  }
  dst_.reset();
  startDestination("http://127.0.0.1:" + std::to_string(port));
  auto u = waitEnd(startPull(pullBody("t.txt", "f.txt", srcToken())).ID);
  EXPECT_EQ(u.State, "error");
  EXPECT_EQ(u.Error, "PC source injoignable (règle NetBird du port 47812 ?)");
  EXPECT_FALSE(fs::exists(share_ / "t.txt"));
}

TEST_F(FilesPull, SourceWithoutLengthOrTime) {
  testsupport::FakePortal source;
  // A wrong request gets a 401, which ends the job in error and fails the "done" check below, so
  // the handler itself needs no assertions on the server's thread.
  source.on("GET", "/v1/file", [](http::Request& req, http::ResponseWriter& w) {
    // Chunked: no Content-Length; no X-Varlo-Mtime. The request is checked too.
    if (req.header("Authorization") != "Bearer src-token" ||
        !req.header("User-Agent").starts_with("VarloService/")) {
      w.writeHeader(401);
      return;
    }
    w.writeHeader(200);
    for (int i = 0; i < 4; ++i) {
      (void)w.write(std::string(10'000, 'c'));
      (void)w.flush();
    }
  });
  startDestination(source.url());
  // Two seconds of slack, because a file system may store times more coarsely than milliseconds
  // and round the new file's time down to before the start of the copy.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() -
                2000;
  auto v = waitEnd(startPull(pullBody("chunked.txt", "f.txt", "src-token")).ID);
  EXPECT_EQ(v.State, "done") << v.Error;
  // Without a length the total stays at -1 even after the end, while the count of copied bytes
  // still reaches 4 x 10,000.
  EXPECT_EQ(v.Total, -1);
  EXPECT_EQ(v.Done, 40'000);
  EXPECT_EQ(readText(share_ / "chunked.txt"), std::string(40'000, 'c'));
  // With no time given by the source, the file keeps a time from the moment of the copy.
  EXPECT_GT(mtimeMillis(share_ / "chunked.txt"), before);
  auto req = source.requests().at(0);
  EXPECT_EQ(req.rawQuery, "path=f.txt&root=src");
}

TEST_F(FilesPull, CancelEndsPromptlyAndLeavesTheOldTarget) {
  StallingSource source;
  startDestination(source.url());
  writeText(share_ / "keep.bin", "old content");
  // `overwrite` is needed here: with "keep.bin" already in place the job would otherwise be
  // skipped and there would be nothing to cancel.
  auto first = startPull(pullBody("keep.bin", "big.bin", "t", /*overwrite=*/true));
  // Wait until the data flows and the temporary file exists.
  auto end = Clock::now() + 10s;
  // Both conditions are needed. The source may have sent its bytes before the destination creates
  // its temporary file, and a cancel at that point would not test the cleanup.
  while (Clock::now() < end && (source.started() == 0 || namesIn(share_).size() < 2)) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(namesIn(share_), (std::vector<std::string>{".~keep.bin.varlo-part", "keep.bin"}));
  jobView mid = *dst_->jobs().view(first.ID);
  EXPECT_EQ(mid.State, "running");
  // The total comes from the announced length, although only a quarter of the bytes has been sent.
  EXPECT_EQ(mid.Total, static_cast<std::int64_t>(StallingSource::kSize));

  auto del = caller().send("DELETE", "/v1/jobs/" + first.ID);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // Within a generous bound, while the source still holds the connection open.
  auto v = waitEnd(first.ID);
  EXPECT_EQ(v.State, "canceled");
  EXPECT_EQ(v.Error, "");
  // The field must be missing from the JSON, which the decoded view cannot show, as an absent and
  // an empty error look alike there.
  EXPECT_EQ(caller().get("/v1/jobs/" + first.ID).body.find("\"error\""), std::string::npos);
  EXPECT_EQ(namesIn(share_), std::vector<std::string>{"keep.bin"});
  EXPECT_EQ(readText(share_ / "keep.bin"), "old content");
  // Cancelling again changes nothing; a cancelled job writes no line.
  EXPECT_EQ(caller().send("DELETE", "/v1/jobs/" + first.ID).status, 204);
  EXPECT_EQ(waitEnd(first.ID).State, "canceled");
  EXPECT_TRUE(copyLines().empty());
}

TEST_F(FilesPull, EightRunningAtMost) {
  StallingSource source;
  startDestination(source.url());
  std::vector<std::string> ids;
  // Each job gets its own target, so the limit on running jobs is the only thing that can refuse
  // the ninth.
  for (int i = 0; i < 8; ++i)
    ids.push_back(startPull(pullBody("f" + std::to_string(i), "x", "t")).ID);
  auto ninth = caller().post("/v1/pull", pullBody("f8", "x", "t"));
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.error(), "Trop de copies en cours sur ce PC.");
  EXPECT_EQ(dst_->jobs().running(), 8u);

  EXPECT_EQ(caller().send("DELETE", "/v1/jobs/" + ids[3]).status, 204);
  // The 204 alone does not prove that the job has ended. Its place is counted as free only once it
  // has stopped running, so the next pull must wait for that.
  EXPECT_EQ(waitEnd(ids[3]).State, "canceled");
  auto accepted = caller().post("/v1/pull", pullBody("f8", "x", "t"));
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  // Lets the handlers that are still stalled return now, so the servers can close without waiting
  // for them.
  source.release();
}

// A refusal is written with the job table free: a client slow to read its answer
// holds up no other request on the table.
TEST_F(FilesPull, RefusalsAreWrittenWithTheTableFree) {
  service::files::PullOptions o;
  o.maxRunning = 0;  // every pull is refused with 429
  // The address is never contacted. It only lets the request pass the source check and reach the
  // limit on running jobs.
  o.resolve = [](const pullSource&) -> Result<std::string> { return std::string("http://x/"); };
  service::files::PullJobs jobs(http::Client(http::ClientOptions{}), o);
  struct ProbeWriter : http::ResponseRecorder {
    std::function<void()> probe;
    Result<void> write(std::string_view data) override {
      probe();
      return ResponseRecorder::write(data);
    }
  } w;
  // The destructor of a future from `std::async` waits for its task. Were this declared inside the
  // probe and the table held, the probe would wait for `running()`, which would wait for the very
  // call that is running the probe, and the test would hang instead of failing.
  std::future<std::size_t> seen;  // outlives the write: it may wait for the table
  bool tableFree = false;
  w.probe = [&] {
    // Asked from another thread, as a second request would be. If the refusal were written with
    // the table held, `running()` would block, the 2 s would pass and `tableFree` would stay
    // false.
    seen = std::async(std::launch::async, [&] { return jobs.running(); });
    tableFree = seen.wait_for(2s) == std::future_status::ready;
  };
  auto req = http::Request::make("POST", "/v1/pull", {}, pullBody("f", "x", "t"));
  ASSERT_TRUE(req);
  jobs.pull(*req, w, claimsFor("127.0.0.1", share_));
  EXPECT_EQ(w.status(), 429);
  EXPECT_TRUE(tableFree);
}

TEST_F(FilesPull, FinishedJobsArePrunedAfterTenMinutes) {
  startSource();
  startDestination(src_->url());
  writeText(srcShare_ / "f.txt", "x");
  auto old = waitEnd(startPull(pullBody("a.txt", "f.txt", srcToken())).ID);
  ASSERT_EQ(old.State, "done");

  // Only the table's clock moves. The pull of "b.txt" gives pruning its chance at nine minutes,
  // and the first job must survive it.
  skew_ = std::chrono::minutes(9);
  waitEnd(startPull(pullBody("b.txt", "f.txt", srcToken())).ID);
  EXPECT_EQ(caller().get("/v1/jobs/" + old.ID).status, 200);  // 9 minutes: kept

  skew_ = std::chrono::minutes(11);
  EXPECT_EQ(caller().get("/v1/jobs/" + old.ID).status, 200);  // pruned only by a pull
  // This pull does the pruning: the first job ended about eleven minutes ago by the table's clock
  // and goes, while "b.txt" is only about two minutes old.
  waitEnd(startPull(pullBody("c.txt", "f.txt", srcToken())).ID);
  auto gone = caller().get("/v1/jobs/" + old.ID);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "Copie inconnue.");
}

TEST_F(FilesPull, RequestFailures) {
  // Nothing needs to listen there, because every case below is refused before any job starts.
  startDestination("http://127.0.0.1:1");
  std::string good = srcToken();
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{", 400, "Requête illisible."},
      {R"({"root":"docs","path":"x","overwrite":"yes"})", 400, "Requête illisible."},
      {pullBody("x", "f", good, false, kFakeSource, "ro"), 400,
       "ce dossier est en lecture seule (à changer dans la fiche de la machine sur le portail)"},
      {pullBody("x", "f", good, false, kFakeSource, "nope"), 400, "dossier partagé inconnu"},
      {pullBody("../x", "f", good), 400, "chemin invalide"},
      {pullBody("/", "f", good), 400, "Nom de fichier manquant."},
      {pullBody("x", "f", good, false, "https://100.64.1.2:47812"), 400, "source invalide"},
      {pullBody("x", "f", good, false, "http://127.0.0.1:47812"), 400,
       "la source doit être un PC du réseau Varlo"},
  };
  // These failures come back in the answer to the POST, unlike a refusal by the source, which
  // shows only in the job's view. The last row also shows that a loopback address is refused even
  // though the tests redirect their own source to one.
  for (const auto& c : cases) {
    auto a = caller().post("/v1/pull", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  auto unknown = caller().get("/v1/jobs/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "Copie inconnue.");
  // Cancelling an unknown job succeeds although reading one gives 404, so a client can cancel
  // without first checking that the job still exists.
  EXPECT_EQ(caller().send("DELETE", "/v1/jobs/nope").status, 204);
  EXPECT_EQ(dst_->jobs().running(), 0u);
}

TEST_F(FilesPull, StoppingTheServiceCancelsRunningJobs) {
  StallingSource source;
  startDestination(source.url());
  auto id = startPull(pullBody("s.bin", "x", "t")).ID;
  // Waits until the source has sent data, so that the stop meets a transfer in progress and not a
  // job that has yet to connect.
  auto end = Clock::now() + 10s;
  while (Clock::now() < end && source.started() == 0) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(source.started(), 1);
  // The table's stop: cancels the job and waits for it to clean up.
  EXPECT_TRUE(dst_->jobs().stopAll(5s));
  // The table still answers after its stop, and the ended job keeps its entry. The empty share
  // below shows that the temporary file was removed as well.
  EXPECT_EQ(dst_->jobs().view(id)->State, "canceled");
  EXPECT_TRUE(namesIn(share_).empty());
}

TEST(JobWait, ReadsMillisecondsAndIgnoresTheRest) {
  using service::files::jobWait;
  // Plain digits are read as milliseconds and limited to the cap, so "5001" gives 5 s. The
  // 23-digit row does not fit in 64 bits and must still give the cap, not zero or a wrapped value.
  // A sign, a space, a point or a letter anywhere makes the whole text count as no wait.
  const Duration cap = 5s;
  struct Case {
    std::string text;
    Duration want;
  } cases[] = {
      {"", 0ms},
      {"0", 0ms},
      {"1", 1ms},
      {"250", 250ms},
      {"5000", 5s},
      {"5001", 5s},
      {"99999999999999999999999", 5s},
      {"abc", 0ms},
      {"-5", 0ms},
      {"+5", 0ms},
      {"1.5", 0ms},
      {"1e3", 0ms},
      {" 5", 0ms},
      {"5 ", 0ms},
      {"0x10", 0ms},
  };
  for (const auto& c : cases) EXPECT_EQ(jobWait(c.text, cap), c.want) << "'" << c.text << "'";
}

// Follows job `id` with ?wait=`ms` on a thread of its own; the answer's view.
std::future<Answer> followAsync(const Caller& c, const std::string& id, const std::string& ms) {
  // `launch::async` is required: a deferred task would run only at `get()`, and `awaitFollowers`
  // would never see the request. The caller is copied into the task because tests pass a
  // temporary.
  return std::async(std::launch::async,
                    [c, id, ms] { return c.get("/v1/jobs/" + id + "?wait=" + ms); });
}

jobView viewOf(const Answer& a) {
  jobView v;
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(json::decode(a.body, v)) << a.body;
  return v;
}

// Waits until `n` job requests are waiting on the destination.
void awaitFollowers(PullJobs& jobs, std::size_t n) {
  auto end = Clock::now() + 10s;
  while (jobs.followers() != n && Clock::now() < end) std::this_thread::sleep_for(2ms);
  // An ASSERT in a helper ends only the helper. The calling test goes on, with the failure
  // recorded.
  ASSERT_EQ(jobs.followers(), n);
}

// The wait allowed here is longer than the caller's own 30 s limit: an answer that
// did not come when the job ended would fail the request.
constexpr Duration kLongWait = 120s;

TEST_F(FilesPull, WaitingRequestEndsWhenTheJobEnds) {
  StallingSource source;
  startDestination(source.url(), kLongWait);
  auto id = startPull(pullBody("w.bin", "x", "t")).ID;
  auto follow = followAsync(caller(), id, "120000");
  // Without this the job could end before the request arrived, and the test would exercise the
  // immediate answer instead of the wake-up.
  awaitFollowers(dst_->jobs(), 1);
  source.release();  // the source ends its answer short: the job ends in error
  auto v = viewOf(follow.get());
  EXPECT_EQ(v.State, "error");
  // The bytes received before the cut are still counted, 262,144 of the 1,048,576 announced.
  EXPECT_EQ(v.Done, static_cast<std::int64_t>(StallingSource::kSize / 4));
  EXPECT_EQ(dst_->jobs().followers(), 0u);
  // An ended job answers at once, whatever the wait asked, as without it.
  EXPECT_EQ(caller().get("/v1/jobs/" + id + "?wait=120000").body,
            caller().get("/v1/jobs/" + id).body);
}

TEST_F(FilesPull, WaitingRequestEndsAtItsCap) {
  StallingSource source;
  startDestination(source.url(), 300ms);
  auto id = startPull(pullBody("w.bin", "x", "t")).ID;
  auto start = Clock::now();
  auto v = viewOf(caller().get("/v1/jobs/" + id + "?wait=600000"));
  // Ten minutes were asked for and 300 ms allowed. The lower bound shows that the request really
  // waited, and the "running" state shows that the cap ended it, not the job.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(v.State, "running");
  EXPECT_EQ(dst_->jobs().followers(), 0u);
}

TEST_F(FilesPull, WaitingRequestEndsWhenTheJobIsCancelled) {
  StallingSource source;
  startDestination(source.url(), kLongWait);
  auto id = startPull(pullBody("w.bin", "x", "t")).ID;
  auto follow = followAsync(caller(), id, "120000");
  awaitFollowers(dst_->jobs(), 1);
  // Sent by a second caller while the first request is still held open, so a waiting request must
  // not block others on the same job.
  EXPECT_EQ(caller().send("DELETE", "/v1/jobs/" + id).status, 204);
  EXPECT_EQ(viewOf(follow.get()).State, "canceled");
}

TEST_F(FilesPull, WaitingRequestEndsWhenTheServiceStops) {
  StallingSource source;
  startDestination(source.url(), kLongWait);
  auto id = startPull(pullBody("w.bin", "x", "t")).ID;
  auto follow = followAsync(caller(), id, "120000");
  awaitFollowers(dst_->jobs(), 1);
  // The waiting request must still receive a complete 200 answer during the stop. Both states are
  // accepted below because the view may be taken just before or just after the job is cancelled.
  dst_.reset();  // the service's stop: the listener closes with its 200 ms grace
  auto v = viewOf(follow.get());
  EXPECT_EQ(v.ID, id);
  EXPECT_TRUE(v.State == "running" || v.State == "canceled") << v.State;
}

TEST_F(FilesPull, WaitValuesThatAreNotNumbersAnswerAtOnce) {
  StallingSource source;
  startDestination(source.url(), kLongWait);
  auto id = startPull(pullBody("w.bin", "x", "t")).ID;
  // "%2B5" decodes to "+5"; a bare plus in a query would stand for a space. The long cap makes a
  // value wrongly taken as a long wait stand out, since the job stays "running" throughout.
  for (std::string bad : {"abc", "-1", "1.5", "", "%2B5"}) {
    EXPECT_EQ(viewOf(caller().get("/v1/jobs/" + id + "?wait=" + bad)).State, "running") << bad;
  }
  // Unknown jobs are not waited for either.
  EXPECT_EQ(caller().get("/v1/jobs/0123456789abcdef0123456789abcdef?wait=120000").status, 404);
  EXPECT_EQ(dst_->jobs().followers(), 0u);
}

// Jobs one after the other from the same source reuse the first job's connection;
// a job from another source gets its own.
TEST_F(FilesPull, JobsFromOneSourceReuseTheConnection) {
  std::mutex mu;
  std::set<std::uint16_t> ports;
  // Declared after the mutex and the set so that it is destroyed before them, as its handler
  // refers to both.
  testsupport::FakePortal source;
  source.on("GET", "/v1/file", [&](http::Request& r, http::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      // A TCP connection keeps one client port for its whole life, so the number of distinct ports
      // tells how many connections were used.
      ports.insert(r.remote().port);
    }
    // With a length, the client knows where the body ends without the connection closing, which is
    // what allows the next job to reuse it.
    w.header().set("Content-Length", "5");
    w.writeHeader(200);
    (void)w.write("hello");
  });
  startDestination(source.url());
  for (int i = 0; i < 5; ++i) {
    auto id = startPull(pullBody("f" + std::to_string(i), "x", "t")).ID;
    auto v = viewOf(caller().get("/v1/jobs/" + id + "?wait=5000"));
    // A job slower than the 5 s wait comes back as "running"; it is then polled to its end, so
    // slowness alone does not fail the test.
    if (v.State == "running") v = waitEnd(id);
    EXPECT_EQ(v.State, "done") << v.Error;
    EXPECT_EQ(readText(share_ / ("f" + std::to_string(i))), "hello");
  }
  EXPECT_EQ(source.requestCount(), 5u);
  std::lock_guard lock(mu);
  EXPECT_EQ(ports.size(), 1u);
}

#if !defined(_WIN32)
// Two file servers in two network namespaces, each on its VPN address and the real
// port, and a pull from one to the other with the real source rules.
TEST(FilesPullNetns, CopiesBetweenTwoPCs) {
  VARLO_SKIP_UNLESS_NETNS();
  testsupport::TestNetwork net;
  auto a = net.addHost();
  auto b = net.addHost();
  ASSERT_TRUE(a && b);
  // Both addresses lie in the same /10 network, so the two hosts reach each other over the link
  // directly, without a route.
  ASSERT_TRUE(net.link(*a, "100.64.1.1/10", *b, "100.64.1.2/10"));

  TempDir tmp;
  fs::path srcShare = tmp.path() / "src", dstShare = tmp.path() / "dst";
  std::string data(5 * 1024 * 1024, 'v');
  writeText(srcShare / "big.bin", data);
  fs::create_directories(dstShare);
  Signer signer;
  LogCapture log;

  // Each server's threads (listener, connections, jobs) live in its namespace.
  ServerUnderTest::Options o;
  o.address = "";  // the VPN address of the namespace's interfaces
  o.port = service::files::kPort;
  std::unique_ptr<ServerUnderTest> srcServer, dstServer;
  // The server must be built inside `runIn`, because a thread starts in the network namespace of
  // the thread that creates it.
  ASSERT_TRUE(net.runIn(*a, [&] { srcServer = std::make_unique<ServerUnderTest>(signer, o); }));
  ASSERT_TRUE(net.runIn(*b, [&] { dstServer = std::make_unique<ServerUnderTest>(signer, o); }));
  EXPECT_EQ(srcServer->ip(), "100.64.1.1");
  EXPECT_EQ(dstServer->ip(), "100.64.1.2");

  std::string srcToken = signer.token(claimsFor("100.64.1.1", srcShare, /*source=*/true));
  std::string dstToken = signer.token(claimsFor("100.64.1.2", dstShare));
  jobView v;
  // `v` is filled by reference and checked after the block, since an ASSERT inside the lambda
  // leaves only the lambda.
  ASSERT_TRUE(net.runIn(*b, [&] {
    Caller c("http://100.64.1.2:47812", dstToken);
    // The source address ends with a slash here. It is accepted, and the log line checked below
    // shows it as the client wrote it, slash included.
    auto started = c.post("/v1/pull", pullBody("copied/big.bin", "big.bin", srcToken, false,
                                               "http://100.64.1.1:47812/"));
    ASSERT_EQ(started.status, 202) << started.body;
    ASSERT_TRUE(json::decode(started.body, v));
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      ASSERT_TRUE(json::decode(c.get("/v1/jobs/" + v.ID).body, v));
      if (v.State != "running") break;
      std::this_thread::sleep_for(20ms);
    }
    // A token for the destination does not open the source.
    Caller wrong("http://100.64.1.1:47812", dstToken);
    EXPECT_EQ(wrong.get("/v1/list?root=src").error(),
              "Accès refusé : jeton prévu pour un autre PC.");
  }));
  EXPECT_EQ(v.State, "done") << v.Error;
  EXPECT_EQ(v.Done, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(readText(dstShare / "copied" / "big.bin"), data);
  EXPECT_TRUE(log.waitFor(
      "files: alice copies http://100.64.1.1:47812/:src/big.bin to docs/copied/big.bin"));
  dstServer.reset();
  srcServer.reset();
}
#endif

}  // namespace
}  // namespace varlo::filestest
