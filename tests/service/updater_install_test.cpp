// The update pass against a fake portal on 127.0.0.1 (plain HTTP: installers lie
// under the portal address, the manifest comes from bootstrap.json): the install
// decision, the URL, digest, size and extension rules, the download checks, the
// signature refusal, the relaunch marker, relaunchApp and the schedule.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "crypto/digest.h"
#include "service/updater.h"
#include "support/fake_platform.h"
#include "support/fake_portal.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::service {
namespace {

using testsupport::writeText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakePlatform;

using testsupport::LogCapture;

// component() takes the digest and size from this text, so a change here needs no other edit. It
// is 32 bytes long, which the size messages in DownloadChecks rely on through size().
const std::string kInstaller = "MZ installer bytes, version 0.31";

class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The portal is stored with a slash at the end while the installer links are built from the
    // address without it; both have to count as the same place.
    writeText(dir_ / "service.json", R"({"portal": ")" + portal_.url() + R"(/"})");
    portal_.on("GET", "/files/installer.exe",
               testsupport::Reply(200, kInstaller, "application/octet-stream"));
  }

  // Returns an entry that install() accepts as it stands: a link under the portal with the right
  // digest and size, and no publisher. Tests then spoil one field, so a refusal can be put down to
  // that field.
  manifest::Component component(std::string url = "") {
    manifest::Component c;
    c.Version = "0.31";
    c.URL = url.empty() ? portal_.url() + "/files/installer.exe" : url;
    c.SHA256 = crypto::sha256Hex(kInstaller);
    c.Size = static_cast<std::int64_t>(kInstaller.size());
    return c;
  }

  // Writes bootstrap.json with the given components.
  void bootstrap(const std::map<std::string, manifest::Component>& comps,
                 const std::string& extra = "") {
    // The JSON is put together without escaping, so names, versions and links must not contain
    // quotes or backslashes.
    std::string text = R"({"components": {)";
    bool first = true;
    for (const auto& [name, c] : comps) {
      if (!first) text += ",";
      first = false;
      text += "\"" + name + R"(": {"version": ")" + c.Version + R"(", "url": ")" + c.URL +
              R"(", "sha256": ")" + c.SHA256 + R"(", "size": )" + std::to_string(c.Size) +
              (c.Publisher.empty() ? "" : R"(, "publisher": ")" + c.Publisher + "\"") + "}";
    }
    // extra lands behind the components object and therefore has to begin with a comma, as in
    // PassConfiguresRustDeskAndRotatesItsPassword.
    text += "}" + extra + "}";
    writeText(dir_ / "bootstrap.json", text);
  }

  // The updater receives the platform plat_ points to at this moment, so a test that swaps plat_
  // has to do it before calling make().
  std::shared_ptr<Updater> make(UpdaterOptions o = {}) {
    return newUpdater(dir_.string(), "0.6.0", plat_, std::move(o));
  }

  testsupport::TempDir tmp_{"varlo-install"};
  fs::path dir_ = tmp_.path();
  testsupport::FakePortal portal_;
  std::shared_ptr<FakePlatform> plat_ = std::make_shared<FakePlatform>();
};

TEST_F(UpdaterInstall, InstallDecision) {
  struct Case {
    const char* name;
    std::string component;
    std::string installed;  // "varlo": the service's own 0.6.0 whatever is set
    std::string approved;
    bool apply;
    bool autoUpdate;
    bool install;
    std::string state;  // afterwards, installed version unchanged
  };
  // A missing tool is installed even by an automatic pass, while an outdated one waits for apply
  // or the auto setting. 0.31.0 equals 0.31, and a newer version is never replaced by the approved
  // one. For "varlo" the installed version is 0.6.0, so 0.7.0 is outdated even though the platform
  // reports nothing.
  const Case cases[] = {
      {"missing, automatic pass", "netbird", "", "0.31", false, false, true, "error"},
      {"outdated, automatic pass", "netbird", "0.30", "0.31", false, false, false, "outdated"},
      {"outdated, apply", "netbird", "0.30", "0.31", true, false, true, "error"},
      {"outdated, auto", "netbird", "0.30", "0.31", false, true, true, "error"},
      {"up to date, apply", "netbird", "0.31.0", "0.31", true, false, false, "ok"},
      {"newer, apply", "netbird", "0.32", "0.31", true, true, false, "ok"},
      {"client never installed as missing", "varlo", "", "0.6.0", true, false, false, "ok"},
      {"client outdated, automatic", "varlo", "", "0.7.0", false, false, false, "outdated"},
      {"client outdated, apply", "varlo", "", "0.7.0", true, false, true, "error"},
      {"client outdated, auto", "varlo", "", "0.7.0", false, true, true, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat_ = std::make_shared<FakePlatform>();
    plat_->setInstalled(c.component, c.installed);
    // The installer "fails" so the installed version stays as set.
    plat_->runInstaller = [](const std::string&, const std::string&) -> Result<void> {
      return fail(Error("exit status 1"));
    };
    // Replaces the file from SetUp, this time with the row's auto setting.
    writeText(dir_ / "service.json", R"({"portal": ")" + portal_.url() + R"(", "auto": )" +
                                         (c.autoUpdate ? "true" : "false") + "}");
    auto comp = component();
    comp.Version = c.approved;
    bootstrap({{c.component, comp}});
    auto u = make();
    ASSERT_TRUE(u->Check(Context(), c.apply));
    EXPECT_EQ(plat_->count("RunInstaller"), c.install ? 1 : 0);
    auto status = u->Status();
    for (const auto& row : status.Components) {
      // The status may list other components as well; the row's expectation is about its own.
      if (row.Name != c.component) continue;
      EXPECT_EQ(row.State, c.state);
      if (c.install) {
        EXPECT_EQ(row.Error, "installation : exit status 1");
      }
    }
    // A failed installer leaves its file behind, so the directory is cleared before the next row.
    fs::remove_all(dir_ / "updates");
  }
}

TEST_F(UpdaterInstall, SuccessfulPassInstallsInOrderAndCleansUp) {
  LogCapture logs;
  auto nb = component();
  auto rd = component();
  rd.Version = "1.3";
  auto v = component();
  v.Version = "0.7.0";
  bootstrap({{"netbird", nb}, {"rustdesk", rd}, {"varlo", v}});
  std::vector<std::string> seen;
  plat_->runInstaller = [&](const std::string& name, const std::string& path) -> Result<void> {
    // The file is deleted only after the installer has returned; while it runs, the path must be
    // valid.
    EXPECT_TRUE(fs::exists(path)) << path;
    seen.push_back(name);
    // As a real installer would, the hook raises the installed version, which is what turns the
    // state to "ok" afterwards. The value set for varlo has no effect, since the service goes by
    // its own 0.6.0.
    plat_->setInstalled(name, name == "netbird" ? "0.31" : "1.3");
    return {};
  };
  auto u = make();
  ASSERT_TRUE(u->Check(Context(), true));
  EXPECT_EQ(seen, (std::vector<std::string>{"netbird", "rustdesk", "varlo"}));
  auto calls = plat_->calls("RunInstaller");
  ASSERT_EQ(calls.size(), 3u);
  // The file name is built from component name, approved version and extension.
  EXPECT_EQ(calls[0].args[1], (dir_ / "updates" / "netbird-0.31.exe").string());
  EXPECT_EQ(calls[2].args[1], (dir_ / "updates" / "varlo-0.7.0.exe").string());
  // Installer files go after success, except the client's.
  EXPECT_FALSE(fs::exists(dir_ / "updates" / "netbird-0.31.exe"));
  EXPECT_FALSE(fs::exists(dir_ / "updates" / "rustdesk-1.3.exe"));
  EXPECT_TRUE(fs::exists(dir_ / "updates" / "varlo-0.7.0.exe"));
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "netbird 0.31 installed"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "varlo 0.7.0 installed"), lines.end());
  Status s = u->Status();
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(s.Components[0].State, "ok");
}

TEST_F(UpdaterInstall, UpdatingStateDuringInstallation) {
  bootstrap({{"netbird", component()}});
  Status during;
  auto u = make();
  plat_->runInstaller = [&](const std::string&, const std::string&) -> Result<void> {
    // Status() is called from inside the running pass. If the pass held the lock that Status()
    // needs while an installer runs, this line would hang.
    during = u->Status();
    return {};
  };
  ASSERT_TRUE(u->Check(Context(), false));
  EXPECT_TRUE(during.Busy);
  ASSERT_FALSE(during.Components.empty());
  EXPECT_EQ(during.Components[0].State, "updating");
  EXPECT_FALSE(u->Status().Busy);
}

TEST_F(UpdaterInstall, FailureLoggedAndKeptUntilSuccess) {
  LogCapture logs;
  // The link lies outside the portal and is not https, so the pass fails without a download. The
  // pass as a whole still returns success: the failure belongs to the component.
  bootstrap({{"netbird", component("http://other.invalid/n.exe")}});
  auto u = make();
  ASSERT_TRUE(u->Check(Context(), false));
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "netbird 0.31: lien refusé : http://other.invalid/n.exe"),
            lines.end());
  EXPECT_EQ(u->Status().Components[0].State, "error");
  bootstrap({{"netbird", component()}});
  ASSERT_TRUE(u->Check(Context(), false));
  // With the error cleared, the state again follows from the installed version.
  EXPECT_EQ(u->Status().Components[0].State, "missing");  // the fake installs nothing
  EXPECT_EQ(u->Status().Components[0].Error, "");
}

TEST_F(UpdaterInstall, UrlRule) {
  struct Case {
    std::string url;
    bool refused;
  };
  // The third row turns a port such as 8080 into 80800: the text still begins with the portal's
  // address, so a plain prefix comparison would accept it. The bare address has no path below it,
  // and the scheme must be written in small letters.
  const Case cases[] = {
      {portal_.url() + "/files/installer.exe", false},
      {"http://other.invalid/x.exe", true},
      {portal_.url() + "0/files/installer.exe", true},  // another port: not under the portal
      {portal_.url(), true},
      {"ftp://127.0.0.1/x.exe", true},
      {"HTTPS://127.0.0.1:1/x.exe", true},
      {"https://127.0.0.1:1/x.exe", false},  // allowed; the connection then fails
  };
  auto u = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = u->install(Context(), "netbird", component(c.url));
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "lien refusé : " + c.url);
    } else if (!r) {
      // A link that passes the rule may still fail, but then with a download error, which shows
      // that the rule itself let it through.
      EXPECT_TRUE(r.error().message().starts_with("téléchargement : ")) << r.error().message();
    }
  }
}

TEST_F(UpdaterInstall, EmptyPortalAdmitsNoPlainLink) {
  // With an empty portal address, "address plus slash" shrinks to "/", and a path such as
  // /files/installer.exe would match it. An empty address must therefore admit nothing.
  writeText(dir_ / "service.json", R"({"portal": ""})");
  auto u = make();
  auto r = u->install(Context(), "netbird", component("/files/installer.exe"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lien refusé : /files/installer.exe");
}

TEST_F(UpdaterInstall, DigestAndSizeRequired) {
  auto u = make();
  // One character less leaves 63 hex digits, which is handled like a missing digest.
  auto shortDigest = component();
  shortDigest.SHA256.pop_back();
  auto noSize = component();
  noSize.Size = 0;
  auto negative = component();
  negative.Size = -1;
  for (const auto& c : {shortDigest, noSize, negative}) {
    auto r = u->install(Context(), "netbird", c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empreinte ou taille manquante dans la liste des versions");
  }
  // The check comes before the download, so not one request is sent.
  EXPECT_EQ(portal_.requestCount(), 0u);
}

TEST(InstallerNames, ExtensionAndSafeVersion) {
  // The extension comes from the last part of the path, without the query and in small letters.
  // Neither a directory called a.msi nor a query ending in .msi counts, a backslash separates like
  // a slash, and .msix is not .msi. Everything else becomes .exe.
  const std::pair<const char*, const char*> ext[] = {
      {"https://h/a/NetBird.MSI?sig=1.exe", ".msi"},
      {"https://h/a/setup.msi", ".msi"},
      {"https://h/a/setup", ".exe"},
      {"https://h/a.msi/setup", ".exe"},
      {"https://h/dl?file=x.msi", ".exe"},
      {"https://h/a\\b.msi", ".msi"},
      {"https://h/a/b.msix", ".exe"},
  };
  for (const auto& [url, want] : ext) EXPECT_EQ(installerExtension(url), want) << url;
  EXPECT_EQ(safeVersion("1.2 beta/3"), "1.2_beta_3");
  EXPECT_EQ(safeVersion("v1.2-rc.1"), "v1.2-rc.1");
  // Replacement works byte by byte: the backslash and the colon give one underscore each, and é,
  // two bytes in UTF-8, gives two. Dots stay, but without a separator they cannot lead out of the
  // directory.
  EXPECT_EQ(safeVersion("..\\x:é"), ".._x___");
}

TEST_F(UpdaterInstall, MsiWithQueryAndOddVersionNameTheFile) {
  portal_.on("GET", "/files/NetBird.MSI", testsupport::Reply(200, kInstaller, "application/x-msi"));
  // The query ends in .exe on purpose: the file has to be named .msi after the path. The fake
  // portal finds its handler by the path without the query.
  auto c = component(portal_.url() + "/files/NetBird.MSI?token=a.exe");
  c.Version = "1.2 beta/3";
  auto u = make();
  ASSERT_TRUE(u->install(Context(), "netbird", c));
  auto calls = plat_->calls("RunInstaller");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[1], (dir_ / "updates" / "netbird-1.2_beta_3.msi").string());
}

TEST_F(UpdaterInstall, DownloadChecks) {
  const std::string body = kInstaller;
  portal_.on("GET", "/files/long", testsupport::Reply(200, body + std::string(5000, 'x')));
  portal_.on("GET", "/files/short", testsupport::Reply(200, body.substr(0, 5)));
  portal_.on("GET", "/files/missing", testsupport::Reply(404, "{}"));
  // Same length as the real installer, so the size check passes and the digest is what refuses it.
  portal_.on("GET", "/files/other", testsupport::Reply(200, std::string(body.size(), 'z')));
  portal_.on("GET", "/files/redirect", [&](http::Request&, http::ResponseWriter& w) {
    w.header().set("Location", portal_.url() + "/files/installer.exe");
    w.writeHeader(302);
  });
  struct Case {
    std::string path;
    std::string error;  // empty: success
    bool upperDigest = false;
  };
  const std::string size = std::to_string(body.size());
  // The long answer has 5000 extra bytes, yet the message says 33 instead of 32: reading stops at
  // the first byte too many, so a wrong file cannot fill the disk. Digests match in capitals too,
  // and a redirect to the installer is followed.
  const Case cases[] = {
      {"/files/installer.exe", ""},
      {"/files/installer.exe", "", true},
      {"/files/redirect", ""},
      {"/files/long", "taille " + std::to_string(body.size() + 1) + " au lieu de " + size},
      {"/files/short", "taille 5 au lieu de " + size},
      {"/files/missing", "le serveur a répondu 404"},
      {"/files/other", "empreinte différente de celle validée dans le portail"},
  };
  auto u = make();
  // download() is called directly here, so the test makes the directory; when install() is used it
  // need not exist beforehand.
  fs::create_directories(dir_ / "updates");
  const std::string dest = (dir_ / "updates" / "x.exe").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, the file of an earlier successful row would make the check for a missing file
    // fail in the rows that expect an error.
    fs::remove(dest);
    auto comp = component(portal_.url() + c.path);
    if (c.upperDigest) {
      for (char& ch : comp.SHA256) ch = static_cast<char>(std::toupper(ch));
    }
    auto r = u->download(Context(), comp, dest);
    // The data is collected under the .part name, which must be gone after success and failure
    // alike.
    EXPECT_FALSE(fs::exists(dest + ".part"));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      std::ifstream in(dest, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(got, body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(fs::exists(dest));
    }
  }
  // Through install, a download failure is wrapped.
  auto r = u->install(Context(), "netbird", component(portal_.url() + "/files/short"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "téléchargement : taille 5 au lieu de " + size);
}

TEST_F(UpdaterInstall, ReplacesAnEarlierInstallerFile) {
  fs::create_directories(dir_ / "updates");
  const std::string dest = (dir_ / "updates" / "x.exe").string();
  // The old file is longer than the new one, so writing over it without cutting it would leave a
  // tail. The stale .part must not become the beginning of the new download either.
  writeText(dest, "old and longer content than the new one, to be replaced");
  writeText(dest + ".part", "stale partial");
  auto u = make();
  ASSERT_TRUE(u->download(Context(), component(), dest));
  std::ifstream in(dest, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kInstaller);
  EXPECT_FALSE(fs::exists(dest + ".part"));
}

TEST_F(UpdaterInstall, CancelledDownloadFails) {
  portal_.on("GET", "/files/slow", [](http::Request&, http::ResponseWriter& w) {
    // Announces 100,000 bytes, sends seven and then stalls for 1.5 seconds, so the cancel after
    // 200 ms meets a transfer that is still open.
    w.header().set("Content-Length", "100000");
    (void)w.write("partial");
    (void)w.flush();
    std::this_thread::sleep_for(1500ms);
  });
  auto c = component(portal_.url() + "/files/slow");
  // Matches the announced length, so the declared size gives no reason of its own to refuse the
  // answer.
  c.Size = 100000;
  auto [ctx, cancel] = withCancel(Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto u = make();
  auto r = u->install(ctx, "netbird", c);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("téléchargement : ")) << r.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "updates" / "netbird-0.31.exe.part"));
}

TEST_F(UpdaterInstall, SignatureRefusalRemovesTheFile) {
  std::string checkedPath;
  // The signature is checked once the file has its final name and before the installer is started.
  // A refusal deletes the file, whereas a failed installer keeps it.
  plat_->checkSignature = [&](const std::string& path, const std::string&) -> Result<void> {
    checkedPath = path;
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".part"));
    return fail(Error("signé par \"Other\", attendu \"NetBird GmbH\""));
  };
  auto c = component();
  c.Publisher = "NetBird GmbH";
  auto u = make();
  auto r = u->install(Context(), "netbird", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature : signé par \"Other\", attendu \"NetBird GmbH\"");
  EXPECT_EQ(checkedPath, (dir_ / "updates" / "netbird-0.31.exe").string());
  EXPECT_EQ(plat_->calls("CheckSignature")[0].args[1], "NetBird GmbH");
  EXPECT_FALSE(fs::exists(checkedPath));
  EXPECT_FALSE(fs::exists(checkedPath + ".part"));
  EXPECT_EQ(plat_->count("RunInstaller"), 0);
}

TEST_F(UpdaterInstall, RelaunchMarkerAroundTheClientsInstaller) {
  struct Case {
    const char* name;
    bool appRunning;
    bool installerFails;
    bool markerDuring;
    bool markerAfter;
  };
  // The marker has to exist before the installer starts, because the client's installer may end
  // this service before install() returns. It is written only if the client was running, and taken
  // away when the installer fails, since nothing then needs a relaunch.
  const Case cases[] = {
      {"client running", true, false, true, true},
      {"client not running", false, false, false, false},
      {"installer fails", true, true, true, false},
  };
  auto c = component();
  c.Version = "0.7.0";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A marker kept by the row before would be mistaken for one written by this row.
    fs::remove(dir_ / "relaunch-app");
    plat_->setAppRunning(tc.appRunning);
    bool markerDuring = false;
    plat_->runInstaller = [&](const std::string&, const std::string&) -> Result<void> {
      markerDuring = fs::exists(dir_ / "relaunch-app");
      if (tc.installerFails) return fail(Error("exit status 2"));
      return {};
    };
    auto u = make();
    auto r = u->install(Context(), "varlo", c);
    EXPECT_EQ(r.has_value(), !tc.installerFails);
    if (!r) {
      EXPECT_EQ(r.error().message(), "installation : exit status 2");
    }
    EXPECT_EQ(markerDuring, tc.markerDuring);
    EXPECT_EQ(fs::exists(dir_ / "relaunch-app"), tc.markerAfter);
    // The client's installer file stays, as does a failed installer's.
    EXPECT_TRUE(fs::exists(dir_ / "updates" / "varlo-0.7.0.exe"));
  }
}

TEST_F(UpdaterInstall, FailedInstallerKeepsItsFile) {
  // The download and its checks have succeeded at this point; it is the installer's exit that
  // fails, and the file stays.
  plat_->runInstaller = [](const std::string&, const std::string&) -> Result<void> {
    return fail(Error("exit status 1603"));
  };
  auto u = make();
  auto r = u->install(Context(), "netbird", component());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "installation : exit status 1603");
  EXPECT_TRUE(fs::exists(dir_ / "updates" / "netbird-0.31.exe"));
}

class Relaunch : public UpdaterInstall {
 protected:
  // A marker whose modification time lies `age` back.
  void marker(Duration age) {
    // The file is written first and dated second, as writing would reset its time.
    writeText(dir_ / "relaunch-app", "");
    auto when = std::chrono::file_clock::now() -
                std::chrono::duration_cast<std::chrono::file_clock::duration>(age);
    fs::last_write_time(dir_ / "relaunch-app", when);
  }
};

TEST_F(Relaunch, Table) {
  struct Case {
    const char* name;
    bool marker;
    Duration age;
    bool appRunning;
    int failures;  // LaunchApp fails this many times first
    int launches;  // LaunchApp calls expected
    bool logged;
  };
  // The age limit lies between nine and eleven minutes. Two failures lead to a third call that
  // succeeds; with 100 failures the attempts end after 24 and the last error is logged. The marker
  // is gone at the end in every row, even when it was too old or the client was already running.
  const Case cases[] = {
      {"no marker", false, 0s, false, 0, 0, false},
      {"fresh marker", true, 1min, false, 0, 1, false},
      {"nine minutes", true, 9min, false, 2, 3, false},
      {"eleven minutes", true, 11min, false, 0, 0, false},
      {"client already running", true, 1min, true, 0, 0, false},
      {"every attempt fails", true, 1min, false, 100, 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // A new platform per row starts the LaunchApp count at zero; it has to be in place before
    // make() hands it on.
    plat_ = std::make_shared<FakePlatform>();
    plat_->setAppRunning(c.appRunning);
    int calls = 0;
    plat_->launchApp = [&]() -> Result<void> {
      if (++calls <= c.failures) return fail(Error("aucune session ouverte"));
      return {};
    };
    fs::remove(dir_ / "relaunch-app");
    if (c.marker) marker(c.age);
    auto u = make();
    // The second argument is the pause between attempts, kept at 1 ms so that 24 of them take
    // hardly any time.
    u->relaunchApp(Context(), 1ms);
    EXPECT_FALSE(fs::exists(dir_ / "relaunch-app"));
    EXPECT_EQ(plat_->count("LaunchApp"), c.launches);
    auto lines = logs.lines();
    bool logged = std::find(lines.begin(), lines.end(), "relaunch app: aucune session ouverte") !=
                  lines.end();
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(Relaunch, ClientStartedMeanwhileStopsTheAttempts) {
  marker(0s);
  plat_->launchApp = [&]() -> Result<void> {
    plat_->setAppRunning(true);  // the user started it by hand
    return fail(Error("aucune session ouverte"));
  };
  auto u = make();
  u->relaunchApp(Context(), 1ms);
  // The client is looked for again before a second attempt, so one that was started by hand is not
  // launched twice.
  EXPECT_EQ(plat_->count("LaunchApp"), 1);
}

TEST_F(Relaunch, StopEndsTheWaitAtOnce) {
  marker(0s);
  plat_->launchApp = []() -> Result<void> { return fail(Error("aucune session ouverte")); };
  auto u = make();
  auto [ctx, cancel] = withCancel(Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  // With an hour between attempts, the call can return in time only if the cancel, about 100 ms
  // after the start, breaks into the wait. The 5-second limit leaves room for a slow machine.
  u->relaunchApp(ctx, 1h);
  t.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(plat_->count("LaunchApp"), 1);
}

// A platform that records when each pass begins and ends (InstalledVersion of netbird
// is a pass's first platform read and takes `passLength`).
class TimedPlatform : public FakePlatform {
 public:
  std::string InstalledVersion(const std::string& name) override {
    if (name == "netbird") {
      // The lock is released before the sleep, so that passes() can be polled from the test's
      // thread while a pass is under way.
      std::lock_guard lock(mu);
      starts.push_back(Clock::now());
    }
    if (name == "netbird") std::this_thread::sleep_for(passLength);
    if (name == "netbird") {
      std::lock_guard lock(mu);
      ends.push_back(Clock::now());
    }
    return FakePlatform::InstalledVersion(name);
  }
  // Counts the reads that have finished, so each counted pass has both a start and an end
  // recorded.
  std::size_t passes() {
    std::lock_guard lock(mu);
    return ends.size();
  }
  std::mutex mu;
  std::vector<TimePoint> starts, ends;
  Duration passLength = 150ms;
};

TEST_F(UpdaterInstall, ScheduleWaitsFirstThenPeriodAfterEachPass) {
  bootstrap({{"netbird", component()}});
  auto timed = std::make_shared<TimedPlatform>();
  // Installed and approved versions are equal, so no installer runs and the length of a pass is
  // set mainly by passLength.
  timed->setInstalled("netbird", "0.31");
  UpdaterOptions o;
  o.firstWait = 300ms;
  o.period = 200ms;
  auto u = newUpdater(dir_.string(), "0.6.0", timed, o);
  auto [ctx, cancel] = withCancel(Context());
  const auto begin = Clock::now();
  std::thread run([&, ctx = ctx] { u->Run(ctx); });
  // Three passes need about 300 + 3 × 150 + 2 × 200 = 1150 ms; the loop gives them roughly 5
  // seconds.
  for (int i = 0; i < 500 && timed->passes() < 3; ++i) std::this_thread::sleep_for(10ms);
  cancel();
  run.join();
  std::lock_guard lock(timed->mu);
  ASSERT_GE(timed->ends.size(), 3u);
  EXPECT_GE(timed->starts[0] - begin, 300ms);
  for (std::size_t i = 1; i < timed->ends.size(); ++i) {
    // The period counts from the end of a pass. Counted from its start, the gap would be just 200
    // - 150 = 50 ms and this check would fail.
    EXPECT_GE(timed->starts[i] - timed->ends[i - 1], 200ms) << i;
  }
}

TEST_F(UpdaterInstall, StopDuringWaitsEndsRun) {
  bootstrap({{"netbird", component()}});
  // The first value holds Run in its first wait, the second lets one pass through and holds it in
  // the one-hour period.
  for (Duration firstWait : {Duration(1h), Duration(0ms)}) {
    auto timed = std::make_shared<TimedPlatform>();
    timed->passLength = 0ms;
    timed->setInstalled("netbird", "0.31");
    UpdaterOptions o;
    o.firstWait = firstWait;
    o.period = 1h;
    auto u = newUpdater(dir_.string(), "0.6.0", timed, o);
    auto [ctx, cancel] = withCancel(Context());
    // Atomic, since the thread running Run sets it while the test's thread polls it.
    std::atomic<bool> returned{false};
    std::thread run([&, ctx = ctx] {
      u->Run(ctx);
      returned = true;
    });
    // Long enough for the row without a first wait to finish its pass and reach the period; Run
    // must not have returned by then.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned);
    cancel();
    for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(returned) << "Run did not return within 2 s of the stop";
    run.join();
    // A stop during the first wait: no pass at all; during the period: exactly one.
    EXPECT_EQ(timed->passes(), firstWait == Duration(1h) ? 0u : 1u);
  }
}

TEST_F(UpdaterInstall, RunLogsAFailedPass) {
  LogCapture logs;
  UpdaterOptions o;
  o.firstWait = 0ms;
  o.period = 1h;
  // No bootstrap.json is written and there is no cache, and a plain http portal is not asked for
  // the manifest, so the pass finds no list at all.
  auto u = make(o);
  auto [ctx, cancel] = withCancel(Context());
  std::thread run([&, ctx = ctx] { u->Run(ctx); });
  std::string want =
      "check: aucune liste de versions (portail injoignable et pas de liste fournie avec "
      "l'installeur)";
  bool seen = false;
  // The pass runs in the other thread, so its log line is awaited for up to about 5 seconds.
  for (int i = 0; i < 500 && !seen; ++i) {
    auto lines = logs.lines();
    seen = std::find(lines.begin(), lines.end(), want) != lines.end();
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  cancel();
  run.join();
  EXPECT_TRUE(seen);
}

TEST_F(UpdaterInstall, PassConfiguresRustDeskAndRotatesItsPassword) {
  // The rotation posts to the portal before it sets the password; without a good answer here
  // SetRustDeskPassword would not be called.
  portal_.on("POST", "/api/v1/self/rustdesk", testsupport::Reply(200, "{}"));
  auto rd = component();
  rd.Version = "1.3";
  bootstrap({{"rustdesk", rd}}, R"(, "rustdeskHost": "rd.example.com", "rustdeskKey": "KEY")");
  // The approved version is already installed, so the pass has nothing to download but still
  // configures the tool and renews its password.
  plat_->setInstalled("rustdesk", "1.3");
  auto u = make();
  ASSERT_TRUE(u->Check(Context(), false));
  auto applied = plat_->calls("ApplyRustDeskConfig");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].args[0], manifest::RustDeskConfig("rd.example.com", "KEY"));
  EXPECT_EQ(plat_->count("SetRustDeskPassword"), 1);
  ASSERT_TRUE(portal_.waitForRequests(1));
  // The post is the very first request, which also shows that neither a manifest nor an installer
  // was fetched before it.
  EXPECT_EQ(portal_.requests()[0].path, "/api/v1/self/rustdesk");
}

}  // namespace
}  // namespace varlo::service
