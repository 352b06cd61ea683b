// The updater's state: configuration, manifest sources from local copies, status
// rules, Refresh, filesKey and the busy rule. Installations and the portal are in
// updater_install_test.cpp and updater_https_test.cpp.
#include "service/updater.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/buildinfo.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::service {
namespace {

using testsupport::writeText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakePlatform;

// A manifest text with the given versions ("" leaves the component out).
std::string manifestText(const std::string& netbird, const std::string& rustdesk,
                         const std::string& tightvnc, const std::string& varlo,
                         const std::string& extra = "") {
  std::string out = R"({"components": {)";
  bool first = true;
  // The comma goes in front of an entry once one has been written, so leaving out "netbird" leaves
  // no stray comma before "rustdesk". Versions are inserted without escaping and must hold no
  // quotes.
  auto add = [&](const char* name, const std::string& v) {
    if (v.empty()) return;
    if (!first) out += ",";
    first = false;
    // The host is under .invalid, a name reserved so that it does not resolve. A pass that tries
    // such an entry gets an error about the link instead of a download.
    out += std::string("\"") + name + R"(": {"version": ")" + v +
           R"(", "url": "http://elsewhere.invalid/i.exe", "sha256": "00", "size": 1})";
  };
  add("netbird", netbird);
  add("rustdesk", rustdesk);
  add("tightvnc", tightvnc);
  add("varlo", varlo);
  // The extra text lands after the components object has closed, so it adds top-level members and
  // must bring its own leading comma, as FilesKey does with `, "filesKey": "..."`.
  out += "}" + extra + "}";
  return out;
}

// Each test gets its own directory, clock and platform. Updaters from make() share them with the
// test, which can therefore change files, time or installed versions after the updater exists.
class UpdaterState : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plain HTTP on loopback: the portal is never asked, local copies serve.
    writeText(dir_ / "service.json", R"({"portal": "http://127.0.0.1:9"})");
  }

  // The clock in the options is replaced whatever the caller set; the other options go through. A
  // test that needs another platform has to call newUpdater itself.
  std::shared_ptr<Updater> make(UpdaterOptions o = {}) {
    o.clock = clock_.clock();
    return newUpdater(dir_.string(), "0.6.0", plat_, std::move(o));
  }

  testsupport::TempDir tmp_{"varlo-updater"};
  // Must stay below tmp_: members are initialised in declaration order and this one reads tmp_.
  fs::path dir_ = tmp_.path();
  // The expected CheckedAt values count from this clock's start, 1'800'000'000 seconds.
  FakeClock clock_;
  std::shared_ptr<FakePlatform> plat_ = std::make_shared<FakePlatform>();
};

// Members are judged one by one: a wrong type costs that member its value and leaves the others as
// read, while a text that is not a JSON object gives all the defaults.
TEST_F(UpdaterState, ConfigDefaultsAndLeniency) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::string portal;
    bool autoUpdate;
    bool noFiles;
  };
  const std::string def = build::kDefaultPortal;
  const Case cases[] = {
      {"missing file", nullptr, def, false, false},
      {"not json", "{portal:", def, false, false},
      {"not an object", "[1]", def, false, false},
      {"all members", R"({"portal":"https://p.example","auto":true,"noFiles":true})",
       "https://p.example", true, true},
      {"letter case ignored", R"({"PORTAL":"https://p.example","Auto":true})", "https://p.example",
       true, false},
      {"wrong type keeps its default",
       R"({"portal":"https://p.example","auto":"yes","noFiles":true})", "https://p.example", false,
       true},
      {"wrong type portal", R"({"portal":12,"auto":true})", def, true, false},
      {"trailing slashes removed", R"({"portal":"https://p.example//"})", "https://p.example",
       false, false},
      {"unknown keys ignored", R"({"other":1,"auto":true})", def, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file from SetUp or from the row before; otherwise the row without a text would
    // read an old configuration.
    fs::remove(dir_ / "service.json");
    if (c.text != nullptr) writeText(dir_ / "service.json", c.text);
    Config cfg = readConfig(dir_.string());
    EXPECT_EQ(cfg.Portal, c.portal);
    EXPECT_EQ(cfg.Auto, c.autoUpdate);
    EXPECT_EQ(cfg.NoFiles, c.noFiles);
    // The updater has to arrive at the same portal as the direct read, so it is made after the
    // row's file is in place.
    EXPECT_EQ(make()->config().Portal, c.portal);
  }
}

TEST_F(UpdaterState, LocalSourcesInOrder) {
  auto u = make();
  // Neither local copy exists yet and the portal is not asked, so the fetch has nothing left to
  // try and must return an error.
  auto none = u->fetchManifest(Context());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "aucune liste de versions (portail injoignable et pas de liste fournie avec "
            "l'installeur)");

  writeText(dir_ / "bootstrap.json", manifestText("1.0", "", "", ""));
  auto boot = u->fetchManifest(Context());
  ASSERT_TRUE(boot) << boot.error().message();
  EXPECT_EQ(boot->source, "bootstrap");
  EXPECT_EQ(boot->manifest->find("netbird")->Version, "1.0");
  // Never written from the bootstrap copy.
  EXPECT_FALSE(fs::exists(dir_ / "manifest-cache.json"));

  // A cache that does not parse is passed over like a missing one; the fetch goes on to the
  // bootstrap copy instead of failing.
  writeText(dir_ / "manifest-cache.json", "not json");
  EXPECT_EQ(u->fetchManifest(Context())->source, "bootstrap");

  // With both copies readable the cache wins: 2.0 comes back although the bootstrap copy still
  // says 1.0.
  writeText(dir_ / "manifest-cache.json", manifestText("2.0", "", "", ""));
  auto cache = u->fetchManifest(Context());
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->source, "cache");
  EXPECT_EQ(cache->manifest->find("netbird")->Version, "2.0");
}

TEST_F(UpdaterState, StatusBeforeFirstLoad) {
  // Only netbird is given a version here. The 0.6.0 expected for varlo is the version that make()
  // hands to newUpdater.
  plat_->setInstalled("netbird", "0.30.0");
  auto u = make();
  Status s = u->Status();
  // Zero means that no list has been loaded. Without a list there is no approved version to
  // compare with, so each row is "unknown", installed or not.
  EXPECT_EQ(s.CheckedAt, 0);
  EXPECT_EQ(s.Source, "");
  EXPECT_FALSE(s.Busy);
  EXPECT_FALSE(s.Auto);
  // A Remote Desktop host and no TightVNC: no row for it.
  ASSERT_EQ(s.Components.size(), 3u);
  EXPECT_EQ(s.Components[0],
            (ComponentStatus{"netbird", "NetBird (VPN)", "0.30.0", "", "unknown", ""}));
  EXPECT_EQ(s.Components[1].Name, "rustdesk");
  EXPECT_EQ(s.Components[1].Installed, "");
  EXPECT_EQ(s.Components[1].State, "unknown");
  EXPECT_EQ(s.Components[2], (ComponentStatus{"varlo", "App Varlo", "0.6.0", "", "unknown", ""}));
  // The exact text fixes the member order and shows that an empty error is left out while empty
  // "installed" and "approved" stay. The j delimiter is needed because the label "NetBird (VPN)"
  // followed by its quote would end a plain raw string.
  EXPECT_EQ(encodeStatus(s),
            R"j({"components":[{"name":"netbird","label":"NetBird (VPN)","installed":"0.30.0",)j"
            R"j("approved":"","state":"unknown"},{"name":"rustdesk","label":"RustDesk (prise )j"
            R"j(de contrôle)","installed":"","approved":"","state":"unknown"},{"name":"varlo",)j"
            R"j("label":"App Varlo","installed":"0.6.0","approved":"","state":"unknown"}],)j"
            R"j("busy":false,"checkedAt":0,"source":"","auto":false})j");
  // No components must encode as an empty array, not as null or a missing member.
  EXPECT_EQ(encodeStatus(Status{}),
            R"({"components":[],"busy":false,"checkedAt":0,"source":"","auto":false})");
}

// TightVNC matters when the PC has no Remote Desktop host, or when it is already there and so has
// to be kept up to date. The status row must follow the same rule as wanted().
TEST_F(UpdaterState, TightVNCWantedWithoutRDPHostOrWhenInstalled) {
  struct Case {
    bool rdp;
    std::string installed;
    bool wanted;
  };
  const Case cases[] = {{true, "", false}, {false, "", true}, {true, "2.8", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rdp) + " " + c.installed);
    plat_->setHasRDPHost(c.rdp);
    // An empty version stands for "not installed". Both settings are written in each row because
    // the platform object is shared by all three.
    plat_->setInstalled("tightvnc", c.installed);
    auto u = make();
    EXPECT_EQ(u->wanted("tightvnc"), c.wanted);
    bool row = false;
    for (const auto& r : u->Status().Components) row = row || r.Name == "tightvnc";
    EXPECT_EQ(row, c.wanted);
    EXPECT_TRUE(u->wanted("netbird"));
  }
}

TEST_F(UpdaterState, StatusStatesAfterAPass) {
  // netbird outdated, rustdesk missing (refused link: error), tightvnc ok, varlo newer.
  writeText(dir_ / "bootstrap.json", manifestText("0.31", "1.3", "2.8", "0.5.9"));
  // Without a Remote Desktop host TightVNC gets a row, which makes four and puts varlo at index 3.
  plat_->setHasRDPHost(false);
  plat_->setInstalled("netbird", "0.30");
  // Approved is "2.8" and installed "2.8.0": a missing last number counts as zero, so the two are
  // equal and the state is "ok".
  plat_->setInstalled("tightvnc", "2.8.0");
  auto u = make();
  // The pass as a whole succeeds even though one component fails; that failure is reported in the
  // component's own row.
  ASSERT_TRUE(u->Check(Context(), false));
  Status s = u->Status();
  EXPECT_EQ(s.Source, "bootstrap");
  EXPECT_EQ(s.CheckedAt, 1'800'000'000);
  ASSERT_EQ(s.Components.size(), 4u);
  EXPECT_EQ(s.Components[0].State, "outdated");
  EXPECT_EQ(s.Components[0].Approved, "0.31");
  EXPECT_EQ(s.Components[1].State, "error");
  // The link is refused before an installer is started, which is why the RunInstaller count below
  // is still zero.
  EXPECT_EQ(s.Components[1].Error, "lien refusé : http://elsewhere.invalid/i.exe");
  EXPECT_EQ(s.Components[2].State, "ok");
  // Installed 0.6.0 is above the approved 0.5.9. A newer version is accepted and not reported as
  // outdated.
  EXPECT_EQ(s.Components[3].State, "ok");
  EXPECT_EQ(s.Components[3].Installed, "0.6.0");
  // Only the missing component was tried: an outdated one waits for "apply".
  EXPECT_EQ(plat_->count("RunInstaller"), 0);

  // Installed meanwhile at the approved version: "ok", the old error hidden.
  plat_->setInstalled("rustdesk", "1.3.0");
  // No second pass has run: Status asks the platform for the installed version again and works out
  // the state from that, so 1.3.0 against the approved 1.3 gives "ok".
  s = u->Status();
  EXPECT_EQ(s.Components[1].State, "ok");
  EXPECT_EQ(s.Components[1].Error, "");
}

// A null entry must give neither a crash nor an install attempt: its row stays "unknown" without
// an error. The netbird entry is real but has no link, so it is tried and fails, with nothing
// after the colon.
TEST_F(UpdaterState, NullEntryCountsAsAbsent) {
  writeText(dir_ / "bootstrap.json",
            R"({"components": {"tightvnc": null, "netbird": {"version": "1"}}})");
  plat_->setHasRDPHost(false);
  auto u = make();
  ASSERT_TRUE(u->Check(Context(), false));
  Status s = u->Status();
  ASSERT_EQ(s.Components.size(), 4u);
  EXPECT_EQ(s.Components[2].Name, "tightvnc");
  EXPECT_EQ(s.Components[2].State, "unknown");
  EXPECT_EQ(s.Components[2].Approved, "");
  EXPECT_EQ(s.Components[0].State, "error");  // netbird tried: no link
  EXPECT_EQ(s.Components[0].Error, "lien refusé : ");
}

TEST_F(UpdaterState, RefreshLoadsAtMostOnceIn20Seconds) {
  writeText(dir_ / "bootstrap.json", manifestText("1.0", "", "", ""));
  UpdaterOptions o;
  o.refreshMinAge = 20s;
  auto u = make(o);
  // Index 0 is netbird, the one component in these lists, so its approved version tells which list
  // was loaded last.
  auto approved = [&] { return u->Status().Components[0].Approved; };

  u->Refresh(Context());
  EXPECT_EQ(approved(), "1.0");
  EXPECT_EQ(u->Status().CheckedAt, 1'800'000'000);

  writeText(dir_ / "bootstrap.json", manifestText("2.0", "", "", ""));
  // At 19 s the new list is ignored; one second later, at exactly 20 s, it is read. The limit is
  // inclusive, and CheckedAt moves from 1'800'000'000 to 1'800'000'020.
  clock_.advance(19s);
  u->Refresh(Context());
  EXPECT_EQ(approved(), "1.0");
  clock_.advance(1s);
  u->Refresh(Context());
  EXPECT_EQ(approved(), "2.0");
  EXPECT_EQ(u->Status().CheckedAt, 1'800'000'020);
  EXPECT_EQ(u->Status().Source, "bootstrap");
}

// Refresh has no result to test, so a failed load shows only in what it leaves alone: the time
// stays 0 and the source empty.
TEST_F(UpdaterState, RefreshWithoutManifestIsSilent) {
  auto u = make();
  u->Refresh(Context());
  EXPECT_EQ(u->Status().CheckedAt, 0);
  EXPECT_EQ(u->Status().Source, "");
}

// A platform whose InstalledVersion("netbird") blocks while a gate is closed, to hold
// a pass in progress.
class GatedPlatform : public FakePlatform {
 public:
  // The lock is released before the base class is called. The gate holds any caller, so a test
  // must not ask for netbird's version on its own thread before open(), or it would wait for
  // itself.
  std::string InstalledVersion(const std::string& name) override {
    if (name == "netbird") {
      std::unique_lock lock(gateMu_);
      if (closed_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !closed_; });
      }
    }
    return FakePlatform::InstalledVersion(name);
  }
  void close() {
    std::lock_guard lock(gateMu_);
    closed_ = true;
  }
  // The limit keeps a pass that does not reach the gate from hanging the test here. The wait
  // returns in both cases without telling which one it was.
  void waitEntered() {
    std::unique_lock lock(gateMu_);
    cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(gateMu_);
    closed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex gateMu_;
  std::condition_variable cv_;
  bool closed_ = false;
  // Not reset by close() or open(), so waitEntered() is meaningful for one hold per object.
  // Guarded by gateMu_, like closed_.
  bool entered_ = false;
};

TEST_F(UpdaterState, SecondPassAndRefreshTurnedAwayWhileBusy) {
  writeText(dir_ / "bootstrap.json", manifestText("1.0", "", "", ""));
  auto gated = std::make_shared<GatedPlatform>();
  gated->setInstalled("netbird", "1.0");
  UpdaterOptions o;
  o.clock = clock_.clock();
  auto u = newUpdater(dir_.string(), "0.6.0", gated, o);

  gated->close();
  // The async policy is required: a deferred call would not start until first.get(), and
  // waitEntered() would wait for a pass that is not running.
  auto first = std::async(std::launch::async, [&] { return u->Check(Context(), false); });
  gated->waitEntered();

  // This call must be refused at once. If it waited for its turn the test would be stuck, since
  // the gate is opened further down on this same thread.
  auto second = u->Check(Context(), false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "une mise à jour est déjà en cours");

  // A Refresh during the pass is dropped, even with a newer list.
  writeText(dir_ / "bootstrap.json", manifestText("2.0", "", "", ""));
  // The hour makes sure that the Refresh is dropped because of the running pass and not because
  // the last load is too recent.
  clock_.advance(1h);
  u->Refresh(Context());

  gated->open();
  ASSERT_TRUE(first.get());
  Status s = u->Status();
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(s.Components[0].Approved, "1.0");
  // The time is that of the pass's own load, taken before the clock moved by an hour.
  EXPECT_EQ(s.CheckedAt, 1'800'000'000);
}

TEST_F(UpdaterState, FilesKey) {
  struct Case {
    const char* name;
    std::string key;  // "filesKey" member, as written
    // Expected length of the decoded key. Anything but exactly 32 bytes gives an empty key; it is
    // neither cut nor padded.
    std::size_t want;
  };
  // Standard base64 of 32, 31 and 33 bytes.
  const std::string k32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string k31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
  const std::string k33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
  // The fifth row is k32 without its final "=", so missing padding alone is enough for a refusal.
  const Case cases[] = {
      {"32 bytes", k32, 32},
      {"31 bytes", k31, 0},
      {"33 bytes", k33, 0},
      {"not base64", "***", 0},
      {"url-safe alphabet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", 0},
      {"missing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before any load, the cache serves.
    writeText(
        dir_ / "manifest-cache.json",
        manifestText("1", "", "", "", c.key.empty() ? "" : R"(, "filesKey": ")" + c.key + "\""));
    auto u = make();
    auto key = u->filesKey();
    EXPECT_EQ(key.size(), c.want);
    if (c.want == 32) {
      // The expected bytes count up from 0 to 31, so a key that was shifted or reordered would be
      // noticed.
      for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(key[i], i);
    }
  }
  // After a load, the loaded manifest serves, not the cache.
  fs::remove(dir_ / "manifest-cache.json");
  writeText(dir_ / "bootstrap.json",
            manifestText("1", "", "", "", R"(, "filesKey": ")" + k32 + "\""));
  auto u = make();
  // The bootstrap copy holds a good key, yet the answer is empty: before a load only the cache is
  // looked at. Refresh then loads the bootstrap list and its key appears.
  EXPECT_TRUE(u->filesKey().empty());
  u->Refresh(Context());
  EXPECT_EQ(u->filesKey().size(), 32u);
}

}  // namespace
}  // namespace varlo::service
