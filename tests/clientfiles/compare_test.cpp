// The folder comparison through the client's loopback interface, between two real
// file servers: counters and marks, the 2-second tolerance, and failures combined
// left first (with a stand-in file server whose tree is too large).
#include <fcntl.h>
#include <sys/stat.h>

#include "clientfiles/clientfiles_peer.h"
#include "support/fake_portal.h"
#include "support/ports.h"

namespace varlo::clientfilestest {
namespace {

using client::files::kMsgTreeTooLarge;
using client::files::kMsgUnreachable;

constexpr std::int64_t kT = 1'700'000'000'000;  // a modification time, in milliseconds

// Writes `size` bytes at `p` with modification time `mtime` (milliseconds).
void file(const fs::path& p, std::size_t size, std::int64_t mtime = kT) {
  // The content is written first and the time set after it, because the write itself moves the
  // modification time.
  writeText(p, std::string(size, 'x'));
  timespec ts[2];
  // Splits milliseconds into seconds and nanoseconds: kT + 2001 becomes 1'700'000'002 s and
  // 1'000'000 ns, so the single millisecond past the tolerance survives.
  ts[0].tv_sec = ts[1].tv_sec = mtime / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (mtime % 1000) * 1'000'000;
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Machines by ID: 1 and 2 are real file servers over the left and right folders, 3 answers with a
// truncated tree, and 4 has an address on a port picked because it is unused. Any other ID, such
// as the 9 of one case, gets the portal's "machine inconnue".
class FilesCompare : public ::testing::Test {
 protected:
  FilesCompare() {
    left_ = tmp_.path() / "left";
    right_ = tmp_.path() / "right";
    fs::create_directories(left_ / "base");
    fs::create_directories(right_ / "base");
    pcA_ = std::make_unique<ServerUnderTest>(signer_, ServerUnderTest::Options{});
    pcB_ = std::make_unique<ServerUnderTest>(signer_, ServerUnderTest::Options{});
    portal_.add(1, PC{pcA_->url(), "127.0.0.1", left_});
    portal_.add(2, PC{pcB_->url(), "127.0.0.1", right_});
    // A file server whose trees are always too large.
    big_.on("GET", "/v1/tree", testsupport::Reply(200, R"({"entries":[],"truncated":true,"unreadable":0})"));
    portal_.add(3, PC{big_.url(), "127.0.0.1", left_});
    portal_.add(4, PC{"http://127.0.0.1:" + std::to_string(testsupport::unusedLoopbackPort()),
                      "127.0.0.1", left_});
    // Built from the inside out: the routes of local_ work on *files_, and page_ needs the port
    // that local_ learns only once it has bound port 0.
    files_ = std::make_unique<fileAgents>(portal_.source(), kLoggedOut, testOptions());
    local_ = std::make_unique<LocalServer>(*files_);
    page_ = std::make_unique<Page>(local_->url());
  }
  // Taken down in reverse: the server stops before the fileAgents its routes use, and that goes
  // before portal_, to which its session source holds a pointer.
  ~FilesCompare() override {
    page_.reset();
    local_.reset();
    files_.reset();
  }
  static std::string side(int machine, const std::string& root = "docs",
                          const std::string& path = "base/") {
    // The arguments go in unescaped, so they must hold no quote or backslash. side(2, "nope")
    // gives {"machine":2,"root":"nope","path":"base/"}.
    return R"({"machine":)" + std::to_string(machine) + R"(,"root":")" + root + R"(","path":")" +
           path + R"("})";
  }
  Answer compare(const std::string& l, const std::string& r) {
    return page_->post("/api/files/compare", R"({"left":)" + l + R"(,"right":)" + r + "}");
  }

  TempDir tmp_;
  fs::path left_, right_;
  Signer signer_;
  // Portal keeps a reference to signer_, which must therefore stay declared above it.
  Portal portal_{signer_};
  testsupport::FakePortal big_;
  std::unique_ptr<ServerUnderTest> pcA_, pcB_;
  std::unique_ptr<fileAgents> files_;
  std::unique_ptr<LocalServer> local_;
  std::unique_ptr<Page> page_;
};

TEST_F(FilesCompare, CountsAndMarksEachSide) {
  fs::path l = left_ / "base", r = right_ / "base";
  file(l / "same.txt", 3), file(r / "same.txt", 3);
  file(l / "tolerance.txt", 3), file(r / "tolerance.txt", 3, kT + 2000);
  file(l / "over.txt", 3), file(r / "over.txt", 3, kT + 2001);
  file(l / "size.txt", 5), file(r / "size.txt", 3);
  file(l / "lnew.txt", 10, kT + 10'000), file(r / "lnew.txt", 4);
  file(l / "common" / "onlyleft.bin", 7), fs::create_directories(r / "common");
  file(l / "common" / "both.bin", 1), file(r / "common" / "both.bin", 1);
  file(l / "lonly" / "sub" / "f", 4), file(l / "lonly" / "g", 2);
  // A file on the left faces a folder of the same name on the right; only the file inside that
  // folder can count, as present on the right alone.
  file(l / "clash", 3), file(r / "clash" / "in", 1);
  file(r / "ronly.txt", 8);

  // The left path ends with a slash and the right one does not; both must name the compared
  // folder.
  auto a = compare(side(1), side(2, "docs", "base"));
  ASSERT_EQ(a.status, 200) << a.body;
  // Left "only" is onlyleft.bin, f and g: 7 + 4 + 2 = 13 bytes, with lonly and lonly/sub as the 2
  // folders. The 3 differences are over, size and lnew; lnew is the newer one, 10 bytes. Right
  // "only" is clash/in and ronly.txt: 1 + 8 = 9 bytes, and over.txt is newer by 2001 ms. A folder
  // on both sides gets "diff" for what it contains, as common does on the left; clash is marked on
  // the right only.
  EXPECT_EQ(a.body,
            R"({"left":{"marks":{"common":"diff","lnew.txt":"diff","lonly":"only","over.txt":"diff",)"
            R"("size.txt":"diff"},"only":3,"onlyBytes":13,"diff":3,"newer":1,"newerBytes":10,"folders":2},)"
            R"("right":{"marks":{"clash":"diff","lnew.txt":"diff","over.txt":"diff","ronly.txt":"only",)"
            R"("size.txt":"diff"},"only":2,"onlyBytes":9,"diff":3,"newer":1,"newerBytes":3,"folders":0}})"
            "\n");
}

TEST_F(FilesCompare, IdenticalTreesShowNothing) {
  for (const fs::path& s : {left_, right_}) {
    file(s / "base" / "a" / "b.txt", 12);
    file(s / "base" / "c.txt", 1);
  }
  auto a = compare(side(1), side(2));
  ASSERT_EQ(a.status, 200) << a.body;
  std::string none = R"({"marks":{},"only":0,"onlyBytes":0,"diff":0,"newer":0,"newerBytes":0,"folders":0})";
  // The answer is compared as text, so empty marks must be written as {} and the zero counters
  // must be present.
  EXPECT_EQ(a.body, R"({"left":)" + none + R"(,"right":)" + none + "}\n");
}

TEST_F(FilesCompare, FailuresAreCombinedLeftFirst) {
  const std::string unknownShare = "dossier partagé inconnu";
  // The table fixes the precedence: a file server that refuses or cannot be reached gives its text
  // alone, the left one first. Trees too large and portal failures are instead joined by a
  // newline, left then right.
  struct Case {
    std::string what;
    std::string left, right;
    int status;
    std::string error;
  } cases[] = {
      {"left too large", side(3), side(2), 502, kMsgTreeTooLarge},
      {"right too large", side(1), side(3), 502, kMsgTreeTooLarge},
      {"both too large", side(3), side(3), 502,
       std::string(kMsgTreeTooLarge) + "\n" + kMsgTreeTooLarge},
      {"a refusal wins over too large", side(3), side(2, "nope"), 502, unknownShare},
      {"the left refusal wins", side(4), side(2, "nope"), 502, kMsgUnreachable},
      {"the right refusal when only it", side(1), side(2, "nope"), 502, unknownShare},
      {"portal failure and too large", side(9), side(3), 502,
       std::string("machine inconnue\n") + kMsgTreeTooLarge},
      {"missing folder", side(1, "docs", "nothing"), side(2), 502,
       "Dossier introuvable ou illisible."},
  };
  for (const auto& c : cases) {
    auto a = compare(c.left, c.right);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }
  // A body that is not JSON gets no error of its own here: both sides reach the portal with a
  // machine it does not know.
  auto a = page_->post("/api/files/compare", "not json");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error(), "machine inconnue\nmachine inconnue");
}

TEST_F(FilesCompare, SignedOutGives401WithEveryText) {
  // The signed-out error is wrapped, so the 401 depends on finding it inside another error, while
  // the page still gets the full text from both sides.
  portal_.failWith(wrap("portail : %w", kLoggedOut));
  auto a = compare(side(1), side(2));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.error(), "portail : Session expirée, reconnecte-toi.\n"
                       "portail : Session expirée, reconnecte-toi.");
}

// The comparison of one side as a table over small trees.
TEST(CompareSide, Rules) {
  using client::files::compareSide;
  using client::files::treeMap;
  auto f = [](std::int64_t size, std::int64_t mtime) {
    return client::files::fileEntry{"", false, size, mtime};
  };
  auto d = [] { return client::files::fileEntry{"", true, 0, kT}; };
  // A folder only on `a`, its sub-folder and files: all under one "only" mark.
  treeMap a{{"x", d()}, {"x/y", d()}, {"x/y/z", f(5, kT)}, {"x/w", f(1, kT)}};
  // Against an empty tree, x and x/y are the 2 folders, and the two files add up to 5 + 1 = 6
  // bytes. The mark sits on x, the topmost name, and nothing below it has its own.
  auto m = compareSide(a, {});
  EXPECT_EQ(m.Folders, 2);
  EXPECT_EQ(m.Only, 2);
  EXPECT_EQ(m.OnlyB, 6);
  EXPECT_EQ(m.Marks, (std::map<std::string, std::string>{{"x", "only"}}));
  // A file facing a folder: neither counted nor marked, on either side.
  treeMap file{{"n", f(3, kT)}}, folder{{"n", d()}};
  m = compareSide(file, folder);
  EXPECT_TRUE(m.Marks.empty());
  EXPECT_EQ(m.Diff + m.Only + m.Folders, 0);
  // Size differs with equal times: a difference, newer on neither side.
  treeMap s1{{"s", f(3, kT)}}, s2{{"s", f(4, kT)}};
  EXPECT_EQ(compareSide(s1, s2).Diff, 1);
  EXPECT_EQ(compareSide(s1, s2).Newer + compareSide(s2, s1).Newer, 0);
  // Older by more than the tolerance: newer on the other side only.
  treeMap o1{{"t", f(3, kT)}}, o2{{"t", f(3, kT - 2001)}};
  // The gap of 2001 ms is one past the tolerance, and NewerB takes the size of the newer file, 3.
  EXPECT_EQ(compareSide(o1, o2).Newer, 1);
  EXPECT_EQ(compareSide(o1, o2).NewerB, 3);
  EXPECT_EQ(compareSide(o2, o1).Newer, 0);
}

}  // namespace
}  // namespace varlo::clientfilestest
