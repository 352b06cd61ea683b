// The file server's guard, on a real listener bound to an injected loopback address.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "net/http_client.h"
#include "service/files/files.h"
#include "support/file_tokens.h"

namespace varlo::service::files {
namespace {

using namespace std::chrono_literals;
using testsupport::claimsFor;
using testsupport::TokenSigner;

// A file server on 127.0.0.1 (port chosen by the system) with a few test routes,
// running until the fixture ends.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileServerOptions o;
    o.address = [] { return std::string("127.0.0.1"); };
    o.port = 0;
    o.poll = 20ms;
    // Requests run on server threads while a test may swap key_, so the key is copied out under
    // mu_. keyCalls_ is atomic and is counted without the lock.
    srv_ = std::make_unique<FileServer>(
        [this] {
          ++keyCalls_;
          std::lock_guard lock(mu_);
          return key_;
        },
        o);
    // Set before runner_ starts, so the first request already finds a key. The callback reads key_
    // when it is called, not when the server is built.
    key_ = portal_.publicKey();
    // Echoes the claims the handler was given, and how much body it could read.
    auto echo = [this](http::Request& req, http::ResponseWriter& w,
                       const filetoken::Claims& claims) {
      std::string body;
      // The body is read before mu_ is taken, so a slow upload does not hold up a test or the key
      // callback waiting for the lock.
      auto all = req.readAll();
      std::lock_guard lock(mu_);
      lastClaims_ = claims;
      // -1 marks a failed read and keeps it apart from an empty body, stored as 0. The fields are
      // filled in before the answer goes out, so a test that has its answer finds the values of
      // its own request.
      bodyRead_ = all ? static_cast<std::int64_t>(all->size()) : -1;
      bodyError_ = all ? "" : all.error().message();
      jsonOut(w, 200, claims);
    };
    // HEAD and DELETE get no route of their own: a later test expects HEAD to be answered by the
    // GET route and DELETE to get 405.
    srv_->handle("GET", "/v1/echo", echo);
    srv_->handle("POST", "/v1/echo", echo);
    srv_->handle("PUT", "/v1/echo", echo);
    srv_->handle("GET", "/v1/jobs/{id}",
                 [](http::Request& req, http::ResponseWriter& w, const filetoken::Claims&) {
                   jsonOut(w, 200, std::map<std::string, std::string>{{"id", req.pathValue("id")}});
                 });
    auto [ctx, cancel] = withCancel(Context());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { srv_->Run(ctx); });
    // Run opens the listener on the other thread, so this waits up to about 5 s (500 × 10 ms).
    // With port 0 the real port is known only once serving() has a value, hence base_ is built
    // afterwards. If the assertion fails, GoogleTest skips the test body but still calls TearDown,
    // which ends the thread.
    for (int i = 0; i < 500 && !srv_->serving(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(srv_->serving());
    base_ = "http://" + srv_->serving()->toString();
  }
  void TearDown() override {
    // The cancel must come first, as it is what makes Run return and lets join finish. Without the
    // join, destroying a joinable std::thread would end the program.
    cancel_();
    runner_.join();
  }

  struct Answer {
    // Stays 0 when no HTTP answer came, a value that matches no expected status.
    int status = 0;
    std::string contentType;
    std::string body;
  };
  Answer send(std::string method, std::string path, http::HeaderList headers,
              std::string body = {}) {
    http::Client client(http::ClientOptions{.timeout = 10s});
    http::ClientRequest req{.method = std::move(method),
                            .url = base_ + path,
                            .headers = std::move(headers),
                            .body = std::move(body)};
    auto r = client.send(Context(), std::move(req));
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The empty Answer
    // then fails the caller's own checks as well.
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    Answer a;
    a.status = r->status();
    a.contentType = r->header("Content-Type").value_or("");
    auto b = r->readAll(1 << 20);
    a.body = b ? *b : "";
    return a;
  }
  static std::string errorBody(std::string_view text) {
    // Going through the encoder keeps the expected text in step with its escaping of accents and
    // quotes.
    return json::encode(std::map<std::string, std::string>{{"error", std::string(text)}}) + "\n";
  }
  // Passes only while key_ holds portal_'s public key; the key test relies on this to get a token
  // that has stopped working.
  std::string bearer(const filetoken::Claims& c) { return "Bearer " + portal_.token(c); }

  TokenSigner portal_;
  std::mutex mu_;
  std::vector<std::uint8_t> key_;  // guarded by mu_
  std::atomic<int> keyCalls_{0};
  filetoken::Claims lastClaims_;  // guarded by mu_
  std::int64_t bodyRead_ = 0;     // guarded by mu_
  std::string bodyError_;         // guarded by mu_
  // Declared after portal_, mu_ and key_, so it is destroyed before them: its callbacks reach them
  // through the fixture.
  std::unique_ptr<FileServer> srv_;
  CancelFunc cancel_;
  std::thread runner_;
  std::string base_;
};

TEST_F(GuardTest, Refusals) {
  auto mine = claimsFor("127.0.0.1", {{"S", "/tmp", false}});
  auto other = claimsFor("127.0.0.2", {});
  auto expired = mine;
  // Only Exp differs from mine, so the refusal can come from nothing but the expiry.
  expired.Exp = 1;
  // Signs the same claims with a key the server does not know, which leaves the signature as the
  // sole fault.
  TokenSigner stranger;
  struct Case {
    const char* name;
    http::HeaderList headers;
    int status;
    std::string error;
  };
  // The Origin case carries a good token and still gets 403, not 401: the header alone is enough
  // to refuse. The scheme word has to match exactly, case and single blank included.
  const Case cases[] = {
      {"Origin with a valid token",
       {{"Authorization", bearer(mine)}, {"Origin", "http://evil.example"}},
       403,
       "Réservé à l'application Varlo."},
      {"no Authorization", {}, 401, "Accès refusé : jeton invalide."},
      {"scheme word in lower case",
       {{"Authorization", "bearer " + portal_.token(mine)}},
       401,
       "Accès refusé : jeton invalide."},
      {"two blanks after Bearer",
       {{"Authorization", "Bearer  " + portal_.token(mine)}},
       401,
       "Accès refusé : jeton invalide."},
      {"another key",
       {{"Authorization", "Bearer " + stranger.token(mine)}},
       401,
       "Accès refusé : jeton invalide."},
      {"expired", {{"Authorization", bearer(expired)}}, 401, "Accès refusé : jeton expiré."},
      {"another PC",
       {{"Authorization", bearer(other)}},
       401,
       "Accès refusé : jeton prévu pour un autre PC."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A known and an unknown path must give the same refusal: the guard answers before the route
    // table, so a refused caller cannot tell which paths exist.
    for (const char* path : {"/v1/echo", "/v1/unknown"}) {
      auto a = send("GET", path, c.headers);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
      EXPECT_EQ(a.body, errorBody(c.error));
    }
  }
}

TEST_F(GuardTest, ValidTokenReachesTheRoutesWithItsClaims) {
  auto mine = claimsFor("127.0.0.1", {{"Docs", "/srv/docs", true}}, "léa");
  mine.Machine = "PC-1";
  // With or without the scheme word: a bare value is taken as the token.
  for (const auto& auth : {bearer(mine), portal_.token(mine)}) {
    auto a = send("GET", "/v1/echo", {{"Authorization", auth}});
    ASSERT_EQ(a.status, 200) << a.body;
    filetoken::Claims got;
    ASSERT_TRUE(json::decode(a.body, got));
    EXPECT_EQ(got, mine);
    // Taken after send, since echo and the key callback need mu_ to answer. echo writes its answer
    // with the lock held, so this may wait briefly for it to finish.
    std::lock_guard lock(mu_);
    // Checks the claims object itself; the JSON comparison alone would miss a field that the
    // encoding leaves out.
    EXPECT_EQ(lastClaims_, mine);
  }
  auto h = send("HEAD", "/v1/echo", {{"Authorization", bearer(mine)}});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");

  auto job = send("GET", "/v1/jobs/abc", {{"Authorization", bearer(mine)}});
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body, "{\"id\":\"abc\"}\n");

  // Unknown paths and methods get the route table's plain answers.
  auto nf = send("GET", "/v1/nothing", {{"Authorization", bearer(mine)}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  // The path exists for other methods, hence 405 and not the 404 of an unknown path.
  auto na = send("DELETE", "/v1/echo", {{"Authorization", bearer(mine)}});
  EXPECT_EQ(na.status, 405);
}

TEST_F(GuardTest, KeyIsAskedOnEveryRequest) {
  auto mine = claimsFor("127.0.0.1", {});
  // Counting from here leaves out earlier calls. Exactly 3 more for 3 requests means the key is
  // neither cached nor asked for twice.
  int before = keyCalls_.load();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send("GET", "/v1/echo", {{"Authorization", bearer(mine)}}).status, 200);
  }
  EXPECT_EQ(keyCalls_.load() - before, 3);

  // The key goes away: every request is refused at once, whatever its token.
  {
    // The block releases mu_ before the next send; with the lock still held, the key callback
    // would block until the client's 10 s timeout.
    std::lock_guard lock(mu_);
    key_.clear();
  }
  auto a = send("GET", "/v1/echo", {{"Authorization", bearer(mine)}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, errorBody("Accès refusé : clé du portail inconnue."));
  // With no token at all the answer still names the missing key, so the key is checked ahead of
  // the token.
  a = send("GET", "/v1/echo", {});
  EXPECT_EQ(a.body, errorBody("Accès refusé : clé du portail inconnue."));

  // A new key takes effect with no restart; old tokens no longer pass.
  TokenSigner next;
  {
    std::lock_guard lock(mu_);
    key_ = next.publicKey();
  }
  EXPECT_EQ(send("GET", "/v1/echo", {{"Authorization", "Bearer " + next.token(mine)}}).status, 200);
  // bearer still signs with portal_, whose key has just been replaced; the claims are the same as
  // in the line above.
  EXPECT_EQ(send("GET", "/v1/echo", {{"Authorization", bearer(mine)}}).status, 401);
}

TEST_F(GuardTest, BodyCapExceptForPut) {
  auto auth = http::HeaderList{{"Authorization", bearer(claimsFor("127.0.0.1", {}))}};
  struct Case {
    const char* method;
    std::size_t size;
    bool whole;
  };
  // The cap is 64 KiB inclusive: 65,536 bytes are read whole and one more makes the read fail, for
  // GET as for POST. PUT passes that size and also 3 << 20, or 3,145,728 bytes.
  const Case cases[] = {
      {"POST", 65'536, true}, {"POST", 65'537, false}, {"GET", 65'537, false},
      {"PUT", 65'537, true},  {"PUT", 3 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
    auto a = send(c.method, "/v1/echo", auth, std::string(c.size, 'x'));
    // 200 even past the cap: the handler sees the excess as a read error and echo answers
    // regardless, so bodyRead_ is what tells the cases apart.
    EXPECT_EQ(a.status, 200);
    std::lock_guard lock(mu_);
    if (c.whole) {
      EXPECT_EQ(bodyRead_, static_cast<std::int64_t>(c.size)) << bodyError_;
    } else {
      EXPECT_EQ(bodyRead_, -1);
    }
  }
}

TEST(Guard, RefusesEverythingWhileTheServerHasNoAddress) {
  TokenSigner portal;
  FileServerOptions o;
  o.address = [] { return std::string(); };
  // The same signer supplies the key and the tokens, so the address is all that can cause the
  // refusal.
  FileServer srv([&] { return portal.publicKey(); }, o);
  bool reached = false;
  srv.handle("GET", "/v1/x", [&](http::Request&, http::ResponseWriter&, const filetoken::Claims&) {
    reached = true;
  });
  // The handler is called directly with a recorder; Run is not started, so the server never takes
  // an address.
  auto h = srv.handler();
  // A token for "" would equal the server's empty address in a plain comparison, and must be
  // refused all the same.
  for (const char* ip : {"", "127.0.0.1"}) {
    auto req = http::Request::make("GET", "/v1/x", [&] {
      http::Headers hs;
      hs.set("Authorization", "Bearer " + portal.token(claimsFor(ip, {})));
      return hs;
    }());
    ASSERT_TRUE(req);
    http::ResponseRecorder w;
    h(*req, w);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), "{\"error\":\"Accès refusé : jeton prévu pour un autre PC.\"}\n");
  }
  EXPECT_FALSE(reached);
}

// A listener's handler holds what the guard needs: a connection that outlives the
// shutdown grace, and the FileServer with it, still gets its answer.
TEST(Guard, HandlerOutlivesItsServer) {
  TokenSigner portal;
  FileServerOptions o;
  o.address = [] { return std::string("127.0.0.1"); };
  auto srv = std::make_unique<FileServer>([&] { return portal.publicKey(); }, o);
  // Taken before the reset, so that it alone keeps alive what the guard uses. The key callback
  // refers to portal, which therefore has to outlive this handler.
  auto h = srv->handler();
  srv.reset();
  auto req = http::Request::make("GET", "/v1/x");
  ASSERT_TRUE(req);
  http::ResponseRecorder w;
  h(*req, w);
  // The request has no token, so a normal refusal shows that the guard still runs to its end after
  // the server is destroyed.
  EXPECT_EQ(w.status(), 401);
}

}  // namespace
}  // namespace varlo::service::files
