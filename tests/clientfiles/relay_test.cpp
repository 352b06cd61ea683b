// The file manager's relays through the client's loopback interface to a real file
// server: file sessions and their cache, the 401 retry, the error answers, the edits,
// and streamed uploads, also cut by either side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "clientfiles/clientfiles_peer.h"
#include "support/fake_portal.h"
#include "support/ports.h"

namespace varlo::clientfilestest {
namespace {

using client::files::kMsgUnreachable;
using client::files::kMsgUploadCut;

// Requests take the path of real use: page_ asks local_, which works on files_, which gets a
// session from portal_ and then talks to the file server pc_. The tests look at both ends, the
// answer the page gets and the files in share_.
class FilesRelay : public ::testing::Test {
 protected:
  FilesRelay() {
    share_ = tmp_.path() / "share";
    fs::create_directories(share_);
    pc_ = std::make_unique<ServerUnderTest>(signer_, ServerUnderTest::Options{});
    portal_.add(7, PC{pc_->url(), "127.0.0.1", share_});
    start(testOptions());
  }
  // local_ is built on *files_, so it has to go before files_ does, and the page that talks to it
  // goes first. The members are declared so that their own destruction would follow the same
  // order.
  ~FilesRelay() override {
    page_.reset();
    local_.reset();
    files_.reset();
  }
  // Also called by a test that needs other options, with everything already running. Assigning
  // files_ destroys the old object, so the server built on it must be gone by then. A new
  // LocalServer may have another URL, hence the new page.
  void start(FileAgentsOptions o) {
    page_.reset();
    local_.reset();
    files_ = std::make_unique<fileAgents>(portal_.source(), kLoggedOut, std::move(o));
    local_ = std::make_unique<LocalServer>(*files_);
    page_ = std::make_unique<Page>(local_->url());
  }
  Answer list(const std::string& query = "m=7&root=docs&path=") { return page_->get("/api/files/list?" + query); }

  TempDir tmp_;
  fs::path share_;
  Signer signer_;
  Portal portal_{signer_};
  std::unique_ptr<ServerUnderTest> pc_;
  std::unique_ptr<fileAgents> files_;
  std::unique_ptr<LocalServer> local_;
  std::unique_ptr<Page> page_;
};

// portal_.calls() tells a cached session from a fresh one: the count rises when the portal was
// asked and stays when the cache served.
TEST_F(FilesRelay, SessionIsCachedWhileMoreThanTwoMinutesAreLeft) {
  writeText(share_ / "a.txt", "abc");
  EXPECT_EQ(list().status, 200);
  EXPECT_EQ(list().status, 200);
  EXPECT_EQ(portal_.calls(), 1);

  // Opening always asks anew; a token with 2 minutes left is then replaced first.
  portal_.lifetime(120);
  EXPECT_EQ(page_->post("/api/files/open", R"({"machine": 7})").status, 200);
  EXPECT_EQ(portal_.calls(), 2);
  // The session stored by the open has at most 120 seconds left, which is not more than two
  // minutes, so this listing asks again. Its replacement is just as short-lived.
  EXPECT_EQ(list().status, 200);
  EXPECT_EQ(portal_.calls(), 3);
  // The new lifetime counts for sessions handed out from here on. The cached one still has 120 at
  // most, so the next listing makes call 4. With 130 there are about ten seconds in which the
  // listing after it can use the cache.
  portal_.lifetime(130);
  EXPECT_EQ(list().status, 200);
  EXPECT_EQ(portal_.calls(), 4);
  EXPECT_EQ(list().status, 200);
  EXPECT_EQ(portal_.calls(), 4);
}

// The key in capitals shows that names in the request body match whatever their case.
TEST_F(FilesRelay, OpenAnswersTheSharesOnly) {
  auto a = page_->post("/api/files/open", R"({"MACHINE": 7})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  // The whole body is compared, so an extra field, such as the session's token, would fail the
  // test.
  EXPECT_EQ(a.body, R"({"roots":[{"name":"docs","write":true},{"name":"ro","write":false}]})"
                    "\n");
  EXPECT_EQ(page_->post("/api/files/open", R"({"machine": 7})").status, 200);
  EXPECT_EQ(portal_.calls(), 2);
}

TEST_F(FilesRelay, RefusedTokenIsRetriedOnceWithAFreshSession) {
  writeText(share_ / "a.txt", "abc");
  // The first session carries a token the file server refuses. The relay then asks the portal
  // again and repeats the listing, which makes two calls and one good answer.
  portal_.forgeNext(1);
  auto a = list();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"entries":[{"name":"a.txt","size":3,"mtime":)" +
                        std::to_string(filestest::mtimeMillis(share_ / "a.txt")) + "}]}\n");
  EXPECT_EQ(portal_.calls(), 2);

  // Refused twice: the second refusal is the answer, and no third attempt follows.
  portal_.forgeNext(2);
  // The open stores the first of the two bad sessions (call 3) and still answers 200, since the
  // file server's refusal shows up with the listing. That listing uses the stored token, is
  // refused, fetches the second bad one (call 4) and is refused again.
  ASSERT_EQ(page_->post("/api/files/open", R"({"machine": 7})").status, 200);
  a = list();
  // A refusal by the file server becomes 502, which keeps it apart from the 401 for being signed
  // out.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error(), "Accès refusé : jeton invalide.");
  EXPECT_EQ(portal_.calls(), 4);
}

TEST_F(FilesRelay, FailuresReachThePageWithTheirText) {
  writeText(share_ / "a.txt", "abc");
  writeText(share_ / "b.txt", "b");
  // The requests are kept as functions so that they run one by one in the loop below, not while
  // the table is being built.
  struct Case {
    std::string what;
    std::function<Answer()> call;
    int status;
    std::string error;
  } cases[] = {
      {"unknown share", [&] { return list("m=7&root=nope"); }, 502, "dossier partagé inconnu"},
      {"path with ..", [&] { return list("m=7&root=docs&path=" + q("x/../..")); }, 502,
       "chemin invalide"},
      {"missing folder", [&] { return list("m=7&root=docs&path=zz"); }, 502,
       "Dossier introuvable ou illisible."},
      {"delete missing", [&] { return page_->post("/api/files/delete", R"({"machine":7,"root":"docs","path":"zz"})"); },
       502, "Introuvable."},
      {"mkdir read-only", [&] { return page_->post("/api/files/mkdir", R"({"machine":7,"root":"ro","path":"n"})"); },
       502, "ce dossier est en lecture seule (à changer dans la fiche de la machine sur le portail)"},
      {"rename bad name",
       [&] { return page_->post("/api/files/rename", R"({"machine":7,"root":"docs","path":"a.txt","name":"a:b"})"); },
       502, "Nom invalide : il ne peut pas contenir \\ / : * ? \" < > |."},
      {"rename onto another",
       [&] { return page_->post("/api/files/rename", R"({"machine":7,"root":"docs","path":"a.txt","name":"b.txt"})"); },
       502, "Un élément porte déjà ce nom."},
      {"unknown machine", [&] { return list("m=99&root=docs"); }, 502, "machine inconnue"},
      {"machine not a number", [&] { return list("m=7x&root=docs"); }, 502, "machine inconnue"},
      {"body not JSON (machine 0)", [&] { return page_->post("/api/files/mkdir", "{machine: 7"); },
       502, "machine inconnue"},
      {"body of the wrong shape", [&] { return page_->post("/api/files/delete", R"({"machine":"7"})"); },
       502, "machine inconnue"},
  };
  for (const auto& c : cases) {
    auto a = c.call();
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.what;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8") << c.what;
  }
  // Both refused renames name a.txt as their source, so its unchanged content shows that neither
  // moved it nor put b.txt in its place.
  EXPECT_EQ(readText(share_ / "a.txt"), "abc");
}

TEST_F(FilesRelay, SignedOutGives401AndOtherPortalErrors502) {
  // The second error wraps the first. It must still be recognised as signed out, while the page
  // gets the longer text.
  for (const Error& err : {kLoggedOut, wrap("portail : %w", kLoggedOut)}) {
    portal_.failWith(err);
    // The three requests are sent before the first check. No session has been cached in this test,
    // so the listing and the upload have to ask the portal too and meet the same error.
    for (const auto& a : {page_->post("/api/files/open", R"({"machine":7})"), list(),
                          page_->upload("/api/files/upload?m=7&root=docs&path=x",
                                        [](char*, std::size_t) { return Result<std::size_t>(0); },
                                        0)}) {
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.error(), err.message());
    }
  }
  portal_.failWith(Error("Machine introuvable."));
  auto a = page_->post("/api/files/open", R"({"machine":7})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error(), "Machine introuvable.");
}

TEST_F(FilesRelay, UnreachablePCGives502) {
  portal_.add(8, PC{"http://127.0.0.1:" + std::to_string(testsupport::unusedLoopbackPort()),
                    "127.0.0.1", share_});
  auto a = list("m=8&root=docs");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error(), kMsgUnreachable);
  // An upload gives the same message whether the PC was never reached or the connection broke on
  // the way, unlike the listing above.
  a = page_->upload("/api/files/upload?m=8&root=docs&path=x.bin",
                    [](char*, std::size_t) { return Result<std::size_t>(0); }, 0);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error(), kMsgUploadCut);

  // An address that cannot be formed at all is the upload's 400.
  portal_.add(10, PC{"http://bad host", "127.0.0.1", share_});
  a = page_->upload("/api/files/upload?m=10&root=docs&path=x.bin",
                    [](char*, std::size_t) { return Result<std::size_t>(0); }, 0);
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.error().find("adresse invalide"), std::string::npos) << a.error();
}

TEST_F(FilesRelay, EditsAreRelayed) {
  // Neither folder exists yet, so this also shows that missing parents are created.
  auto a = page_->post("/api/files/mkdir", R"({"Machine":7,"ROOT":"docs","path":"a/b"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_TRUE(fs::is_directory(share_ / "a" / "b"));
  // "name" is the new name within the same parent folder, not a path: a/b becomes a/c.
  EXPECT_EQ(page_->post("/api/files/rename", R"({"machine":7,"root":"docs","path":"a/b","name":"c"})").status,
            200);
  EXPECT_TRUE(fs::is_directory(share_ / "a" / "c"));
  // The folder still contains c, so deleting takes the content with it.
  EXPECT_EQ(page_->post("/api/files/delete", R"({"machine":7,"root":"docs","path":"a"})").status, 200);
  EXPECT_TRUE(namesIn(share_).empty());
}

TEST_F(FilesRelay, ReplyIsCutAtTheCapAndThenFailsToDecode) {
  auto o = testOptions();
  o.maxReply = 100;
  start(o);
  // Ten entries with name, size and time come to several hundred bytes, well past the cap of 100.
  for (int i = 0; i < 10; ++i) writeText(share_ / ("file-" + std::to_string(i)), "x");
  auto a = list();
  EXPECT_EQ(a.status, 502);
  // The decoder's own text about the cut reply.
  filestest::Caller direct(pc_->url(), signer_.token(testsupport::claimsFor(
                                           "127.0.0.1", {{"docs", share_.string(), true}})));
  // Asks the file server without the relay and cuts the reply at the same 100 bytes. The two error
  // texts can be equal because the folder does not change between the two listings.
  std::string whole = direct.get("/v1/list?root=docs&path=").body;
  std::map<std::string, json::Raw> cut;
  auto r = json::decode(whole.substr(0, 100), cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(a.error(), r.error().message());
}

// A body of `size` bytes made on the fly, `chunk` bytes at a time.
http::BodyReader pattern(std::int64_t size, std::shared_ptr<std::int64_t> sent = nullptr) {
  // The count lives behind a shared pointer, so copies of the reader continue from one position. A
  // caller can pass its own counter to follow the progress.
  if (!sent) sent = std::make_shared<std::int64_t>(0);
  return [size, sent](char* buf, std::size_t n) -> Result<std::size_t> {
    // Limited by what is left. For a size of 10 and a larger buffer, the first call gives 10 bytes
    // and the next gives 0, which ends the body.
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(n, size - *sent));
    // The letter depends on the position in the whole body, not in the buffer, so the content is
    // the same however the reads are sliced: byte 26 is 'a' again.
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (*sent + i) % 26);
    *sent += static_cast<std::int64_t>(k);
    return k;
  };
}

// The expected content of a file uploaded with pattern(size), from the same formula. Change both
// together.
std::string patternText(std::int64_t size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(FilesRelay, UploadStreamsThroughAndPassesA409On) {
  constexpr std::int64_t kSize = 24 << 20;
  // The 123 milliseconds at the end would be lost if the time were passed on in whole seconds.
  const std::int64_t mtime = 1'700'000'000'123;
  auto a = page_->upload("/api/files/upload?m=7&root=docs&path=" + q("in/big file.bin") +
                             "&mtime=" + std::to_string(mtime),
                         pattern(kSize), kSize);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(readText(share_ / "in" / "big file.bin"), patternText(kSize));
  EXPECT_EQ(filestest::mtimeMillis(share_ / "in" / "big file.bin"), mtime);

  // Onto the existing file: 409 unless "overwrite" is exactly "1".
  for (std::string ow : {"", "&overwrite=true", "&overwrite=01"}) {
    // The plus sign stands for a space in a query, so this is the file created above.
    a = page_->upload("/api/files/upload?m=7&root=docs&path=in/big+file.bin" + ow, pattern(10), 10);
    EXPECT_EQ(a.status, 409) << ow;
    EXPECT_EQ(a.error(), "Existe déjà.");
  }
  // Sent without a length (chunked), replacing it.
  a = page_->upload("/api/files/upload?m=7&root=docs&path=in/big+file.bin&overwrite=1",
                    pattern(1000), -1);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(readText(share_ / "in" / "big file.bin"), patternText(1000));
  // Other refusals are 502 with the file server's text.
  a = page_->upload("/api/files/upload?m=7&root=ro&path=x", pattern(10), 10);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error(),
            "ce dossier est en lecture seule (à changer dans la fiche de la machine sur le portail)");
  // Nothing but the folder "in" lies in the share, so the refused uploads left no temporary file
  // beside it.
  EXPECT_EQ(namesIn(share_), std::vector<std::string>{"in"});
}

TEST_F(FilesRelay, UploadCutByThePageLeavesNothing) {
  auto conn = testsupport::RawConn::dial(local_->port());
  ASSERT_TRUE(conn);
  // The request promises 10,000,000 bytes and 3,000,000 follow, so the upload is still waiting for
  // the rest when the connection closes.
  ASSERT_TRUE(conn->send("POST /api/files/upload?m=7&root=docs&path=cut.bin HTTP/1.1\r\n"
                         "Host: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\n"));
  ASSERT_TRUE(conn->send(std::string(3'000'000, 'z')));
  // Once the file server is writing the temporary file, the page goes away.
  fs::path part = share_ / ".~cut.bin.varlo-part";
  auto end = Clock::now() + 10s;
  while (!fs::exists(part) && Clock::now() < end) std::this_thread::sleep_for(5ms);
  // Without this check the page could leave before anything was written, and the empty folder at
  // the end would prove nothing.
  ASSERT_TRUE(fs::exists(part));
  conn->close(true);
  // The file server notices the cut and cleans up in its own time, so the test polls for up to ten
  // seconds.
  end = Clock::now() + 10s;
  while (!namesIn(share_).empty() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(namesIn(share_).empty());
}

TEST_F(FilesRelay, UploadCutByThePCGives502) {
  // A "PC" that reads the beginning of the upload, then drops the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system choose a free one. getsockname reads it back for the
  // machine's URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Listening has already begun, so a connection made before this thread reaches accept waits in
  // the queue.
  std::jthread pcThread([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[65536];
    std::size_t got = 0;
    while (got < 1'000'000) {
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(c);
  });
  portal_.add(9, PC{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "127.0.0.1", share_});
  // 50 MiB is far more than the roughly 1 MB the other end reads, so the relay still has data to
  // send when the connection drops.
  auto a = page_->upload("/api/files/upload?m=9&root=docs&path=x.bin", pattern(50 << 20), 50 << 20);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error(), kMsgUploadCut);
  // The thread uses fd in accept, so it must have ended before fd is closed.
  pcThread.join();
  ::close(fd);
}

}  // namespace
}  // namespace varlo::clientfilestest
