// The portal's store: technicians and their sessions, sites with their site keys,
// machines, shares, devices, approved versions, wake jobs and the file-token key,
// in one SQLite database ("portal.db") in the portal's data folder.
//
// Secrets: passwords are kept as scrypt hashes, session tokens and site keys as
// SHA-256 digests (the bearer text is shown once, when it is made). What must be
// given back (remote-control and device passwords, the file-token signing key) is
// sealed under the key of "secrets.key" beside the database (SecretBox).
//
// Thread-safety: every method takes the store's lock for its whole run; any thread
// may call any method.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "manifest/manifest.h"
#include "portal/credentials.h"
#include "portal/db.h"

namespace varlo::portal {

// The database file in the data folder.
inline constexpr const char* kDbFile = "portal.db";
// Roles: "admin" sees every site; "technicien" the sites granted to them.
inline constexpr const char* kRoleAdmin = "admin";
inline constexpr const char* kRoleTech = "technicien";
// A machine heard from within this time is online.
inline constexpr std::int64_t kOnlineWindow = 11 * 60;
// A relay that called within this time is active (its wake poll calls twice a minute).
inline constexpr std::int64_t kRelayWindow = 120;
// A wake request keeps a sleeping machine "waking" for this long.
inline constexpr std::int64_t kWakingWindow = 5 * 60;
// The wake poll without a position hands out the jobs of this last while.
inline constexpr std::int64_t kWakeReplayWindow = 60;
// The port of the file servers.
inline constexpr int kFilesPort = 47812;

// ---- Records on the wire (sites, agent and self calls) ----

struct UserView {
  std::string email, name, role;
};
struct DeviceView {
  std::int64_t id = 0;
  std::string name, driver, host;
  std::int64_t port = 0;
  std::int64_t statusAt = 0;
  json::Raw status;  // the relay's last report of it, as sent
};
struct MachineView {
  std::int64_t id = 0;
  std::string name, kind, vpnIp, lanIp, mac, rustdeskId, notes, webUrl, state;
  std::int64_t lastSeen = 0, powerAt = 0;
  std::optional<std::string> wake;
  std::string os;
  bool files = false;
};
struct SiteView {
  std::int64_t id = 0;
  std::string name, client, address;
  std::vector<MachineView> machines;
  std::vector<DeviceView> devices;
};
struct SitesResponse {
  UserView user;
  std::vector<SiteView> sites;
};
void describe(UserView& v, json::Fields& f);
void describe(DeviceView& v, json::Fields& f);
void describe(MachineView& v, json::Fields& f);
void describe(SiteView& v, json::Fields& f);
void describe(SitesResponse& v, json::Fields& f);

struct Target {  // one device for the relay to poll
  std::int64_t id = 0;
  std::string driver, host;
  std::int64_t port = 0;
  std::string secret;
};
struct DeviceList {
  std::int64_t interval = 0;
  std::vector<Target> devices;
};
void describe(Target& v, json::Fields& f);
void describe(DeviceList& v, json::Fields& f);

struct NetInfo {
  std::string gatewayMac, gatewayIp, address, iface;
};
void describe(NetInfo& v, json::Fields& f);

struct WakeJob {
  std::int64_t seq = 0;
  std::string mac, lanIp, name;
};
struct WakeResponse {
  std::int64_t seq = 0;
  std::vector<WakeJob> jobs;
};
void describe(WakeJob& v, json::Fields& f);
void describe(WakeResponse& v, json::Fields& f);

struct FilesRoot {
  std::string name;
  bool write = false;
};
struct FilesSession {
  std::string url, token;
  std::vector<FilesRoot> roots;
  std::int64_t expiresAt = 0;
};
void describe(FilesRoot& v, json::Fields& f);
void describe(FilesSession& v, json::Fields& f);

// ---- Records of the administration command line ----

struct TechnicianInfo {
  std::int64_t id = 0;
  std::string email, name, role;
  std::vector<std::int64_t> sites;
  std::string totpSecret;  // only when made
  std::string otpauth;     // only when made
};
struct SiteInfo {
  std::int64_t id = 0;
  std::string name, client, address;
  std::int64_t interval = 0;
  std::string siteKey;  // only when made
};
struct MachineInfo {
  std::int64_t id = 0, siteId = 0;
  std::string name, kind, vpnIp, lanIp, mac, rustdeskId, os, notes, webUrl;
};
struct ShareInfo {
  std::int64_t id = 0, machineId = 0;
  std::string name, path;
  bool write = false;
};
struct DeviceInfo {
  std::int64_t id = 0, siteId = 0;
  std::string name, driver, host;
  std::int64_t port = 0;
  std::int64_t statusAt = 0;
  json::Raw status{};  // the relay's last report of it, as sent (listing only)
};
struct VersionInfo {
  std::string name;
  manifest::Component component;
};
void describe(TechnicianInfo& v, json::Fields& f);
void describe(SiteInfo& v, json::Fields& f);
void describe(MachineInfo& v, json::Fields& f);
void describe(ShareInfo& v, json::Fields& f);
void describe(DeviceInfo& v, json::Fields& f);
void describe(VersionInfo& v, json::Fields& f);

// A signed-in technician.
struct Technician {
  std::int64_t id = 0;
  std::string email, name, role;
};

// A machine as the portal's handlers need it.
struct MachineRow {
  std::int64_t id = 0, siteId = 0;
  std::string name, vpnIp, lanIp, mac, rustdeskId, rustdeskPassword;
};

// Refusals that handlers turn into statuses.
extern const Error ErrNotFound;  // unknown id (or one the account may not see)
extern const Error ErrInput;     // input refused; the wrapping text says why

class Store {
 public:
  // open creates the data folder when missing, opens (creating and migrating) its
  // database, and makes the file-token key at first start.
  [[nodiscard]] static Result<std::unique_ptr<Store>> open(const std::string& dir);

  const FileKey& fileKey() const { return *fileKey_; }

  // Technicians.
  [[nodiscard]] Result<TechnicianInfo> addTechnician(std::string_view email, std::string_view name,
                                                     std::string_view role,
                                                     std::string_view password, std::int64_t now,
                                                     ScryptCost cost = {});
  [[nodiscard]] Result<std::vector<TechnicianInfo>> technicians();
  [[nodiscard]] Result<void> grant(std::string_view email, std::int64_t siteId);
  // The TOTP secret (bytes) of an account.
  [[nodiscard]] Result<std::string> totpSecret(std::string_view email);

  // Sign-in: the password and a code not used before; nullopt when they do not match.
  [[nodiscard]] Result<std::optional<Technician>> checkLogin(std::string_view email,
                                                             std::string_view password,
                                                             std::string_view code,
                                                             std::int64_t now);
  // A new session for `tech`, valid until `expiresAt`; returns the bearer token.
  [[nodiscard]] Result<std::string> newSession(const Technician& tech, std::string_view device,
                                               std::int64_t now, std::int64_t expiresAt);
  // The technician of a live session token, or nullopt (unknown or expired).
  [[nodiscard]] Result<std::optional<Technician>> session(std::string_view token, std::int64_t now);
  [[nodiscard]] Result<void> endSession(std::string_view token);

  // What a technician sees.
  [[nodiscard]] Result<SitesResponse> sitesFor(const Technician& tech, std::int64_t now);
  // A machine the technician may see, or ErrNotFound.
  [[nodiscard]] Result<MachineRow> machineFor(const Technician& tech, std::int64_t machineId);
  [[nodiscard]] Result<std::vector<ShareInfo>> shares(std::int64_t machineId);
  // Queues a wake job for the machine's site relay (refused when it cannot be woken).
  [[nodiscard]] Result<void> queueWake(std::int64_t machineId, std::int64_t now);

  // Site-key calls.
  [[nodiscard]] Result<std::optional<std::int64_t>> siteByKey(std::string_view key,
                                                              std::int64_t now);
  [[nodiscard]] Result<DeviceList> deviceList(std::int64_t siteId);
  // Stores a relay's report: each status under its device (every id must be one of the
  // site's devices, else nothing is written), and the network of the relay machine
  // when it is known by `remoteIp` on this site.
  [[nodiscard]] Result<void> report(std::int64_t siteId, const std::vector<json::Raw>& statuses,
                                    const std::optional<NetInfo>& network,
                                    std::string_view remoteIp, std::int64_t now);
  // The wake jobs of a site after `after` (nullopt: those of the last minute), and the
  // position to pass next.
  [[nodiscard]] Result<WakeResponse> wakeJobs(std::int64_t siteId,
                                              std::optional<std::int64_t> after, std::int64_t now);

  // Calls without identity: the machine whose VPN address sent them.
  [[nodiscard]] Result<std::optional<std::int64_t>> machineByAddress(std::string_view ip);
  [[nodiscard]] Result<void> setRustDesk(std::int64_t machineId, std::string_view id,
                                         std::string_view password, std::int64_t now);
  [[nodiscard]] Result<void> setVnc(std::int64_t machineId, std::string_view password,
                                    std::int64_t now);
  // Stores the network position and returns the machine's site name.
  [[nodiscard]] Result<std::string> setNetwork(std::int64_t machineId, const NetInfo& n,
                                               std::int64_t now);
  [[nodiscard]] Result<void> setPower(std::int64_t machineId, std::string_view state,
                                      std::int64_t now);

  [[nodiscard]] Result<manifest::Manifest> manifest();

  // Administration.
  [[nodiscard]] Result<SiteInfo> addSite(std::string_view name, std::string_view client,
                                         std::string_view address, std::int64_t interval);
  [[nodiscard]] Result<std::vector<SiteInfo>> sites();
  [[nodiscard]] Result<MachineInfo> addMachine(MachineInfo m);
  [[nodiscard]] Result<std::vector<MachineInfo>> machines();
  [[nodiscard]] Result<ShareInfo> addShare(ShareInfo s);
  [[nodiscard]] Result<std::vector<ShareInfo>> allShares();
  [[nodiscard]] Result<DeviceInfo> addDevice(DeviceInfo d, std::string_view secret);
  [[nodiscard]] Result<std::vector<DeviceInfo>> devices();
  [[nodiscard]] Result<VersionInfo> setVersion(VersionInfo v);
  [[nodiscard]] Result<std::vector<VersionInfo>> versions();
  // Settings of the manifest: "rustdeskHost", "rustdeskKey", "netbirdManagement".
  [[nodiscard]] Result<void> setSetting(std::string_view key, std::string_view value);

 private:
  Store() = default;
  Result<std::optional<std::string>> setting(std::string_view key);
  Result<void> putSetting(std::string_view key, std::string_view value);
  Result<std::vector<std::int64_t>> visibleSites(const Technician& tech);

  std::mutex mu_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<FileKey> fileKey_;
  std::optional<SecretBox> box_;
};

}  // namespace varlo::portal
