// The portal client against a fake portal over real HTTP: headers, the token and its
// lock, 401 handling, refusals, the unreachable portal, and the records written back
// to the page.
#include "client/portal.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_portal.h"
#include "support/ports.h"

namespace varlo::client {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePortal;
using testsupport::Reply;

// The tests give a FakePortal canned replies per method and path, call a real Portal aimed at its
// URL, then check the result, the token still held and the requests the fake recorded. A reply has
// to be set before the call that needs it, and setting the same route again changes what the next
// call gets. The fake is declared before the Portal because the Portal's initializer needs
// fake.url(). The token is the state carried between calls: SetToken or Login fills it, Logout or
// a 401 outside sign-in empties it, and a refused sign-in leaves it.
struct ClientPortal : ::testing::Test {
  FakePortal fake;
  Portal portal{fake.url(), PortalOptions{.version = "0.6.0"}};
};

TEST_F(ClientPortal, EveryRequestCarriesTheClientHeadersAndTheTokenOnlyWhenHeld) {
  fake.on("POST", "/api/v1/login", Reply(200, R"({"token": "tok-1"})"));
  fake.on("GET", "/api/v1/machines/{id}/remote", Reply(200, R"({"id": "123", "password": "pw"})"));
  fake.on("POST", "/api/v1/machines/{id}/wake", Reply(200, ""));

  auto remote = portal.Remote(7);  // no token yet: no Authorization
  ASSERT_TRUE(remote) << remote.error().message();
  auto token = portal.Login("a@b.fr", "secret", "123456", "App Varlo · pc1");
  ASSERT_TRUE(token) << token.error().message();
  // Login returns the token and also keeps it inside the Portal; the Wake below relies on that
  // kept copy for its Authorization header.
  EXPECT_EQ(*token, "tok-1");
  EXPECT_TRUE(portal.LoggedIn());
  ASSERT_TRUE(portal.Wake(9));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/machines/7/remote");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].headers.has("Authorization"));
  // The body is compared as text, so field order, the absence of spaces and the middle dot sent as
  // raw UTF-8 are all part of the check.
  EXPECT_EQ(reqs[1].body,
            R"({"email":"a@b.fr","password":"secret","code":"123456","device":"App Varlo · pc1"})");
  EXPECT_EQ(reqs[2].path, "/api/v1/machines/9/wake");
  // Wake has no data to send but still posts an empty JSON object, unlike the GET above, whose
  // body is empty.
  EXPECT_EQ(reqs[2].body, "{}");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok-1");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.path;
    EXPECT_EQ(r.header("User-Agent"), "Varlo/0.6.0") << r.path;
  }
}

TEST_F(ClientPortal, A401OutsideSignInEndsTheSession) {
  fake.on("GET", "/api/v1/sites", Reply(401, R"({"error": "jeton inconnu"})"));
  portal.SetToken("old");
  auto sites = portal.Sites();
  ASSERT_FALSE(sites);
  EXPECT_TRUE(sites.error().sameAs(errLoggedOut));
  EXPECT_EQ(sites.error().message(), "Session expirée, reconnecte-toi.");
  EXPECT_FALSE(portal.LoggedIn());

  auto again = portal.Sites();  // no token: no request at all
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errLoggedOut));
  EXPECT_EQ(fake.requestCount(), 1u);

  // A refused wake clears the token the same way.
  fake.on("POST", "/api/v1/machines/{id}/wake", Reply(401, ""));
  // The 401 above emptied the first token, so a new one is set; otherwise the final check for an
  // empty Token() would prove nothing.
  portal.SetToken("other");
  auto wake = portal.Wake(3);
  ASSERT_FALSE(wake);
  EXPECT_TRUE(wake.error().is(errLoggedOut));
  EXPECT_EQ(portal.Token(), "");
}

TEST_F(ClientPortal, RefusalsGiveThePortalsTextOrTheStatus) {
  struct Case {
    Reply reply;
    std::string text;
  };
  // A non-empty error text in a JSON body is shown as it stands, whether the key is "error" or
  // "Error". An empty body, HTML or an empty text gives the sentence with the status instead, so
  // 502 with {"error": ""} reads "Le portail a répondu 502." A 302 counts as a refusal too.
  std::vector<Case> cases = {
      {Reply(401, R"({"error": "Code invalide."})"), "Code invalide."},
      {Reply(401, ""), "Le portail a répondu 401."},
      {Reply(403, R"({"Error": "Compte bloqué."})"), "Compte bloqué."},
      {Reply(500, "<html>boom</html>", "text/html"), "Le portail a répondu 500."},
      {Reply(502, R"({"error": ""})"), "Le portail a répondu 502."},
      {Reply(302, ""), "Le portail a répondu 302."},
  };
  // Holding a token beforehand lets the loop tell a refused sign-in from an ended session: two
  // rows are 401s, yet neither may report errLoggedOut or clear "kept".
  portal.SetToken("kept");
  for (const auto& c : cases) {
    fake.on("POST", "/api/v1/login", c.reply);
    auto r = portal.Login("a", "b", "c", "d");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_FALSE(r.error().is(errLoggedOut));
    EXPECT_EQ(portal.Token(), "kept") << "a refused sign-in leaves the token";
  }
}

TEST_F(ClientPortal, EmptySuccessIsFineUnlessAnAnswerIsExpected) {
  portal.SetToken("t");
  fake.on("POST", "/api/v1/machines/{id}/wake", Reply(200, ""));
  EXPECT_TRUE(portal.Wake(1));
  fake.on("GET", "/api/v1/sites", Reply(200, ""));
  auto sites = portal.Sites();
  ASSERT_FALSE(sites);
  // Wake ignores the missing body, but Sites has to decode one, and empty text is not valid JSON.
  // The result is a syntax error, not an empty list of sites.
  EXPECT_TRUE(sites.error().is(json::ErrSyntax)) << sites.error().message();
}

TEST_F(ClientPortal, LogoutTellsThePortalOnlyWhenSignedIn) {
  fake.on("POST", "/api/v1/logout", Reply(500, ""));
  portal.Logout();
  EXPECT_EQ(fake.requestCount(), 0u);
  portal.SetToken("t");
  portal.Logout();  // the portal's failure changes nothing
  EXPECT_EQ(portal.Token(), "");
  ASSERT_EQ(fake.requestCount(), 1u);
  // The request still carries "t" although Token() is empty once Logout returns, so the header
  // must be built before the token is dropped.
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(fake.requests()[0].body, "");
}

TEST(ClientPortalUnreachable, NoAnswerWrapsTheSentinelAndSignInSaysSoPlainly) {
  Portal portal("http://127.0.0.1:" + std::to_string(testsupport::unusedLoopbackPort()),
                PortalOptions{.version = "0.6.0"});
  portal.SetToken("t");
  auto sites = portal.Sites();
  ASSERT_FALSE(sites);
  // The sentinel is found inside the wrapped error, while the message keeps a fixed prefix
  // followed by the cause.
  EXPECT_TRUE(sites.error().is(errUnreachable));
  EXPECT_TRUE(sites.error().message().starts_with("portail injoignable: "))
      << sites.error().message();
  // No answer says nothing about whether the session is still valid, so the token stays, unlike
  // after a 401.
  EXPECT_EQ(portal.Token(), "t");

  auto login = portal.Login("a", "b", "c", "d");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "Portail injoignable. Vérifie que NetBird est connecté.");
}

TEST(ClientPortalUnreachable, AnAnswerLateBeyondTheLimitCountsAsNoAnswer) {
  FakePortal fake;
  fake.on("GET", "/api/v1/sites", [](http::Request&, http::ResponseWriter& w) {
    // The reply comes after 1500 ms against a limit of 300 ms; the wide gap keeps a slow machine
    // from changing the outcome.
    std::this_thread::sleep_for(1500ms);
    (void)http::writeJSON(w, 200, "{}");
  });
  Portal portal(fake.url(), PortalOptions{.timeout = 300ms, .version = "0.6.0"});
  portal.SetToken("t");
  auto sites = portal.Sites();
  ASSERT_FALSE(sites);
  EXPECT_TRUE(sites.error().is(errUnreachable)) << sites.error().message();
}

TEST_F(ClientPortal, SitesAreWrittenBackWithTheirEmptyRules) {
  fake.on("GET", "/api/v1/sites", Reply(200, R"({
    "user": {"email": "t@v.fr", "name": "Tech", "role": "admin", "extra": 1},
    "sites": [
      {"id": 1, "name": "Mairie", "machines": [
        {"id": 10, "name": "pc", "kind": "pc", "state": "online", "wake": null, "files": false},
        {"id": 11, "name": "nas", "KIND": "nas", "state": "off", "wake": "", "files": true,
         "lastSeen": 1700000000, "vpnIp": "100.64.0.2", "unknown": [1]},
        {"id": 12, "name": "cam", "kind": "camera", "state": "", "wake": "hors ligne"}]},
      {"id": 2, "name": "École", "client": "Ville", "machines": null}]})"));
  portal.SetToken("t");
  auto sites = portal.Sites();
  ASSERT_TRUE(sites) << sites.error().message();
  // Reading and writing back drops unknown keys, accepts "KIND" for "kind" and puts the fields in
  // a fixed order. wake has three outcomes: null or absent is left out, "" stays "", and a text
  // stays. files is left out when false or absent, and null machines become [].
  EXPECT_EQ(json::encode(*sites),
            R"({"user":{"email":"t@v.fr","name":"Tech","role":"admin"},"sites":[)"
            R"({"id":1,"name":"Mairie","machines":[)"
            R"({"id":10,"name":"pc","kind":"pc","state":"online"},)"
            R"({"id":11,"name":"nas","kind":"nas","vpnIp":"100.64.0.2","state":"off",)"
            R"("lastSeen":1700000000,"wake":"","files":true},)"
            R"({"id":12,"name":"cam","kind":"camera","state":"","wake":"hors ligne"}]},)"
            R"({"id":2,"name":"École","client":"Ville","machines":[]}]})");

  fake.on("GET", "/api/v1/sites", Reply(200, R"({"user": {}, "sites": null})"));
  auto none = portal.Sites();
  ASSERT_TRUE(none);
  EXPECT_EQ(json::encode(*none), R"({"user":{"email":"","name":"","role":""},"sites":[]})");
}

TEST_F(ClientPortal, TheGenericCallServesOtherEndpoints) {
  fake.on("POST", "/api/v1/machines/{id}/files",
          Reply(200, R"({"url": "http://100.64.0.2:47812", "expiresAt": 99})"));
  portal.SetToken("t");
  // json::Raw keeps a value as undecoded JSON text, which is why the url compared below still has
  // its quotes.
  std::map<std::string, json::Raw> out;
  ASSERT_TRUE(portal.call(Context(), "POST", "/api/v1/machines/4/files", "{}", out));
  EXPECT_EQ(out["url"].text, R"("http://100.64.0.2:47812")");
  EXPECT_EQ(fake.requests().back().body, "{}");
}

}  // namespace
}  // namespace varlo::client
