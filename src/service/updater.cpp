// The updater's state: configuration, manifest sources, status, Refresh and filesKey.
// The update pass and its schedule are in updater_check.cpp.
#include "service/updater.h"

#include <filesystem>
#include <iterator>
#include <system_error>

#include "base/base64.h"
#include "base/buildinfo.h"
#include "base/json.h"
#include "base/log.h"
#include "net/http_client.h"
#include "platform/file_replace.h"
#include "service/portal_call.h"

namespace varlo::service {

namespace fs = std::filesystem;

void describe(Config& c, json::Fields& f) {
  f("portal", c.Portal);
  f("auto", c.Auto);
  f("noFiles", c.NoFiles, json::omitEmpty);
}

void describe(ComponentStatus& c, json::Fields& f) {
  f("name", c.Name);
  f("label", c.Label);
  f("installed", c.Installed);
  f("approved", c.Approved);
  f("state", c.State);
  f("error", c.Error, json::omitEmpty);
}

void describe(Status& s, json::Fields& f) {
  f("components", s.Components, json::neverNull);
  f("busy", s.Busy);
  f("checkedAt", s.CheckedAt);
  f("source", s.Source);
  f("auto", s.Auto);
}

std::string encodeStatus(const Status& status) {
  return json::encode(status);
}

namespace detail {

// A manifest from a local copy, or nullptr when it cannot be read or decoded.
std::shared_ptr<const manifest::Manifest> readManifestFile(const std::string& path) {
  auto text = platform::readWholeFile(path);
  if (!text) return nullptr;
  auto m = std::make_shared<manifest::Manifest>();
  if (!json::decode(*text, *m)) return nullptr;
  return m;
}

}  // namespace detail

Config readConfig(const std::string& dir) {
  Config cfg;
  cfg.Portal = build::kDefaultPortal;
  if (auto text = platform::readWholeFile(dir + "/" + kServiceConfigFile)) {
    Config read = cfg;
    // A member of the wrong type keeps its default; a file that is not JSON, or not
    // an object, changes nothing.
    if (json::decodeLenient(*text, read)) cfg = std::move(read);
  }
  while (!cfg.Portal.empty() && cfg.Portal.back() == '/') cfg.Portal.pop_back();
  return cfg;
}

namespace {

http::ClientOptions portalClientOptions(const std::string& version, const UpdaterOptions& o) {
  http::ClientOptions c;
  c.timeout = o.portalTimeout;
  c.userAgent = "VarloService/" + version;
  c.extraCaFile = o.extraCaFile;
  return c;
}

}  // namespace

Updater::Updater(std::string dir, std::string version, std::shared_ptr<Platform> plat,
                 UpdaterOptions options)
    : dir_(std::move(dir)),
      version_(std::move(version)),
      cfg_(readConfig(dir_)),
      plat_(std::move(plat)),
      opts_(std::move(options)),
      http_(std::make_unique<http::Client>(portalClientOptions(version_, opts_))) {}

Updater::~Updater() = default;

std::shared_ptr<Updater> newUpdater(std::string dir, std::string version,
                                    std::shared_ptr<Platform> plat, UpdaterOptions options) {
  return std::make_shared<Updater>(std::move(dir), std::move(version), std::move(plat),
                                   std::move(options));
}

SysTime Updater::now() const {
  return opts_.clock.now();
}

std::string Updater::installed(const std::string& name) {
  if (name == "varlo") return version_;
  return plat_->InstalledVersion(name);
}

std::string Updater::path(std::string_view name) const {
  return (fs::path(dir_) / fs::path(name)).string();
}

bool Updater::wanted(const std::string& name) {
  if (name != "tightvnc") return true;
  return !plat_->InstalledVersion(name).empty() || !plat_->HasRDPHost();
}

Result<Updater::Loaded> Updater::fetchManifest(const Context& stop) {
  if (cfg_.Portal.starts_with("https://")) {
    const PortalCaller portal(cfg_.Portal, version_);
    if (auto resp = portal.send(stop, *http_, {.path = "/api/v1/manifest"});
        resp && resp->status() == 200) {
      auto body = resp->readAll(stop, kManifestMaxBytes);
      resp->close();
      auto m = std::make_shared<manifest::Manifest>();
      if (body && json::decode(*body, *m)) {
        if (manifest::hasManifestShape(*body)) {
          badPortalAnswer_ = false;
          // A failed write of the cache is ignored: the next portal load tries again.
          // A refresh and a check may write at once: each through a temporary file of
          // its own, so the cache is always one whole answer.
          (void)platform::replaceFile(path(kManifestCacheFile), json::encode(*m, true));
          return Loaded{std::move(m), "portal"};
        }
        // An empty answer (null, {}, no components) would erase the files key and the
        // list: it counts as a failed load, logged once until a good one.
        if (!badPortalAnswer_.exchange(true)) {
          log::printf("manifest: the portal's answer holds no component list");
        }
      }
    }
  }
  if (auto m = detail::readManifestFile(path(kManifestCacheFile))) return Loaded{m, "cache"};
  if (auto m = detail::readManifestFile(path(kBootstrapFile))) return Loaded{m, "bootstrap"};
  return fail(Error(kMsgNoManifest));
}

service::Status Updater::Status() {
  std::lock_guard lock(mu_);
  service::Status s;
  s.Busy = busy_;
  s.Source = source_;
  s.Auto = cfg_.Auto;
  s.CheckedAt =
      checkedAt_ == SysTime{}
          ? 0
          : std::chrono::duration_cast<std::chrono::seconds>(checkedAt_.time_since_epoch()).count();
  for (const char* n : manifest::Names) {
    const std::string name = n;
    if (!wanted(name)) continue;
    ComponentStatus row;
    row.Name = name;
    row.Label = std::string(manifest::Labels(name));
    row.Installed = installed(name);
    row.State = "unknown";
    if (const manifest::Component* c = manifest_ ? manifest_->find(name) : nullptr) {
      row.Approved = c->Version;
      if (row.Installed.empty()) {
        row.State = "missing";
      } else if (manifest::Compare(row.Installed, row.Approved) < 0) {
        row.State = "outdated";
      } else {
        row.State = "ok";
      }
    }
    if (auto it = errors_.find(name);
        it != errors_.end() && !it->second.empty() && row.State != "ok") {
      row.State = "error";
      row.Error = it->second;
    }
    if (updating_ == name) row.State = "updating";
    s.Components.push_back(std::move(row));
  }
  return s;
}

void Updater::Refresh(const Context& stop) {
  {
    std::lock_guard lock(mu_);
    if (busy_ || now() - checkedAt_ < opts_.refreshMinAge) return;
  }
  auto loaded = fetchManifest(stop);
  if (!loaded) return;
  std::lock_guard lock(mu_);
  if (busy_) return;  // a pass started meanwhile: its own load wins
  manifest_ = std::move(loaded->manifest);
  source_ = std::move(loaded->source);
  checkedAt_ = now();
}

std::vector<std::uint8_t> Updater::filesKey() {
  std::shared_ptr<const manifest::Manifest> m;
  {
    std::lock_guard lock(mu_);
    m = manifest_;
  }
  if (!m) m = detail::readManifestFile(path(kManifestCacheFile));
  if (!m) return {};
  auto key = base64::Std.decode(m->FilesKey);
  if (!key || key->size() != 32) return {};
  return std::vector<std::uint8_t>(key->begin(), key->end());
}

}  // namespace varlo::service
