// The file manager inside the client's own interface: the App with its route table and
// guard, a portal stand-in (a real server) handing out file sessions for two real file
// servers in two network namespaces, and the page's requests with the key cookie and
// X-Varlo header, as the browser sends them. Listing, a folder made, an upload larger
// than the interface's body cap, a copy from one PC to the other, and the guard's
// refusals on these routes.
// ctest-timeout: 180
#include <thread>

#include "client/app.h"
#include "clientfiles/clientfiles_peer.h"
#include "support/fake_portal.h"
#include "support/netns.h"

namespace varlo::clientfilestest {
namespace {

using client::App;
using client::AppOptions;
using client::files::transfer;

struct entry {
  std::string Name;
  bool Dir = false;
  std::int64_t Size = 0;
};
void describe(entry& e, json::Fields& f) {
  f("name", e.Name);
  f("dir", e.Dir);
  f("size", e.Size);
}
struct entries {
  std::vector<entry> Entries;
};
void describe(entries& l, json::Fields& f) {
  f("entries", l.Entries);
}
struct roots {
  std::vector<client::files::filesRoot> Roots;
};
void describe(roots& r, json::Fields& f) {
  f("roots", r.Roots);
}
struct listed {
  std::vector<transfer> Transfers;
};
void describe(listed& l, json::Fields& f) {
  f("transfers", l.Transfers);
}

// What a request of the page carries: the key cookie, and X-Varlo on a POST.
struct Credentials {
  bool cookie = true;
  bool xvarlo = true;
};

class ClientFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    VARLO_SKIP_UNLESS_NETNS();
    auto a = net_.addHost(), b = net_.addHost(), c = net_.addHost();
    ASSERT_TRUE(a && b && c);
    a_ = *a, b_ = *b, c_ = *c;
    ASSERT_TRUE(net_.lan({{a_, "100.64.2.1/10"}, {b_, "100.64.2.2/10"}, {c_, "100.64.2.3/10"}}));
    src_ = tmp_.path() / "src";
    dst_ = tmp_.path() / "dst";
    fs::create_directories(src_);
    fs::create_directories(dst_);
    ServerUnderTest::Options o;
    o.address = "";  // the VPN address of the namespace
    o.port = service::files::kPort;
    ASSERT_TRUE(net_.runIn(a_, [&] { pcA_ = std::make_unique<ServerUnderTest>(signer_, o); }));
    ASSERT_TRUE(net_.runIn(b_, [&] { pcB_ = std::make_unique<ServerUnderTest>(signer_, o); }));
    sessions_.add(1, PC{"http://100.64.2.1:47812", "100.64.2.1", src_});
    sessions_.add(2, PC{"http://100.64.2.2:47812", "100.64.2.2", dst_});

    // The portal and the client live in the technician's namespace.
    ASSERT_TRUE(net_.runIn(c_, [&] {
      portal_ = std::make_unique<testsupport::FakePortal>();
      portal_->on("POST", "/api/v1/machines/{id}/files",
                  [this](http::Request& req, http::ResponseWriter& w) {
                    if (req.header("Authorization") != "Bearer tech-token") {
                      (void)http::writeJSON(w, 401, R"({"error":"unauthorized"})");
                      return;
                    }
                    auto s = sessions_.session(std::stoll(req.pathValue("id")));
                    if (!s) {
                      (void)http::writeJSON(w, 404, R"({"error":"machine inconnue"})");
                      return;
                    }
                    (void)http::writeJSON(w, 200, json::encode(*s));
                  });
      AppOptions ao;
      ao.dir = tmp_.path().string();
      ao.portal = portal_->url();
      ao.key = "k3y";
      ao.version = "0.6.0";
      ao.files = testOptions();
      app_ = std::make_shared<App>(std::move(ao));
      app_->portal().SetToken("tech-token");
      auto s = client::serve(app_, client::fileManagerRoutes(app_));
      ASSERT_TRUE(s) << s.error().message();
      server_ = std::move(*s);
    }));
    client_ = std::make_unique<http::Client>(
        http::ClientOptions{.timeout = 60s, .connectTimeout = 5s, .noProxy = true});
  }
  void TearDown() override {
    // The order of the program: the interface, then the app (its transfers, then its
    // portal client).
    if (server_) (void)server_->shutdown(1s);
    server_.reset();
    app_.reset();
    portal_.reset();
    pcB_.reset();
    pcA_.reset();
  }

  // One request of the page, from the client's namespace.
  Answer send(const std::string& method, const std::string& target, std::string body,
              Credentials cred = {}, http::BodyReader reader = {}, std::int64_t length = 0) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + app_->host() + target;
    if (cred.cookie) req.headers.set("Cookie", std::string(client::kCookieName) + "=k3y");
    if (cred.xvarlo && method == "POST") req.headers.set("X-Varlo", "1");
    if (reader) {
      req.bodyReader = std::move(reader);
      req.bodyLength = length;
    } else {
      req.body = std::move(body);
      if (!req.body.empty()) req.headers.set("Content-Type", "application/json");
    }
    Answer a;
    EXPECT_TRUE(net_.runIn(c_, [&] {
      auto resp = client_->send(Context(), std::move(req));
      ASSERT_TRUE(resp) << resp.error().message();
      a.status = resp->status();
      a.headers = resp->headers();
      auto text = resp->readAll(1 << 20);
      ASSERT_TRUE(text) << text.error().message();
      a.body = std::move(*text);
    }));
    return a;
  }
  Answer get(const std::string& target, Credentials cred = {}) {
    return send("GET", target, {}, cred);
  }
  Answer post(const std::string& target, std::string body, Credentials cred = {}) {
    return send("POST", target, std::move(body), cred);
  }

  std::vector<std::string> listNames(int machine, const std::string& path) {
    auto a = get("/api/files/list?m=" + std::to_string(machine) + "&root=docs&path=" + path);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    for (auto& e : decoded<entries>(a).Entries) out.push_back(e.Name + (e.Dir ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  transfer finish(std::int64_t id) {
    auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      auto a = get("/api/files/transfers");
      EXPECT_EQ(a.status, 200) << a.body;
      for (auto& t : decoded<listed>(a).Transfers) {
        if (t.ID == id && t.State != "preparing" && t.State != "running") return t;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "transfer " << id << " did not end";
    return {};
  }

  testsupport::TestNetwork net_;
  std::string a_, b_, c_;
  TempDir tmp_;
  fs::path src_, dst_;
  Signer signer_;
  Portal sessions_{signer_};
  std::unique_ptr<ServerUnderTest> pcA_, pcB_;
  std::unique_ptr<testsupport::FakePortal> portal_;
  std::shared_ptr<App> app_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Client> client_;
};

TEST_F(ClientFiles, ListsMakesUploadsAndCopiesThroughTheInterface) {
  writeText(src_ / "a.txt", "alpha");
  fs::create_directories(src_ / "sub");
  writeText(src_ / "sub" / "b.txt", "beta");

  // Opening asks the portal for a session, with the technician's token, and shows
  // only the shares.
  auto open = post("/api/files/open", R"({"machine":1})");
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(open.body.find("token"), std::string::npos) << open.body;
  auto shares = decoded<roots>(open).Roots;
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].Name, "docs");
  EXPECT_TRUE(shares[0].Write);
  auto asked = portal_->requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().method, "POST");
  EXPECT_EQ(asked.back().path, "/api/v1/machines/1/files");
  EXPECT_EQ(asked.back().body, "");

  EXPECT_EQ(listNames(1, ""), (std::vector<std::string>{"a.txt", "sub/"}));
  EXPECT_EQ(listNames(2, ""), std::vector<std::string>{});

  auto made = post("/api/files/mkdir", R"({"machine":2,"root":"docs","path":"Nouveau"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(fs::is_directory(dst_ / "Nouveau"));

  // An upload well past the cap of other bodies streams through to the PC.
  std::string big(300'000, 'u');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  std::size_t sent = 0;
  auto up = send(
      "POST", "/api/files/upload?m=2&root=docs&path=Nouveau%2Fbig.bin&mtime=1700000000000", {}, {},
      [&](char* buf, std::size_t n) -> Result<std::size_t> {
        std::size_t k = std::min(n, big.size() - sent);
        std::memcpy(buf, big.data() + sent, k);
        sent += k;
        return k;
      },
      static_cast<std::int64_t>(big.size()));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(readText(dst_ / "Nouveau" / "big.bin"), big);

  // A copy of a file and a folder from PC 1 into the new folder of PC 2.
  auto started = post(
      "/api/files/transfer",
      R"({"from":{"machine":1,"root":"docs","path":""},"to":{"machine":2,"root":"docs","path":"Nouveau"},)"
      R"("items":[{"name":"a.txt","dir":false},{"name":"sub","dir":true}],"mode":"copy","overwrite":false,"label":"copie"})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto t = finish(decoded<transfer>(started).ID);
  EXPECT_EQ(t.State, "done") << json::encode(t);
  EXPECT_EQ(t.FilesDone, 2);
  EXPECT_EQ(readText(dst_ / "Nouveau" / "a.txt"), "alpha");
  EXPECT_EQ(readText(dst_ / "Nouveau" / "sub" / "b.txt"), "beta");
  EXPECT_EQ(listNames(2, "Nouveau"), (std::vector<std::string>{"a.txt", "big.bin", "sub/"}));
}

TEST_F(ClientFiles, GuardStandsInFrontOfTheFileRoutes) {
  writeText(src_ / "a.txt", "alpha");
  // No cookie: refused before any session is asked for.
  EXPECT_EQ(get("/api/files/list?m=1&root=docs&path=", {.cookie = false}).status, 403);
  EXPECT_EQ(post("/api/files/open", R"({"machine":1})", {.cookie = true, .xvarlo = false}).status,
            403);
  EXPECT_EQ(portal_->requestCount(), 0u);

  // An upload without X-Varlo writes nothing.
  auto up = send("POST", "/api/files/upload?m=1&root=docs&path=x.txt&mtime=1700000000000", "xyz",
                 {.cookie = true, .xvarlo = false});
  EXPECT_EQ(up.status, 403);
  EXPECT_FALSE(fs::exists(src_ / "x.txt"));

  // Other file routes keep the cap of the guard: a body past it is not acted upon.
  std::string huge =
      R"({"machine":1,"root":"docs","path":"big","pad":")" + std::string(100'000, 'x') + "\"}";
  EXPECT_NE(post("/api/files/mkdir", huge).status, 200);
  EXPECT_EQ(namesIn(src_), std::vector<std::string>{"a.txt"});
  std::string small = R"({"machine":1,"root":"docs","path":"big","pad":")" + std::string(1'000, 'x') + "\"}";
  EXPECT_EQ(post("/api/files/mkdir", small).status, 200);
  EXPECT_TRUE(fs::is_directory(src_ / "big"));
}

TEST_F(ClientFiles, SignedOutPortalGives401) {
  app_->portal().SetToken("stale");
  auto a = post("/api/files/open", R"({"machine":1})");
  EXPECT_EQ(a.status, 401) << a.body;
  EXPECT_EQ(a.error(), "Session expirée, reconnecte-toi.");
}

}  // namespace
}  // namespace varlo::clientfilestest
