// The manifest request to the portal over HTTPS, against `openssl s_server -WWW` on
// 127.0.0.1 with a self-signed certificate trusted through the updater's test-only
// extra CA: the 1 MiB cap, the cache written only after a portal load, the fallbacks.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "service/updater.h"
#include "support/fake_platform.h"
#include "support/fake_portal.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::service {
namespace {

using testsupport::readText;
using testsupport::writeText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The field named "unknown" is there to be dropped: the cache written from this answer must not
// contain it.
const char* kPortalManifest =
    R"({"components": {"netbird": {"version": "0.31", "url": "https://h/n.exe",
    "sha256": "AB", "size": 7, "publisher": "NetBird"}}, "rustdeskKey": "k", "unknown": 1})";

// SetUp depends on its order: the certificate has to exist before the server starts, and
// service.json can be written only once the server has told which port it got.
class UpdaterHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "www");
    fs::create_directories(root_ / "svc");
    auto made = testsupport::runCommand(
        "cd '" + root_.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 && echo ok");
    ASSERT_EQ(made.output, "ok\n") << "openssl could not make a certificate";
    // Port 0 lets the system choose a free one, which avoids clashes between test runs. The server
    // runs inside www, the directory it serves, and its output goes to a file, so the text that
    // comes back is just the process id from echo.
    auto started = testsupport::runCommand(
        "cd '" + (root_ / "www").string() +
        "' && { openssl s_server -accept 127.0.0.1:0 -cert ../cert.pem -key ../key.pem -WWW "
        ">../server.out 2>&1 </dev/null & echo $!; }");
    pid_ = std::stoi(started.output);
    // Up to 100 tries 50 ms apart give the server about 5 seconds to start.
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      std::string out = readText(root_ / "server.out");
      auto at = out.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos) {
        auto end = out.find('\n', at);
        if (end != std::string::npos) port_ = out.substr(at + 17, end - at - 17);
      }
      if (port_.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(port_.empty()) << readText(root_ / "server.out");
    writeText(root_ / "svc" / "service.json",
              R"({"portal": "https://127.0.0.1:)" + port_ + R"(/"})");
  }

  void TearDown() override {
    // TearDown runs even when SetUp fails early, with pid_ still -1, and kill(-1) would signal
    // every process this user may signal.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

  // The portal's address is not passed here; the updater gets it from the service.json that SetUp
  // wrote.
  std::shared_ptr<Updater> make() {
    UpdaterOptions o;
    o.extraCaFile = (root_ / "cert.pem").string();
    o.portalTimeout = 10s;
    return newUpdater((root_ / "svc").string(), "0.6.0", plat_, o);
  }

  fs::path cache() const { return root_ / "svc" / "manifest-cache.json"; }

  testsupport::TempDir tmp_{"varlo-https"};
  fs::path root_ = tmp_.path();
  pid_t pid_ = -1;
  std::string port_;
  std::shared_ptr<testsupport::FakePlatform> plat_ = std::make_shared<testsupport::FakePlatform>();
};

TEST_F(UpdaterHttps, PortalLoadWritesTheCache) {
  writeText(root_ / "www" / "api" / "v1" / "manifest", kPortalManifest);
  writeText(root_ / "svc" / "bootstrap.json", R"({"components": {}})");
  auto u = make();
  auto r = u->fetchManifest(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->source, "portal");
  ASSERT_NE(r->manifest->find("netbird"), nullptr);
  EXPECT_EQ(r->manifest->find("netbird")->Publisher, "NetBird");
  // The cache holds the manifest written out again, not the portal's bytes: the layout is uniform
  // and the unknown field is gone. The comparison is exact, down to the missing newline at the
  // end.
  EXPECT_EQ(readText(cache()), R"({
  "components": {
    "netbird": {
      "version": "0.31",
      "url": "https://h/n.exe",
      "sha256": "AB",
      "size": 7,
      "publisher": "NetBird"
    }
  },
  "rustdeskKey": "k"
})");
  // Check stores the portal's list as the current one.
  ASSERT_TRUE(u->Check(Context(), false));
  EXPECT_EQ(u->Status().Source, "portal");
}

TEST_F(UpdaterHttps, BodyCapOfOneMebibyte) {
  const std::string head = R"({"components": {}, "rustdeskKey": "portal")";
  // Builds a valid document of exactly total bytes: the head, then spaces, then the closing brace
  // that the -1 leaves room for.
  auto padded = [&](std::size_t total) {
    return head + std::string(total - head.size() - 1, ' ') + "}";
  };
  writeText(cache(), R"({"rustdeskKey": "cache"})");
  struct Case {
    std::size_t size;
    std::string source;
  };
  // 1,048,576 is 1024 times 1024 and still accepted; one byte more makes the load fail and the
  // cache is used.
  for (const Case& c : {Case{1'048'576, "portal"}, Case{1'048'577, "cache"}}) {
    SCOPED_TRACE(c.size);
    // Written again in each row, because the accepted answer of the first row replaces the cache.
    writeText(cache(), R"({"rustdeskKey": "cache"})");
    writeText(root_ / "www" / "api" / "v1" / "manifest", padded(c.size));
    auto r = make()->fetchManifest(Context());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->source, c.source);
    // Each document carries its own source's name as the key, so this shows which content was used
    // and not merely which label was reported.
    EXPECT_EQ(r->manifest->RustDeskKey, c.source);
  }
}

// With no cache to turn to, the updater goes on to bootstrap.json. A list taken from there must
// not be stored as a cache, since that file stands for a portal load.
TEST_F(UpdaterHttps, UndecodableAnswerFallsBackWithoutTouchingTheCache) {
  // s_server answers a missing file with a text that is not JSON.
  writeText(root_ / "svc" / "bootstrap.json", R"({"rustdeskKey": "bootstrap"})");
  auto r = make()->fetchManifest(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "bootstrap");
  EXPECT_FALSE(fs::exists(cache()));
}

// Answers that decode but hold no list would erase the cache (and its files key):
// each counts as a failed load, the cache is kept and used, one log line says so.
TEST_F(UpdaterHttps, EmptyManifestsCountAsAFailedLoad) {
  const std::string cached = R"({"components": {}, "filesKey": "kept"})";
  testsupport::LogCapture log;
  // One updater serves all three answers, because the single log line expected below depends on
  // what it remembers from one failed load to the next.
  auto u = make();
  for (std::string answer : {"null", "{}", R"({"components": null, "filesKey": null})"}) {
    SCOPED_TRACE(answer);
    writeText(cache(), cached);
    writeText(root_ / "www" / "api" / "v1" / "manifest", answer);
    auto r = u->fetchManifest(Context());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->source, "cache");
    EXPECT_EQ(r->manifest->FilesKey, "kept");
    EXPECT_EQ(readText(cache()), cached);
  }
  EXPECT_EQ(log.matching("manifest: ").size(), 1u) << log.all();
  // A good answer again is taken.
  writeText(root_ / "www" / "api" / "v1" / "manifest", kPortalManifest);
  auto good = u->fetchManifest(Context());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->source, "portal");
}

TEST_F(UpdaterHttps, UntrustedCertificateFallsBack) {
  writeText(root_ / "www" / "api" / "v1" / "manifest", kPortalManifest);
  writeText(root_ / "svc" / "bootstrap.json", R"({"rustdeskKey": "bootstrap"})");
  // Without the test CA the portal's certificate is refused.
  auto u = newUpdater((root_ / "svc").string(), "0.6.0", plat_);
  auto r = u->fetchManifest(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "bootstrap");
  EXPECT_FALSE(fs::exists(cache()));
}

TEST(UpdaterPlainPortal, NeverAskedForTheManifest) {
  testsupport::FakePortal portal;
  portal.on("GET", "/api/v1/manifest", testsupport::Reply(200, kPortalManifest));
  testsupport::TempDir tmp{"varlo-plain"};
  const fs::path& dir = tmp.path();
  writeText(dir / "service.json", R"({"portal": ")" + portal.url() + R"("})");
  writeText(dir / "bootstrap.json", R"({"rustdeskKey": "bootstrap"})");
  auto u = newUpdater(dir.string(), "0.6.0", std::make_shared<testsupport::FakePlatform>());
  auto r = u->fetchManifest(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "bootstrap");
  EXPECT_EQ(portal.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(dir / "manifest-cache.json"));
}

}  // namespace
}  // namespace varlo::service
