// ctest-timeout: 600
// The file server's browsing and editing endpoints, through a real FileServer on
// 127.0.0.1 (the guard's address injected), a real HTTP client and real folders.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "files_peer.h"
#include "net/dial.h"
#include "service/files/endpoints.h"
#include "service/files/write_file.h"

namespace varlo::filestest {
namespace {

using service::files::fileEntry;
using service::files::listReply;
using service::files::treeReply;

// Serves one real folder under two share names, "docs" with write access and "ro" without, so a
// test can compare both on the same files. outside_ lies next to the share and holds a file that
// no request may reach. The order of the members matters: the paths are built from tmp_, and the
// server, declared last, is built after the signer and the log capture and destroyed before them.
class FilesEndpoints : public ::testing::Test {
 protected:
  FilesEndpoints()
      : share_(tmp_.path() / "share"), outside_(tmp_.path() / "outside"), srv_(signer_, {}) {
    fs::create_directories(share_);
    fs::create_directories(outside_);
    writeText(outside_ / "secret.txt", "secret");
  }

  // The rights a test request carries: the user name that appears in the log lines, the two shares
  // with their write flag, and an expiry in whole seconds, one hour ahead. caller() signs a new
  // token each time, so a long test does not run on an old one.
  filetoken::Claims claims() const {
    filetoken::Claims c;
    c.IP = "127.0.0.1";
    c.User = "alice";
    c.Roots = {{"docs", share_.string(), true}, {"ro", share_.string(), false}};
    c.Exp = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() +
            3600;
    return c;
  }
  Caller caller() const { return Caller(srv_.url(), signer_.token(claims())); }

  // The log lines of the endpoints ("files: ..." without the listener's).
  std::vector<std::string> endpointLines() const {
    // Several tests expect this list to be empty, which is how they check that a refused request
    // leaves no line saying it was carried out.
    std::vector<std::string> out;
    for (auto& l : log_.matching("files: ")) {
      if (!l.starts_with("files: serving")) out.push_back(l);
    }
    return out;
  }

  TempDir tmp_;
  fs::path share_;
  fs::path outside_;
  Signer signer_;
  LogCapture log_;
  ServerUnderTest srv_;
};

// A raw loopback connection to the server under test, for requests cut short.
net::Socket dialServer(const ServerUnderTest& srv) {
  // A failed dial is recorded as a test failure and gives back a default socket, so callers assert
  // isOpen() before they write.
  auto s = net::dialTcp(Context(), "127.0.0.1", srv.port(), 5s);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : net::Socket();
}

template <typename T>
T decoded(const Answer& a) {
  // ASSERT_TRUE cannot be used in a function that returns a value, so a body that does not decode
  // fails the test here and the caller goes on with whatever v holds.
  T v;
  auto r = json::decode(a.body, v);
  EXPECT_TRUE(r) << a.body;
  return v;
}

// ---- list ----

TEST_F(FilesEndpoints, ListGivesSortedEntriesWithTypesSizesAndTimes) {
  // Created as b, A, sub, but expected by name as A.txt, b.txt, out, sub: the folder is not moved
  // to the front. "inner" must not show up, because a list covers one level only.
  writeText(share_ / "b.txt", "hello");
  writeText(share_ / "A.txt", "x");
  fs::create_directories(share_ / "sub");
  writeText(share_ / "sub" / "inner", "y");
  const bool linked = makeLink(outside_, share_ / "out");  // none under Wine
  auto a = caller().get("/v1/list?root=docs&path=");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  auto list = decoded<listReply>(a);
  // The link adds one entry where links can be made. The checks on the first two entries and on
  // the last hold either way, as "out" sorts between "b.txt" and "sub".
  ASSERT_EQ(list.Entries.size(), linked ? 4u : 3u) << a.body;
  EXPECT_EQ(list.Entries[0], (fileEntry{"A.txt", false, 1, mtimeMillis(share_ / "A.txt")}));
  EXPECT_EQ(list.Entries[1], (fileEntry{"b.txt", false, 5, mtimeMillis(share_ / "b.txt")}));
  if (linked) {
    // A link is described as itself (not a folder), never followed.
    EXPECT_EQ(list.Entries[2].Name, "out");
    EXPECT_FALSE(list.Entries[2].Dir);
  }
  EXPECT_EQ(list.Entries.back(), (fileEntry{"sub", true, 0, mtimeMillis(share_ / "sub")}));
  // A folder has no "dir" key left out, a file has none.
  EXPECT_NE(a.body.find(R"({"name":"b.txt","size":5,"mtime":)"), std::string::npos) << a.body;

  auto sub = caller().get("/v1/list?root=docs&path=sub%5C");  // "sub\" reads as "sub"
  ASSERT_EQ(sub.status, 200);
  EXPECT_EQ(decoded<listReply>(sub).Entries.size(), 1u);
}

TEST_F(FilesEndpoints, ListFailures) {
  writeText(share_ / "file.txt", "x");
  fs::create_directories(share_ / "empty");
  // An empty folder is a success with an empty array; the exact body makes sure the key is neither
  // left out nor null.
  auto empty = caller().get("/v1/list?root=docs&path=empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"entries\":[]}\n");

  // A file and a missing folder get the same answer. Share names are compared with letter case, so
  // "Docs" is unknown. "a/../.." first returns to the share and then climbs out of it; a drive
  // prefix and a zero byte are refused as paths too, before any folder is looked up.
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/v1/list?root=docs&path=file.txt", 404, "Dossier introuvable ou illisible."},
      {"/v1/list?root=docs&path=missing", 404, "Dossier introuvable ou illisible."},
      {"/v1/list?root=nope", 400, "dossier partagé inconnu"},
      {"/v1/list?root=Docs", 400, "dossier partagé inconnu"},
      {"/v1/list?root=docs&path=a/../..", 400, "chemin invalide"},
      {"/v1/list?root=docs&path=C:/x", 400, "chemin invalide"},
      {"/v1/list?root=docs&path=a%00b", 400, "chemin invalide"},
  };
  for (const auto& c : cases) {
    auto a = caller().get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.error(), c.error) << c.target;
  }
}

TEST_F(FilesEndpoints, LinksOutOfTheShareLeadNowhere) {
  // Three ways out of the share: a link to a folder, a link to a file and a link to the root of
  // the file system. Reading through them answers 404, as if nothing were there, while writing
  // answers 400.
  if (!makeLink(outside_, share_ / "out")) GTEST_SKIP() << kNoLinks;
  if (!makeLink((outside_ / "secret.txt"), share_ / "s.txt")) GTEST_SKIP() << kNoLinks;
  if (!makeLink("/", share_ / "root")) GTEST_SKIP() << kNoLinks;
  for (std::string target : {"/v1/list?root=docs&path=out", "/v1/list?root=docs&path=root",
                             "/v1/tree?root=docs&path=out"}) {
    EXPECT_EQ(caller().get(target).status, 404) << target;
  }
  for (std::string path : {"s.txt", "out/secret.txt", "root/etc/passwd"}) {
    auto a = caller().get("/v1/file?root=docs&path=" + q(path));
    EXPECT_EQ(a.status, 404) << path;
    // The refusal must not carry the content of the file the link points to.
    EXPECT_EQ(a.body.find("secret"), std::string::npos);
  }
  // Writing through a link to a folder outside fails and leaves the outside alone.
  auto up = caller().send("PUT", "/v1/file?root=docs&path=out/new.txt", "data");
  EXPECT_EQ(up.status, 400) << up.body;
  // The status alone would not show a file created before the refusal, so the outside folder is
  // checked itself.
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  auto mk = caller().post("/v1/mkdir", R"({"root":"docs","path":"out/made"})");
  EXPECT_EQ(mk.status, 400);
  EXPECT_FALSE(fs::exists(outside_ / "made"));
}

// ---- tree ----

TEST_F(FilesEndpoints, TreeIsDepthFirstFolderBeforeContents) {
  // Within one folder the entries go by name and each folder is followed at once by its contents,
  // so "top/b/deep.txt" comes before "top/c/". Names are paths from the start of the walk, with
  // forward slashes.
  writeText(share_ / "top" / "b" / "deep.txt", "123");
  writeText(share_ / "top" / "a.txt", "1");
  writeText(share_ / "top" / "c" / "x", "");
  writeText(share_ / "z.txt", "zz");
  // The link points to the folder that contains it. A walk that followed it would go round in
  // circles; it must appear once, as an entry that is not a folder.
  const bool linked = makeLink((share_ / "top"), share_ / "top" / "loop");  // none under Wine

  auto all = decoded<treeReply>(caller().get("/v1/tree?root=docs"));
  std::vector<std::string> names;
  for (auto& e : all.Entries) names.push_back(e.Name + (e.Dir ? "/" : ""));
  std::vector<std::string> want{"top/",   "top/a.txt", "top/b/", "top/b/deep.txt",
                                "top/c/", "top/c/x",   "z.txt"};
  // "loop" sorts after "c" and its contents, and "z.txt" is the last entry of the whole tree, so
  // the link belongs just before the end.
  if (linked) want.insert(want.end() - 1, "top/loop");
  EXPECT_EQ(names, want);
  EXPECT_FALSE(all.Truncated);
  EXPECT_EQ(all.Unreadable, 0);
  // Entry 3 is "top/b/deep.txt" with its three bytes; it comes before the place of the link, so
  // the index is the same with and without links.
  EXPECT_EQ(all.Entries[3].Size, 3);

  // Below a subfolder, names are relative to it.
  auto sub = decoded<treeReply>(caller().get("/v1/tree?root=docs&path=/top/b/"));
  ASSERT_EQ(sub.Entries.size(), 1u);
  EXPECT_EQ(sub.Entries[0].Name, "deep.txt");

  // A file: an empty list, not an error; a missing start: 404.
  auto file = caller().get("/v1/tree?root=docs&path=z.txt");
  // This differs from the list endpoint, where a path that names a file is answered with 404.
  EXPECT_EQ(file.body, "{\"entries\":[],\"truncated\":false,\"unreadable\":0}\n");
  auto missing = caller().get("/v1/tree?root=docs&path=nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "Dossier introuvable ou illisible.");
}

#if !defined(_WIN32)
// (Windows: Wine keeps no access lists.)
// A folder that cannot be entered is listed, its contents are not, and it counts as
// unreadable. Permissions do not stop root, so as root the walk runs in a child
// process that has given its rights up.
TEST(FilesTree, CountsUnreadableFolders) {
  TempDir tmp;
  fs::path share = tmp.path() / "share";
  writeText(share / "closed" / "hidden.txt", "x");
  writeText(share / "open" / "seen.txt", "x");
  // The child process below runs as another user, who has to be able to pass through the temporary
  // folder to reach the share.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((share / "closed").c_str(), 0), 0);
  // The share is opened inside the lambda, so that both the opening and the walk happen with the
  // rights of the process that calls it. Failures come back as text, since the child can report
  // only through the pipe.
  auto walk = [&]() -> std::string {
    auto folder = service::files::SharedFolder::openRoot(share.string());
    if (!folder) return "open: " + folder.error().message();
    auto t = service::files::walkTree(*folder, ".");
    if (!t) return "walk: " + t.error().message();
    std::string out;
    for (auto& e : t->Entries) out += e.Name + ",";
    return out + " unreadable=" + std::to_string(t->Unreadable);
  };
  // "closed" is listed because its parent can be read; "hidden.txt" is missing and the folder adds
  // one to the count. The walk goes on to "open" afterwards.
  const std::string want = "closed,open,open/seen.txt, unreadable=1";
  if (::geteuid() != 0) {
    EXPECT_EQ(walk(), want);
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child gives up its group before its user, because without root it could no longer change
    // the group. It leaves through _exit, so neither the destructors, among them the one of the
    // temporary folder, nor the rest of the test run happen twice.
    if (pid == 0) {
      ::close(fds[0]);
      std::string got = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? walk() : "setuid failed";
      (void)!::write(fds[1], got.data(), got.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // The read ends when no write end of the pipe is left open, which is why the parent has closed
    // its own copy first. Only then is the child waited for.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, want);
  }
  ::chmod((share / "closed").c_str(), 0755);
}
#endif

TEST_F(FilesEndpoints, TreeLimitCountsEntriesBelowTheStart) {
  // Five entries below the start: complete at a limit of five, truncated at four.
  writeText(share_ / "d" / "1", "");
  writeText(share_ / "d" / "2", "");
  writeText(share_ / "d" / "e" / "3", "");
  auto folder = service::files::SharedFolder::openRoot(share_.string());
  ASSERT_TRUE(folder);
  // Below "d" lie "1", "2", "e" and "e/3", four entries in all, and the starting folder itself
  // uses up none of the limit. A limit of 4 therefore gives the whole list without the mark, and a
  // limit of 3 gives three entries and sets it: reaching the limit is not enough, something must
  // have been left out.
  auto five = service::files::walkTree(*folder, "d", 4);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->Entries.size(), 4u);
  EXPECT_FALSE(five->Truncated);
  auto four = service::files::walkTree(*folder, "d", 3);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->Entries.size(), 3u);
  EXPECT_TRUE(four->Truncated);
}

// The answer is written as the walk goes; its bytes are exactly the JSON text of the
// whole reply, for a tree that fits one piece (sent with its length) and for one
// written in many pieces.
TEST_F(FilesEndpoints, StreamedTreeIsTheEncodedReply) {
  // Characters the JSON text escapes, as far as names may hold them (Windows refuses
  // "<" and ">").
#if defined(_WIN32)
  const std::string marks = "&";
#else
  const std::string marks = "<&>";
#endif
  writeText(share_ / "small" / ("a " + marks + " é.txt"), "abc");
  fs::create_directories(share_ / "small" / "empty");
  // The long name makes the answer large with few files: each of the 4200 file entries takes well
  // over 125 bytes, which brings the body past 512 KiB.
  std::string longName(80, 'n');
  for (int d = 0; d < 6; ++d) {
    for (int i = 0; i < 700; ++i) {
      writeText(share_ / "big" / fmt::format("dossier {} {}", d, marks) / "sous" /
                    fmt::format("{}-{:04}-é.txt", longName, i),
                std::string(static_cast<std::size_t>(i % 7), 'x'));
    }
  }
  auto folder = service::files::SharedFolder::openRoot(share_.string());
  ASSERT_TRUE(folder);
  for (std::string path : {"small", "big"}) {
    SCOPED_TRACE(path);
    // The expected value comes from walking the same folder directly and encoding the result in
    // one go. Nothing may touch the files between this walk and the request, since the
    // modification times are part of the text.
    auto want = service::files::walkTree(*folder, path);
    ASSERT_TRUE(want);
    auto a = caller().get("/v1/tree?root=docs&path=" + path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.body, json::encode(*want) + "\n");
    if (path == "small") {
      // A Content-Length equal to the body shows that the short answer was complete before its
      // header was sent.
      EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    } else {
      EXPECT_GT(a.body.size(), 512u * 1024);  // several pieces
      // Each of the six outer folders counts itself, its "sous" folder and 700 files, hence 702.
      EXPECT_EQ(want->Entries.size(), 6u * 702);
    }
  }
}

#if !defined(_WIN32)
// The answer's exact bytes for a known tree, written out by hand: what clients have
// always read, whatever way the walk holds a folder's items.
TEST_F(FilesEndpoints, TreeAnswerBytesAreUnchanged) {
  // Sets both file times to a moment in milliseconds: 1700000000123 becomes 1700000000 seconds and
  // 123000000 nanoseconds. With AT_SYMLINK_NOFOLLOW a link gets the time itself; without it the
  // time would go to the file it points to.
  auto setTime = [](const fs::path& p, std::int64_t ms) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  fs::path g = share_ / "g";
  writeText(g / "a <&> é.txt", "abc");
  writeText(g / "b" / "c.bin", "");
  // A file still being received; the expected answer below has no entry for it.
  writeText(g / ".~part.bin.varlo-part", "being received");
  fs::create_directories(g / "z");
  // The size given for a link is the length of its target text in bytes: "a <&> é.txt" has 11
  // characters, and "é" takes two bytes, which gives the 12 expected below.
  ASSERT_EQ(::symlink("a <&> é.txt", (g / "lien").c_str()), 0);
  // The times are set once every item exists, because creating something in a folder changes the
  // time of that folder.
  setTime(g / "a <&> é.txt", 1700000000123);
  setTime(g / "b" / "c.bin", 1600000000000);
  setTime(g / "lien", 1650000000000);
  setTime(g / "b", 1700000001000);
  setTime(g / "z", 1700000002000);
  auto small = caller().get("/v1/tree?root=docs&path=g");
  EXPECT_EQ(small.status, 200);
  // The key "dir" appears for folders only, and "é" stays as it is while the three marks are
  // escaped. The entry of the link has neither "dir" nor the size of its target.
  EXPECT_EQ(small.body,
            R"({"entries":[{"name":"a \u003c\u0026\u003e é.txt","size":3,"mtime":1700000000123},)"
            R"({"name":"b","dir":true,"size":0,"mtime":1700000001000},)"
            R"({"name":"b/c.bin","size":0,"mtime":1600000000000},)"
            R"({"name":"lien","size":12,"mtime":1650000000000},)"
            R"({"name":"z","dir":true,"size":0,"mtime":1700000002000}],)"
            R"("truncated":false,"unreadable":0})"
            "\n");

  // One folder of long names, made in no particular order, sent in several pieces.
  std::vector<std::string> names;
  // 7919 and 3000 have no common factor, so the remainders take each value from 0 to 2999 once, in
  // a scattered order: 0, 1919, 838 and so on. Each name is 120 bytes long.
  for (int i = 0; i < 3000; ++i) {
    names.push_back(fmt::format("{:04}-{}", (i * 7919) % 3000, std::string(115, 'n')));
  }
  fs::path flat = share_ / "flat";
  fs::create_directories(flat);
  // Size and time are derived from the index of creation, so an entry that got the details of
  // another file would not match the expected text.
  for (std::size_t i = 0; i < names.size(); ++i) {
    writeText(flat / names[i], std::string(i % 5, 'x'));
    setTime(flat / names[i], 1700000000000 + static_cast<std::int64_t>(i));
  }
  std::string want = R"({"entries":[)";
  // Sorts indexes instead of the names, because the index is still needed to work out the size and
  // time of each file.
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return names[a] < names[b]; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::size_t i = order[k];
    want += fmt::format(R"({}{{"name":"{}","size":{},"mtime":{}}})", k == 0 ? "" : ",", names[i],
                        i % 5, 1700000000000 + static_cast<std::int64_t>(i));
  }
  want += R"(],"truncated":false,"unreadable":0})"
          "\n";
  auto big = caller().get("/v1/tree?root=docs&path=flat");
  EXPECT_EQ(big.status, 200);
  // The names alone make 3000 times 120 bytes, 360,000 in all, which is beyond 262,144.
  EXPECT_GT(big.body.size(), 256u * 1024);
  EXPECT_EQ(big.body, want);
}
#endif

#if !defined(_WIN32)
TEST_F(FilesEndpoints, TreeOfTwoHundredThousandAndOneEntriesIsTruncated) {
  // 200 folders of 999 empty files: 200,000 entries; then one more.
  constexpr int kFolders = 200;
  constexpr int kPerFolder = 999;  // 200 folders + 199,800 files = 200,000
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = share_ / "big" / fmt::format("d{:03}", d);
    fs::create_directories(dir);
    for (int i = 0; i < kPerFolder; ++i) {
      int fd = ::open((dir / fmt::format("f{:04}", i)).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // Exactly at the limit the answer is complete and must not be marked as cut.
  auto exact = decoded<treeReply>(caller().get("/v1/tree?root=docs&path=big"));
  EXPECT_EQ(exact.Entries.size(), service::files::kMaxTreeEntries);
  EXPECT_FALSE(exact.Truncated);
  // "zzz" sorts after every "d" folder, so it is the entry that falls off and "d199/f0998" stays
  // the last one.
  writeText(share_ / "big" / "zzz", "");
  auto over = decoded<treeReply>(caller().get("/v1/tree?root=docs&path=big"));
  EXPECT_EQ(over.Entries.size(), service::files::kMaxTreeEntries);
  EXPECT_TRUE(over.Truncated);
  EXPECT_EQ(over.Entries.back().Name, "d199/f0998");
}
#endif

// ---- file ----

TEST_F(FilesEndpoints, FileServesContentRangesHeadWithMtime) {
  writeText(share_ / "doc" / "r.txt", "0123456789");
  std::string mtime = std::to_string(mtimeMillis(share_ / "doc" / "r.txt"));

  auto full = caller().get("/v1/file?root=docs&path=doc/r.txt");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body, "0123456789");
  // Last-Modified in HTTP counts whole seconds, so the time in milliseconds travels in a header of
  // its own. Partial and HEAD answers must carry it as well.
  EXPECT_EQ(full.header("X-Varlo-Mtime"), mtime);
  EXPECT_EQ(full.header("Content-Length"), "10");
  EXPECT_EQ(full.header("Content-Type"), "text/plain; charset=utf-8");

  // Both ends of a byte range are included and counting starts at 0, so 2-4 is the three bytes
  // "234".
  auto part = caller().get("/v1/file?root=docs&path=doc/r.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.header("X-Varlo-Mtime"), mtime);

  auto head = caller().send("HEAD", "/v1/file?root=docs&path=doc/r.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("X-Varlo-Mtime"), mtime);

  // Sends back the very date the server gave out, which must count as not modified.
  auto notModified = caller().get("/v1/file?root=docs&path=doc/r.txt",
                                  {{"If-Modified-Since", full.header("Last-Modified")}});
  EXPECT_EQ(notModified.status, 304);

  // One "reads" line per request without Range (the HEAD and the 304 have none).
  auto lines = endpointLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "files: alice reads docs/doc/r.txt"), 3)
      << ::testing::PrintToString(lines);
}

TEST_F(FilesEndpoints, FileFailures) {
  fs::create_directories(share_ / "folder");
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"folder", 400, "Ce n'est pas un fichier."},
      {"", 400, "Ce n'est pas un fichier."},
      {"missing.txt", 404, "Fichier introuvable ou illisible."},
      {"../outside/secret.txt", 400, "chemin invalide"},
      {"C:\\Windows\\win.ini", 400, "chemin invalide"},
  };
#if !defined(_WIN32)
  // Opening a pipe that has no writer would normally block the reader. The request has to come
  // back with a refusal instead of hanging.
  ASSERT_EQ(::mkfifo((share_ / "pipe").c_str(), 0644), 0);
  cases.push_back({"pipe", 400, "Ce n'est pas un fichier."});
#endif
  for (const auto& c : cases) {
    auto a = caller().get("/v1/file?root=docs&path=" + q(c.path));
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.error(), c.error) << c.path;
    // No time is announced for something that is not served, and the line after the loop makes
    // sure no "reads" entry was logged either.
    EXPECT_EQ(a.header("X-Varlo-Mtime"), "") << c.path;
  }
  EXPECT_TRUE(endpointLines().empty());
}

// ---- mkdir ----

TEST_F(FilesEndpoints, MkdirCreatesParentsAndAcceptsExisting) {
  // The key "ROOT" is accepted in any letter case. The JSON text holds an escaped backslash, so
  // the path reads a\b/c, and on every system the backslash separates folders: three levels are
  // made, and the log shows them with forward slashes.
  auto a = caller().post("/v1/mkdir", R"({"ROOT":"docs","path":"a\\b/c"})");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_TRUE(fs::is_directory(share_ / "a" / "b" / "c"));
  EXPECT_EQ(caller().post("/v1/mkdir", R"({"root":"docs","path":"a/b"})").status, 204);
  EXPECT_EQ(endpointLines(), (std::vector<std::string>{"files: alice creates folder docs/a/b/c",
                                                       "files: alice creates folder docs/a/b"}));
}

TEST_F(FilesEndpoints, PostBodiesAndWriteAccess) {
  writeText(share_ / "file.txt", "x");
  // Well-formed JSON that is refused for its length alone; the answer is the same as for a body
  // that cannot be parsed.
  std::string big = R"({"root":"docs","path":")" + std::string(70'000, 'a') + "\"}";
  // An empty error text means that the message is not compared in the loop. That applies to the
  // row where a file stands in the way of a folder: its message has a variable ending, and only
  // its beginning is checked after the loop.
  struct Case {
    std::string route;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/v1/mkdir", "{", 400, "Requête illisible."},
      {"/v1/mkdir", "", 400, "Requête illisible."},
      {"/v1/mkdir", R"({"root":"docs","path":5})", 400, "Requête illisible."},
      {"/v1/mkdir", big, 400, "Requête illisible."},
      {"/v1/mkdir", R"({"root":"docs","path":"."})", 400, "Nom de dossier manquant."},
      {"/v1/mkdir", R"({"root":"docs","path":"file.txt/x"})", 400, ""},
      {"/v1/mkdir", R"({"root":"ro","path":"new"})", 400,
       "ce dossier est en lecture seule (à changer dans la fiche de la machine sur le portail)"},
      {"/v1/delete", "[1]", 400, "Requête illisible."},
      {"/v1/delete", R"({"root":"ro","path":"file.txt"})", 400,
       "ce dossier est en lecture seule (à changer dans la fiche de la machine sur le portail)"},
      {"/v1/delete", R"({"root":"docs","path":"/"})", 400,
       "Le dossier partagé lui-même ne peut pas être supprimé."},
      {"/v1/delete", R"({"root":"docs","path":"nothing"})", 404, "Introuvable."},
      {"/v1/rename", "nope", 400, "Requête illisible."},
      {"/v1/rename", R"({"root":"docs","path":"","name":"x"})", 400,
       "Le dossier partagé lui-même ne peut pas être renommé."},
      {"/v1/rename", R"({"root":"ro","path":"file.txt","name":"y"})", 400,
       "ce dossier est en lecture seule (à changer dans la fiche de la machine sur le portail)"},
      // The name is checked before the share is looked up.
      {"/v1/rename", R"({"root":"nope","path":"file.txt","name":"a."})", 400,
       "Nom invalide : il ne peut pas contenir \\ / : * ? \" < > |."},
  };
  for (const auto& c : cases) {
    auto a = caller().post(c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body.substr(0, 60);
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error) << c.route << " " << c.body.substr(0, 60);
    }
  }
  auto blocked = caller().post("/v1/mkdir", R"({"root":"docs","path":"file.txt/x"})");
  EXPECT_TRUE(blocked.error().starts_with("Création impossible : ")) << blocked.body;
  // None of the refused requests may have changed the file or logged an action.
  EXPECT_TRUE(fs::is_regular_file(share_ / "file.txt"));
  EXPECT_TRUE(endpointLines().empty());
  // Reading a read-only share works.
  EXPECT_EQ(caller().get("/v1/file?root=ro&path=file.txt").status, 200);
}

// ---- upload ----

TEST_F(FilesEndpoints, UploadWritesFileWithMillisecondTimeAndParents) {
  auto a =
      caller().send("PUT", "/v1/file?root=docs&path=new/deep/f.bin&mtime=1700000000123", "payload");
  ASSERT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(readText(share_ / "new" / "deep" / "f.bin"), "payload");
  EXPECT_EQ(mtimeMillis(share_ / "new" / "deep" / "f.bin"), 1700000000123);
  // Only the finished file is left in the folder, so the temporary one was renamed or removed
  // before the answer.
  EXPECT_EQ(namesIn(share_ / "new" / "deep"), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(endpointLines(),
            std::vector<std::string>{"files: alice uploads docs/new/deep/f.bin (7 bytes)"});

  // No time, or an unreadable one: the time of writing.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() -
                2000;
  int i = 0;
  // parseMtime turns unreadable text into 0 but does read "-5" as a number, so the endpoint has to
  // treat zero and negative values alike as no time given. A file stamped with either would be
  // dated around 1970 and fail the comparison.
  for (std::string m : {"", "&mtime=0", "&mtime=abc", "&mtime=12x", "&mtime=-5"}) {
    std::string name = "t" + std::to_string(i++) + ".txt";
    auto r = caller().send("PUT", "/v1/file?root=docs&path=" + name + m, "x");
    ASSERT_EQ(r.status, 204) << m;
    EXPECT_GT(mtimeMillis(share_ / name), before) << m;
  }
}

TEST_F(FilesEndpoints, UploadOverExistingItems) {
  writeText(share_ / "f.txt", "old");
  fs::create_directories(share_ / "dir");
  // Only "overwrite=1" allows replacing; "true" counts as not set. A folder is not replaced by a
  // file even with it, and the path "." names the share itself, so there is no file name to write
  // to.
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/v1/file?root=docs&path=f.txt", 409, "Existe déjà."},
      {"/v1/file?root=docs&path=f.txt&overwrite=true", 409, "Existe déjà."},
      {"/v1/file?root=docs&path=dir", 409, "Existe déjà."},
      {"/v1/file?root=docs&path=dir&overwrite=1", 409, "Existe déjà."},
      {"/v1/file?root=docs&path=.", 400, "Nom de fichier manquant."},
      {"/v1/file?root=ro&path=g.txt", 400,
       "ce dossier est en lecture seule (à changer dans la fiche de la machine sur le portail)"},
  };
  for (const auto& c : cases) {
    auto a = caller().send("PUT", c.target, "new");
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.error(), c.error) << c.target;
  }
  // The refused uploads carried the body "new", so the old content shows that none of them was
  // written.
  EXPECT_EQ(readText(share_ / "f.txt"), "old");
  auto ok = caller().send("PUT", "/v1/file?root=docs&path=f.txt&overwrite=1", "new");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(readText(share_ / "f.txt"), "new");
  EXPECT_EQ(namesIn(share_), (std::vector<std::string>{"dir", "f.txt"}));
}

TEST_F(FilesEndpoints, UploadCutShortLeavesNothing) {
  writeText(share_ / "keep.txt", "old content");
  // Runs once for a new target and once for a replacement; in the second case the existing file
  // must survive, as the data goes to the temporary file first.
  for (bool overwrite : {false, true}) {
    std::string path = overwrite ? "keep.txt" : "cut.txt";
    auto conn = dialServer(srv_);
    ASSERT_TRUE(conn.isOpen());
    // Announces 1000 bytes and sends 100, so the server is still waiting for the rest when the
    // connection closes.
    std::string req = "PUT /v1/file?root=docs&path=" + path + (overwrite ? "&overwrite=1" : "") +
                      " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + signer_.token(claims()) +
                      "\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'a');
    ASSERT_TRUE(conn.writeAll(Context(), req, 5s));
    // Wait until the temporary file exists, then hang up mid-body.
    auto end = Clock::now() + 5s;
    // Hanging up before the temporary file is there would test less: the server might not have
    // begun to write at all.
    while (!fs::exists(share_ / (".~" + path + ".varlo-part")) && Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(fs::exists(share_ / (".~" + path + ".varlo-part")));
    conn.close();
    // The server notices the closed connection in its own time, so the removal is waited for as
    // well, up to five seconds. The check of the folder after the loop then decides.
    end = Clock::now() + 5s;
    while (fs::exists(share_ / (".~" + path + ".varlo-part")) && Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(namesIn(share_), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(readText(share_ / "keep.txt"), "old content");
  EXPECT_TRUE(endpointLines().empty());
}

// A client that vanishes mid-upload without a word (its VPN session dropped): the
// upload ends once the bytes stop coming, and nothing is left of it.
TEST_F(FilesEndpoints, UploadThatStopsComingEndsWithNothingLeft) {
  // A second server with a short idle limit, so that the test need not sit through the default
  // one. It shares the signer, so the same kind of token is accepted. The connection stays open
  // here; only the bytes stop.
  ServerUnderTest srv(signer_, {.bodyIdleTimeout = 300ms});
  auto conn = dialServer(srv);
  ASSERT_TRUE(conn.isOpen());
  ASSERT_TRUE(conn.writeAll(Context(),
                            "PUT /v1/file?root=docs&path=stalled.bin HTTP/1.1\r\nHost: x\r\n"
                            "Authorization: Bearer " +
                                signer_.token(claims()) + "\r\nContent-Length: 1000\r\n\r\n" +
                                std::string(100, 'a'),
                            5s));
  // The whole answer: it ends with the JSON body's line.
  std::string resp;
  std::uint8_t buf[4096];
  while (!resp.ends_with("}\n")) {
    // The limit of 10 seconds is far above the 300 ms of the server, so a read that runs into it
    // means that the server gave no answer.
    auto n = conn.read(Context(), buf, 10s);
    if (!n || *n == 0) break;
    resp.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 ")) << resp;
  EXPECT_TRUE(
      resp.ends_with("\r\n\r\n"
                     R"({"error":"copie interrompue : délai d'attente dépassé"})"
                     "\n"))
      << resp;
  // Checked without waiting: the temporary file must be gone by the time the answer has arrived.
  EXPECT_TRUE(namesIn(share_).empty()) << ::testing::PrintToString(namesIn(share_));
}

TEST_F(FilesEndpoints, UploadWithWrongDeclaredLengthFails) {
  // A stream that ends before its declared length, and one that goes past it (an
  // HTTP body cut short is covered above).
  auto folder = service::files::SharedFolder::openRoot(share_.string());
  ASSERT_TRUE(folder);
  // The stream has three bytes. With 10 declared it ends seven short, and with 2 declared it
  // brings one too many; both give the same error.
  for (std::int64_t declared : {10, 2}) {
    std::string data = "abc";
    std::size_t pos = 0;
    // Follows the convention of a reader: it hands out as much as fits and returns 0 once the data
    // is used up, which is how writeFile learns of the end.
    service::files::ByteReader r = [&](std::span<char> buf) -> Result<std::size_t> {
      std::size_t n = std::min(buf.size(), data.size() - pos);
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    };
    std::atomic<std::int64_t> counter{0};
    auto w = service::files::writeFile(*folder, "x/y.txt", r, declared, 0, false, counter);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "copie interrompue : fichier incomplet");
    EXPECT_TRUE(isError(w.error(), service::files::ErrIncomplete));
    // The counter covers the bytes that were received, whether or not the upload succeeds,
    // including the one beyond the declared two.
    EXPECT_EQ(counter.load(), 3);
    // The parent folder "x" has been created and stays, but neither the target nor a temporary
    // file is left in it. The second round starts with that folder present.
    EXPECT_TRUE(namesIn(share_ / "x").empty());
  }
}

// Two uploads to one target at the same time each write their own temporary file;
// the target ends up as one complete upload, never a mix.
TEST_F(FilesEndpoints, ConcurrentUploadsToOneTargetDoNotMix) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Makes a body of 300,000 equal bytes that pauses after the first 100,000. The progress is kept
  // behind a shared pointer so that copies of the returned function continue from the same place.
  auto slowBody = [&](char fill) {
    auto sent = std::make_shared<std::size_t>(0);
    return [&, fill, sent](char* buf, std::size_t n) -> Result<std::size_t> {
      constexpr std::size_t kTotal = 300'000;
      if (*sent == 100'000) {
        // Half-way: wait until both uploads are in flight.
        std::unique_lock lock(mu);
        // The wait is limited, so a test that never sets the flag ends with a failed check and
        // does not hang.
        cv.wait_for(lock, 10s, [&] { return release; });
      }
      // The last limit stops each piece at a multiple of 100,000, otherwise the test for exactly
      // 100,000 could be stepped over. With a buffer of 65,536 the first piece is 65,536 and the
      // second only 34,464. At 300,000 the middle limit gives 0, which ends the body.
      std::size_t k = std::min({n, kTotal - *sent, std::size_t{100'000} - (*sent % 100'000)});
      std::fill_n(buf, k, fill);
      *sent += k;
      return k;
    };
  };
  Answer a1, a2;
  std::thread t1([&] {
    a1 = caller().putStream("/v1/file?root=docs&path=same.bin&overwrite=1", slowBody('a'), 300'000);
  });
  std::thread t2([&] {
    a2 = caller().putStream("/v1/file?root=docs&path=same.bin&overwrite=1", slowBody('b'), 300'000);
  });
  // Both temporary files exist side by side.
  auto end = Clock::now() + 10s;
  std::vector<std::string> names;
  while (Clock::now() < end) {
    // Both bodies are paused by now or soon will be, so two names stay visible until the flag is
    // set; a target that appeared early would be caught by the check of the names below.
    names = namesIn(share_);
    if (names.size() == 2) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  // One upload has the plain temporary name. The other needs a different one, or both would write
  // into the same file.
  EXPECT_TRUE(std::count(names.begin(), names.end(), ".~same.bin.varlo-part") == 1)
      << ::testing::PrintToString(names);
  for (auto& n : names) EXPECT_TRUE(service::files::isTempName(n)) << n;
  {
    // The flag is changed under the mutex, so a waiter cannot miss the signal between testing the
    // flag and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  EXPECT_EQ(a1.status, 204) << a1.body;
  EXPECT_EQ(a2.status, 204) << a2.body;
  EXPECT_EQ(namesIn(share_), std::vector<std::string>{"same.bin"});
  std::string got = readText(share_ / "same.bin");
  ASSERT_EQ(got.size(), 300'000u);
  // Either upload may finish last and win; a single foreign byte would mean that the two were
  // mixed.
  EXPECT_TRUE(got == std::string(300'000, 'a') || got == std::string(300'000, 'b'));
}

// ---- delete ----

TEST_F(FilesEndpoints, DeleteRemovesFilesFoldersAndLinksNotTargets) {
  writeText(share_ / "f.txt", "x");
  writeText(share_ / "tree" / "a" / "b.txt", "x");
  fs::create_directories(share_ / "tree2");
  // Without links (Wine) "tree2" is an empty folder and "link" a file.
  if (!makeLink(outside_, share_ / "tree2" / "out")) writeText(share_ / "link", "x");
  // If links work, "link" does not exist yet and is made as a link to the outside folder. If not,
  // the line above has already put a plain file there, so the four deletions below apply in both
  // cases.
  if (!fs::exists(share_ / "link")) {
    EXPECT_TRUE(makeLink(outside_, share_ / "link"));
  }
  for (std::string path : {"f.txt", "tree", "tree2", "link"}) {
    auto a = caller().post("/v1/delete", R"({"root":"docs","path":")" + path + "\"}");
    EXPECT_EQ(a.status, 204) << path << " " << a.body;
  }
  EXPECT_TRUE(namesIn(share_).empty());
  // Deleting "tree2" and "link" has to remove the links themselves. Following them would have
  // emptied the folder outside.
  EXPECT_EQ(readText(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(endpointLines(),
            (std::vector<std::string>{
                "files: alice deletes docs/f.txt", "files: alice deletes docs/tree",
                "files: alice deletes docs/tree2", "files: alice deletes docs/link"}));
}

// ---- rename ----

TEST_F(FilesEndpoints, RenameInPlace) {
  writeText(share_ / "d" / "a.txt", "a");
  writeText(share_ / "d" / "other.txt", "o");
  auto a = caller().post("/v1/rename", R"({"root":"docs","path":"d/a.txt","name":"b.txt"})");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(namesIn(share_ / "d"), (std::vector<std::string>{"b.txt", "other.txt"}));
  // A change of letter case alone, and the same name, are allowed.
  EXPECT_EQ(
      caller().post("/v1/rename", R"({"root":"docs","path":"d/b.txt","name":"B.TXT"})").status,
      204);
  EXPECT_EQ(
      caller().post("/v1/rename", R"({"root":"docs","path":"d/B.TXT","name":"B.TXT"})").status,
      204);
  // Wine keeps the old letter case on such a rename (its files live on a file system
  // that tells case apart); Windows and Linux take the new one.
  const std::string renamed = underWine() ? "b.txt" : "B.TXT";
  EXPECT_EQ(namesIn(share_ / "d"), (std::vector<std::string>{renamed, "other.txt"}));
  auto clash =
      caller().post("/v1/rename", R"({"root":"docs","path":"d/B.TXT","name":"other.txt"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.error(), "Un élément porte déjà ce nom.");
  // The clash is missing from the log, while the rename to the same name is there because it was
  // accepted.
  EXPECT_EQ(endpointLines(),
            (std::vector<std::string>{"files: alice renames docs/d/a.txt to b.txt",
                                      "files: alice renames docs/d/b.txt to B.TXT",
                                      "files: alice renames docs/d/B.TXT to B.TXT"}));
}

TEST_F(FilesEndpoints, RenameByCaseOntoAnotherItemIsAClash) {
  // On a file system that tells letter case apart, "x.txt" and "X.txt" are two items:
  // renaming one onto the other would destroy it.
  writeText(share_ / "x.txt", "small");
  writeText(share_ / "X.txt", "capital");
  // Where letter case is ignored, the second write goes into the first file and only one name is
  // left, so there is nothing to clash. Where it counts, the rule that allows a change of case
  // alone must not hide that the target is a different file.
  if (namesIn(share_).size() != 2) GTEST_SKIP() << "this file system ignores letter case";
  auto a = caller().post("/v1/rename", R"({"root":"docs","path":"x.txt","name":"X.txt"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(readText(share_ / "X.txt"), "capital");
  EXPECT_EQ(readText(share_ / "x.txt"), "small");
}

TEST_F(FilesEndpoints, RenameRefusesInvalidNames) {
  writeText(share_ / "f.txt", "x");
  // The names are pasted into JSON text, so the backslash and the quote are escaped once for C++
  // and once for JSON: the server sees a\b and a"b. A trailing dot or blank is refused on every
  // system, and 256 bytes are one too many, while the 255 below pass.
  for (std::string name :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\\\b", "a:b", "a*", "a?", "a\\\"b", "a<b",
                                "a>b", "a|b", "end.", "end ", std::string(256, 'n')}) {
    auto a =
        caller().post("/v1/rename", R"({"root":"docs","path":"f.txt","name":")" + name + "\"}");
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_EQ(a.error(), "Nom invalide : il ne peut pas contenir \\ / : * ? \" < > |.") << name;
  }
  EXPECT_EQ(namesIn(share_), std::vector<std::string>{"f.txt"});
  auto ok = caller().post(
      "/v1/rename", R"({"root":"docs","path":"f.txt","name":")" + std::string(255, 'n') + "\"}");
  EXPECT_EQ(ok.status, 204) << ok.body;
}

// ---- helpers ----

TEST(FilesHelpers, SameNameFolded) {
  // Letters are compared one for one, so "ß" does not equal "SS", but the closing form of sigma
  // equals the others and the Kelvin sign U+212A equals "K". Bytes that are not valid UTF-8 must
  // keep their identity: two different ones may not become equal by both being read as the
  // replacement character.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"report.pdf", "REPORT.PDF", true},
      {"été", "ÉTÉ", true},
      {"Straße", "STRASSE", false},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"Ёлка", "ёЛКА", true},
      {"a", "b", false},
      {"a", "ab", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"ŒUVRE", "œuvre", true},
      {"K", "\u212a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::files::sameNameFolded(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(FilesHelpers, TempNamesFitTheNameLimit) {
  using service::files::tempName;
  EXPECT_EQ(tempName("report.pdf"), ".~report.pdf.varlo-part");
  EXPECT_EQ(tempName("report.pdf", "0a1b2c3d"), ".~report.pdf.0a1b2c3d.varlo-part");
  // ".~" and ".varlo-part" take 13 bytes, which leaves 242 of the 255 for the name; the extra part
  // with its dot takes another 9 and leaves 233. The name is shortened, never the markers, as
  // isTempName has to recognise the result.
  std::string longName(255, 'x');
  EXPECT_EQ(tempName(longName).size(), 255u);
  EXPECT_EQ(tempName(longName, "0a1b2c3d").size(), 255u);
  // Cut at a character boundary: "é" is two bytes.
  std::string accents;
  // 127 letters make 254 bytes, a permitted file name that no longer fits once the markers are
  // added.
  for (int i = 0; i < 127; ++i) accents += "é";
  auto t = tempName(accents);
  EXPECT_LE(t.size(), 255u);
  EXPECT_TRUE(isValidUTF8(t));
  EXPECT_TRUE(service::files::isTempName(t));
  EXPECT_FALSE(service::files::isTempName("report.pdf"));
}

// Files being received (or left by a crash) are not there yet: never listed.
TEST_F(FilesEndpoints, TemporaryFilesAreNeverListed) {
  writeText(share_ / "a.txt", "a");
  writeText(share_ / ".~a.txt.varlo-part", "partial");
  // The second form of the name, with an extra part, is covered here together with a subfolder.
  writeText(share_ / "sub" / ".~b.bin.0a1b2c3d.varlo-part", "partial");
  auto list = caller().get("/v1/list?root=docs");
  ASSERT_EQ(list.status, 200) << list.body;
  auto entries = decoded<listReply>(list).Entries;
  ASSERT_EQ(entries.size(), 2u) << list.body;
  EXPECT_EQ(entries[0].Name, "a.txt");
  EXPECT_EQ(entries[1].Name, "sub");
  auto tree = caller().get("/v1/tree?root=docs");
  ASSERT_EQ(tree.status, 200) << tree.body;
  auto all = decoded<treeReply>(tree).Entries;
  ASSERT_EQ(all.size(), 2u) << tree.body;
  // "sub" is listed although the only thing in it is hidden, and the tree has no entry below it.
  EXPECT_EQ(all[1].Name, "sub");
}

// The journal names the temporary files being written; a new one sweeps those a
// crash left, and nothing that is not a temporary file it listed.
TEST(FilesJournal, SweepRemovesTheListedLeftoversOnly) {
  TempDir tmp;
  auto share = tmp.path() / "share";
  auto journalFile = (tmp.path() / "files-temp.json").string();
  writeText(share / ".~left.bin.varlo-part", "partial");
  writeText(share / ".~other.bin.varlo-part", "another program's");
  writeText(share / "user.txt", "the user's");
  {
    // The journal goes out of scope with two entries still listed and no sweep, so the file on
    // disk looks as it would after the program had stopped midway.
    service::files::TempJournal j(journalFile);
    j.add(share.string(), ".~left.bin.varlo-part");
    j.add(share.string(), "user.txt");  // not a temporary name: never removed
    j.add(share.string(), ".~gone.varlo-part");
    j.remove(share.string(), ".~gone.varlo-part");
  }  // as a crash leaves it
  service::files::TempJournal next(journalFile);
  // One file is removed. "user.txt" was listed but has no temporary name, ".~other.bin.varlo-part"
  // has such a name but was not listed, and ".~gone.varlo-part" was taken off the list again.
  EXPECT_EQ(next.sweep(), 1u);
  EXPECT_EQ(namesIn(share), (std::vector<std::string>{".~other.bin.varlo-part", "user.txt"}));
  // The sweep empties the list on disk too, entries it declined to remove included, so the next
  // sweep finds nothing to do.
  EXPECT_EQ(readText(tmp.path() / "files-temp.json"), "[]");
  EXPECT_EQ(next.sweep(), 0u);
}

TEST(FilesHelpers, ParseMtime) {
  using service::files::parseMtime;
  EXPECT_EQ(parseMtime("1700000000123"), 1700000000123);
  EXPECT_EQ(parseMtime("+5"), 5);
  EXPECT_EQ(parseMtime("-5"), -5);
  // The whole text has to be one decimal number: blanks, a fraction, a second sign or a
  // hexadecimal prefix make it unreadable, with no part of it used. Twenty nines exceed 64 bits
  // and give 0 instead of a clipped value.
  for (std::string bad : {"", "x", "1.5", "12 ", " 12", "+-1", "99999999999999999999", "0x10"}) {
    EXPECT_EQ(parseMtime(bad), 0) << bad;
  }
}

}  // namespace
}  // namespace varlo::filestest
