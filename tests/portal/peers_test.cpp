// The reference portal with the service's own site agent as its peer: enrollment with
// the site key the portal made, a monitoring cycle whose report the portal takes, and
// a wake asked by a technician reaching the relay through the long poll; and the
// updater loading the manifest over HTTPS through the portal's TLS front.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "portal/credentials.h"
#include "portal/portal.h"
#include "portal/store.h"
#include "portal/tls_front.h"
#include "service/agent.h"
#include "service/updater.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::portal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The login answer reduced to the one field this test needs.
struct TokenAnswer {
  std::string token;
};
void describe(TokenAnswer& v, json::Fields& f) {
  f("token", v.token);
}

TEST(PortalPeers, TheServicesRelayEnrollsReportsAndWakes) {
  testsupport::TempDir tmp{"varlo-portal-peers"};
  const fs::path& dir = tmp.path();
  auto opened = Store::open((dir / "data").string());
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Store> store = std::move(*opened);
  ASSERT_TRUE(store->addTechnician("alice@example.fr", "Alice", kRoleAdmin, "motdepasse-a", 0,
                                   ScryptCost{10, 8, 1}));
  auto site = store->addSite("Site A", "", "", 30);
  ASSERT_TRUE(site);
  // The hardware and LAN addresses given here are the ones the relay's wake hook must receive at
  // the end.
  auto pc = store->addMachine(
      {0, site->id, "PC 2", "pc", "", "192.168.1.20", "AA:BB:CC:DD:EE:02", "", "", "", ""});
  ASSERT_TRUE(pc) << pc.error().message();

  PortalOptions o;
  // An idle poll is held for two seconds at most, then the relay asks again.
  o.wakeWait = 2s;
  Portal portal(store, o);
  http::Server server(portal.handler(), portal.serverOptions());
  // Port 0 lets the system pick a free port, so the base address can be built only after
  // listening.
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // Enrollment tests the key against the portal, then keeps it.
  fs::create_directories(dir / "svc");
  service::EnrollOptions eo;
  // The hook does nothing and reports success, so enrollment carries on as if it had done its
  // work.
  eo.restrict = [](const std::string&) -> Result<void> { return {}; };
  // The key is wrapped in spaces and a newline, as a pasted one may be, and must still be
  // accepted.
  auto line =
      service::enroll((dir / "svc").string(), base, "0.6.0", "  " + site->siteKey + "\n", eo);
  ASSERT_TRUE(line) << line.error().message();
  // The site has a machine but no devices, and the line counts devices.
  EXPECT_NE(line->find("0 appareil(s)"), std::string::npos) << *line;
  // This attempt uses the same directory as the first. The agent below reads its key from there
  // and still succeeds, so a refused key must not replace the kept one.
  auto refused = service::enroll((dir / "svc").string(), base, "0.6.0", "vsite_wrong", eo);
  ASSERT_FALSE(refused);
  // The middle sentence is the portal's refusal and the rest is added by the service, so a change
  // of wording on either side shows up here.
  EXPECT_EQ(refused.error().message(),
            "portail : Clé de site invalide. (le VPN Varlo est-il connecté ?)");

  // The relay thread fills woken through the hook while the test thread reads it, so both take
  // this lock.
  std::mutex mu;
  std::vector<std::string> woken;
  service::AgentOptions ao;
  ao.network = [] { return service::NetInfo{}; };
  ao.hostname = [] { return std::string("relay"); };
  // Records the request instead of sending anything on the network; the result 1 counts as a
  // success.
  ao.wake = [&](const std::string& mac, const std::string& lanIp) -> Result<int> {
    std::lock_guard lock(mu);
    woken.push_back(mac + " " + lanIp);
    return 1;
  };
  service::Agent agent((dir / "svc").string(), base, "0.6.0", ao);
  // The cycle has to run before the wake is asked: its report is what makes the relay active, and
  // the portal refuses a wake on a site without an active relay.
  auto cycle = agent.Cycle(Context(), agent.key());
  EXPECT_FALSE(cycle.error) << cycle.error->message();
  // The wait until the next cycle is the interval of 30 given to addSite.
  EXPECT_EQ(cycle.wait, 30s);

  auto [ctx, cancel] = withCancel(Context());
  // The thread has its own copy of the context but uses the agent by reference, so it is joined
  // before the test ends.
  std::thread relay([&, c = ctx] { agent.wakeLoop(c); });

  // A technician asks for the wake through the portal.
  auto key = store->totpSecret("alice@example.fr");
  ASSERT_TRUE(key);
  http::Client client(http::ClientOptions{.timeout = 10s, .noProxy = true});
  // No clock is set in the portal's options here, so the code must be made from real time. If a
  // step ends before the portal checks it, the allowed drift covers the difference.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto login = client.send(
      Context(), http::ClientRequest{
                     .method = "POST",
                     .url = base + "/api/v1/login",
                     .body = R"({"email":"alice@example.fr","password":"motdepasse-a","code":")" +
                             totpCode(*key, now) + R"(","device":"t"})"});
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status(), 200);
  auto body = login->readAll(4096);
  ASSERT_TRUE(body);
  TokenAnswer answer;
  ASSERT_TRUE(json::decode(*body, answer));
  std::string token = answer.token;
  // Let the relay reach its held poll.
  std::this_thread::sleep_for(300ms);
  http::ClientRequest wake{.method = "POST",
                           .url = base + "/api/v1/machines/" + std::to_string(pc->id) + "/wake",
                           .body = "{}"};
  wake.headers.add("Authorization", "Bearer " + token);
  auto asked = client.send(Context(), wake);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status(), 200);
  // The portal answers the technician without waiting for the hook to run, so the test looks for
  // its effect for up to 100 * 50 ms, or five seconds. The lock is released before each sleep so
  // that the relay can record the wake.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (!woken.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Without the cancel the relay would go on polling and the join would not return.
  cancel();
  portal.stop();
  relay.join();
  {
    std::lock_guard lock(mu);
    // A second entry would mean that the same job was handed out twice.
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0], "AA:BB:CC:DD:EE:02 192.168.1.20");
  }
  server.shutdown(1s);
}

TEST(PortalPeers, TheUpdaterLoadsTheManifestOverHttps) {
  testsupport::TempDir tmp{"varlo-portal-https"};
  const fs::path& dir = tmp.path();
  auto opened = Store::open((dir / "data").string());
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Store> store = std::move(*opened);
  ASSERT_TRUE(store->setVersion(
      {"netbird", {"0.31.0", "https://dl.example/nb.msi", std::string(64, 'c'), 99, "NetBird"}}));
  ASSERT_TRUE(store->setSetting("rustdeskHost", "rd.example"));

  // The front opens its own connections to the inner server, so the portal would see the front's
  // address on them. This shared table gives back the real peer from the port of such a
  // connection.
  auto peers = std::make_shared<PeerTable>();
  PortalOptions o;
  o.peer = [peers](const http::Request& r) -> std::string {
    return peers->find(r.remote().port).value_or("");
  };
  Portal portal(store, o);
  http::Server inner(portal.handler(), portal.serverOptions());
  ASSERT_TRUE(inner.listen("127.0.0.1", 0));
  auto id = demoIdentity((dir / "data").string(), {"127.0.0.1"});
  ASSERT_TRUE(id) << id.error().message();
  auto front = TlsFront::start(*id, "127.0.0.1", 0, inner.port(), peers);
  ASSERT_TRUE(front) << front.error().message();

  // The portal address ends with a slash, and loading the manifest must still work.
  testsupport::writeText(
      dir / "svc" / "service.json",
      R"({"portal": "https://127.0.0.1:)" + std::to_string((*front)->port()) + R"(/"})");
  service::UpdaterOptions uo;
  uo.extraCaFile = (dir / "data" / kCaFile).string();  // the PC's trust in the demo authority
  auto updater = service::newUpdater((dir / "svc").string(), "0.6.0",
                                     std::make_shared<testsupport::FakePlatform>(), uo);
  auto loaded = updater->fetchManifest(Context());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->source, "portal");
  ASSERT_NE(loaded->manifest->find("netbird"), nullptr);
  EXPECT_EQ(loaded->manifest->find("netbird")->Version, "0.31.0");
  EXPECT_EQ(loaded->manifest->RustDeskHost, "rd.example");
  // The updater learns the key for file tokens from the same load, so this check must come after
  // fetchManifest.
  EXPECT_EQ(updater->filesKey(), store->fileKey().publicKey());

  (*front)->shutdown();
  // Things stop from the outside in: first the front, then the portal, then the inner server.
  portal.stop();
  inner.shutdown(1s);
}

}  // namespace
}  // namespace varlo::portal
