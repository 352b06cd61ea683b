// The follow-up of one pull job, against a stand-in destination file server that
// answers at once: the waits asked for (100, 200, 400, 700, 700 ... ms), the job's
// final counts, the DELETE repeated on every pass after a cancel, and the backend's
// end while a job still runs.
#include <mutex>
#include <set>
#include <thread>

#include "base/buildinfo.h"
#include "clientfiles/clientfiles_peer.h"
#include "support/fake_portal.h"

namespace varlo::clientfilestest {
namespace {

using client::files::transfer;

struct listed {
  std::vector<transfer> Transfers;
};
void describe(listed& l, json::Fields& f) {
  f("transfers", l.Transfers);
}

// The ID is fixed because jobRequests() filters on the same one, and total stays at 100, so a
// finished job is one with done at 100.
std::string jobJSON(const std::string& state, int done) {
  return R"({"id":"0123abcd","path":"docs/x","state":")" + state + R"(","total":100,"done":)" +
         std::to_string(done) + "}";
}

// The destination is scripted by each test, while the source has no route at all: only its address
// and token travel, inside the pull. The share "/nowhere" merely ends up in the token's claims.
class FilesFollow : public ::testing::Test {
 protected:
  FilesFollow() {
    // The pull is accepted as still running, which obliges the backend to read the job afterwards
    // to learn its end.
    dst_.on("POST", "/v1/pull", testsupport::Reply(202, jobJSON("running", 0)));
    portal_.add(1, PC{src_.url(), "127.0.0.1", "/nowhere"});
    portal_.add(2, PC{dst_.url(), "127.0.0.1", "/nowhere"});
    files_ = std::make_unique<fileAgents>(portal_.source(), kLoggedOut, testOptions());
    local_ = std::make_unique<LocalServer>(*files_);
    page_ = std::make_unique<Page>(local_->url());
  }
  // files_ goes while dst_ and portal_ are still alive, as members outlive this body, so a
  // transfer that is ending can still reach them.
  ~FilesFollow() override {
    page_.reset();
    local_.reset();
    files_.reset();
  }
  std::int64_t start() {
    auto a = page_->post("/api/files/transfer",
                         R"({"from":{"machine":1,"root":"s"},"to":{"machine":2,"root":"docs"},)"
                         R"("items":[{"name":"x"}],"mode":"copy"})");
    // EXPECT rather than ASSERT, since gtest's fatal checks need a function returning void.
    EXPECT_EQ(a.status, 200) << a.body;
    return decoded<transfer>(a).ID;
  }
  // Polls the page's own list until the transfer has left "preparing" and "running". After 30 s it
  // records a failure and returns an empty transfer, so the caller's checks run on default values.
  transfer finish(std::int64_t id) {
    auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      // The loop binds to a member of the record returned by value, which keeps that record alive
      // until the loop ends; the match is returned as a copy.
      for (auto& t : decoded<listed>(page_->get("/api/files/transfers")).Transfers) {
        if (t.ID == id && t.State != "running" && t.State != "preparing") return t;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "transfer " << id << " did not end";
    return {};
  }
  // The requests the destination got for the job, as "METHOD wait".
  std::vector<std::string> jobRequests() {
    std::vector<std::string> out;
    for (const auto& r : dst_.requests()) {
      // Other requests, such as the pull, are left out, so the tests can compare the exact
      // sequence for the job.
      if (r.path == "/v1/jobs/0123abcd") out.push_back(r.method + " " + r.query("wait"));
    }
    return out;
  }

  Signer signer_;
  Portal portal_{signer_};
  testsupport::FakePortal src_, dst_;
  std::unique_ptr<fileAgents> files_;
  std::unique_ptr<LocalServer> local_;
  std::unique_ptr<Page> page_;
};

TEST_F(FilesFollow, ReadsTheJobWithGrowingWaits) {
  std::atomic<int> reads{0};
  dst_.on("GET", "/v1/jobs/{id}", [&](http::Request&, http::ResponseWriter& w) {
    // Reads 1 to 5 report 10 to 50 bytes of a running job and the sixth reports the end, hence six
    // waits in the list below.
    int n = ++reads;
    (void)http::writeJSON(w, 200, n < 6 ? jobJSON("running", n * 10) : jobJSON("done", 100));
  });
  auto t = finish(start());
  EXPECT_EQ(t.State, "done");
  EXPECT_EQ(t.FilesDone, 1);
  EXPECT_EQ(t.BytesDone, 100);
  // The wait doubles from 100 and is capped: after 400 comes 700, not 800, and it stays there.
  EXPECT_EQ(jobRequests(), (std::vector<std::string>{"GET 100", "GET 200", "GET 400", "GET 700",
                                                     "GET 700", "GET 700"}));
  // The pull itself: the destination's share and path, the source's address and token.
  auto pulls = dst_.requests();
  ASSERT_FALSE(pulls.empty());
  auto pull = std::find_if(pulls.begin(), pulls.end(), [](auto& r) { return r.path == "/v1/pull"; });
  ASSERT_NE(pull, pulls.end());
  EXPECT_EQ(pull->header("Content-Type"), "application/json");
  EXPECT_EQ(pull->header("User-Agent"), std::string("Varlo/") + build::kVersion);
  EXPECT_TRUE(pull->header("Authorization").starts_with("Bearer "));
  // The token's expiry follows the clock, so it cannot be written in advance. It is cut out of the
  // body, 9 being the length of "token":" with its quotes, and put back into the expected text.
  std::string token = pull->body.substr(pull->body.find(R"("token":")") + 9);
  token = token.substr(0, token.find('"'));
  EXPECT_EQ(pull->body, R"({"root":"docs","path":"x","overwrite":false,"from":{"url":")" + src_.url() +
                            R"(","token":")" + token + R"(","root":"s","path":"x"}})");
}

// The pull and every read of its job go to the destination over one kept connection.
TEST_F(FilesFollow, PullAndFollowUpShareOneConnection) {
  std::mutex mu;
  std::set<std::uint16_t> ports;
  std::atomic<int> reads{0};
  // The client's port stands for its connection: a second connection open at the same time would
  // come from another port. The lock is there because the handlers run outside the test's thread.
  auto note = [&](const http::Request& r) {
    std::lock_guard lock(mu);
    ports.insert(r.remote().port);
  };
  dst_.on("POST", "/v1/pull", [&](http::Request& r, http::ResponseWriter& w) {
    note(r);
    (void)http::writeJSON(w, 202, jobJSON("running", 0));
  });
  dst_.on("GET", "/v1/jobs/{id}", [&](http::Request& r, http::ResponseWriter& w) {
    note(r);
    (void)http::writeJSON(w, 200, ++reads < 3 ? jobJSON("running", 10) : jobJSON("done", 100));
  });
  auto t = finish(start());
  EXPECT_EQ(t.State, "done");
  EXPECT_EQ(reads.load(), 3);
  std::lock_guard lock(mu);
  // One pull and three reads were noted, and a single port among them means the connection was
  // reused.
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(FilesFollow, CancelDeletesTheJobOnEveryPassUntilItEnds) {
  std::atomic<int> reads{0}, deletes{0};
  dst_.on("GET", "/v1/jobs/{id}", [&](http::Request&, http::ResponseWriter& w) {
    // The job turns "canceled" only after a second DELETE, so a backend that sent just one would
    // keep reading a running job until finish() gives up.
    ++reads;
    (void)http::writeJSON(w, 200, jobJSON(deletes >= 2 ? "canceled" : "running", 5));
  });
  dst_.on("DELETE", "/v1/jobs/{id}", [&](http::Request&, http::ResponseWriter& w) {
    ++deletes;
    w.writeHeader(204);
  });
  auto id = start();
  // Cancels only once the job has been read twice, so that the follow-up is well under way; the
  // limit keeps a stuck backend from hanging the test.
  auto end = Clock::now() + 10s;
  while (reads < 2 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(page_->post("/api/files/cancel", R"({"id":)" + std::to_string(id) + "}").status, 200);
  auto t = finish(id);
  EXPECT_EQ(t.State, "canceled");
  EXPECT_EQ(t.FilesDone, 0);
  // The job reported 5 bytes done, yet a canceled transfer counts none of them.
  EXPECT_EQ(t.BytesDone, 0);
  EXPECT_TRUE(t.Errors.empty());
  auto seen = jobRequests();
  // How many reads come before the cancel depends on timing, so the sequence is checked from the
  // first DELETE on.
  auto first = std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.starts_with("DELETE"); });
  ASSERT_NE(first, seen.end());
  std::vector<std::string> methods;
  for (auto it = first; it != seen.end(); ++it) methods.push_back(it->substr(0, it->find(' ')));
  // Two passes, each a DELETE and then a read: the first read still says "running", the second
  // "canceled", which ends the transfer.
  EXPECT_EQ(methods, (std::vector<std::string>{"DELETE", "GET", "DELETE", "GET"}));
}

TEST_F(FilesFollow, EndOfTheBackendEndsItsTransfers) {
  std::atomic<int> reads{0};
  dst_.on("GET", "/v1/jobs/{id}", [&](http::Request&, http::ResponseWriter& w) {
    ++reads;
    (void)http::writeJSON(w, 200, jobJSON("running", 1));
  });
  start();
  auto end = Clock::now() + 10s;
  while (reads < 1 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  // The job never ends by itself, so the backend must stop following it. Doing this here and not
  // in the fixture's destructor also matters because the handler refers to reads, a local of this
  // test. The destructor's own resets then find nothing left to do.
  page_.reset();
  local_.reset();
  files_.reset();  // returns once the transfer's task has ended
  EXPECT_GE(reads.load(), 1);
}

}  // namespace
}  // namespace varlo::clientfilestest
