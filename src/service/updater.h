// The component updater: the service's one object for the managed components
// (NetBird, RustDesk, TightVNC and Varlo itself). It reads the service configuration,
// obtains the approved-version manifest (portal, then its cache, then the copy
// shipped with the installer), reports each component's state, and runs the update
// pass (Check) and its schedule (Run): download, size and digest test, signer test,
// silent installer, then the remote-control tool steps.
//
// Thread-safety: one Updater is shared (std::shared_ptr) by the schedule, the control
// interface's request tasks and the file server. One mutex guards its changing state;
// it is never held across a network request, a download or an installer. Status holds
// it for its whole run, platform reads included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "manifest/manifest.h"
#include "service/platform.h"

namespace varlo::http {
class Client;
}

namespace varlo::json {
class Fields;
}

namespace varlo::service {

// Files of the service folder.
inline constexpr const char* kServiceConfigFile = "service.json";
inline constexpr const char* kManifestCacheFile = "manifest-cache.json";
inline constexpr const char* kBootstrapFile = "bootstrap.json";
inline constexpr const char* kUpdatesFolder = "updates";
inline constexpr const char* kRelaunchMarker = "relaunch-app";

// Durations and limits of the updater.
inline constexpr Duration kPortalTimeout = std::chrono::seconds(15);
inline constexpr Duration kDownloadTimeout = std::chrono::minutes(30);
inline constexpr Duration kFirstCheckDelay = std::chrono::seconds(20);
inline constexpr Duration kCheckPeriod = std::chrono::hours(6);
inline constexpr Duration kRefreshMinAge = std::chrono::seconds(20);
inline constexpr Duration kRelaunchMaxAge = std::chrono::minutes(10);
inline constexpr Duration kRelaunchInterval = std::chrono::seconds(5);
inline constexpr int kRelaunchAttempts = 24;
inline constexpr std::int64_t kManifestMaxBytes = 1 << 20;

// Messages of the updater.
inline constexpr const char* kMsgBusy = "une mise à jour est déjà en cours";
inline constexpr const char* kMsgNoManifest =
    "aucune liste de versions (portail injoignable et pas de liste fournie avec l'installeur)";

// The service configuration, read from service.json.
struct Config {
  std::string Portal;  // without a trailing "/"; default: the build's portal address
  bool Auto = false;
  bool NoFiles = false;  // left out when false
};

// Reads service.json of `dir` over the defaults, leniently: a missing or invalid file
// changes nothing, a member of the wrong type keeps its default. Never fails.
Config readConfig(const std::string& dir);

// One row of the status report.
struct ComponentStatus {
  std::string Name;
  std::string Label;
  std::string Installed;
  std::string Approved;
  std::string State;  // "unknown", "missing", "outdated", "ok", "error", "updating"
  std::string Error;  // left out when empty
  bool operator==(const ComponentStatus&) const = default;
};

// The status report served by the control interface and printed by "check".
struct Status {
  std::vector<ComponentStatus> Components;  // never null: [] when empty
  bool Busy = false;
  std::int64_t CheckedAt = 0;  // whole seconds since 1970, 0 before the first load
  std::string Source;          // "portal", "cache", "bootstrap" or empty
  bool Auto = false;
};

// JSON forms (base/json.h) of the configuration and the status.
void describe(Config& c, json::Fields& f);
void describe(ComponentStatus& c, json::Fields& f);
void describe(Status& s, json::Fields& f);

// The JSON form of the status: {"components":[...],"busy":...,"checkedAt":...,
// "source":...,"auto":...}, rows with "error" left out when empty.
std::string encodeStatus(const Status& status);

// The approved version made safe for a file name: every character other than an
// ASCII letter, digit, "-" or "." becomes "_".
std::string safeVersion(std::string_view version);

// The installer's extension for a download URL: ".msi" when the last element of the
// URL's path (before any "?") ends in ".msi" in any letter case, else ".exe".
std::string installerExtension(std::string_view url);

// What the updater's waits and limits are; tests shorten them.
struct UpdaterOptions {
  Duration portalTimeout = kPortalTimeout;
  Duration downloadTimeout = kDownloadTimeout;
  Duration firstWait = kFirstCheckDelay;
  Duration period = kCheckPeriod;
  Duration refreshMinAge = kRefreshMinAge;
  Duration relaunchMaxAge = kRelaunchMaxAge;
  Duration relaunchInterval = kRelaunchInterval;
  int relaunchAttempts = kRelaunchAttempts;
  // The wall clock for checkedAt, the Refresh age and the marker's age.
  WallClock clock;
  // A certificate file trusted besides the system's store (tests of the HTTPS
  // manifest request only; empty in the service).
  std::string extraCaFile;
};

class Updater {
 public:
  Updater(std::string dir, std::string version, std::shared_ptr<Platform> plat,
          UpdaterOptions options = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const Config& config() const { return cfg_; }
  const std::string& dir() const { return dir_; }
  const std::string& version() const { return version_; }
  Platform* platform() const { return plat_.get(); }
  // The 15-second client used for the portal (manifest, tool posts).
  http::Client* httpClient() const { return http_.get(); }

  // installed gives the installed version: the service's own for "varlo", else the
  // platform's answer (empty: not installed).
  std::string installed(const std::string& name);
  // path gives the service folder joined with a file name.
  std::string path(std::string_view name) const;
  // wanted tells whether a component belongs on this PC: all but "tightvnc", which is
  // wanted when installed already or when the PC has no Remote Desktop host.
  bool wanted(const std::string& name);

  struct Loaded {
    std::shared_ptr<const manifest::Manifest> manifest;
    std::string source;  // "portal", "cache" or "bootstrap"
  };
  // fetchManifest gets a manifest from the portal (https only, 1 MiB cap; the cache
  // is rewritten after a portal load), else from the cache, else from bootstrap.json.
  // Fails with kMsgNoManifest when none serves. `stop` bounds the portal request.
  Result<Loaded> fetchManifest(const Context& stop);

  // Status gives the status report (under the lock, platform reads included).
  service::Status Status();

  // Refresh loads a fresh manifest unless a pass runs or the last load is less than
  // refreshMinAge old; a load that ends while a pass runs is dropped. Silent.
  void Refresh(const Context& stop);

  // filesKey gives the 32-byte key for file tokens from the current manifest (or the
  // cache before the first load), or an empty key.
  std::vector<std::uint8_t> filesKey();

  // Check makes one pass over the catalogue. It fails only when no pass could be made
  // (kMsgBusy, or no manifest); a component's failure goes to the status and the log.
  Result<void> Check(const Context& stop, bool apply);

  // install installs one component from its manifest entry (French errors).
  Result<void> install(const Context& stop, const std::string& name,
                       const manifest::Component& component);

  // download fetches the installer into `destination` through "<destination>.part",
  // checking size (reading at most size + 1 bytes) and SHA-256 in one streaming pass;
  // the ".part" file is removed on failure. Honours `stop`.
  Result<void> download(const Context& stop, const manifest::Component& component,
                        const std::string& destination);

  // relaunchApp acts on the "relaunch-app" marker: deletes it and, when it is at most
  // relaunchMaxAge old, starts the client in the user's session, trying up to
  // relaunchAttempts times `interval` apart. Returns early when `stop` ends.
  void relaunchApp(const Context& stop, Duration interval);

  // Run is the schedule: the relaunch task, a first pass after firstWait, then one
  // pass `period` after the end of the previous one. Returns when `stop` ends.
  void Run(const Context& stop);

 private:
  SysTime now() const;
  void runTools(const Context& stop, const manifest::Manifest& m);

  const std::string dir_;
  const std::string version_;
  const Config cfg_;
  const std::shared_ptr<Platform> plat_;
  const UpdaterOptions opts_;
  const std::unique_ptr<http::Client> http_;

  std::atomic<bool> badPortalAnswer_{false};  // logged since the last good load

  std::mutex mu_;
  bool busy_ = false;                                   // guarded by mu_
  std::shared_ptr<const manifest::Manifest> manifest_;  // guarded by mu_
  std::string source_;                                  // guarded by mu_
  SysTime checkedAt_{};                                 // guarded by mu_
  std::map<std::string, std::string> errors_;           // guarded by mu_
  std::string updating_;                                // guarded by mu_
};

// newUpdater builds the updater of the service folder `dir`, with the configuration
// read from its service.json. Never fails.
std::shared_ptr<Updater> newUpdater(std::string dir, std::string version,
                                    std::shared_ptr<Platform> plat, UpdaterOptions options = {});

}  // namespace varlo::service
