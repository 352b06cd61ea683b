// Transfers between two real file servers in two network namespaces, each on its
// VPN address and the real port, driven through the client's loopback interface in
// a third namespace: copy, missing and update plans, skipped files, refusals,
// cancellation in the middle of a large file (over a slowed link), the client stopping
// in the middle of one, the 8-job limit of a PC, the error lines and the list of 30.
// ctest-timeout: 240
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "clientfiles/clientfiles_peer.h"
#include "support/fake_portal.h"
#include "support/log_capture.h"
#include "support/netns.h"

namespace varlo::clientfilestest {
namespace {

using client::files::transfer;

constexpr std::int64_t kT = 1'700'000'000'000;  // a modification time, in milliseconds

// Writes the file first and sets its time afterwards, since writing would change the time again.
void file(const fs::path& p, const std::string& content, std::int64_t mtime = kT) {
  writeText(p, content);
  timespec ts[2];
  // Splits milliseconds into seconds and nanoseconds: kT + 2 gives 1,700,000,000 seconds and
  // 2,000,000 nanoseconds. Access and modification time get the same value.
  ts[0].tv_sec = ts[1].tv_sec = mtime / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (mtime % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

struct listed {
  std::vector<transfer> Transfers;
};
void describe(listed& l, json::Fields& f) {
  f("transfers", l.Transfers);
}

// The texts are put in as they are, without escaping, so they must already be valid inside a JSON
// string. placeJSON(1, "from") gives {"machine":1,"root":"docs","path":"from"}.
std::string placeJSON(int machine, const std::string& path, const std::string& root = "docs") {
  return R"({"machine":)" + std::to_string(machine) + R"(,"root":")" + root + R"(","path":")" +
         path + R"("})";
}

// Machine 1 in namespace a_ is the source, machine 2 in b_ the destination, and the client runs in
// c_. Separate namespaces let both file servers use the same fixed port. The destination PC pulls
// the files from the source itself; the client plans, starts and follows those pulls.
class FilesTransfer : public ::testing::Test {
 protected:
  // Not a constructor, because the skip and the ASSERT lines have to return early and keep the
  // test body from running. TearDown runs even then and finds empty pointers, on which reset does
  // nothing.
  void SetUp() override {
    VARLO_SKIP_UNLESS_NETNS();
    auto a = net_.addHost(), b = net_.addHost(), c = net_.addHost();
    ASSERT_TRUE(a && b && c);
    a_ = *a, b_ = *b, c_ = *c;
    auto ifs = net_.lan({{a_, "100.64.1.1/10"}, {b_, "100.64.1.2/10"}, {c_, "100.64.1.3/10"}});
    ASSERT_TRUE(ifs);
    // The interfaces come in the order of the list above, so the first belongs to the source.
    // slowSource needs its name.
    srcIf_ = (*ifs)[0];
    src_ = tmp_.path() / "src";
    dst_ = tmp_.path() / "dst";
    fs::create_directories(src_);
    fs::create_directories(dst_);
    ServerUnderTest::Options o;
    o.address = "";  // the VPN address of the namespace
    o.port = service::files::kPort;
    // A socket belongs to the network namespace of the thread that creates it, so the server has
    // to be built inside the namespace it serves.
    ASSERT_TRUE(net_.runIn(a_, [&] { pcA_ = std::make_unique<ServerUnderTest>(signer_, o); }));
    ASSERT_TRUE(net_.runIn(b_, [&] { pcB_ = std::make_unique<ServerUnderTest>(signer_, o); }));
    // These URLs spell out the port, so they must change together with service::files::kPort.
    portal_.add(1, PC{"http://100.64.1.1:47812", "100.64.1.1", src_});
    portal_.add(2, PC{"http://100.64.1.2:47812", "100.64.1.2", dst_});
    files_ = std::make_unique<fileAgents>(portal_.source(), kLoggedOut, testOptions());
    // Loopback is separate in each namespace. The page reaches the local server only from the one
    // it was started in, which is why post and list go through runIn as well.
    ASSERT_TRUE(net_.runIn(c_, [&] {
      local_ = std::make_unique<LocalServer>(*files_);
      page_ = std::make_unique<Page>(local_->url());
    }));
  }
  // The client goes before the two file servers it talks to. Tests that have already reset some of
  // these pointers are fine, as a second reset does nothing.
  void TearDown() override {
    page_.reset();
    local_.reset();
    files_.reset();
    pcB_.reset();
    pcA_.reset();
  }

  // The page's requests, made from the client's namespace.
  Answer post(const std::string& target, const std::string& body) {
    Answer a;
    EXPECT_TRUE(net_.runIn(c_, [&] { a = page_->post(target, body); }));
    return a;
  }
  std::vector<transfer> list() {
    Answer a;
    EXPECT_TRUE(net_.runIn(c_, [&] { a = page_->get("/api/files/transfers"); }));
    EXPECT_EQ(a.status, 200);
    return decoded<listed>(a).Transfers;
  }
  // Empty when the ID was never given or the transfer has dropped off the list.
  std::optional<transfer> find(std::int64_t id) {
    for (auto& t : list()) {
      if (t.ID == id) return t;
    }
    return std::nullopt;
  }
  // Starts a transfer from machine 1 to machine 2; returns its ID (0 when refused).
  std::int64_t start(const std::string& mode, const std::string& from, const std::string& to,
                     const std::string& items = "[]", bool overwrite = false,
                     const std::string& label = "test") {
    // items and label go into the body unescaped, so items must be a complete JSON array and
    // quotes in the label must come with their backslashes.
    auto a = post("/api/files/transfer",
                  R"({"from":)" + placeJSON(1, from) + R"(,"to":)" + placeJSON(2, to) +
                      R"(,"items":)" + items + R"(,"mode":")" + mode + R"(","overwrite":)" +
                      (overwrite ? "true" : "false") + R"(,"label":")" + label + R"("})");
    EXPECT_EQ(a.status, 200) << a.body;
    // A 0 returned here makes finish fail at once instead of waiting, because no transfer in the
    // list has that ID.
    return a.status == 200 ? decoded<transfer>(a).ID : 0;
  }
  // Waits for the transfer to end and returns its last listing.
  transfer finish(std::int64_t id) {
    auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      auto t = find(id);
      if (!t) break;
      // Whatever is neither preparing nor running counts as ended: done, error or canceled. An ID
      // missing from the list leaves the loop immediately and is reported like a timeout.
      if (t->State != "preparing" && t->State != "running") return *t;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "transfer " << id << " did not end";
    return {};
  }
  // Slows the source PC's link to about 1 MB/s.
  void slowSource() {
    // 8 Mbit/s is 1,000,000 bytes a second, so an 8 MiB file takes more than 8 seconds, enough to
    // act in the middle of it. The rule shapes what leaves the source, which is the direction of
    // the file data.
    auto r = testsupport::runCommand("ip netns exec " + a_ + " tc qdisc add dev " + srcIf_ +
                                 " root tbf rate 8mbit burst 32kbit latency 400ms");
    ASSERT_EQ(r.exitCode, 0);
  }

  // The network is declared first and therefore destroyed last, after the servers and clients that
  // live in it.
  testsupport::TestNetwork net_;
  std::string a_, b_, c_, srcIf_;
  TempDir tmp_;
  fs::path src_, dst_;
  Signer signer_;
  Portal portal_{signer_};
  std::unique_ptr<ServerUnderTest> pcA_, pcB_;
  std::unique_ptr<fileAgents> files_;
  std::unique_ptr<LocalServer> local_;
  std::unique_ptr<Page> page_;
};

TEST_F(FilesTransfer, CopyRunsToDoneAndSkipsWhatExists) {
  testsupport::LogCapture log;
  std::string big(1 << 20, 'b');
  file(src_ / "from" / "a.txt", "hello", kT + 1);
  file(src_ / "from" / "dir" / "sub" / "b.bin", big, kT + 2);
  fs::create_directories(src_ / "from" / "dir" / "empty");
  file(src_ / "from" / "not-selected.txt", "n");

  std::string items = R"([{"name":"a.txt","dir":false},{"name":"dir","dir":true}])";
  // The raw string keeps the backslashes, so the JSON carries an escaped label that arrives as
  // Copie "A". The slash at the end of "to/" is kept in ToPath and makes no difference to where
  // the files land.
  auto id = start("copy", "from", "to/", items, false, R"(Copie \"A\")");
  ASSERT_EQ(id, 1);
  auto t = finish(id);
  EXPECT_EQ(t.State, "done");
  EXPECT_EQ(t.Label, "Copie \"A\"");
  // The two files are a.txt and dir/sub/b.bin. The empty folder is created, as checked below, but
  // not counted.
  EXPECT_EQ(t.Files, 2);
  EXPECT_EQ(t.FilesDone, 2);
  EXPECT_EQ(t.Bytes, 5 + (1 << 20));
  EXPECT_EQ(t.BytesDone, 5 + (1 << 20));
  EXPECT_EQ(t.Skipped, 0);
  EXPECT_TRUE(t.Errors.empty());
  EXPECT_EQ(t.Current, "");
  EXPECT_GT(t.Finished, 0);
  EXPECT_EQ(t.ToMachine, 2);
  EXPECT_EQ(t.ToPath, "to/");
  EXPECT_EQ(readText(dst_ / "to" / "a.txt"), "hello");
  EXPECT_EQ(readText(dst_ / "to" / "dir" / "sub" / "b.bin"), big);
  EXPECT_EQ(filestest::mtimeMillis(dst_ / "to" / "dir" / "sub" / "b.bin"), kT + 2);
  EXPECT_TRUE(fs::is_directory(dst_ / "to" / "dir" / "empty"));
  EXPECT_EQ(namesIn(dst_ / "to"), (std::vector<std::string>{"a.txt", "dir"}));
  EXPECT_TRUE(log.waitFor(R"(transfer "Copie \"A\"": 2/2 files, 0 skipped, 0 errors)"));

  // The same copy again, without overwriting: every file skipped, nothing changed.
  file(dst_ / "to" / "a.txt", "local");
  // The destination's a.txt now differs from the source, so an unwanted overwrite would show in
  // its content.
  t = finish(start("copy", "from", "to", items));
  EXPECT_EQ(t.State, "done");
  EXPECT_EQ(t.Skipped, 2);
  // Skipped files count as done, with their bytes, so the progress reaches its full total although
  // nothing was copied.
  EXPECT_EQ(t.FilesDone, 2);
  EXPECT_EQ(t.BytesDone, 5 + (1 << 20));
  EXPECT_EQ(readText(dst_ / "to" / "a.txt"), "local");
  // With overwrite, replaced.
  t = finish(start("copy", "from", "to", R"([{"name":"a.txt"}])", true));
  EXPECT_EQ(t.State, "done");
  EXPECT_EQ(t.Skipped, 0);
  EXPECT_EQ(readText(dst_ / "to" / "a.txt"), "hello");
  // The list: newest first.
  auto all = list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, 3);
  EXPECT_EQ(all[2].ID, 1);
}

TEST_F(FilesTransfer, MissingAndUpdatePlans) {
  fs::path s = src_ / "s", d = dst_ / "d";
  // The pairs probe the update rule one at a time. newer.txt has equal sizes and 5 seconds between
  // the times, so it is copied. older.txt differs in size but is newer at the destination, so it
  // stays. tolerance.txt is 2 seconds newer with the same size and counts as unchanged.
  // resized.txt is just 1 second newer, but 7 bytes against 2 make it different.
  file(s / "same.txt", "same"), file(d / "same.txt", "same");
  file(s / "newer.txt", "new!", kT + 5000), file(d / "newer.txt", "old!");
  file(s / "older.txt", "older, longer", kT), file(d / "older.txt", "newer", kT + 5000);
  file(s / "tolerance.txt", "tttt", kT + 2000), file(d / "tolerance.txt", "TTTT");
  file(s / "resized.txt", "resized", kT + 1000), file(d / "resized.txt", "rs");
  file(s / "only" / "deep" / "f.txt", "f");
  fs::create_directories(s / "emptydir");
  fs::create_directories(d / "dironly");

  // This mode compares the whole folders: the item named here is ignored, and overwrite true does
  // not touch files that exist. The one file is only/deep/f.txt; emptydir is created without being
  // counted.
  auto t = finish(start("missing", "s", "d", R"([{"name":"ignored.txt"}])", true));
  EXPECT_EQ(t.State, "done");
  EXPECT_EQ(t.Files, 1);
  EXPECT_EQ(readText(d / "only" / "deep" / "f.txt"), "f");
  EXPECT_TRUE(fs::is_directory(d / "emptydir"));
  EXPECT_EQ(readText(d / "newer.txt"), "old!");

  // Again: nothing missing any more.
  t = finish(start("missing", "s", "d"));
  EXPECT_EQ(t.State, "done");
  EXPECT_EQ(t.Files, 0);

  // "update" overwrites, though the page sent overwrite false: newer and different
  // only.
  t = finish(start("update", "s", "d", "[]", false));
  EXPECT_EQ(t.State, "done");
  // newer.txt and resized.txt. The file copied by the "missing" run counts as unchanged now.
  EXPECT_EQ(t.Files, 2);
  EXPECT_EQ(t.Skipped, 0);
  EXPECT_EQ(readText(d / "newer.txt"), "new!");
  EXPECT_EQ(readText(d / "resized.txt"), "resized");
  EXPECT_EQ(readText(d / "older.txt"), "newer");
  EXPECT_EQ(readText(d / "tolerance.txt"), "TTTT");
}

TEST_F(FilesTransfer, BadInputGetsItsAnswer) {
  file(src_ / "x.txt", "x");
  struct Case {
    std::string what;
    std::string body;
    std::string error;
  } refused[] = {
      {"not JSON", "{from", "Requête illisible."},
      {"items of the wrong type", R"({"from":{"machine":1},"to":{"machine":2},"items":"a"})",
       "Requête illisible."},
      {"same folder",
       R"({"from":{"machine":1,"root":"docs","path":"a"},"to":{"machine":1,"root":"docs","path":"a"},"mode":"copy"})",
       "La source et la destination sont le même dossier."},
  };
  for (const auto& c : refused) {
    auto a = post("/api/files/transfer", c.body);
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }
  // A request answered with 400 leaves no entry in the list, unlike the cases below.
  EXPECT_TRUE(list().empty());

  // These requests are accepted with 200 and an ID, and the failure appears in the transfer
  // itself. An error met while planning stands alone, such as a bad item name or a folder that
  // cannot be listed. One met while pulling a file starts with that file's destination path.
  struct Planned {
    std::string what;
    std::string mode, from, to, items;
    std::string state;
    std::vector<std::string> errors;
  } planned[] = {
      {"item ..", "copy", "", "in", R"([{"name":"x.txt"},{"name":".."}])", "error",
       {"nom invalide : .."}},
      {"item with /", "copy", "", "in", R"([{"name":"a/x.txt"}])", "error", {"nom invalide : a/x.txt"}},
      {"item with \\", "copy", "", "in", R"([{"name":"a\\x.txt"}])", "error",
       {"nom invalide : a\\x.txt"}},
      {"empty item name", "other", "", "in", R"([{"name":""}])", "error", {"nom invalide : "}},
      {"empty selection", "copy", "", "in", "[]", "done", {}},
      {"path with .. in the source", "copy", "../up", "in", R"([{"name":"x.txt"}])", "error",
       {"in/x.txt : PC source : chemin invalide"}},
      {"path with .. in the destination", "missing", "", "../up", "[]", "error", {"chemin invalide"}},
      {"folder item missing", "copy", "", "in", R"([{"name":"nope","dir":true}])", "error",
       {"Dossier introuvable ou illisible."}},
  };
  for (const auto& c : planned) {
    auto t = finish(start(c.mode, c.from, c.to, c.items));
    EXPECT_EQ(t.State, c.state) << c.what;
    EXPECT_EQ(t.Errors, c.errors) << c.what;
  }
  // In the first case x.txt was a valid item beside "..", so one bad name stops the whole transfer
  // before anything is copied.
  EXPECT_FALSE(fs::exists(dst_ / "in" / "x.txt"));

  // An unknown share, an unknown machine.
  auto a = post("/api/files/transfer",
                R"({"from":{"machine":1,"root":"nope"},"to":{"machine":2,"root":"docs"},"mode":"missing"})");
  // The request was written out by hand, because start() fixes the machines and the share, so the
  // ID is taken from the answer here.
  auto t = finish(decoded<transfer>(a).ID);
  EXPECT_EQ(t.Errors, std::vector<std::string>{"dossier partagé inconnu"});
  a = post("/api/files/transfer",
           R"({"from":{"machine":5,"root":"docs"},"to":{"machine":2,"root":"docs"},"mode":"update"})");
  t = finish(decoded<transfer>(a).ID);
  EXPECT_EQ(t.Errors, std::vector<std::string>{"machine inconnue"});
  // Cancelling an unknown transfer is fine.
  a = post("/api/files/cancel", R"({"id": 999})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(post("/api/files/cancel", "nonsense").status, 200);
}

TEST_F(FilesTransfer, SourceRefusingTheTokenIsThatFilesError) {
  file(src_ / "x.txt", "x");
  // Tokens for the destination stay good, so the pull does start there and it is the source that
  // refuses it. A named file needs no listing of the source beforehand, so the refusal becomes
  // that file's error line.
  portal_.forgeFor(1);
  auto t = finish(start("copy", "", "in", R"([{"name":"x.txt"}])"));
  EXPECT_EQ(t.State, "error");
  EXPECT_EQ(t.Errors,
            std::vector<std::string>{"in/x.txt : PC source : Accès refusé : jeton invalide."});
  EXPECT_FALSE(fs::exists(dst_ / "in" / "x.txt"));
}

TEST_F(FilesTransfer, ErrorLinesBeyondTwentyAreCounted) {
  std::string items = "[";
  for (int i = 0; i < 25; ++i) items += std::string(i ? "," : "") + R"({"name":"missing-)" + std::to_string(i) + R"("})";
  items += "]";
  auto t = finish(start("copy", "", "in", items));
  EXPECT_EQ(t.State, "error");
  // Selected files are counted without first checking that they exist; each one fails when it is
  // pulled.
  EXPECT_EQ(t.Files, 25);
  EXPECT_EQ(t.FilesDone, 0);
  // Twenty lines in full and one that counts the rest: 25 - 20 = 5. Which file comes first is not
  // fixed, so the first line is checked by its beginning and its reason.
  ASSERT_EQ(t.Errors.size(), 21u);
  EXPECT_TRUE(t.Errors[0].starts_with("in/missing-")) << t.Errors[0];
  EXPECT_NE(t.Errors[0].find(" : PC source : Fichier introuvable ou illisible."), std::string::npos)
      << t.Errors[0];
  EXPECT_EQ(t.Errors[20], "… et 5 autres erreurs");
}

TEST_F(FilesTransfer, ListKeepsTheThirtyNewest) {
  // An empty selection ends as done without copying, which makes 31 transfers cheap. They get the
  // IDs 1 to 31, and the first one drops out of the list.
  for (int i = 1; i <= 31; ++i) finish(start("copy", "", "in", "[]", false, "t" + std::to_string(i)));
  auto all = list();
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front().ID, 31);
  EXPECT_EQ(all.back().ID, 2);
  EXPECT_EQ(all.back().Label, "t2");
  // The list's JSON: errors null when empty, "current" and "finished" as they are.
  Answer a;
  ASSERT_TRUE(net_.runIn(c_, [&] { a = page_->get("/api/files/transfers"); }));
  EXPECT_NE(a.body.find(R"("skipped":0,"errors":null,"started":)"), std::string::npos) << a.body;
  // For these ended transfers the key is left out altogether, not sent as an empty string.
  EXPECT_EQ(a.body.find(R"("current")"), std::string::npos);
}

TEST_F(FilesTransfer, CancelInTheMiddleOfALargeFileLeavesNothingPartial) {
  testsupport::LogCapture log;
  file(src_ / "small.txt", "small");
  writeText(src_ / "big.bin", std::string(8 << 20, 'B'));
  slowSource();
  auto id = start("copy", "", "in", R"([{"name":"small.txt"},{"name":"big.bin"}])", false, "gros");
  // Progress of the file in flight shows in the list before it ends.
  std::optional<transfer> t;
  auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    t = find(id);
    ASSERT_TRUE(t);
    // small.txt has 5 bytes, so one finished file and more than 5 bytes mean that part of big.bin
    // has arrived as well.
    if (t->FilesDone == 1 && t->BytesDone > 5) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(t->State, "running");
  EXPECT_EQ(t->Bytes, 5 + (8 << 20));
  EXPECT_LT(t->BytesDone, 5 + (8 << 20));
  // The last file started: both start at once, in either order.
  EXPECT_TRUE(t->Current == "big.bin" || t->Current == "small.txt") << t->Current;
  ASSERT_EQ(post("/api/files/cancel", R"({"id":)" + std::to_string(id) + "}").status, 200);

  auto last = finish(id);
  EXPECT_EQ(last.State, "canceled");
  // The file that was complete stays, both in the count and on the disk. The interrupted one is
  // neither done nor an error.
  EXPECT_EQ(last.FilesDone, 1);
  EXPECT_TRUE(last.Errors.empty());
  EXPECT_EQ(readText(dst_ / "in" / "small.txt"), "small");
  EXPECT_EQ(namesIn(dst_ / "in"), std::vector<std::string>{"small.txt"});
  EXPECT_TRUE(log.waitFor(R"(transfer "gros": 1/2 files, 0 skipped, 0 errors)"));
}

TEST_F(FilesTransfer, StoppingTheClientMidCopyDropsThePullOnThePC) {
  writeText(src_ / "big.bin", std::string(8 << 20, 'B'));
  slowSource();
  auto id = start("copy", "", "", R"([{"name":"big.bin"}])");
  std::optional<transfer> t;
  auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    t = find(id);
    ASSERT_TRUE(t);
    if (t->State == "running" && t->BytesDone > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(t->State, "running");
  // The job is counted on the destination PC, since that is the side that pulls.
  ASSERT_EQ(pcB_->jobs().running(), 1u);

  // The client goes away in the middle of the file, as when the technician quits.
  page_.reset();
  local_.reset();
  files_.reset();
  // The PC no longer pulls: the job ends at once instead of running to its end, and
  // leaves neither the file nor its temporary on the destination.
  end = Clock::now() + 5s;
  while (pcB_->jobs().running() != 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  // The whole file needs more than 8 seconds on the slowed link, so a job that simply carried on
  // would normally outlast the 5 seconds allowed above.
  EXPECT_EQ(pcB_->jobs().running(), 0u);
  EXPECT_EQ(namesIn(dst_), std::vector<std::string>{});
}

TEST_F(FilesTransfer, PullsBeyondThePCsLimitBecomeErrorLines) {
  // Nine pulls of 4 MiB share about 1 MB/s, which keeps the first eight busy for roughly half a
  // minute while the ninth is refused.
  for (int i = 0; i < 3; ++i) writeText(src_ / ("f" + std::to_string(i)), std::string(4 << 20, 'x'));
  slowSource();
  std::string items = R"([{"name":"f0"},{"name":"f1"},{"name":"f2"}])";
  std::int64_t ids[3];
  for (int i = 0; i < 3; ++i) ids[i] = start("copy", "", "to" + std::to_string(i), items);
  // Nine pulls to one PC: eight run, the ninth is refused.
  std::vector<std::string> lines;
  auto end = Clock::now() + 30s;
  while (Clock::now() < end && lines.empty()) {
    for (const auto& t : list()) {
      for (const auto& e : t.Errors) lines.push_back(e);
    }
    std::this_thread::sleep_for(20ms);
  }
  // The three transfers run side by side, so any of the nine files may be the refused one. Its
  // line ends in one of three names.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("/f0 : Trop de copies en cours sur ce PC.") ||
              lines[0].ends_with("/f1 : Trop de copies en cours sur ce PC.") ||
              lines[0].ends_with("/f2 : Trop de copies en cours sur ce PC."))
      << lines[0];
  EXPECT_EQ(pcB_->jobs().running(), 8u);
  for (auto id : ids) post("/api/files/cancel", R"({"id":)" + std::to_string(id) + "}");
  int errors = 0;
  for (auto id : ids) {
    auto t = finish(id);
    // Cancelling decides the final state even for the transfer that already has an error line.
    EXPECT_EQ(t.State, "canceled");
    errors += static_cast<int>(t.Errors.size());
  }
  // Still just the refused pull: the eight cancelled ones add no error lines.
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace varlo::clientfilestest
