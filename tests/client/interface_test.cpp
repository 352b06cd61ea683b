// The client's loopback interface over real HTTP: the guard with raw requests, the
// route table and the embedded pages, sign-in and sites against a fake portal, machine
// actions with stand-in programs that record their arguments, the VPN, the
// reachability probe and the relay to a fake control interface.
#include "client/app.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "client/session.h"
#include "client/system.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "support/fake_portal.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakePortal;
using testsupport::RawConn;
using testsupport::RawResponse;
using testsupport::Reply;
using testsupport::readText;
using testsupport::writeText;

// Each machine lacks something the action tests rely on. 12 has a VPN address, a RustDesk id and a
// LAN address but no webUrl; 13 has no RustDesk id and a webUrl that is not http; 14 has no VPN
// address and a webUrl carrying a user name; 15 has no address at all. Changing a field here
// changes the expected arguments and errors further down.
constexpr const char* kSites = R"({"user": {"email": "t@v.fr", "name": "Tech", "role": "tech"},
  "sites": [{"id": 1, "name": "Mairie", "machines": [
    {"id": 12, "name": "accueil", "kind": "pc", "state": "online", "vpnIp": "100.64.1.2",
     "rustdeskId": "123456789", "lanIp": "192.168.1.20"},
    {"id": 13, "name": "nas", "kind": "nas", "state": "online", "vpnIp": "100.64.1.3",
     "webUrl": "ftp://nas.local/"},
    {"id": 14, "name": "camera", "kind": "camera", "state": "offline",
     "webUrl": "http://admin@cam.local/", "lanIp": "192.168.1.30"},
    {"id": 15, "name": "isolé", "kind": "pc", "state": "offline"}]}]})";

// A program standing in for rustdesk.exe, mstsc.exe, netbird.exe or xdg-open: each run
// writes its arguments, one a line, to a file of its own beside it.
void standIn(const fs::path& path) {
  // The shell's process id in $$ gives each run its own file. The text is written under .tmp and
  // renamed to .args, so argsOf, which polls for .args, cannot pick up a half-written list.
  writeText(path,
            "#!/bin/sh\n"
            "out=\"$0.$$\"\n"
            "printf '%s\\n' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out.args\"\n");
  fs::permissions(path, fs::perms::owner_all);
}

struct ClientInterface : ::testing::Test {
  testsupport::TempDir tmp{"client-iface"};
  fs::path root = tmp.path();
  fs::path dir = root / "data";
  fs::path bin = root / "bin";
  FakePortal portal;
  FakePortal service;  // stands in for the control interface
  std::shared_ptr<App> app;
  std::unique_ptr<http::Server> server;
  std::atomic<int> quits{0};
  std::unique_ptr<platform::ScopedEnvironment> env;

  void SetUp() override {
    fs::create_directories(dir);
    fs::create_directories(bin);
    // No program anywhere unless a test puts one there.
    env = std::make_unique<platform::ScopedEnvironment>(
        std::map<std::string, std::optional<std::string>>{{"ProgramFiles", std::nullopt},
                                                          {"ProgramFiles(x86)", std::nullopt},
                                                          {"LOCALAPPDATA", std::nullopt},
                                                          {"SystemRoot", std::nullopt},
                                                          {"PATH", bin.string()}});
    start();
  }
  void TearDown() override {
    if (server) server->shutdown(0s);
    env.reset();
  }

  // Builds the App and its server. Only portal, serviceAddress and the fields not set here, such
  // as resize, survive from extra; the rest is overwritten. A second call replaces app and server
  // and draws a new key, so the request helpers read the host, port and key afresh each time.
  void start(AppOptions extra = {}) {
    AppOptions o = std::move(extra);
    o.dir = dir.string();
    if (o.portal.empty()) o.portal = portal.url();
    o.key = *randomHex(32);
    o.version = "0.6.0";
    o.netbirdManagement = "https://netbird.test";
    // A test that leaves the default address gets the fake, so it does not talk to a service
    // really running on this computer; one that sets its own address keeps it.
    if (o.serviceAddress == kServiceAddress) o.serviceAddress = service.url();
    o.serviceTimeout = 2s;
    o.quit = [this] { ++quits; };
    app = std::make_shared<App>(std::move(o));
    auto s = serve(app, [](http::Router& r) {
      // An upload route of the file manager: it reports how much body it could read.
      r.handle("POST", "/api/files/upload", [](http::Request& req, http::ResponseWriter& w) {
        // The answer is the number of bytes read, or "cap" when reading fails, so a test can tell
        // a full body from a refused one.
        auto body = req.readAll();
        (void)http::writeText(w, 200, body ? std::to_string(body->size()) : "cap");
      });
    });
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }

  std::uint16_t port() const { return server->port(); }
  std::string hostHeader() const { return app->host(); }
  std::string cookie() const { return "varlo_local=" + app->key(); }

  // One raw request; the headers given are added after Host.
  RawResponse raw(const std::string& method, const std::string& target,
                  std::vector<std::string> headers, std::string body = {},
                  std::optional<std::string> host = std::nullopt) {
    auto conn = RawConn::dial(port());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host.value_or(hostHeader()) +
                      "\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    // A POST with an empty body still announces Content-Length: 0, so the server knows where the
    // request ends.
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    EXPECT_TRUE(conn->send(req));
    // A HEAD answer may announce a length without sending a body, so the reader must be told not
    // to wait for one.
    auto resp = conn->readResponse(10s, method == "HEAD");
    EXPECT_TRUE(resp) << method << " " << target;
    // A missing answer has already failed the test above; the empty response lets the caller's
    // checks go on without an optional to unwrap.
    return resp.value_or(RawResponse{});
  }
  RawResponse get(const std::string& target) { return raw("GET", target, {"Cookie: " + cookie()}); }
  RawResponse post(const std::string& target, std::string body = "{}") {
    return raw("POST", target, {"Cookie: " + cookie(), "X-Varlo: 1"}, std::move(body));
  }
  // The machine id travels as a JSON string; a bare number is answered with 400.
  RawResponse act(const std::string& action, const std::string& machine) {
    return post("/api/action",
                R"({"action": ")" + action + R"(", "machine": ")" + machine + R"("})");
  }

  // Signs in, then lists the sites once, because actions look the machine up in the list the App
  // keeps: before a listing even machine 12 is unknown. The replies stay registered, so a test
  // overrides them with another portal.on for the same route.
  void signedInWithSites() {
    portal.on("POST", "/api/v1/login", Reply(200, R"({"token": "tok"})"));
    portal.on("GET", "/api/v1/sites", Reply(200, kSites));
    ASSERT_EQ(post("/api/login", R"({"email": "t@v.fr", "password": "p", "code": "1"})").status,
              200);
    ASSERT_EQ(get("/api/sites").status, 200);
  }

  // The arguments of the one run of the stand-in `program` since the last call.
  std::vector<std::string> argsOf(const fs::path& program) {
    // Programs start on their own time, so this polls for up to 500 x 10 ms, five seconds.
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : fs::directory_iterator(program.parent_path())) {
        auto name = e.path().filename().string();
        if (name.starts_with(program.filename().string() + ".") && name.ends_with(".args")) {
          std::vector<std::string> out;
          std::istringstream in(readText(e.path()));
          for (std::string line; std::getline(in, line);) out.push_back(line);
          // Taking the file away leaves the next call, and ranAgain, with later runs only.
          fs::remove(e.path());
          return out;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return {"(not run)"};
  }
  // Waits 200 ms for a late start, then reports a file of any run, finished or not. Earlier runs
  // must have been collected with argsOf, or their files would count as new ones.
  bool ranAgain(const fs::path& program) {
    std::this_thread::sleep_for(200ms);
    for (const auto& e : fs::directory_iterator(program.parent_path())) {
      if (e.path().filename().string().starts_with(program.filename().string() + ".")) return true;
    }
    return false;
  }
};

// ---- the guard ----

TEST_F(ClientInterface, TheGuardAdmitsOnlyTheExactHostTheKeyCookieAndXVarloOnPost) {
  struct Case {
    std::string name;
    std::string method, target;
    std::vector<std::string> headers;
    std::optional<std::string> host;
    int status;
  };
  std::string key = app->key();
  std::string c = "Cookie: " + cookie();
  // The refused rows break one condition of the guard each. The GET of /api/sites without X-Varlo
  // gets through and is refused later with 401 for want of a portal token, which shows that the
  // header is asked of POST alone.
  std::vector<Case> cases = {
      {"localhost with the right port",
       "GET",
       "/api/state",
       {c},
       "localhost:" + std::to_string(port()),
       403},
      {"another port", "GET", "/api/state", {c}, "127.0.0.1:1", 403},
      {"no cookie", "GET", "/api/state", {}, std::nullopt, 403},
      {"cookie one short",
       "GET",
       "/api/state",
       {"Cookie: varlo_local=" + key.substr(1)},
       std::nullopt,
       403},
      {"other cookie name", "GET", "/api/state", {"Cookie: varlo=" + key}, std::nullopt, 403},
      {"cookie among others",
       "GET",
       "/api/state",
       {"Cookie: a=b; varlo_local=" + key + "; c=d"},
       std::nullopt,
       200},
      {"start on the wrong host",
       "GET",
       "/start?k=" + key,
       {},
       "localhost:" + std::to_string(port()),
       403},
      {"POST without X-Varlo", "POST", "/api/logout", {c}, std::nullopt, 403},
      {"X-Varlo 2", "POST", "/api/logout", {c, "X-Varlo: 2"}, std::nullopt, 403},
      {"X-Varlo 1 without cookie", "POST", "/api/logout", {"X-Varlo: 1"}, std::nullopt, 403},
      {"GET without X-Varlo", "GET", "/api/sites", {c}, std::nullopt, 401},
      {"pages need the cookie too", "GET", "/", {}, std::nullopt, 403},
  };
  for (const auto& tc : cases) {
    auto r = raw(tc.method, tc.target, tc.headers, {}, tc.host);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    // The guard answers before the security headers are added; the rows that pass it carry them,
    // the 401 included.
    if (tc.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << tc.name;
      EXPECT_FALSE(r.headers.has("Content-Security-Policy")) << tc.name;
    } else {
      EXPECT_EQ(r.headers.get("Content-Security-Policy"),
                "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
      EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    }
  }
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(portal.requestCount(), 0u) << "a refused request reached the portal";
}

TEST_F(ClientInterface, StartChecksTheKeyAndSetsTheCookieEveryTime) {
  std::string key = app->key();
  std::string wrong = key;
  // Changes one character and keeps the length, whatever digit the random key has there.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  for (const auto& k : {key.substr(0, 63), wrong, std::string(), key + "0"}) {
    auto r = raw("GET", "/start?k=" + k, {});
    EXPECT_EQ(r.status, 403) << k;
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
  }
  // Twice, as the key is not used up by the first visit. With two k parameters the first one
  // counts.
  for (int i = 0; i < 2; ++i) {
    auto r = raw("GET", "/start?k=" + key + "&k=other", {});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers.get("Location"), "/");
    EXPECT_EQ(r.headers.get("Set-Cookie"),
              "varlo_local=" + key + "; Path=/; HttpOnly; SameSite=Strict");
  }
  // The state needs the cookie: refused without it, served with the one /start set.
  EXPECT_EQ(raw("GET", "/api/state", {}).status, 403);
  EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(ClientInterface, BodiesAreCappedExceptUploads) {
  signedInWithSites();
  // Well-formed JSON naming a listed machine, so its size is what makes it unreadable. The upload
  // below is almost three times as large and is read to the end.
  std::string big =
      R"({"action": "web", "machine": "12", "pad": ")" + std::string(70000, 'x') + "\"}";
  auto r = post("/api/action", big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Requête illisible.\"}\n");
  auto up = post("/api/files/upload", std::string(200000, 'y'));
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "200000");
}

// ---- routes and pages ----

TEST_F(ClientInterface, RoutesPagesAndTheRoutersAnswers) {
  auto index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Varlo</title>"), std::string::npos);
  auto redirect = get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.get("Location"), "./");
  EXPECT_EQ(get("/nothing.js").status, 404);
  EXPECT_EQ(get("/api/login").status, 404) << "GET on a POST route falls to the pages";
  auto head = raw("HEAD", "/", {"Cookie: " + cookie()});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto wrongMethod = post("/api/state");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_NE(wrongMethod.headers.get("Allow").find("GET"), std::string::npos);
  // Not 404: the pages cover unknown paths too but do not take POST, so this is a wrong method.
  EXPECT_EQ(post("/nowhere").status, 405);
  EXPECT_EQ(post("/api/window", R"({"wide": true})").body, "{\"ok\":true}\n");
}

TEST_F(ClientInterface, StateTellsTheSessionTheProgramsAndTheVersion) {
  auto r = get("/api/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"loggedIn":false,"portal":")" + portal.url() +
                        R"(","version":"0.6.0","updated":false,"device":")" + hostName() +
                        R"(","rustdesk":false,"netbird":false})" + "\n");
  // Installed while the client runs: seen at the next call.
  standIn(bin / "rustdesk");
  fs::create_directories(root / "pf" / "NetBird");
  standIn(root / "pf" / "NetBird" / "netbird.exe");
  platform::ScopedEnvironment pf({{"ProgramFiles", (root / "pf").string()}});
  app->portal().SetToken("t");
  auto after = get("/api/state");
  EXPECT_NE(after.body.find(R"("loggedIn":true)"), std::string::npos) << after.body;
  EXPECT_NE(after.body.find(R"("rustdesk":true,"netbird":true)"), std::string::npos) << after.body;
  // Even with a token, the state is told without asking the portal.
  EXPECT_EQ(portal.requestCount(), 0u);
}

TEST_F(ClientInterface, WindowAsksWideOrNarrowAndAnswersOk) {
  std::mutex mu;
  std::vector<std::pair<int, int>> sizes;
  AppOptions o;
  o.resize = [&](int w, int h) {
    std::lock_guard lock(mu);
    sizes.emplace_back(w, h);
  };
  start(std::move(o));
  // Wide needs a readable body with a true boolean: a bad body, an empty one or the string "yes"
  // gives the narrow 400 x 680. WIDE yielding 1120 x 740 shows that the key is matched whatever
  // its case.
  for (std::string body : {R"({"wide": true})", R"({"Wide": false})", "not json", "",
                           R"({"wide": "yes"})", R"({"WIDE": true, "x": 1})"}) {
    auto r = post("/api/window", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << body;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{
                       {1120, 740}, {400, 680}, {400, 680}, {400, 680}, {400, 680}, {1120, 740}}));
}

TEST_F(ClientInterface, QuitAnswersFirstThenQuits) {
  auto r = post("/api/quit", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The answer comes first, so the count may still be 0 here; wait up to 200 x 5 ms, one second.
  for (int i = 0; i < 200 && quits == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(quits, 1);
}

// ---- sign-in, sites ----

TEST_F(ClientInterface, SignInStoresTheSessionAndSignOutRemovesIt) {
  testsupport::LogCapture log;
  portal.on("POST", "/api/v1/login", Reply(200, R"({"token": "tok-42"})"));
  // Email with a capital is accepted, x is dropped, and the spaces around the password must reach
  // the portal untouched.
  auto r =
      post("/api/login", R"({"Email": "t@v.fr", "password": " p w ", "code": "012345", "x": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(portal.requests().back().body,
            R"({"email":"t@v.fr","password":" p w ","code":"012345","device":"App Varlo · )" +
                hostName() + R"("})");
  // The token is held twice, in session.bin under the data directory and in the portal object.
  // Signing out must clear both.
  EXPECT_EQ(loadToken(dir.string()), "tok-42");
  EXPECT_TRUE(app->portal().LoggedIn());

  portal.on("POST", "/api/v1/logout", Reply(200, ""));
  EXPECT_EQ(post("/api/logout").body, "{\"ok\":true}\n");
  // Signing out tells the portal with the token, so the token cannot be dropped before that
  // request is made.
  EXPECT_EQ(portal.requests().back().header("Authorization"), "Bearer tok-42");
  EXPECT_FALSE(fs::exists(dir / "session.bin"));
  EXPECT_FALSE(app->portal().LoggedIn());
  EXPECT_TRUE(log.matching("token not saved").empty());
}

TEST_F(ClientInterface, SignInFailuresAnswer401WithTheirTextAndBadBodies400) {
  portal.on("POST", "/api/v1/login", Reply(401, R"({"error": "Code invalide."})"));
  auto refused = post("/api/login", R"({"email": "a", "password": "b", "code": "c"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"Code invalide.\"}\n");
  EXPECT_FALSE(fs::exists(dir / "session.bin"));

  for (const std::string& body : {std::string("not json"), std::string(R"({"email": 5})"),
                                  std::string(""), std::string("[]")}) {
    auto r = post("/api/login", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"Requête illisible.\"}\n");
  }
  // The one request is the refused sign-in; unreadable bodies stop before the portal.
  EXPECT_EQ(portal.requestCount(), 1u);

  // A portal that does not answer.
  server->shutdown(0s);
  AppOptions down0;
  down0.portal = "http://127.0.0.1:" + std::to_string(testsupport::unusedLoopbackPort());
  start(down0);
  auto down = post("/api/login", R"({"email": "a", "password": "b", "code": "c"})");
  // Sign-in answers 401 for a silent portal as well, so the text alone tells it from a wrong code;
  // the listing uses 502.
  EXPECT_EQ(down.status, 401);
  EXPECT_EQ(down.body, "{\"error\":\"Portail injoignable. Vérifie que NetBird est connecté.\"}\n");
  auto sites = get("/api/sites");
  EXPECT_EQ(sites.status, 401) << "no token: no request";
  // With a token the App does try the portal, and the answer turns from 401 to 502.
  app->portal().SetToken("t");
  sites = get("/api/sites");
  EXPECT_EQ(sites.status, 502);
  EXPECT_EQ(sites.body,
            "{\"error\":\"Réseau Varlo injoignable. Vérifie que NetBird est connecté.\"}\n");
}

TEST_F(ClientInterface, ARefusedListingEndsTheStoredSession) {
  signedInWithSites();
  ASSERT_TRUE(fs::exists(dir / "session.bin"));
  // A failing portal says nothing about the token, so a 500 must keep the session; the 401 below
  // removes it from disk and from memory.
  portal.on("GET", "/api/v1/sites", Reply(500, "oops", "text/plain"));
  auto failed = get("/api/sites");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "{\"error\":\"Le portail a répondu 500.\"}\n");
  EXPECT_TRUE(fs::exists(dir / "session.bin"));

  portal.on("GET", "/api/v1/sites", Reply(401, ""));
  auto refused = get("/api/sites");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"Session expirée, reconnecte-toi.\"}\n");
  EXPECT_FALSE(fs::exists(dir / "session.bin"));
  EXPECT_FALSE(app->portal().LoggedIn());
}

TEST_F(ClientInterface, AWakeRefusedWith401LeavesTheFileUntilTheNextListing) {
  signedInWithSites();
  portal.on("POST", "/api/v1/machines/{id}/wake", Reply(401, ""));
  auto r = act("wake", "12");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"Session expirée, reconnecte-toi.\"}\n");
  // The refused wake drops the token held in memory but not session.bin. The listing then finds no
  // token, answers 401 by itself and removes the file, so the last request the portal saw is still
  // the wake.
  EXPECT_TRUE(fs::exists(dir / "session.bin"));
  EXPECT_EQ(get("/api/sites").status, 401);
  EXPECT_FALSE(fs::exists(dir / "session.bin"));
  EXPECT_EQ(portal.requests().back().path, "/api/v1/machines/12/wake") << "no listing request";
}

// ---- machine actions ----

TEST_F(ClientInterface, ActionsNeedAListedMachine) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // No listing yet, so every id is unknown. The machine is checked before the action: reboot on 99
  // gives 404, while reboot on the listed 12 gives 400 further down.
  std::vector<Case> before = {
      {R"({"action": "control", "machine": "12"})", 404, "Machine inconnue, actualise la liste."},
      {R"({"action": "reboot", "machine": "99"})", 404, "Machine inconnue, actualise la liste."},
      {R"({"action": "control", "machine": 12})", 400, "Requête illisible."},
  };
  for (const auto& c : before) {
    auto r = post("/api/action", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.text + "\"}\n") << c.body;
  }
  signedInWithSites();
  // Machine 14 has a LAN address, yet shares refuse it, as they need the VPN one. The vpn action
  // names no machine and still gets as far as looking for the program.
  std::vector<Case> after = {
      {R"({"action": "reboot", "machine": "12"})", 400, "Action inconnue."},
      {R"({"action": "wake", "machine": "abc"})", 404, "Machine inconnue, actualise la liste."},
      {R"({"action": "rdp", "machine": "15"})", 400, "Cette machine n'a pas d'adresse VPN."},
      {R"({"action": "shares", "machine": "14"})", 400, "Cette machine n'a pas d'adresse VPN."},
      {R"({"action": "web", "machine": "15"})", 400, "Aucune adresse connue pour cette machine."},
      {R"({"action": "vpn"})", 400, "NetBird n'est pas installé sur ce PC."},
  };
  portal.on("GET", "/api/v1/machines/{id}/remote", Reply(200, R"({"id": "", "password": ""})"));
  for (const auto& c : after) {
    auto r = post("/api/action", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.text + "\"}\n") << c.body;
  }
  auto noRustdesk = act("control", "12");
  EXPECT_EQ(noRustdesk.body, "{\"error\":\"RustDesk n'est pas installé sur ce PC.\"}\n");
  auto fresh = get("/api/sites");  // a refresh keeps working
  EXPECT_EQ(fresh.status, 200);
}

TEST_F(ClientInterface, RustdeskGetsExactlyTheArgumentsOfEachCase) {
  fs::create_directories(root / "local" / "RustDesk");
  auto rustdesk = root / "local" / "RustDesk" / "rustdesk.exe";
  standIn(rustdesk);
  platform::ScopedEnvironment pf({{"LOCALAPPDATA", (root / "local").string()}});
  signedInWithSites();
  testsupport::LogCapture log;

  struct Case {
    std::string action, machine;
    Reply remote;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"control",
       "12",
       Reply(200, R"({"id": "987654321", "password": "s3cret"})"),
       {"--connect", "987654321", "--password", "s3cret"}},
      {"control",
       "12",
       Reply(200, R"({"id": "987 654", "password": ""})"),
       {"--connect", "123456789"}},
      {"files", "12", Reply(500, R"({"error": "panne"})"), {"--file-transfer", "123456789"}},
      {"files",
       "13",
       Reply(200, R"({"id": "bad id", "password": "pw"})"),
       {"--file-transfer", "100.64.1.3", "--password", "pw"}},
  };
  for (const auto& c : cases) {
    portal.on("GET", "/api/v1/machines/{id}/remote", c.remote);
    auto r = act(c.action, c.machine);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(argsOf(rustdesk), c.args) << c.action << " " << c.machine;
    EXPECT_EQ(portal.requests().back().path, "/api/v1/machines/" + c.machine + "/remote");
  }
  EXPECT_EQ(log.count("action control on accueil"), 2) << log.all();
  EXPECT_EQ(log.count("action files on nas"), 1) << log.all();

  // The cached list was not changed by the answered ids.
  EXPECT_EQ(app->machine(12)->rustdeskId, "123456789");

  // Neither an id nor a VPN address: nothing starts.
  portal.on("GET", "/api/v1/machines/{id}/remote", Reply(200, R"({"id": "", "password": "x"})"));
  // A password alone is not enough: 14 has no RustDesk id in either place and no VPN address.
  auto none = act("control", "14");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"Cette machine n'a ni ID RustDesk ni adresse VPN.\"}\n");
  portal.on("GET", "/api/v1/machines/{id}/remote", Reply(401, ""));
  // Unlike the 500 above, a 401 does not fall back to the listed id: it ends the action before
  // anything starts.
  EXPECT_EQ(act("control", "12").status, 401);
  EXPECT_FALSE(ranAgain(rustdesk));
}

TEST_F(ClientInterface, RemoteDesktopWebPagesSharesThePortalAndTheVpn) {
  fs::create_directories(root / "win" / "System32");
  auto mstsc = root / "win" / "System32" / "mstsc.exe";
  standIn(mstsc);
  auto open = bin / "xdg-open";
  standIn(open);
  fs::create_directories(root / "pf" / "NetBird");
  auto netbird = root / "pf" / "NetBird" / "netbird.exe";
  standIn(netbird);
  platform::ScopedEnvironment pf(
      {{"SystemRoot", (root / "win").string()}, {"ProgramFiles", (root / "pf").string()}});
  signedInWithSites();

  ASSERT_EQ(act("rdp", "12").status, 200);
  EXPECT_EQ(argsOf(mstsc), std::vector<std::string>{"/v:100.64.1.2"});

  struct Case {
    std::string machine;
    std::string opened;
  };
  // Without a webUrl, 12 opens its VPN address. For 13 the ftp URL is passed over, and the nas
  // gets https on port 5001. For 14 the URL with a user name is passed over too and, with no VPN
  // address, the LAN one is used.
  for (const auto& c : std::vector<Case>{{"12", "http://100.64.1.2"},
                                         {"13", "https://100.64.1.3:5001"},
                                         {"14", "http://192.168.1.30"}}) {
    ASSERT_EQ(act("web", c.machine).status, 200);
    EXPECT_EQ(argsOf(open), std::vector<std::string>{c.opened}) << c.machine;
  }
  ASSERT_EQ(act("shares", "12").status, 200);
  EXPECT_EQ(argsOf(open), std::vector<std::string>{"smb://100.64.1.2/"});
  ASSERT_EQ(post("/api/action", R"({"action": "portal"})").status, 200);
  EXPECT_EQ(argsOf(open), std::vector<std::string>{portal.url()});

  // This action concerns the computer itself, so an unknown machine name does not matter.
  auto vpn = post("/api/action", R"({"action": "vpn", "machine": "nothing"})");
  ASSERT_EQ(vpn.status, 200) << vpn.body;
  EXPECT_EQ(argsOf(netbird),
            (std::vector<std::string>{"up", "--management-url", "https://netbird.test"}));

  // Without SystemRoot, the Remote Desktop client here is xfreerdp on PATH.
  platform::ScopedEnvironment noWin({{"SystemRoot", std::nullopt}});
  // Asked once before xfreerdp exists and once after, without a restart: the program is looked for
  // at each call.
  auto noRdp = act("rdp", "12");
  EXPECT_EQ(noRdp.status, 400);
  standIn(bin / "xfreerdp");
  ASSERT_EQ(act("rdp", "12").status, 200);
  EXPECT_EQ(argsOf(bin / "xfreerdp"), std::vector<std::string>{"/v:100.64.1.2"});
}

// ---- reachability and the updates relay ----

TEST_F(ClientInterface, ReachProbesTheHealthAddressWithoutToken) {
  app->portal().SetToken("secret");
  portal.on("GET", "/healthz", Reply(200, "ok", "text/plain"));
  EXPECT_EQ(get("/api/reach").body, "{\"reachable\":true,\"netbird\":false}\n");
  auto probe = portal.requests().back();
  EXPECT_EQ(probe.path, "/healthz");
  EXPECT_FALSE(probe.headers.has("Authorization"));
  EXPECT_NE(probe.header("User-Agent"), "Varlo/0.6.0");
  // An answer is not enough: a 204 counts as not reachable.
  portal.on("GET", "/healthz", Reply(204, ""));
  EXPECT_EQ(get("/api/reach").body, "{\"reachable\":false,\"netbird\":false}\n");
}

TEST_F(ClientInterface, TheRelayPassesTheServicesAnswerOnCappedAndSaysWhenItIsSilent) {
  service.on("GET", "/status", Reply(200, R"({"components":[],"busy":false})"));
  service.on("POST", "/check", Reply(404, "404 page not found\n", "text/plain"));
  // Above the relay's cap: 2,000,000 bytes come in, 1 << 20 = 1,048,576 go out, and the status
  // stays 200.
  service.on("POST", "/update", Reply(200, std::string(2'000'000, 'z')));

  auto status = get("/api/updates");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"components":[],"busy":false})");
  EXPECT_EQ(status.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto check = post("/api/updates/check", R"({"ignored": true})");
  EXPECT_EQ(check.status, 404);
  EXPECT_EQ(check.body, "404 page not found\n");
  auto update = post("/api/updates");
  EXPECT_EQ(update.status, 200);
  EXPECT_EQ(update.body.size(), 1u << 20);

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    // The relay sets X-Varlo itself: get() sends none, yet the GET of /status carries it. The
    // client's cookie holds the App's key and must stay out of these requests.
    EXPECT_EQ(r.header("X-Varlo"), "1") << r.path;
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(service.port()));
    EXPECT_FALSE(r.headers.has("Origin"));
    EXPECT_EQ(r.body, "") << r.path;
    EXPECT_FALSE(r.headers.has("Cookie"));
  }
}

TEST_F(ClientInterface, WithTheServiceStoppedTheRelayAnswers503) {
  server->shutdown(0s);
  AppOptions o;
  // Nothing listens on this port. As the address differs from kServiceAddress, start() keeps it
  // instead of putting the fake service in.
  o.serviceAddress = "http://127.0.0.1:" + std::to_string(testsupport::unusedLoopbackPort());
  start(o);
  for (auto r : {get("/api/updates"), post("/api/updates/check")}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body,
              "{\"error\":\"Le service Varlo ne répond pas. Il est installé avec "
              "l'installeur Varlo.\"}\n");
  }
}

}  // namespace
}  // namespace varlo::client
