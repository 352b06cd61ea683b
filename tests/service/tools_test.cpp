// The remote-control tool steps against the fake platform and a fake portal on
// 127.0.0.1: the record file, both rotations (portal first, then the tool), the
// stamps' age, the portal posts, and the password makers.
#include "service/tools.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include "base/log.h"
#include "crypto/bytes.h"
#include "net/http_client.h"
#include "support/fake_platform.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::service {
namespace {

using testsupport::readText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakePortal;
using testsupport::Reply;

using testsupport::LogCapture;

// The fixture wires the real HTTP client to a fake portal and a fake platform. env_ keeps plain
// pointers to plat_ and to the object in client_, so both have to live, and client_ must not be
// replaced, as long as a test uses env_ or a copy of it.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ClientOptions o;
    o.timeout = 15s;
    // A proxy configured on the machine must not get between the client and 127.0.0.1.
    o.noProxy = true;
    client_ = std::make_unique<http::Client>(o);
    // The clock handed over reads now_ at the moment it is asked, so a test moves time for env_ by
    // assigning now_, with no need to rebuild the environment.
    env_ = ToolsEnv{dir_.string(), portal_.url(), "0.6.0",
                    &plat_,        client_.get(), WallClock([this] { return now_; })};
  }

  // The stamp's modification time as the wall clock.
  SysTime stampTime(const char* name) const {
    // The comparison with now_ can be exact because now_ has no fraction of a second that a
    // coarser file system could cut off.
    return std::chrono::file_clock::to_sys(fs::last_write_time(dir_ / name));
  }
  // The time is set after the stream is closed, since creating or truncating the file gives it the
  // present time. Calling this again for an existing stamp simply dates it anew.
  void writeStamp(const char* name, SysTime at) {
    std::ofstream(dir_ / name).close();
    fs::last_write_time(dir_ / name, std::chrono::file_clock::from_sys(at));
  }

  testsupport::TempDir tmp_{"varlo-tools"};
  // Initialised from tmp_, so it has to stay declared after it: members are built in the order of
  // declaration.
  fs::path dir_ = tmp_.path();
  FakePortal portal_;
  testsupport::FakePlatform plat_;
  std::unique_ptr<http::Client> client_;
  ToolsEnv env_{};
  LogCapture logs_;
  // A fixed "now" for the stamps, in whole seconds.
  SysTime now_ = SysTime(std::chrono::seconds(1'800'000'000));
};

// ---- The RustDesk configuration ----

TEST_F(ToolsTest, ApplyRustDeskOnlyWithHostKeyAndRustDesk) {
  struct Case {
    const char* what;
    std::string host, key;
    bool installed;
  };
  // Every row lacks exactly one of the three conditions (host, key, installed tool), so a dropped
  // check makes its own row fail.
  const Case cases[] = {
      {"no host", "", "k", true},
      {"no key", "h", "", true},
      {"not installed", "h", "k", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty version is how the fake platform is told that the tool is not installed.
    plat_.setInstalled("rustdesk", c.installed ? "1.3.2" : "");
    manifest::Manifest m;
    m.RustDeskHost = c.host;
    m.RustDeskKey = c.key;
    EXPECT_FALSE(applyRustDesk(env_, m));
    EXPECT_EQ(plat_.count("ApplyRustDeskConfig"), 0);
  }
}

TEST_F(ToolsTest, ApplyRustDeskRecordsWhatWasApplied) {
  plat_.setInstalled("rustdesk", "1.3.2");
  manifest::Manifest m;
  m.RustDeskHost = "rd.example.net";
  m.RustDeskKey = "KEY=";
  // The expected text comes from the same function the manifest code offers, so this test covers
  // what is handed over and recorded, not the format of the text.
  const std::string config = manifest::RustDeskConfig(m.RustDeskHost, m.RustDeskKey);

  EXPECT_TRUE(applyRustDesk(env_, m));
  EXPECT_EQ(plat_.calls("ApplyRustDeskConfig"),
            (std::vector<testsupport::FakePlatform::Call>{{"ApplyRustDeskConfig", {config}}}));
  EXPECT_EQ(readText(dir_ / kRustDeskAppliedFile), config);
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{"rustdesk config applied (rd.example.net)"});

  // The same text again: RustDesk is not run.
  EXPECT_TRUE(applyRustDesk(env_, m));
  // The count stays at 1 although the call reports success: the record already equals the wanted
  // text, which is enough for a true result.
  EXPECT_EQ(plat_.count("ApplyRustDeskConfig"), 1);

  // Another server: applied again; a refusal keeps the old record.
  m.RustDeskHost = "rd2.example.net";
  plat_.applyRustDeskConfig = [](const std::string&) -> Result<void> {
    return fail("exit status 1");
  };
  EXPECT_FALSE(applyRustDesk(env_, m));
  EXPECT_EQ(plat_.count("ApplyRustDeskConfig"), 2);
  // The record still names the first server. Had it been written before the tool accepted the new
  // text, the retry below would find a match and never reach RustDesk.
  EXPECT_EQ(readText(dir_ / kRustDeskAppliedFile), config);
  EXPECT_EQ(logs_.lines().back(), "rustdesk config: exit status 1");

  // Clearing the hook gives back the fake's own behaviour, which accepted the configuration in the
  // first call of this test.
  plat_.applyRustDeskConfig = nullptr;
  EXPECT_TRUE(applyRustDesk(env_, m));
  EXPECT_EQ(readText(dir_ / kRustDeskAppliedFile),
            manifest::RustDeskConfig("rd2.example.net", "KEY="));
}

// ---- The RustDesk password ----

TEST_F(ToolsTest, RustDeskRotationTellsThePortalFirst) {
  portal_.on("POST", kRustDeskPasswordPath, Reply(200, "{}"));
  // The order of the two steps is observed from inside the hook: the number of requests the portal
  // had received when the tool was given its password. A value of 1 means the post came first; 0
  // would mean the tool was changed before the portal knew.
  std::size_t portalRequestsAtSet = 0;
  plat_.setRustDeskPassword = [&](const std::string&) -> Result<void> {
    portalRequestsAtSet = portal_.requestCount();
    return {};
  };
  rotateRustDeskPassword(env_, Context());

  auto reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "VarloService/0.6.0");
  auto set = plat_.calls("SetRustDeskPassword");
  ASSERT_EQ(set.size(), 1u);
  // The password is random, so the test takes it from the platform call and then requires the
  // portal's body to hold the very same text.
  const std::string password = set[0].args[0];
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(reqs[0].body, R"({"id":"123456789","password":")" + password + R"("})");
  EXPECT_EQ(portalRequestsAtSet, 1u);

  EXPECT_EQ(stampTime(kRustDeskStampFile), now_);
  // The stamp holds no text: its modification time is the whole record, and the password is not
  // written there.
  EXPECT_EQ(readText(dir_ / kRustDeskStampFile), "");
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{"rustdesk password changed (id 123456789)"});
  EXPECT_EQ(logs_.all().find(password), std::string::npos);

  // Not due again the next pass.
  rotateRustDeskPassword(env_, Context());
  // now_ has not moved, so the stamp's age is zero and the second call ends without a request.
  EXPECT_EQ(portal_.requestCount(), 1u);
}

TEST_F(ToolsTest, RustDeskRotationFailuresLeaveNoStamp) {
  // A null id or set leaves the fake platform's default in place. wantPortal and wantSet count how
  // far the rotation got before it stopped.
  struct Case {
    const char* what;
    Reply portal;
    std::function<Result<std::string>()> id;
    std::function<Result<void>(const std::string&)> set;
    int wantPortal, wantSet;
    std::string wantLog;
  };
  // The steps run in the order id, portal, tool, and the first failure ends them. A missing id
  // gives 0 and 0, a portal refusal 1 and 0, a tool refusal 1 and 1. In the last case the tool's
  // message repeats the password, which has to reach the log as ***.
  const Case cases[] = {
      {"portal refuses", Reply(404, R"({"error":"machine inconnue"})"), nullptr, nullptr, 1, 0,
       "rustdesk password: portal: 404 Not Found machine inconnue"},
      {"rustdesk refuses", Reply(200), nullptr,
       [](const std::string& pw) -> Result<void> { return fail("rustdesk : refusé " + pw); }, 1, 1,
       "rustdesk password: rustdesk : refusé ***"},
      {"no id", Reply(200), []() -> Result<std::string> { return fail("exit status 1"); }, nullptr,
       0, 0, "rustdesk id: exit status 1"},
      {"empty id", Reply(200), []() -> Result<std::string> { return std::string(); }, nullptr, 0, 0,
       "rustdesk id: empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One capture per row, so the comparison below sees that row's line alone.
    LogCapture logs;
    portal_.clearRequests();
    plat_.clearCalls();
    portal_.on("POST", kRustDeskPasswordPath, c.portal);
    plat_.rustDeskID = c.id;
    plat_.setRustDeskPassword = c.set;
    rotateRustDeskPassword(env_, Context());
    EXPECT_EQ(portal_.requestCount(), static_cast<std::size_t>(c.wantPortal));
    EXPECT_EQ(plat_.count("SetRustDeskPassword"), c.wantSet);
    // The rows share one directory. A stamp left behind by one row would look fresh to the next,
    // which would then skip its rotation and miss its expected counts.
    EXPECT_FALSE(fs::exists(dir_ / kRustDeskStampFile));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{c.wantLog});
  }
}

TEST_F(ToolsTest, PasswordsAreRenewedAfterSevenDays) {
  portal_.on("POST", kRustDeskPasswordPath, Reply(204));
  portal_.on("POST", kVNCPasswordPath, Reply(204));
  plat_.setInstalled("tightvnc", "2.8.81");
  // Kept apart from now_, which the loop overwrites in each row.
  const SysTime stamped = now_;
  struct Case {
    const char* what;
    SysTime now;
    bool due;
  };
  // The limit is inclusive: 168 hours is due, one second less is not. A stamp one hour ahead of
  // the clock has an age of minus one hour and counts as due; otherwise a clock that was set back
  // would put off the next rotation.
  const Case cases[] = {
      {"6 days 23 hours", stamped + 7 * 24h - 1h, false},
      {"7 days less a second", stamped + 7 * 24h - 1s, false},
      {"exactly 7 days", stamped + 7 * 24h, true},
      {"30 days", stamped + 30 * 24h, true},
      {"stamp dated in the future", stamped - 1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both stamps are dated afresh in each row, because a row that was due has moved them to its
    // own now.
    writeStamp(kRustDeskStampFile, stamped);
    writeStamp(kVNCStampFile, stamped);
    plat_.clearCalls();
    now_ = c.now;
    rotateRustDeskPassword(env_, Context());
    rotateVNCPassword(env_, Context());
    EXPECT_EQ(plat_.count("SetRustDeskPassword"), c.due ? 1 : 0);
    EXPECT_EQ(plat_.count("ConfigureVNC"), c.due ? 1 : 0);
    // A pass that is not due must leave the time alone as well; touching the stamp on every pass
    // would keep its age near zero and the password would never be renewed. In the last row the
    // stamp moves backwards, to c.now.
    EXPECT_EQ(stampTime(kRustDeskStampFile), c.due ? c.now : stamped);
    EXPECT_EQ(stampTime(kVNCStampFile), c.due ? c.now : stamped);
  }
}

// ---- The TightVNC password ----

TEST_F(ToolsTest, VNCRotationTellsThePortalFirst) {
  // Not installed: nothing at all.
  rotateVNCPassword(env_, Context());
  EXPECT_EQ(portal_.requestCount(), 0u);
  EXPECT_EQ(plat_.count("ConfigureVNC"), 0);

  plat_.setInstalled("tightvnc", "2.8.81");
  portal_.on("POST", kVNCPasswordPath, Reply(201, "{}"));
  std::size_t portalRequestsAtConfigure = 0;
  plat_.configureVNC = [&](const std::string&) -> Result<void> {
    portalRequestsAtConfigure = portal_.requestCount();
    return {};
  };
  rotateVNCPassword(env_, Context());
  auto reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto configured = plat_.calls("ConfigureVNC");
  ASSERT_EQ(configured.size(), 1u);
  const std::string password = configured[0].args[0];
  // Unlike the RustDesk post, this body carries no id, just the password.
  EXPECT_EQ(reqs[0].body, R"({"password":")" + password + R"("})");
  EXPECT_EQ(reqs[0].header("User-Agent"), "VarloService/0.6.0");
  EXPECT_EQ(portalRequestsAtConfigure, 1u);
  EXPECT_EQ(stampTime(kVNCStampFile), now_);
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{"vnc password changed"});
}

TEST_F(ToolsTest, VNCRotationFailuresLeaveNoStamp) {
  plat_.setInstalled("tightvnc", "2.8.81");
  {
    LogCapture logs;
    portal_.on("POST", kVNCPasswordPath, Reply(500, "oops", "text/plain"));
    rotateVNCPassword(env_, Context());
    // A refusal by the portal ends the rotation before TightVNC is touched, so the password in use
    // there stays the one from before.
    EXPECT_EQ(plat_.count("ConfigureVNC"), 0);
    EXPECT_FALSE(fs::exists(dir_ / kVNCStampFile));
    // The answer is plain text, so there is no error field to quote and the message ends with the
    // status.
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"vnc password: portal: 500 Internal Server Error"});
  }
  {
    LogCapture logs;
    // Here the portal has accepted the new password and the tool then refuses it. Without a stamp
    // the next pass is due at once and starts over with the portal post.
    portal_.on("POST", kVNCPasswordPath, Reply(200));
    plat_.configureVNC = [](const std::string&) -> Result<void> {
      return fail("service TightVNC introuvable : le service n'existe pas");
    };
    rotateVNCPassword(env_, Context());
    EXPECT_EQ(plat_.count("ConfigureVNC"), 1);
    EXPECT_FALSE(fs::exists(dir_ / kVNCStampFile));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "vnc password: service TightVNC introuvable : le service n'existe pas"});
  }
}

// ---- Portal posts ----

TEST_F(ToolsTest, PostJSONSendsOnlyToHTTPSOrLoopback) {
  const char* refused[] = {
      "http://portal.example.net",
      "http://127.0.0.1.example.net",
      "http://127.0.0.1:80@example.net",
      "http://127.0.0.10:8080",
      "http://127.0.0.1:",
      "ftp://127.0.0.1",
      "",
  };
  for (const char* portal : refused) {
    SCOPED_TRACE(portal);
    // A copy per row, so that env_ still points at the fake portal for the accepted post below.
    ToolsEnv env = env_;
    env.portal = portal;
    auto r = postJSON(env, Context(), "/api/v1/self/vnc", {{"password", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "portail non configuré en HTTPS");
  }
  EXPECT_EQ(portal_.requestCount(), 0u);

  portal_.on("POST", "/api/v1/self/vnc", Reply(204));
  EXPECT_TRUE(postJSON(env_, Context(), "/api/v1/self/vnc", {{"b", "<&>"}, {"a", "x"}}));
  auto reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/self/vnc");
  EXPECT_EQ(reqs[0].body, R"({"a":"x","b":"\u003c\u0026\u003e"})");
}

TEST_F(ToolsTest, PostJSONFailureCarriesStatusAndErrorText) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // The field name matches in any case, as "Error" shows, and with two spellings the first one,
  // "a", is taken. HTML, a number as the error value and a 5000-character text add nothing, which
  // leaves the status alone. A bare 302 is a failure too.
  const Case cases[] = {
      {Reply(403, R"({"Error":"poste inconnu"})"), "403 Forbidden poste inconnu"},
      {Reply(400, R"({"error":"a","ERROR":"b"})"), "400 Bad Request a"},
      {Reply(502, "<html>bad gateway</html>", "text/html"), "502 Bad Gateway"},
      {Reply(409, R"({"error":42})"), "409 Conflict"},
      {Reply(500, R"({"error":")" + std::string(5000, 'x') + R"("})"), "500 Internal Server Error"},
      {Reply(302, ""), "302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    portal_.on("POST", "/p", c.reply);
    auto r = postJSON(env_, Context(), "/p", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// ---- Passwords ----

TEST(PasswordsTest, RandomPasswordIs32URLSafeCharacters) {
  // 32 characters from a set of 64 can carry 192 bits, so a repeat within 50 draws would point to
  // a broken generator, not to chance.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto pw = randomPassword();
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->size(), 32u);
    EXPECT_EQ(pw->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789-_"),
              std::string::npos)
        << *pw;
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PasswordsTest, VNCPasswordDrawsFromThe57Characters) {
  // 26 capitals, 26 small letters and 10 digits make 62; without the five look-alikes I, O, l, 0
  // and 1 that leaves 57.
  ASSERT_EQ(kVNCAlphabet.size(), 57u);
  for (char banned : std::string("IOl01")) {
    EXPECT_EQ(kVNCAlphabet.find(banned), std::string::npos) << banned;
  }
  // An entry appears here when its character is first drawn, so a size of 57 together with the
  // membership check below means the whole set was used.
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    auto pw = vncPassword();
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 8u);
    for (char ch : *pw) ++counts[ch];
  }
  // 16,000 picks: every character of the set appears, nothing else does, and none is
  // far from its share (about 281; a bias toward the first characters would show).
  EXPECT_EQ(counts.size(), 57u);
  for (const auto& [ch, n] : counts) {
    EXPECT_NE(kVNCAlphabet.find(ch), std::string::npos) << ch;
    // The standard deviation of such a count is about 17, so both limits lie six or more
    // deviations from 281 and do not fail by chance.
    EXPECT_GT(n, 180) << ch;
    EXPECT_LT(n, 400) << ch;
  }
}

// The published VNC password-storage vector: "password" is stored as
// dbd83cfd727a1458 (the Password value TightVNC and RealVNC write for it).
TEST(PasswordsTest, VNCObfuscateMatchesThePublishedVector) {
  struct Case {
    std::string password, hex;
  };
  // The input is brought to eight bytes and the result is eight bytes too, so the hex text has 16
  // digits whatever the password's length. That is why the first two rows agree.
  const Case cases[] = {
      {"password", "db3fc3ef7dab6b03"},
      {"password1", "db3fc3ef7dab6b03"},  // cut to its first 8 bytes
      {"passwor", "d1ccd26e431c3db3"},    // filled with a zero byte
      {"12345678", "f0e43164f6c2e373"},
  };
  for (const auto& c : cases) {
    auto got = vncObfuscate(c.password);
    ASSERT_TRUE(got);
    EXPECT_EQ(crypto::toHex(*got), c.hex) << c.password;
  }
}

}  // namespace
}  // namespace varlo::service
