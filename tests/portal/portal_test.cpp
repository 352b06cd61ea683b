// The reference portal over real HTTP on loopback: sign-in with one-time codes and
// its limits, sessions and their end, what each kind of caller may do, the refusals
// of bad input (with nothing written), file sessions checked by the file server's own
// verifier, the relay's calls and the wake long poll, and the PCs' self reports
// recognised by their source address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "filetoken/filetoken.h"
#include "manifest/manifest.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "portal/credentials.h"
#include "portal/db.h"
#include "portal/portal.h"
#include "portal/store.h"
#include "portal/tls_front.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"

namespace varlo::portal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The JSON shape of a refusal.
struct ErrorText {
  std::string error;
};
void describe(ErrorText& v, json::Fields& f) {
  f("error", v.error);
}

// What a call gave back. Status 0 means that no usable HTTP answer arrived, so it matches none of
// the expected codes.
struct Answer {
  int status = 0;
  std::string body;
  // The "error" text of a refusal.
  std::string error() const {
    ErrorText e;
    // A body that does not decode comes back marked and in full, so a failed comparison shows what
    // the server really sent.
    if (!json::decode(body, e)) return "<not JSON: " + body + ">";
    return e.error;
  }
};

// A device's status travels as raw JSON text inside the site list, so tests decode it a second
// time into this view.
struct StatusView {
  std::int64_t id = 0;
  bool online = false;
  std::string power;
};
void describe(StatusView& v, json::Fields& f) {
  f("id", v.id);
  f("online", v.online);
  f("power", v.power);
}

// One request from a chosen loopback source address (the PCs' calls are known by it).
Answer callFrom(const std::string& src, std::uint16_t port, const std::string& method,
                const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the source port is 0 and the system chooses a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Connection: close makes the server end the connection after its answer, which is what ends the
  // read loop below. Content-Length counts bytes, as size() does, so accented text is fine.
  std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the server into an error result; otherwise SIGPIPE
  // would end the whole test program.
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string in;
  char buf[4096];
  // Reads until the server closes (0) or an error occurs (-1); whatever has arrived by then is
  // used.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Answer ans;
  // In "HTTP/1.1 200 OK" the code starts at index 9 and has three characters. With a shorter
  // answer the status stays 0.
  if (in.size() > 12) ans.status = std::stoi(in.substr(9, 3));
  // The first blank line ends the headers; the four characters of the separator are skipped and
  // the rest is taken raw.
  auto at = in.find("\r\n\r\n");
  if (at != std::string::npos) ans.body = in.substr(at + 4);
  return ans;
}

// Gives each test its own store and a portal listening on loopback. Alice is an administrator; bob
// is a technician granted site A and not site B, so PC B and device B serve to show what he may
// not reach. Time stands still unless a test moves clock_.
class PortalTest : public ::testing::Test {
 protected:
  // A multiple of 30, so the clock starts exactly on a one-time code step: kStart + 30 is the next
  // step and kStart + 60 is two steps ahead.
  static constexpr std::int64_t kStart = 1'800'000'000;
  // A low scrypt cost, since every test hashes two passwords in SetUp.
  static constexpr ScryptCost kCheap{10, 8, 1};

  void SetUp() override {
    auto s = Store::open(dir_.string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    ASSERT_TRUE(store_->addTechnician("alice@example.fr", "Alice", kRoleAdmin, "motdepasse-a",
                                      kStart, kCheap));
    ASSERT_TRUE(
        store_->addTechnician("bob@example.fr", "Bob", kRoleTech, "motdepasse-b", kStart, kCheap));
    // The last number is the relay's polling interval in seconds, 30 for site A and 60 for site B.
    auto a = store_->addSite("Site A", "Client A", "", 30);
    auto b = store_->addSite("Site B", "", "", 60);
    ASSERT_TRUE(a && b);
    siteA_ = *a;
    siteB_ = *b;
    ASSERT_TRUE(store_->grant("bob@example.fr", siteA_.id));
    // The machines have loopback addresses so that callFrom can speak as either of them. PC 1 has
    // a hardware address, which a wake needs; PC B has none.
    auto pc1 = store_->addMachine(
        {0, siteA_.id, "PC 1", "pc", "127.0.0.2", "", "AA:BB:CC:DD:EE:01", "", "", "", ""});
    auto pcB =
        store_->addMachine({0, siteB_.id, "PC B", "pc", "127.0.0.3", "", "", "", "", "", ""});
    // The message is built only on failure: if pc1 is good, the error must be pcB's.
    ASSERT_TRUE(pc1 && pcB) << (pc1 ? pcB.error().message() : pc1.error().message());
    pc1_ = pc1->id;
    pcB_ = pcB->id;
    // The last value is the right to write: PC 1 has one share with it and one without.
    ASSERT_TRUE(store_->addShare({0, pc1_, "Docs", "/srv/docs", true}));
    ASSERT_TRUE(store_->addShare({0, pc1_, "Public", "/srv/public", false}));
    ASSERT_TRUE(store_->addShare({0, pcB_, "Data", "/data", false}));
    auto d1 = store_->addDevice({0, siteA_.id, "Projecteur", "pjlink", "192.168.1.50", 0}, "pw");
    auto d2 = store_->addDevice({0, siteB_.id, "Écran", "tcp", "192.168.2.9", 80}, "");
    ASSERT_TRUE(d1 && d2);
    devA_ = d1->id;
    devB_ = d2->id;

    PortalOptions o;
    // The server's threads read the clock while the test moves it, hence the atomic.
    o.now = [this] { return clock_.load(); };
    o.sessionSeconds = 3600;
    o.fileTokenSeconds = 600;
    // Short enough that an idle poll ends quickly, yet longer than the 100 ms the relay test waits
    // before it asks for a wake.
    o.wakeWait = 400ms;
    // 64 KiB, which the 70 KiB body in the bad input test goes over.
    o.maxBodyBytes = 64 * 1024;
    // This directory does not exist yet; the installers test makes it while the portal is already
    // running.
    o.installersDir = (dir_ / "installers").string();
    portal_ = std::make_unique<Portal>(store_, o);
    server_ = std::make_unique<http::Server>(portal_->handler(), portal_->serverOptions());
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
  }

  void TearDown() override {
    // The pointers may be null: SetUp can stop at a failed assertion before making them, and the
    // file session test resets them itself.
    if (portal_) portal_->stop();
    if (server_) server_->shutdown(1s);
  }

  // Valid once the server listens, since the system chose the port.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = {},
              const std::string& bearer = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (!body.empty()) {
      req.headers.add("Content-Type", "application/json");
      req.body = body;
    }
    if (!bearer.empty()) req.headers.add("Authorization", "Bearer " + bearer);
    auto r = client_.send(Context(), std::move(req));
    EXPECT_TRUE(r) << r.error().message();
    // A failed result holds no response to read, so an empty answer with status 0 goes back and
    // the caller's own checks fail too.
    if (!r) return {};
    // Reads at most 1 MiB.
    auto text = r->readAll(1 << 20);
    EXPECT_TRUE(text);
    return Answer{r->status(), text ? *text : ""};
  }

  // Computes the code an authenticator app would show at the given time, which need not be the
  // portal's current time.
  std::string code(const std::string& email, std::int64_t at) {
    auto key = store_->totpSecret(email);
    EXPECT_TRUE(key);
    return totpCode(*key, at);
  }

  // The values are joined in without JSON escaping, so they must not contain quotes or
  // backslashes.
  std::string loginBody(const std::string& email, const std::string& password,
                        const std::string& code) {
    return R"({"email":")" + email + R"(","password":")" + password + R"(","code":")" + code +
           R"(","device":"App Varlo · test"})";
  }

  // Signs in with the code of the current step. As a code works once, a second sign-in to the same
  // account needs the clock moved to a later step first.
  std::string login(const std::string& email, const std::string& password) {
    auto a = call("POST", "/api/v1/login", loginBody(email, password, code(email, clock_)));
    EXPECT_EQ(a.status, 200) << a.body;
    TokenText t;
    EXPECT_TRUE(json::decode(a.body, t));
    EXPECT_EQ(t.token.size(), 43u);  // 256 bits, unpadded base64url
    return t.token;
  }

  struct TokenText {
    std::string token;
  };
  // A friend defined inside the class can be found only through its argument's type; that works
  // here because TokenText is a member of PortalTest.
  friend void describe(TokenText& v, json::Fields& f) { f("token", v.token); }

  SitesResponse sites(const std::string& token) {
    auto a = call("GET", "/api/v1/sites", {}, token);
    EXPECT_EQ(a.status, 200) << a.body;
    SitesResponse r;
    EXPECT_TRUE(json::decode(a.body, r));
    return r;
  }

  std::string siteKey(const SiteInfo& s) const { return s.siteKey; }

  // Members are destroyed in reverse order, so the server goes first, then the portal, then the
  // store, and the directory is removed once the database in it is closed. dir_ also needs tmp_ to
  // be built before it.
  testsupport::TempDir tmp_{"varlo-portal"};
  fs::path dir_ = tmp_.path() / "data";  // made by the store
  std::shared_ptr<Store> store_;
  std::unique_ptr<Portal> portal_;
  std::unique_ptr<http::Server> server_;
  http::Client client_{http::ClientOptions{.timeout = 10s, .noProxy = true}};
  std::atomic<std::int64_t> clock_{kStart};
  SiteInfo siteA_, siteB_;
  std::int64_t pc1_ = 0, pcB_ = 0, devA_ = 0, devB_ = 0;
};

TEST_F(PortalTest, SignInNeedsPasswordAndAFreshCode) {
  // The first refused row sends this code with a wrong password, and it must still work
  // afterwards: a failed sign-in does not use up the code.
  std::string good = code("alice@example.fr", clock_);
  struct {
    std::string email, password, code;
  } refused[] = {{"alice@example.fr", "motdepasse-x", good},
                 {"alice@example.fr", "motdepasse-a", "000000"},
                 {"alice@example.fr", "motdepasse-a", code("alice@example.fr", kStart + 60)},
                 {"nobody@example.fr", "motdepasse-a", good},
                 {"", "", ""}};
  // All these cases give the same status and text, so the answer does not reveal whether the
  // account, the password or the code was wrong. Alice fails three times here, below the five
  // failures that lock an account.
  for (const auto& c : refused) {
    auto a = call("POST", "/api/v1/login", loginBody(c.email, c.password, c.code));
    EXPECT_EQ(a.status, 401) << c.email << " " << c.code;
    EXPECT_EQ(a.error(), kMsgBadLogin);
  }
  auto ok = call("POST", "/api/v1/login", loginBody("alice@example.fr", "motdepasse-a", good));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The same code a second time is refused; the next step's code (one step of drift) works.
  auto again = call("POST", "/api/v1/login", loginBody("alice@example.fr", "motdepasse-a", good));
  EXPECT_EQ(again.status, 401);
  // The clock has not moved, so this code is one step ahead of the portal's time. The capitals
  // show that the address is matched in any case.
  auto next =
      call("POST", "/api/v1/login",
           loginBody("ALICE@example.fr", "motdepasse-a", code("alice@example.fr", kStart + 30)));
  EXPECT_EQ(next.status, 200) << next.body;
}

TEST_F(PortalTest, FailedSignInsAreLimitedPerAccountAndPerAddress) {
  // The five failures are themselves answered 401; the lock shows from the sixth attempt on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call("POST", "/api/v1/login", loginBody("bob@example.fr", "faux", "000000")).status,
              401);
  }
  // Locked: even the right password and code are refused, with 429.
  auto locked = call("POST", "/api/v1/login",
                     loginBody("bob@example.fr", "motdepasse-b", code("bob@example.fr", clock_)));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.error(), kMsgTooManyTries);
  // Another account from the same address is not locked by bob's failures alone.
  login("alice@example.fr", "motdepasse-a");
  // One second past fifteen minutes, when the lock on the account is over.
  clock_ += 15 * 60 + 1;
  login("bob@example.fr", "motdepasse-b");

  // Twenty failures from one address, spread over many accounts, lock the address.
  for (int i = 0; i < 20; ++i) {
    // Each account fails just once, far from its own limit, so the address is the one thing these
    // attempts share.
    call("POST", "/api/v1/login", loginBody("x" + std::to_string(i) + "@example.fr", "faux", "1"));
  }
  // A minute later the lock still holds. Alice's password is right and her code belongs to a step
  // she has not used, so the address is the reason left for the refusal.
  clock_ += 60;
  auto fromAddress =
      call("POST", "/api/v1/login",
           loginBody("alice@example.fr", "motdepasse-a", code("alice@example.fr", clock_)));
  EXPECT_EQ(fromAddress.status, 429);
}

TEST_F(PortalTest, SessionsEndOnSignOutAndOnExpiry) {
  auto none = call("GET", "/api/v1/sites");
  EXPECT_EQ(none.status, 401);
  // A missing token gets the same text as an expired session.
  EXPECT_EQ(none.error(), kMsgSessionOver);
  EXPECT_EQ(call("GET", "/api/v1/sites", {}, "forged-token").status, 401);

  std::string bob = login("bob@example.fr", "motdepasse-b");
  auto seen = sites(bob);
  EXPECT_EQ(seen.user.email, "bob@example.fr");
  EXPECT_EQ(seen.user.role, kRoleTech);
  ASSERT_EQ(seen.sites.size(), 1u);  // only the site granted to bob
  EXPECT_EQ(seen.sites[0].name, "Site A");
  ASSERT_EQ(seen.sites[0].machines.size(), 1u);
  EXPECT_TRUE(seen.sites[0].machines[0].files);
  // The machine has not contacted the portal yet, so it counts as offline.
  EXPECT_EQ(seen.sites[0].machines[0].state, "offline");

  // Sessions last 3600 s here. At 3599 s the token still works, and at exactly 3600 s it is over,
  // so the call made one second earlier did not extend it.
  clock_ += 3599;
  EXPECT_EQ(call("GET", "/api/v1/sites", {}, bob).status, 200);
  clock_ += 1;
  auto expired = call("GET", "/api/v1/sites", {}, bob);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.error(), kMsgSessionOver);

  clock_ += 30;
  std::string alice = login("alice@example.fr", "motdepasse-a");
  EXPECT_EQ(sites(alice).sites.size(), 2u);  // an administrator sees every site
  EXPECT_EQ(call("POST", "/api/v1/logout", {}, alice).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/sites", {}, alice).status, 401);
  // Signing out ends the session on the server, so the same token cannot even sign out again.
  EXPECT_EQ(call("POST", "/api/v1/logout", {}, alice).status, 401);
}

TEST_F(PortalTest, BadInputIsRefusedAndNothingWritten) {
  std::string bob = login("bob@example.fr", "motdepasse-b");
  std::string keyA = siteKey(siteA_);
  std::string pc1 = std::to_string(pc1_);
  std::string pcB = std::to_string(pcB_);
  // One request per row with the exact status and text expected. The rows go from unreadable
  // bodies to unknown or hidden machines, then to the wrong kind of bearer: a session token is not
  // a site key, nor the reverse.
  struct {
    std::string method, path, body, bearer;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/v1/login", "{", "", 400, kMsgBadRequest},
      {"POST", "/api/v1/login", R"({"email": 5})", "", 400, kMsgBadRequest},
      {"POST", "/api/v1/login", std::string(70 * 1024, ' '), "", 413, kMsgTooLarge},
      {"GET", "/api/v1/machines/999/remote", "", bob, 404, kMsgUnknownMachine},
      {"GET", "/api/v1/machines/abc/remote", "", bob, 404, kMsgUnknownMachine},
      {"GET", "/api/v1/machines/-1/remote", "", bob, 404, kMsgUnknownMachine},
      // A machine of a site bob may not see is as unknown as a missing one.
      {"POST", "/api/v1/machines/" + pcB + "/files", "", bob, 404, kMsgUnknownMachine},
      {"POST", "/api/v1/machines/" + pcB + "/wake", "{}", bob, 404, kMsgUnknownMachine},
      {"GET", "/api/v1/machines/" + pc1 + "/remote", "", "", 401, kMsgSessionOver},
      {"POST", "/api/v1/machines/" + pc1 + "/wake", "[1]", bob, 400, kMsgBadRequest},
      {"POST", "/api/v1/machines/" + pc1 + "/wake", "{}", bob, 400,
       "Aucun relais actif sur ce site."},
      {"GET", "/api/v1/agent/devices", "", "vsite_wrong", 401, kMsgBadSiteKey},
      {"GET", "/api/v1/agent/devices", "", bob, 401, kMsgBadSiteKey},
      {"GET", "/api/v1/sites", "", keyA, 401, kMsgSessionOver},
      {"GET", "/api/v1/agent/wake?after=x", "", keyA, 400, kMsgBadRequest},
      {"POST", "/api/v1/agent/report", R"({"statuses": "x"})", keyA, 400, kMsgBadRequest},
      // A report naming a device of another site.
      {"POST", "/api/v1/agent/report",
       R"({"hostname":"h","version":"0.6.0","statuses":[{"id":)" + std::to_string(devA_) +
           R"(,"online":true,"power":"on"},{"id":)" + std::to_string(devB_) +
           R"(,"online":true}]})",
       keyA, 400, "Appareil inconnu sur ce site : " + std::to_string(devB_) + "."},
      {"POST", "/api/v1/self/power", R"({"state":"awake"})", "", 404, kMsgUnknownPc},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.path, c.body, c.bearer);
    // The body is cut to 80 characters so that a failure does not print the 70 KiB one.
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(a.error(), c.error) << c.method << " " << c.path;
  }
  // The refused report wrote nothing, not even the status of bob's own device.
  for (const auto& s : sites(bob).sites) {
    // The entry for site A's device was valid and came before the bad one, so a portal that stored
    // statuses one by one would leave text here.
    for (const auto& d : s.devices) EXPECT_TRUE(d.status.text.empty()) << d.name;
  }
  // From the machine's own address, a bad state is refused.
  auto power = callFrom("127.0.0.2", server_->port(), "POST", "/api/v1/self/power",
                        R"({"state":"hibernate"})");
  EXPECT_EQ(power.status, 400);
  EXPECT_EQ(power.error(), "État inconnu : hibernate.");
  // 0 means that no power state was recorded: the refused one left no time behind.
  EXPECT_EQ(sites(bob).sites[0].machines[0].powerAt, 0);
}

TEST_F(PortalTest, FileSessionsAreSignedForTheMachineAndItsShares) {
  std::string bob = login("bob@example.fr", "motdepasse-b");
  auto a = call("POST", "/api/v1/machines/" + std::to_string(pc1_) + "/files", {}, bob);
  ASSERT_EQ(a.status, 200) << a.body;
  FilesSession fsn;
  ASSERT_TRUE(json::decode(a.body, fsn));
  // The app is sent straight to the machine's own address, so the file content does not pass
  // through the portal.
  EXPECT_EQ(fsn.url, "http://127.0.0.2:47812");
  // The portal's clock plus the 600 s set in SetUp.
  EXPECT_EQ(fsn.expiresAt, clock_ + 600);
  // Both shares of PC 1 come back in the order they were added, each with its own write right.
  ASSERT_EQ(fsn.roots.size(), 2u);
  EXPECT_EQ(fsn.roots[0].name, "Docs");
  EXPECT_TRUE(fsn.roots[0].write);
  EXPECT_FALSE(fsn.roots[1].write);
  EXPECT_EQ(a.body.find("/srv/docs"), std::string::npos);  // paths stay inside the token

  // The key the PCs learn from the manifest verifies it.
  auto m = call("GET", "/api/v1/manifest");
  // The manifest is read without a session or a site key.
  ASSERT_EQ(m.status, 200);
  manifest::Manifest man;
  ASSERT_TRUE(json::decode(m.body, man));
  auto pub = base64::Std.decode(man.FilesKey);
  ASSERT_TRUE(pub);
  // The token's expiry was reckoned from the test clock, so it must be checked against that clock
  // and not the real time.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(clock_.load()));
  auto claims = filetoken::Verify(crypto::asBytes(*pub), fsn.token, when);
  ASSERT_TRUE(claims) << claims.error().message();
  // The token is bound to one machine address and names the user and the machine. The paths left
  // out of the JSON answer appear in its roots, because the file server needs them.
  EXPECT_EQ(claims->IP, "127.0.0.2");
  EXPECT_EQ(claims->User, "bob@example.fr");
  EXPECT_EQ(claims->Machine, "PC 1");
  EXPECT_EQ(claims->Roots, (std::vector<filetoken::Root>{{"Docs", "/srv/docs", true},
                                                         {"Public", "/srv/public", false}}));
  // One second past the 600 s lifetime.
  EXPECT_TRUE(filetoken::Verify(crypto::asBytes(*pub), fsn.token, when + 601s)
                  .error()
                  .is(filetoken::ErrExpired));

  // The key survives a restart of the portal.
  portal_.reset();
  server_->shutdown(1s);
  server_.reset();
  // The portal shares ownership of the store, so it had to go first; this releases the fixture's
  // own hold before the same directory is opened again. TearDown then finds null pointers and
  // skips them.
  store_.reset();
  auto again = Store::open(dir_.string());
  ASSERT_TRUE(again);
  // Compared with the bytes taken from the manifest earlier, so tokens signed after a restart
  // verify with the key the PCs already have.
  EXPECT_EQ((*again)->fileKey().publicKey(), std::vector<std::uint8_t>(pub->begin(), pub->end()));
}

TEST_F(PortalTest, TheRelayPollsReportsAndWaitsForWakes) {
  std::string key = siteKey(siteA_);
  auto devs = call("GET", "/api/v1/agent/devices", {}, key);
  ASSERT_EQ(devs.status, 200) << devs.body;
  DeviceList list;
  ASSERT_TRUE(json::decode(devs.body, list));
  // The interval given to site A in SetUp.
  EXPECT_EQ(list.interval, 30);
  ASSERT_EQ(list.devices.size(), 1u);  // only the site's own
  EXPECT_EQ(list.devices[0].driver, "pjlink");
  EXPECT_EQ(list.devices[0].host, "192.168.1.50");
  // The relay talks to the device itself, so it receives the secret in readable form.
  EXPECT_EQ(list.devices[0].secret, "pw");

  // This call comes from PC 1's own address, which is enough for the self calls but not for the
  // agent calls: those need the site key.
  auto rep =
      callFrom("127.0.0.2", server_->port(), "POST", "/api/v1/agent/report",
               R"({"hostname":"pc1","version":"0.6.0","statuses":[{"id":)" + std::to_string(devA_) +
                   R"(,"at":5,"online":true,"power":"on"}],)" +
                   R"("network":{"gatewayMac":"00:11:22:33:44:55","gatewayIp":"192.168.1.1",)"
                   R"("address":"192.168.1.23/24","iface":"eth0"}})");
  // callFrom sends no key: refused; the same body with the key is taken.
  EXPECT_EQ(rep.status, 401);
  auto r = call("POST", "/api/v1/agent/report",
                R"({"hostname":"pc1","version":"0.6.0","statuses":[{"id":)" +
                    std::to_string(devA_) + R"(,"at":5,"online":true,"power":"on"}]})",
                key);
  EXPECT_EQ(r.status, 200) << r.body;

  std::string bob = login("bob@example.fr", "motdepasse-b");
  auto seen = sites(bob);
  ASSERT_EQ(seen.sites[0].devices.size(), 1u);
  // The status is JSON kept as text inside the site list, so it takes a decode of its own.
  StatusView st;
  ASSERT_TRUE(json::decode(seen.sites[0].devices[0].status.text, st));
  EXPECT_TRUE(st.online);
  EXPECT_EQ(st.power, "on");
  // The relay is active: the machine with a hardware address can be woken.
  ASSERT_TRUE(seen.sites[0].machines[0].wake.has_value());
  EXPECT_EQ(*seen.sites[0].machines[0].wake, "");

  // First poll without a position: at once, with the position to wait after.
  auto first = call("GET", "/api/v1/agent/wake", {}, key);
  ASSERT_EQ(first.status, 200);
  WakeResponse w0;
  ASSERT_TRUE(json::decode(first.body, w0));
  // Nothing has been asked yet; what counts in this answer is seq, which the next polls send back
  // as after.
  EXPECT_TRUE(w0.jobs.empty());
  // A poll with nothing to hand out ends after the portal's wait, empty.
  auto idle = call("GET", "/api/v1/agent/wake?after=" + std::to_string(w0.seq), {}, key);
  EXPECT_EQ(idle.status, 200);
  // Searched in the raw text because the decoded list would look the same if the portal wrote null
  // or left the field out.
  EXPECT_NE(idle.body.find(R"("jobs":[])"), std::string::npos);

  // A held poll answers as soon as a technician asks for a wake.
  auto held = std::async(std::launch::async, [&] {
    // Runs on a second thread because the call blocks until the wake is asked. The server must
    // therefore answer the technician's request while it holds this one.
    return call("GET", "/api/v1/agent/wake?after=" + std::to_string(w0.seq), {}, key);
  });
  // Gives the poll time to arrive, and stays well inside the 400 ms wait so that it is still held
  // when the wake is asked.
  std::this_thread::sleep_for(100ms);
  auto ask = call("POST", "/api/v1/machines/" + std::to_string(pc1_) + "/wake", "{}", bob);
  EXPECT_EQ(ask.status, 200) << ask.body;
  auto got = held.get();
  ASSERT_EQ(got.status, 200);
  WakeResponse w1;
  ASSERT_TRUE(json::decode(got.body, w1));
  ASSERT_EQ(w1.jobs.size(), 1u);
  EXPECT_EQ(w1.jobs[0].mac, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(w1.jobs[0].name, "PC 1");
  // The answer's position is that of the last job handed out, so a poll that continues from it
  // does not get the same job again.
  EXPECT_EQ(w1.seq, w1.jobs[0].seq);
  // Site B's relay never sees site A's jobs.
  auto other = call("GET", "/api/v1/agent/wake?after=0", {}, siteKey(siteB_));
  // The poll starts from 0, before site A's job, so it is the site of the key and not the position
  // that keeps the job out.
  EXPECT_NE(other.body.find(R"("jobs":[])"), std::string::npos) << other.body;
}

TEST_F(PortalTest, PcsAreKnownByTheirAddressOnCallsWithoutIdentity) {
  auto net = callFrom("127.0.0.2", server_->port(), "POST", "/api/v1/self/network",
                      R"({"gatewayMac":"00:11:22:33:44:55","gatewayIp":"192.168.1.1",)"
                      R"("address":"192.168.1.23/24","iface":"Ethernet"})");
  EXPECT_EQ(net.status, 200);
  EXPECT_EQ(net.body, R"({"site":"Site A"})");
  EXPECT_EQ(callFrom("127.0.0.2", server_->port(), "POST", "/api/v1/self/rustdesk",
                     R"({"id":"123456789","password":"secret-rd"})")
                .status,
            200);
  EXPECT_EQ(callFrom("127.0.0.2", server_->port(), "POST", "/api/v1/self/vnc",
                     R"({"password":"Ab3dEf9h"})")
                .status,
            200);
  // No machine has the address 127.0.0.9.
  auto unknown = callFrom("127.0.0.9", server_->port(), "POST", "/api/v1/self/network", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), kMsgUnknownPc);

  std::string bob = login("bob@example.fr", "motdepasse-b");
  auto remote = call("GET", "/api/v1/machines/" + std::to_string(pc1_) + "/remote", {}, bob);
  EXPECT_EQ(remote.status, 200);
  // A technician with access to the site gets the password back in clear, so it is sealed in a
  // reversible way and not hashed.
  EXPECT_EQ(remote.body, R"({"id":"123456789","password":"secret-rd"})");
  // The password given back is kept sealed: neither the database nor its journal holds it.
  std::string stored;
  // In WAL mode recent writes may still be in the journal file, so reading the main file alone
  // could miss them.
  for (const char* f : {"portal.db", "portal.db-wal"}) {
    std::ifstream in(dir_ / f, std::ios::binary);
    stored += std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // A file that cannot be opened reads as empty, and the searches below would then pass without
  // having checked anything.
  EXPECT_GT(stored.size(), 0u);
  EXPECT_EQ(stored.find("secret-rd"), std::string::npos);
  EXPECT_EQ(stored.find("Ab3dEf9h"), std::string::npos);
  // The key that opens the sealed fields must be readable and writable by its owner and closed to
  // everyone else, exactly mode 0600.
  EXPECT_EQ(fs::status(dir_ / SecretBox::kKeyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto m = sites(bob).sites[0].machines[0];
  EXPECT_EQ(m.lanIp, "192.168.1.23");
  EXPECT_EQ(m.rustdeskId, "123456789");
  EXPECT_EQ(m.state, "online");

  // Moving the clock gives the power report a later time than the calls before it.
  clock_ += 5;
  EXPECT_EQ(
      callFrom("127.0.0.2", server_->port(), "POST", "/api/v1/self/power", R"({"state":"sleep"})")
          .status,
      200);
  // The PC called just now and is well within the online window, so the reported sleep takes
  // precedence over recent contact.
  EXPECT_EQ(sites(bob).sites[0].machines[0].state, "sleep");
  clock_ += 5;
  EXPECT_EQ(
      callFrom("127.0.0.2", server_->port(), "POST", "/api/v1/self/power", R"({"state":"awake"})")
          .status,
      200);
  EXPECT_EQ(sites(bob).sites[0].machines[0].state, "online");
  // One second past the window since the last call. An awake state reported earlier does not keep
  // the machine online.
  clock_ += kOnlineWindow + 1;
  EXPECT_EQ(sites(bob).sites[0].machines[0].state, "offline");
}

TEST_F(PortalTest, HealthManifestAndHostedInstallers) {
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  // Made after the portal started, so the portal must look in the directory at the time of the
  // request.
  fs::create_directories(dir_ / "installers");
  { std::ofstream(dir_ / "installers" / "varlo-0.6.1.exe") << "MZ installer"; }
  auto file = call("GET", "/installers/varlo-0.6.1.exe");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "MZ installer");
  // A missing file, a path climbing out through an encoded slash, a name starting with a dot, and
  // an encoded "..". The second would reach the real database, which lies one level above the
  // installers.
  for (const char* bad : {"/installers/nothing.exe", "/installers/..%2Fportal.db",
                          "/installers/.hidden", "/installers/%2E%2E"}) {
    auto a = call("GET", bad);
    EXPECT_EQ(a.status, 404) << bad;
    // An SQLite database file starts with the text "SQLite format 3", so finding it would mean
    // that portal.db had been served.
    EXPECT_EQ(a.body.find("SQLite"), std::string::npos) << bad;
  }
  ASSERT_TRUE(store_->setVersion(
      {"netbird",
       {"0.31.0", "https://dl.example/nb.msi", std::string(64, 'A'), 1234, "NetBird GmbH"}}));
  ASSERT_TRUE(store_->setSetting("rustdeskHost", "rd.example"));
  // Each of these four has one thing wrong: an unknown product, an address without HTTPS, a hash
  // that is not 64 characters long, and a size of 0.
  EXPECT_FALSE(store_->setVersion({"other", {"1", "https://x", std::string(64, 'a'), 1, ""}}));
  EXPECT_FALSE(store_->setVersion({"varlo", {"1", "http://x", std::string(64, 'a'), 1, ""}}));
  EXPECT_FALSE(store_->setVersion({"varlo", {"1", "https://x", "abc", 1, ""}}));
  EXPECT_FALSE(store_->setVersion({"varlo", {"1", "https://x", std::string(64, 'a'), 0, ""}}));
  auto a = call("GET", "/api/v1/manifest");
  ASSERT_EQ(a.status, 200);
  manifest::Manifest m;
  ASSERT_TRUE(json::decode(a.body, m));
  ASSERT_NE(m.find("netbird"), nullptr);
  // The hash was given in capitals and comes out in lower case, so readers can compare it as plain
  // text.
  EXPECT_EQ(m.find("netbird")->SHA256, std::string(64, 'a'));
  // The three refused varlo versions left no entry behind.
  EXPECT_EQ(m.find("varlo"), nullptr);
  EXPECT_EQ(m.RustDeskHost, "rd.example");
  EXPECT_EQ(base64::Std.decode(m.FilesKey)->size(), 32u);
}

TEST(PortalDb, SchemaIsVersionedAndANewerOneIsRefused) {
  testsupport::TempDir tmp{"varlo-portal-db"};
  const fs::path& dir = tmp.path();
  std::string path = (dir / "portal.db").string();
  {
    // The handle lives in its own block so that the database is closed before it is opened again
    // below.
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ((*db)->schemaVersion(), kSchemaVersion);
    // Asking SQLite for the mode shows what is really in force on this connection.
    auto mode = (*db)->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    ASSERT_TRUE(mode->step());
    EXPECT_EQ(mode->text(0), "wal");
    // Outside text is bound, never spliced into the statement.
    ASSERT_TRUE((*db)->exec("INSERT INTO settings (key, value) VALUES (?1, ?2)",
                            {std::string("k'); DROP TABLE settings; --"), std::string("v")}));
    // user_version is a number SQLite keeps in the file for the application. 99 stands for a
    // schema made by a later program.
    ASSERT_TRUE((*db)->exec("PRAGMA user_version = 99"));
  }
  auto newer = Db::open(path);
  ASSERT_FALSE(newer);
  // The 99 is the version found in the file and the 1 is kSchemaVersion, so raising the schema
  // version means changing this text too.
  EXPECT_EQ(newer.error().message(),
            "base de données d'une version plus récente (99) que ce programme (1)");
}

TEST_F(PortalTest, HttpsThroughTheFrontWithTheDemoAuthority) {
  fs::path tls = dir_ / "tls";
  fs::create_directories(tls);
  auto id = demoIdentity(tls.string(), {"127.0.0.1", "localhost"});
  ASSERT_TRUE(id) << id.error().message();
  // Whoever holds the authority's private key can sign certificates that the PCs accept, so the
  // file must be closed to everyone but its owner.
  EXPECT_EQ(fs::status(tls / kCaKeyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The authority is made once; later starts sign with the same one.
  auto again = demoIdentity(tls.string(), {"127.0.0.1"});
  ASSERT_TRUE(again);
  // Each start signs a new server certificate, but under the same authority, so a PC that trusts
  // the authority needs no change after a restart.
  EXPECT_EQ(again->caPem, id->caPem);
  EXPECT_NE(again->certPem, id->certPem);
  // OpenSSL's text form for alternative names separates entries with commas, so a name like this
  // one could add a second address to the certificate.
  EXPECT_FALSE(demoIdentity(tls.string(), {"a,IP:1.2.3.4"}));

  auto peers = std::make_shared<PeerTable>();
  PortalOptions o;
  o.now = [this] { return clock_.load(); };
  o.peer = [peers](const http::Request& r) -> std::string {
    if (r.remote().ip != "127.0.0.1") return {};
    return peers->find(r.remote().port).value_or("");
  };
  // A second portal on the fixture's store, so it knows the same sites and machines.
  Portal portal(store_, o);
  http::Server inner(portal.handler(), portal.serverOptions());
  // The inner server has to listen first, because the front is given its port.
  ASSERT_TRUE(inner.listen("127.0.0.1", 0));
  auto front = TlsFront::start(*id, "127.0.0.1", 0, inner.port(), peers);
  ASSERT_TRUE(front) << front.error().message();
  std::string base = "https://127.0.0.1:" + std::to_string((*front)->port());

  http::Client trusting(http::ClientOptions{
      .timeout = 10s, .noProxy = true, .extraCaFile = (tls / kCaFile).string()});
  auto r = trusting.send(Context(), http::ClientRequest{.url = base + "/healthz"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 200);
  // This client was not given the demo authority, so the handshake must fail, and with the TLS
  // error and not a general connection error.
  auto untrusting = client_.send(Context(), http::ClientRequest{.url = base + "/healthz"});
  ASSERT_FALSE(untrusting);
  EXPECT_TRUE(untrusting.error().is(http::ErrTls)) << untrusting.error().message();

  // A PC's call through the front is known by the PC's own address.
  auto curl = [&](const std::string& from) {
    // --interface sets the source address, which lets curl speak as one of the PCs, and -d makes
    // the request a POST.
    return testsupport::runCommand("curl -s --noproxy '*' --cacert '" + (tls / kCaFile).string() +
                               "' --interface " + from +
                               " -H 'Content-Type: application/json' -d '{\"gatewayMac\":\"\"}' " +
                               base + "/api/v1/self/network");
  };
  // The inner server sees a connection from the front, so this answer shows that the peer table
  // supplied 127.0.0.2.
  EXPECT_EQ(curl("127.0.0.2").output, R"({"site":"Site A"})");
  EXPECT_EQ(curl("127.0.0.9").output, R"({"error":"PC absent du portail"})");
  // A connection to the inner server that did not come through the front has no peer.
  auto direct = callFrom("127.0.0.2", inner.port(), "POST", "/api/v1/self/network", "{}");
  EXPECT_EQ(direct.status, 404);

  (*front)->shutdown();
  // The front is already down at this point, so no new connection reaches the inner server through
  // it while the rest stops.
  portal.stop();
  inner.shutdown(1s);
}

}  // namespace
}  // namespace varlo::portal
