/*
 * Keeps the portal's technicians, sites, machines, shares, devices, wake jobs and versions in an
 * SQLite database and answers the HTTP handlers' questions about them. Methods take mu_ around
 * their database work, and slow or fallible preparation such as hashing, sealing and checking
 * input is mostly done before it. Queries go through one() and all(), which turn a prepared
 * statement into values, and writes that belong together go through inTransaction(). Refused input
 * and missing rows come back as the kinds ErrInput and ErrNotFound, which the HTTP side maps to
 * 400 and 404. Machine states are not stored but worked out on reading, from the times that
 * reports, wakes and relay calls leave behind.
 */
#include "portal/store.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/buildinfo.h"
#include "base/text.h"
#include "crypto/random.h"
#include "devices/devices.h"
#include "net/ip.h"

namespace varlo::portal {

// The two kinds that callers test with is(). refuse() and unknown() build errors with a text of
// their own that still match them, so compare kinds, not messages.
const Error ErrNotFound("introuvable");
const Error ErrInput("requête refusée");

namespace {

namespace fs = std::filesystem;

// For input the caller can correct. The portal sends this text to the client as it stands, so it
// must be fit for a user to read and hold no internal detail.
Error refuse(std::string text) {
  return Error(std::move(text), ErrInput);
}

// The one member of a device status the portal reads.
struct StatusId {
  std::int64_t id = 0;
};
void describe(StatusId& v, json::Fields& f) {
  f("id", v.id);
}

// A missing row with a precise text. The HTTP side answers such an error with the route's own 404
// text, so this one serves direct callers of the store.
Error unknown(std::string text) {
  return Error(std::move(text), ErrNotFound);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A literal IPv4 address in its canonical text, or "".
std::string ipv4(std::string_view text) {
  auto ip = net::IpAddr::parse(text);
  if (!ip || !ip->is4()) return {};
  return ip->toString();
}

// False also for text that does not parse and for IPv6.
bool inVpnRange(std::string_view text) {
  auto ip = net::IpAddr::parse(text);
  // A loopback address stands for a PC on this very computer (trials and tests).
  return ip && ip->is4() && (net::inVpnRange(*ip) || ip->isLoopback());
}

// Accepts both cases; setVersion lower-cases the digest before storing it.
bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Reads the first row of a query. It takes the Result of prepare as it is, so callers can pass
// db_->prepare(...) directly and have its error come out here. No row gives ErrNotFound, which
// lets callers tell "absent" from a database failure. The statement dies on return, so `read` must
// hand back values of its own and no references into the row.
template <typename T>
Result<T> one(Result<Stmt> st, auto read) {
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrNotFound);
  return read(*st);
}

// Like one(), for a whole result. No rows gives an empty vector and not an error, and a failure
// part-way discards the rows already read.
template <typename T>
Result<std::vector<T>> all(Result<Stmt> st, auto read) {
  if (!st) return fail(st.error());
  std::vector<T> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(read(*st));
  }
}

// Runs `body` inside a transaction: committed when it succeeds, rolled back otherwise.
template <typename F>
auto inTransaction(Db& db, F body) -> decltype(body()) {
  // SQLite does not nest BEGIN, so `body` must not start another transaction. Callers hold mu_ for
  // the whole run; otherwise another thread's statements could land inside this transaction and be
  // rolled back with it.
  if (auto b = db.begin(); !b) return fail(b.error());
  auto r = body();
  if (!r) {
    db.rollback();
    return r;
  }
  if (auto c = db.commit(); !c) return fail(c.error());
  return r;
}

// Works out the displayed state from what is known at `now`. Example: "sleep" reported at 1000 and
// a wake asked at 1005 give "waking" as long as kWakingWindow has not passed. An "awake" report at
// 1020 sets both powerAt and lastSeen to 1020, the wake is then older than the report, and the
// machine shows "online". Without that report, it falls back to "sleep" when the window closes.
std::string machineState(const std::string& power, std::int64_t powerAt, std::int64_t lastSeen,
                         std::int64_t wakeAt, std::int64_t now) {
  bool asleep = power == "sleep" || power == "off";
  // A wake counts only while recent, only for a machine that is asleep or has not been seen
  // lately, and only if no power report came after it. wakeAt is 0 when no wake was asked.
  if (wakeAt > 0 && now - wakeAt < kWakingWindow && (asleep || now - lastSeen > kOnlineWindow) &&
      wakeAt >= powerAt) {
    return "waking";
  }
  // The reported sleep or off holds until a later sign of life: with powerAt 1000 and lastSeen
  // 1030 the report is out of date and the last-seen test decides.
  if (asleep && powerAt >= lastSeen) return power;
  // A lastSeen of 0 means never seen; the explicit test keeps it from passing as recent when `now`
  // is small, as with an injected clock.
  if (lastSeen > 0 && now - lastSeen <= kOnlineWindow) return "online";
  return "offline";
}

}  // namespace

void describe(UserView& v, json::Fields& f) {
  f("email", v.email);
  f("name", v.name);
  f("role", v.role);
}
// `status` is raw JSON from the relay's report, placed in the answer without being interpreted
// here.
void describe(DeviceView& v, json::Fields& f) {
  f("id", v.id);
  f("name", v.name);
  f("driver", v.driver);
  f("host", v.host);
  f("port", v.port, json::omitEmpty);
  f("statusAt", v.statusAt, json::omitEmpty);
  f("status", v.status, json::omitEmpty);
}
void describe(MachineView& v, json::Fields& f) {
  f("id", v.id);
  f("name", v.name);
  f("kind", v.kind);
  f("vpnIp", v.vpnIp, json::omitEmpty);
  f("lanIp", v.lanIp, json::omitEmpty);
  f("mac", v.mac, json::omitEmpty);
  f("rustdeskId", v.rustdeskId, json::omitEmpty);
  f("notes", v.notes, json::omitEmpty);
  f("webUrl", v.webUrl, json::omitEmpty);
  f("state", v.state);
  f("lastSeen", v.lastSeen, json::omitEmpty);
  f("powerAt", v.powerAt, json::omitEmpty);
  f("wake", v.wake, json::omitEmpty);
  f("os", v.os, json::omitEmpty);
  f("files", v.files, json::omitEmpty);
}
void describe(SiteView& v, json::Fields& f) {
  f("id", v.id);
  f("name", v.name);
  f("client", v.client, json::omitEmpty);
  f("address", v.address, json::omitEmpty);
  f("machines", v.machines, json::neverNull);
  f("devices", v.devices, json::neverNull);
}
void describe(SitesResponse& v, json::Fields& f) {
  f("user", v.user);
  f("sites", v.sites, json::neverNull);
}
// The one device shape that carries the secret. deviceList fills it in clear for the site's relay;
// DeviceView and DeviceInfo have no such member.
void describe(Target& v, json::Fields& f) {
  f("id", v.id);
  f("driver", v.driver);
  f("host", v.host);
  f("port", v.port);
  f("secret", v.secret, json::omitEmpty);
}
void describe(DeviceList& v, json::Fields& f) {
  f("interval", v.interval);
  f("devices", v.devices, json::neverNull);
}
void describe(NetInfo& v, json::Fields& f) {
  f("gatewayMac", v.gatewayMac);
  f("gatewayIp", v.gatewayIp);
  f("address", v.address);
  f("iface", v.iface);
}
void describe(WakeJob& v, json::Fields& f) {
  f("seq", v.seq);
  f("mac", v.mac);
  f("lanIp", v.lanIp);
  f("name", v.name);
}
void describe(WakeResponse& v, json::Fields& f) {
  f("seq", v.seq);
  f("jobs", v.jobs, json::neverNull);
}
void describe(FilesRoot& v, json::Fields& f) {
  f("name", v.name);
  f("write", v.write);
}
void describe(FilesSession& v, json::Fields& f) {
  f("url", v.url);
  f("token", v.token);
  f("roots", v.roots, json::neverNull);
  f("expiresAt", v.expiresAt);
}
// totpSecret and otpauth are filled by addTechnician alone; the listing leaves them empty.
void describe(TechnicianInfo& v, json::Fields& f) {
  f("id", v.id);
  f("email", v.email);
  f("name", v.name);
  f("role", v.role);
  f("sites", v.sites, json::neverNull);
  f("totpSecret", v.totpSecret, json::omitEmpty);
  f("otpauth", v.otpauth, json::omitEmpty);
}
// siteKey is filled when the site is made. The database keeps only a digest of it, so a later
// listing cannot show it.
void describe(SiteInfo& v, json::Fields& f) {
  f("id", v.id);
  f("name", v.name);
  f("client", v.client);
  f("address", v.address);
  f("interval", v.interval);
  f("siteKey", v.siteKey, json::omitEmpty);
}
// There is no password member, so listing machines cannot hand one out.
void describe(MachineInfo& v, json::Fields& f) {
  f("id", v.id);
  f("siteId", v.siteId);
  f("name", v.name);
  f("kind", v.kind);
  f("vpnIp", v.vpnIp);
  f("lanIp", v.lanIp);
  f("mac", v.mac);
  f("rustdeskId", v.rustdeskId);
  f("os", v.os);
  f("notes", v.notes);
  f("webUrl", v.webUrl);
}
void describe(ShareInfo& v, json::Fields& f) {
  f("id", v.id);
  f("machineId", v.machineId);
  f("name", v.name);
  f("path", v.path);
  f("write", v.write);
}
void describe(DeviceInfo& v, json::Fields& f) {
  f("id", v.id);
  f("siteId", v.siteId);
  f("name", v.name);
  f("driver", v.driver);
  f("host", v.host);
  f("port", v.port);
  f("statusAt", v.statusAt, json::omitEmpty);
  f("status", v.status, json::omitEmpty);
}
// The wire format is flat, while the struct nests the manifest's component; the names are spelled
// out because the component's own use other capitals.
void describe(VersionInfo& v, json::Fields& f) {
  f("name", v.name);
  f("version", v.component.Version);
  f("url", v.component.URL);
  f("sha256", v.component.SHA256);
  f("size", v.component.Size);
  f("publisher", v.component.Publisher, json::omitEmpty);
}

// Prepares everything the store needs and returns it ready, or returns an error and no store. The
// order matters: the folder must exist before the database, the database must be open before
// settings can be read, and the secret box must be open before the signing seed can be unsealed or
// saved. Nothing is locked, since no other thread can see the object yet.
Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
  std::error_code ec;
  bool made = fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("dossier {} : {}", dir, ec.message()));
  // A folder made here holds secrets: its owner alone enters it. A folder given that
  // exists already keeps its rights (the files below are protected one by one).
  if (made) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto db = Db::open((fs::path(dir) / kDbFile).string());
  if (!db) return fail(db.error());
  std::unique_ptr<Store> s(new Store());
  s->db_ = std::move(*db);
  // The database holds secrets: only its owner reads it.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = fs::path(dir) / (std::string(kDbFile) + suffix);
    if (fs::exists(p, ec))
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                      ec);
  }
  auto box = SecretBox::open(dir);
  if (!box) return fail(box.error());
  s->box_ = std::move(*box);
  auto seed = s->setting("filesKeySeed");
  if (!seed) return fail(seed.error());
  std::string seedBytes;
  if (*seed) {
    auto d = s->box_->unseal("files-key", **seed);
    // A seed that cannot be unsealed stops the opening. Making a new one instead would change the
    // published key, and tokens signed with the old one would no longer verify.
    if (!d) return fail("clé de signature des jetons illisible");
    seedBytes = *d;
  } else {
    // First opening: a new seed is drawn, sealed and saved before it is used. Later openings take
    // the branch above and derive the same key, so the FilesKey of the manifest survives restarts.
    auto r = crypto::randomBytes(32);
    if (!r) return fail(r.error());
    seedBytes.assign(r->begin(), r->end());
    // The label must be the one given to unseal above; a seed sealed under another label could not
    // be read at the next start.
    auto sealed = s->box_->seal("files-key", seedBytes);
    if (!sealed) return fail(sealed.error());
    if (auto p = s->putSetting("filesKeySeed", *sealed); !p) return fail(p.error());
  }
  auto key = FileKey::fromSeed(seedBytes);
  if (!key) return fail(key.error());
  s->fileKey_ = std::move(*key);
  return s;
}

// Gives nullopt for a key that was never set, which is different from a stored empty text. It
// takes no lock: manifest() calls it while holding mu_, and open() before the store is shared.
Result<std::optional<std::string>> Store::setting(std::string_view key) {
  auto st = db_->prepare("SELECT value FROM settings WHERE key = ?1", {std::string(key)});
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

// Inserts or replaces, so one row per key. Like setting(), it leaves locking to its caller and
// accepts any key; the check on names is in setSetting().
Result<void> Store::putSetting(std::string_view key, std::string_view value) {
  auto r = db_->exec(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {std::string(key), std::string(value)});
  if (!r) return fail(r.error());
  return {};
}

// Checks the input, does the slow hash, and only then takes the lock, so that creating an account
// does not hold up the handlers. The returned info carries the new TOTP secret for the
// technician's authenticator.
Result<TechnicianInfo> Store::addTechnician(std::string_view email, std::string_view name,
                                            std::string_view role, std::string_view password,
                                            std::int64_t now, ScryptCost cost) {
  if (email.find('@') == std::string_view::npos || email.size() > 254) {
    return fail(refuse("adresse e-mail invalide"));
  }
  if (role != kRoleAdmin && role != kRoleTech) {
    return fail(refuse(fmt::format("rôle inconnu : {} (admin ou technicien)", role)));
  }
  if (password.size() < 8) return fail(refuse("mot de passe trop court (8 caractères au moins)"));
  auto hash = hashPassword(password, cost);
  if (!hash) return fail(hash.error());
  // 20 bytes are 160 bits, which base32 writes as exactly 32 characters at 5 bits each, with no
  // padding needed.
  auto secret = crypto::randomBytes(20);
  if (!secret) return fail(secret.error());
  std::string b32 = base32Encode(std::string(secret->begin(), secret->end()));
  std::lock_guard lock(mu_);
  // A taken address makes the insert do nothing instead of failing. The changed-row count of 0
  // then becomes a clear refusal, with no separate look-up before it.
  auto r = db_->exec(
      "INSERT INTO technicians (email, name, role, password_hash, totp_secret, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (email) DO NOTHING",
      {std::string(email), std::string(name), std::string(role), *hash, b32, now});
  if (!r) return fail(r.error());
  if (*r == 0) return fail(refuse(fmt::format("le compte {} existe déjà", email)));
  TechnicianInfo t;
  // Belongs to the insert above only because mu_ is still held; after unlocking, another insert
  // could have moved it.
  t.id = db_->lastId();
  t.email = email;
  t.name = name;
  t.role = role;
  t.totpSecret = b32;
  t.otpauth = otpauthUri(email, b32);
  return t;
}

// Lists accounts by id, without password hashes or TOTP secrets.
Result<std::vector<TechnicianInfo>> Store::technicians() {
  std::lock_guard lock(mu_);
  auto list = all<TechnicianInfo>(
      db_->prepare("SELECT id, email, name, role FROM technicians ORDER BY id"), [](Stmt& s) {
        return TechnicianInfo{s.integer(0), s.text(1), s.text(2), s.text(3), {}, {}, {}};
      });
  if (!list) return fail(list.error());
  // One more query per technician for the granted sites. For an administrator this shows the
  // explicit grants only, although visibleSites gives that role every site.
  for (auto& t : *list) {
    auto sites = all<std::int64_t>(
        db_->prepare("SELECT site_id FROM access WHERE technician_id = ?1 ORDER BY site_id",
                     {t.id}),
        [](Stmt& s) { return s.integer(0); });
    if (!sites) return fail(sites.error());
    t.sites = std::move(*sites);
  }
  return list;
}

// Looks up the account and then the site, so the error says which one is missing. Granting a site
// a second time succeeds.
Result<void> Store::grant(std::string_view email, std::int64_t siteId) {
  std::lock_guard lock(mu_);
  auto tech = one<std::int64_t>(
      db_->prepare("SELECT id FROM technicians WHERE email = ?1", {std::string(email)}),
      [](Stmt& s) { return s.integer(0); });
  if (!tech)
    return fail(tech.error().is(ErrNotFound) ? unknown(fmt::format("compte inconnu : {}", email))
                                             : tech.error());
  auto site = one<std::int64_t>(db_->prepare("SELECT id FROM sites WHERE id = ?1", {siteId}),
                                [](Stmt& s) { return s.integer(0); });
  if (!site)
    return fail(site.error().is(ErrNotFound) ? unknown(fmt::format("site inconnu : {}", siteId))
                                             : site.error());
  auto r = db_->exec("INSERT OR IGNORE INTO access (technician_id, site_id) VALUES (?1, ?2)",
                     {*tech, siteId});
  if (!r) return fail(r.error());
  return {};
}

// Returns the decoded key bytes, not the base32 text kept in the table.
Result<std::string> Store::totpSecret(std::string_view email) {
  std::lock_guard lock(mu_);
  auto b32 = one<std::string>(
      db_->prepare("SELECT totp_secret FROM technicians WHERE email = ?1", {std::string(email)}),
      [](Stmt& s) { return s.text(0); });
  if (!b32) {
    return fail(b32.error().is(ErrNotFound) ? unknown(fmt::format("compte inconnu : {}", email))
                                            : b32.error());
  }
  return base32Decode(*b32);
}

// Checks the password and then the one-time code. An unknown account, a wrong password and a wrong
// code all give nullopt, so the caller cannot tell them apart; an error means the check itself
// could not be made. The lock is taken twice, for reading the account and for using up the code,
// and is free during the hash in between.
Result<std::optional<Technician>> Store::checkLogin(std::string_view email,
                                                    std::string_view password,
                                                    std::string_view code, std::int64_t now) {
  struct Row {
    Technician t;
    std::string hash, secret;
    std::int64_t lastStep = -1;
  };
  std::optional<Row> row;
  {
    std::lock_guard lock(mu_);
    auto r = one<Row>(
        db_->prepare("SELECT id, email, name, role, password_hash, totp_secret, "
                     "last_totp_step FROM technicians WHERE email = ?1",
                     {std::string(email)}),
        [](Stmt& s) {
          return Row{
              {s.integer(0), s.text(1), s.text(2), s.text(3)}, s.text(4), s.text(5), s.integer(6)};
        });
    // A missing account is not returned yet: `row` stays empty and the hash below still runs.
    if (!r && !r.error().is(ErrNotFound)) return fail(r.error());
    if (r) row = std::move(*r);
  }
  // The slow hash runs without the lock, and also for an unknown account, so that the
  // answer's delay does not tell which accounts exist.
  static const std::string kDummy = [] {
    auto h = hashPassword("varlo-dummy-password");
    return h ? *h : std::string();
  }();
  bool passwordOk = checkPassword(password, row ? row->hash : kDummy);
  // The code is looked at only after the password is right, so an attempt with a wrong password
  // does not use up a valid code.
  if (!row || !passwordOk) return std::optional<Technician>();
  auto key = base32Decode(row->secret);
  if (!key) return fail(key.error());
  std::lock_guard lock(mu_);
  // The last used step is read again under the lock: two sign-ins racing with one
  // code cannot both use it.
  auto last = one<std::int64_t>(
      db_->prepare("SELECT last_totp_step FROM technicians WHERE id = ?1", {row->t.id}),
      [](Stmt& s) { return s.integer(0); });
  if (!last) return fail(last.error());
  // Given the last used step so that a code already spent is not matched again. A match gives the
  // step it belongs to, which becomes the new last step.
  auto step = totpMatch(*key, code, now, *last);
  if (!step) return std::optional<Technician>();
  // Saved before success is returned, and a failed save refuses the sign-in. Otherwise the same
  // code would still be open for another use.
  auto u =
      db_->exec("UPDATE technicians SET last_totp_step = ?1 WHERE id = ?2", {*step, row->t.id});
  if (!u) return fail(u.error());
  return std::optional<Technician>(row->t);
}

// Makes a token from 32 random bytes and stores its digest, so this return value is the one chance
// to see the token itself. Reading the table does not give usable tokens.
Result<std::string> Store::newSession(const Technician& tech, std::string_view device,
                                      std::int64_t now, std::int64_t expiresAt) {
  auto token = newSecret(32);
  if (!token) return fail(token.error());
  std::lock_guard lock(mu_);
  // The clean-up and the insert stand or fall together: if the new session cannot be stored, the
  // expired ones come back with the rollback.
  auto r = inTransaction(*db_, [&]() -> Result<std::int64_t> {
    // Sessions past their end are removed as new ones are made.
    if (auto d = db_->exec("DELETE FROM sessions WHERE expires_at < ?1", {now}); !d) return d;
    // The digest here must be made the same way as in session() and endSession(), which look rows
    // up by it. The device name comes from the client and is cut to 200 bytes.
    return db_->exec(
        "INSERT INTO sessions (token_hash, technician_id, device, created_at, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {secretDigest(*token), tech.id, std::string(device.substr(0, 200)), now, expiresAt});
  });
  if (!r) return fail(r.error());
  return *token;
}

// Finds the technician behind a token. A session ending at 5000 is valid at 4999 and no longer at
// 5000. Name and role are read from the account on each call, so a changed role applies from the
// next request and not from the next sign-in.
Result<std::optional<Technician>> Store::session(std::string_view token, std::int64_t now) {
  if (token.empty()) return std::optional<Technician>();
  std::lock_guard lock(mu_);
  auto r = one<Technician>(
      db_->prepare("SELECT t.id, t.email, t.name, t.role FROM sessions s JOIN technicians t "
                   "ON t.id = s.technician_id WHERE s.token_hash = ?1 AND s.expires_at > ?2",
                   {secretDigest(token), now}),
      [](Stmt& s) {
        return Technician{s.integer(0), s.text(1), s.text(2), s.text(3)};
      });
  if (!r) {
    // No live session is an ordinary answer, nullopt, which the portal turns into 401; only a
    // database failure is returned as an error.
    if (r.error().is(ErrNotFound)) return std::optional<Technician>();
    return fail(r.error());
  }
  return std::optional<Technician>(*r);
}

// Ending a session that does not exist, or has already been removed, succeeds.
Result<void> Store::endSession(std::string_view token) {
  std::lock_guard lock(mu_);
  auto r = db_->exec("DELETE FROM sessions WHERE token_hash = ?1", {secretDigest(token)});
  if (!r) return fail(r.error());
  return {};
}

// The access rule that sitesFor and machineFor share: administrators see every site, others those
// granted to them. It expects mu_ to be held by its caller and does not take it.
Result<std::vector<std::int64_t>> Store::visibleSites(const Technician& tech) {
  if (tech.role == kRoleAdmin) {
    return all<std::int64_t>(db_->prepare("SELECT id FROM sites ORDER BY name, id"),
                             [](Stmt& s) { return s.integer(0); });
  }
  return all<std::int64_t>(
      db_->prepare("SELECT s.id FROM sites s JOIN access a ON a.site_id = s.id "
                   "WHERE a.technician_id = ?1 ORDER BY s.name, s.id",
                   {tech.id}),
      [](Stmt& s) { return s.integer(0); });
}

// Builds the technician's whole view under one hold of the lock, so its sites, machines and
// devices belong to the same moment. Each visible site costs three queries: the site, its machines
// and its devices.
Result<SitesResponse> Store::sitesFor(const Technician& tech, std::int64_t now) {
  std::lock_guard lock(mu_);
  SitesResponse out;
  out.user = {tech.email, tech.name, tech.role};
  auto ids = visibleSites(tech);
  if (!ids) return fail(ids.error());
  for (std::int64_t id : *ids) {
    // Pairs the view with the relay's last call, a time that is needed here but has no place in
    // the answer.
    struct SiteRow {
      SiteView v;
      std::int64_t relaySeen;
    };
    auto site = one<SiteRow>(
        db_->prepare("SELECT id, name, client, address, relay_seen_at FROM sites WHERE id = ?1",
                     {id}),
        [](Stmt& s) {
          SiteRow r;
          r.v.id = s.integer(0);
          r.v.name = s.text(1);
          r.v.client = s.text(2);
          r.v.address = s.text(3);
          r.relaySeen = s.integer(4);
          return r;
        });
    if (!site) return fail(site.error());
    // The relay counts as active while its last authenticated call, stamped by siteByKey, is at
    // most kRelayWindow old.
    bool relay = now - site->relaySeen <= kRelayWindow;
    // Columns are read by position below, so a change in the SELECT list must be followed in the
    // lambda. vpn_ip can be NULL and is turned into an empty text.
    auto machines = all<MachineView>(
        db_->prepare("SELECT m.id, m.name, m.kind, IFNULL(m.vpn_ip, ''), m.lan_ip, m.mac, "
                     "m.rustdesk_id, m.notes, m.web_url, m.os, m.power_state, m.power_at, "
                     "m.last_seen, m.wake_at, "
                     "(SELECT COUNT(*) FROM shares sh WHERE sh.machine_id = m.id) "
                     "FROM machines m WHERE m.site_id = ?1 ORDER BY m.name, m.id",
                     {id}),
        [&](Stmt& s) {
          MachineView m;
          m.id = s.integer(0);
          m.name = s.text(1);
          m.kind = s.text(2);
          m.vpnIp = s.text(3);
          m.lanIp = s.text(4);
          m.mac = s.text(5);
          m.rustdeskId = s.text(6);
          m.notes = s.text(7);
          m.webUrl = s.text(8);
          m.os = s.text(9);
          m.powerAt = s.integer(11);
          m.lastSeen = s.integer(12);
          // Uses m.powerAt and m.lastSeen, so those two must have been assigned first. Columns 10
          // and 13, the power state and the wake time, only feed this calculation.
          m.state = machineState(s.text(10), m.powerAt, m.lastSeen, s.integer(13), now);
          // True when a file session could be opened: at least one share and a VPN address. These
          // are the two things the files route refuses to go without.
          m.files = s.integer(14) > 0 && !m.vpnIp.empty();
          // Without a MAC address the member is left untouched, as no wake is possible. With one
          // it is empty when the relay is active, or else gives the same reason that queueWake
          // would refuse with.
          if (!m.mac.empty()) {
            m.wake = relay ? std::string() : std::string("Aucun relais actif sur ce site.");
          }
          return m;
        });
    if (!machines) return fail(machines.error());
    site->v.machines = std::move(*machines);
    auto devs = all<DeviceView>(
        db_->prepare("SELECT id, name, driver, host, port, status, status_at FROM devices "
                     "WHERE site_id = ?1 ORDER BY name, id",
                     {id}),
        [](Stmt& s) {
          DeviceView d;
          d.id = s.integer(0);
          d.name = s.text(1);
          d.driver = s.text(2);
          d.host = s.text(3);
          d.port = s.integer(4);
          d.status.text = s.text(5);
          d.statusAt = s.integer(6);
          return d;
        });
    if (!devs) return fail(devs.error());
    site->v.devices = std::move(*devs);
    out.sites.push_back(std::move(site->v));
  }
  return out;
}

// Fetches a machine for a technician, with its remote password in clear. Routes on one machine go
// through here, so this is where access to it is decided.
Result<MachineRow> Store::machineFor(const Technician& tech, std::int64_t machineId) {
  std::lock_guard lock(mu_);
  auto ids = visibleSites(tech);
  if (!ids) return fail(ids.error());
  auto m = one<MachineRow>(
      db_->prepare("SELECT id, site_id, name, IFNULL(vpn_ip, ''), lan_ip, mac, rustdesk_id, "
                   "rustdesk_password FROM machines WHERE id = ?1",
                   {machineId}),
      [](Stmt& s) {
        // Filled by position: the order of the SELECT columns must stay that of MachineRow's
        // members.
        return MachineRow{s.integer(0), s.integer(1), s.text(2), s.text(3),
                          s.text(4),    s.text(5),    s.text(6), s.text(7)};
      });
  if (!m) return fail(m.error());
  // The same bare ErrNotFound as for a machine that does not exist, so a technician cannot learn
  // of machines on other sites by trying identifiers.
  if (std::find(ids->begin(), ids->end(), m->siteId) == ids->end()) return fail(ErrNotFound);
  // Unsealed only after the access check. The label is the one setRustDesk seals with.
  auto pw = box_->unseal("rustdesk-password", m->rustdeskPassword);
  if (!pw) return fail(pw.error());
  m->rustdeskPassword = *pw;
  return m;
}

// Makes no access check of its own; the files route calls it with the id of a machine that
// machineFor has already allowed.
Result<std::vector<ShareInfo>> Store::shares(std::int64_t machineId) {
  std::lock_guard lock(mu_);
  return all<ShareInfo>(
      db_->prepare("SELECT id, machine_id, name, path, write FROM shares WHERE machine_id = ?1 "
                   "ORDER BY name",
                   {machineId}),
      [](Stmt& s) {
        return ShareInfo{s.integer(0), s.integer(1), s.text(2), s.text(3), s.integer(4) != 0};
      });
}

// Records a wake for the site's relay to fetch. It sends nothing itself: the caller must then call
// Portal::notifyWake so that a held poll sees the job without delay.
Result<void> Store::queueWake(std::int64_t machineId, std::int64_t now) {
  std::lock_guard lock(mu_);
  struct Row {
    std::int64_t siteId;
    std::string name, mac, lanIp;
    std::int64_t relaySeen;
  };
  auto m = one<Row>(db_->prepare("SELECT m.site_id, m.name, m.mac, m.lan_ip, s.relay_seen_at "
                                 "FROM machines m JOIN sites s ON s.id = m.site_id "
                                 "WHERE m.id = ?1",
                                 {machineId}),
                    [](Stmt& s) {
                      return Row{s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4)};
                    });
  if (!m) return fail(m.error());
  if (m->mac.empty()) return fail(refuse("Adresse MAC inconnue pour cette machine."));
  // Refused up front, because with no relay calling in, the job would lie unread while the
  // technician waited for the machine.
  if (now - m->relaySeen > kRelayWindow) return fail(refuse("Aucun relais actif sur ce site."));
  // The job and the machine's wake time are written together. Either one alone would mislead: a
  // "waking" display with no job behind it, or a job that never shows.
  auto r = inTransaction(*db_, [&]() -> Result<std::int64_t> {
    // The MAC, address and name are copied into the job, so the relay gets them as they were when
    // the wake was asked, and wakeJobs needs no join.
    auto ins = db_->exec(
        "INSERT INTO wake_jobs (site_id, machine_id, mac, lan_ip, name, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {m->siteId, machineId, m->mac, m->lanIp, m->name, now});
    if (!ins) return ins;
    // Old jobs are of no use to anybody.
    if (auto d = db_->exec("DELETE FROM wake_jobs WHERE created_at < ?1", {now - 86400}); !d) {
      return d;
    }
    // This time is what machineState compares with the last power report to show "waking".
    return db_->exec("UPDATE machines SET wake_at = ?1 WHERE id = ?2", {now, machineId});
  });
  if (!r) return fail(r.error());
  return {};
}

// Finds the site of a relay's key and marks the relay as seen. The digest covers the whole key,
// prefix included, as in addSite. An empty or unknown key gives nullopt and updates nothing.
Result<std::optional<std::int64_t>> Store::siteByKey(std::string_view key, std::int64_t now) {
  if (key.empty()) return std::optional<std::int64_t>();
  std::lock_guard lock(mu_);
  auto id = one<std::int64_t>(
      db_->prepare("SELECT id FROM sites WHERE key_hash = ?1", {secretDigest(key)}),
      [](Stmt& s) { return s.integer(0); });
  if (!id) {
    if (id.error().is(ErrNotFound)) return std::optional<std::int64_t>();
    return fail(id.error());
  }
  auto u = db_->exec("UPDATE sites SET relay_seen_at = ?1 WHERE id = ?2", {now, *id});
  // A failed stamp fails the call: without it the relay could be working and yet shown as
  // inactive.
  if (!u) return fail(u.error());
  return std::optional<std::int64_t>(*id);
}

// What the relay needs in order to poll: the interval and the site's devices, with their secrets
// in clear. It checks no identity, so callers must have resolved siteId from a site key.
Result<DeviceList> Store::deviceList(std::int64_t siteId) {
  std::lock_guard lock(mu_);
  auto interval =
      one<std::int64_t>(db_->prepare("SELECT interval FROM sites WHERE id = ?1", {siteId}),
                        [](Stmt& s) { return s.integer(0); });
  if (!interval) return fail(interval.error());
  auto targets = all<Target>(
      db_->prepare("SELECT id, driver, host, port, secret FROM devices WHERE site_id = ?1 "
                   "ORDER BY id",
                   {siteId}),
      [](Stmt& s) {
        return Target{s.integer(0), s.text(1), s.text(2), s.integer(3), s.text(4)};
      });
  if (!targets) return fail(targets.error());
  // Unsealing comes after the query, on the finished list. One secret that cannot be read fails
  // the whole call, so the relay does not get a partial list.
  for (auto& t : *targets) {
    auto secret = box_->unseal("device-secret", t.secret);
    if (!secret) return fail(secret.error());
    t.secret = *secret;
  }
  return DeviceList{*interval, std::move(*targets)};
}

// Stores a relay's report: one status per device, and the network details of the machine the relay
// runs on. It is all or nothing, so one unknown device leaves the earlier state in place for the
// others too.
Result<void> Store::report(std::int64_t siteId, const std::vector<json::Raw>& statuses,
                           const std::optional<NetInfo>& network, std::string_view remoteIp,
                           std::int64_t now) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  // Only the id is decoded, to find the row, and the original text is what gets stored. Doing this
  // before the lock means a malformed status is refused without opening a transaction.
  for (const auto& raw : statuses) {
    StatusId id;
    if (auto d = json::decode(raw.text, id); !d) return fail(refuse("Requête illisible."));
    rows.emplace_back(id.id, raw.text);
  }
  std::lock_guard lock(mu_);
  return inTransaction(*db_, [&]() -> Result<void> {
    for (const auto& [id, text] : rows) {
      // The site is part of the condition, so a relay cannot write to a device of another site by
      // sending its id. Such an id changes 0 rows and is refused like an unknown one.
      auto u =
          db_->exec("UPDATE devices SET status = ?1, status_at = ?2 WHERE id = ?3 AND site_id = ?4",
                    {text, now, id, siteId});
      if (!u) return fail(u.error());
      if (*u == 0) return fail(refuse(fmt::format("Appareil inconnu sur ce site : {}.", id)));
    }
    // The relay's own machine is found by the address the report came from. If no machine of this
    // site has that address, the update changes nothing and the report still succeeds.
    if (!remoteIp.empty()) {
      std::string lan;
      // The address may end in a prefix length, and the part before the slash is kept. Without a
      // slash, find gives npos and substr takes the whole text. A result that is not IPv4 becomes
      // empty, and the query then keeps the known lan_ip.
      if (network) lan = ipv4(network->address.substr(0, network->address.find('/')));
      // Both statements number the address ?7 and the site ?8, so one list of values fits either.
      // The short one leaves ?2 to ?6 unused, and SQLite counts parameters by the highest number,
      // here 8.
      auto u = db_->exec(
          network ? "UPDATE machines SET last_seen = ?1, gateway_mac = ?2, gateway_ip = ?3, "
                    "address = ?4, iface = ?5, lan_ip = CASE WHEN ?6 = '' THEN lan_ip ELSE ?6 END "
                    "WHERE vpn_ip = ?7 AND site_id = ?8"
                  : "UPDATE machines SET last_seen = ?1 WHERE vpn_ip = ?7 AND site_id = ?8",
          {now, network ? network->gatewayMac : "", network ? network->gatewayIp : "",
           network ? network->address : "", network ? network->iface : "", lan,
           std::string(remoteIp), siteId});
      if (!u) return fail(u.error());
    }
    return {};
  });
}

// Two modes. With a position it returns the jobs after it, whatever their age; without one it
// returns jobs from the last kWakeReplayWindow seconds, so a relay that has just started catches
// up on recent wakes without repeating old ones.
Result<WakeResponse> Store::wakeJobs(std::int64_t siteId, std::optional<std::int64_t> after,
                                     std::int64_t now) {
  std::lock_guard lock(mu_);
  auto jobs = after ? all<WakeJob>(db_->prepare("SELECT seq, mac, lan_ip, name FROM wake_jobs "
                                                "WHERE site_id = ?1 AND seq > ?2 ORDER BY seq",
                                                {siteId, *after}),
                                   [](Stmt& s) {
                                     return WakeJob{s.integer(0), s.text(1), s.text(2), s.text(3)};
                                   })
                    : all<WakeJob>(db_->prepare("SELECT seq, mac, lan_ip, name FROM wake_jobs "
                                                "WHERE site_id = ?1 AND created_at >= ?2 "
                                                "ORDER BY seq",
                                                {siteId, now - kWakeReplayWindow}),
                                   [](Stmt& s) {
                                     return WakeJob{s.integer(0), s.text(1), s.text(2), s.text(3)};
                                   });
  if (!jobs) return fail(jobs.error());
  WakeResponse out;
  out.jobs = std::move(*jobs);
  if (!out.jobs.empty()) {
    // Jobs come in order of seq, so the last one holds the new position: after 12, jobs 13 and 14
    // give 14.
    out.seq = out.jobs.back().seq;
  } else {
    // The position to wait after: the site's last job, or the one asked for.
    auto last = one<std::int64_t>(
        db_->prepare("SELECT IFNULL(MAX(seq), 0) FROM wake_jobs WHERE site_id = ?1", {siteId}),
        [](Stmt& s) { return s.integer(0); });
    if (!last) return fail(last.error());
    // Never moves a relay backwards. If it asks after 12 and the highest job left is 10, because
    // newer rows are gone, it gets 12. Without a position it gets the last job's number, so that
    // jobs too old to replay are skipped from then on.
    out.seq = after ? std::max(*after, *last) : *last;
  }
  return out;
}

// Compares text, not parsed addresses. That works because addMachine stores the canonical form, so
// `ip` must come in that form too. A machine without a VPN address holds NULL, which equals
// nothing.
Result<std::optional<std::int64_t>> Store::machineByAddress(std::string_view ip) {
  std::lock_guard lock(mu_);
  auto id = one<std::int64_t>(
      db_->prepare("SELECT id FROM machines WHERE vpn_ip = ?1", {std::string(ip)}),
      [](Stmt& s) { return s.integer(0); });
  if (!id) {
    if (id.error().is(ErrNotFound)) return std::optional<std::int64_t>();
    return fail(id.error());
  }
  return std::optional<std::int64_t>(*id);
}

// Sealing is done before the lock, and its label must match the one in machineFor. An empty id
// keeps the stored one, while the password is always replaced. The call also counts as a sign of
// life of the machine.
Result<void> Store::setRustDesk(std::int64_t machineId, std::string_view id,
                                std::string_view password, std::int64_t now) {
  auto sealed = box_->seal("rustdesk-password", password);
  if (!sealed) return fail(sealed.error());
  std::lock_guard lock(mu_);
  auto r = db_->exec(
      "UPDATE machines SET rustdesk_id = CASE WHEN ?1 = '' THEN rustdesk_id ELSE ?1 END, "
      "rustdesk_password = ?2, last_seen = ?3 WHERE id = ?4",
      {std::string(id), *sealed, now, machineId});
  if (!r) return fail(r.error());
  return {};
}

// Same pattern as setRustDesk, under a label of its own, so the two kinds of sealed password are
// not interchangeable.
Result<void> Store::setVnc(std::int64_t machineId, std::string_view password, std::int64_t now) {
  auto sealed = box_->seal("vnc-password", password);
  if (!sealed) return fail(sealed.error());
  std::lock_guard lock(mu_);
  auto r = db_->exec("UPDATE machines SET vnc_password = ?1, last_seen = ?2 WHERE id = ?3",
                     {*sealed, now, machineId});
  if (!r) return fail(r.error());
  return {};
}

// Saves what a PC says of its network and returns the name of its site. An address that is not
// IPv4 is still stored as sent but leaves lan_ip alone.
Result<std::string> Store::setNetwork(std::int64_t machineId, const NetInfo& n, std::int64_t now) {
  std::string lan = ipv4(n.address.substr(0, n.address.find('/')));
  std::lock_guard lock(mu_);
  auto r = db_->exec(
      "UPDATE machines SET gateway_mac = ?1, gateway_ip = ?2, address = ?3, iface = ?4, "
      "lan_ip = CASE WHEN ?5 = '' THEN lan_ip ELSE ?5 END, last_seen = ?6 WHERE id = ?7",
      {n.gatewayMac, n.gatewayIp, n.address, n.iface, lan, now, machineId});
  if (!r) return fail(r.error());
  // The update does not complain when the machine is gone, but this query then finds no row and
  // the caller gets ErrNotFound.
  return one<std::string>(
      db_->prepare("SELECT s.name FROM machines m JOIN sites s ON s.id = m.site_id "
                   "WHERE m.id = ?1",
                   {machineId}),
      [](Stmt& s) { return s.text(0); });
}

// Stores the state as given; the route has checked it against the three known values. power_at
// moves on each call. After "awake" at 2000 both times are 2000; after "off" at 3000 power_at is
// 3000 and last_seen stays at 2000, so machineState returns "off".
Result<void> Store::setPower(std::int64_t machineId, std::string_view state, std::int64_t now) {
  std::lock_guard lock(mu_);
  // "awake" is also a sign of life; the other two states mark the machine gone.
  auto r = db_->exec(
      "UPDATE machines SET power_state = ?1, power_at = ?2, "
      "last_seen = CASE WHEN ?1 = 'awake' THEN ?2 ELSE last_seen END WHERE id = ?3",
      {std::string(state), now, machineId});
  if (!r) return fail(r.error());
  return {};
}

// Puts together the manifest: the known component versions, the network and remote-control
// settings, and the public key that verifies file tokens.
Result<manifest::Manifest> Store::manifest() {
  std::lock_guard lock(mu_);
  manifest::Manifest m;
  auto list = all<VersionInfo>(
      db_->prepare("SELECT name, version, url, sha256, size, publisher FROM versions"),
      [](Stmt& s) {
        return VersionInfo{s.text(0), {s.text(1), s.text(2), s.text(3), s.integer(4), s.text(5)}};
      });
  if (!list) return fail(list.error());
  for (auto& v : *list) m.Components[v.name] = v.component;
  // Pairs each setting's name with the member it fills. A setting that was never stored leaves the
  // member at its default. The names must be those setSetting accepts.
  for (auto [key, field] :
       {std::pair{"netbirdManagement", &m.NetBirdManagement},
        std::pair{"rustdeskHost", &m.RustDeskHost}, std::pair{"rustdeskKey", &m.RustDeskKey}}) {
    auto v = setting(key);
    if (!v) return fail(v.error());
    if (*v) *field = **v;
  }
  // The public half of the key that signs file tokens; the seed behind it stays sealed in the
  // settings.
  m.FilesKey = fileKey_->publicKeyBase64();
  return m;
}

// Creates a site and its relay key. The interval may be 10 to 600 seconds, both ends included. The
// key is returned here and cannot be recovered later.
Result<SiteInfo> Store::addSite(std::string_view name, std::string_view client,
                                std::string_view address, std::int64_t interval) {
  if (name.empty()) return fail(refuse("nom de site vide"));
  if (interval < 10 || interval > 600) {
    return fail(refuse("intervalle de relevé hors des limites (10 à 600 secondes)"));
  }
  auto secret = newSecret(24);
  if (!secret) return fail(secret.error());
  // The digest stored below is taken over the prefix and the secret together, as the relay sends
  // the whole text back as its bearer credential.
  std::string key = std::string(build::kSiteKeyPrefix) + *secret;
  std::lock_guard lock(mu_);
  auto r = db_->exec(
      "INSERT INTO sites (name, client, address, key_hash, interval) VALUES (?1, ?2, ?3, ?4, ?5)",
      {std::string(name), std::string(client), std::string(address), secretDigest(key), interval});
  if (!r) return fail(r.error());
  return SiteInfo{db_->lastId(),        std::string(name), std::string(client),
                  std::string(address), interval,          key};
}

Result<std::vector<SiteInfo>> Store::sites() {
  std::lock_guard lock(mu_);
  return all<SiteInfo>(
      db_->prepare("SELECT id, name, client, address, interval FROM sites ORDER BY id"),
      [](Stmt& s) {
        return SiteInfo{s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4), {}};
      });
}

// Takes `m` by value, normalises it, and returns it with its id. Addresses are rewritten in
// canonical form before they are stored, and format checks come before the lock.
Result<MachineInfo> Store::addMachine(MachineInfo m) {
  static const std::set<std::string> kinds = {"pc", "camera", "serveur", "nas", "reseau", "autre"};
  if (m.name.empty()) return fail(refuse("nom de machine vide"));
  // An empty kind means "pc"; this must precede the test below, which does not know an empty kind.
  if (m.kind.empty()) m.kind = "pc";
  if (!kinds.contains(m.kind))
    return fail(refuse(fmt::format("type de machine inconnu : {}", m.kind)));
  if (!m.vpnIp.empty()) {
    if (!inVpnRange(m.vpnIp)) {
      return fail(
          refuse(fmt::format("adresse VPN hors de 100.64.0.0/10 : {}", m.vpnIp)));  // or loopback
    }
    // Needed for machineByAddress, which compares text: another spelling of the same address would
    // never match the caller's.
    m.vpnIp = ipv4(m.vpnIp);
  }
  if (!m.lanIp.empty()) {
    std::string lan = ipv4(m.lanIp);
    if (lan.empty()) return fail(refuse(fmt::format("adresse locale invalide : {}", m.lanIp)));
    m.lanIp = lan;
  }
  std::lock_guard lock(mu_);
  auto site = one<std::int64_t>(db_->prepare("SELECT id FROM sites WHERE id = ?1", {m.siteId}),
                                [](Stmt& s) { return s.integer(0); });
  if (!site) {
    return fail(site.error().is(ErrNotFound) ? unknown(fmt::format("site inconnu : {}", m.siteId))
                                             : site.error());
  }
  // Two machines with one VPN address could not be told apart when a PC reports without identity,
  // so a taken address is refused with a text that names it.
  if (!m.vpnIp.empty()) {
    auto taken =
        one<std::int64_t>(db_->prepare("SELECT id FROM machines WHERE vpn_ip = ?1", {m.vpnIp}),
                          [](Stmt& s) { return s.integer(0); });
    if (taken) return fail(refuse(fmt::format("adresse VPN déjà prise : {}", m.vpnIp)));
  }
  // No VPN address is stored as NULL, not as an empty text, so such rows match no address look-up.
  // Queries that list machines turn it back with IFNULL.
  auto r = db_->exec(
      "INSERT INTO machines (site_id, name, kind, vpn_ip, lan_ip, mac, rustdesk_id, os, notes, "
      "web_url) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {m.siteId, m.name, m.kind, m.vpnIp.empty() ? DbValue(nullptr) : DbValue(m.vpnIp), m.lanIp,
       m.mac, m.rustdeskId, m.os, m.notes, m.webUrl});
  if (!r) return fail(r.error());
  m.id = db_->lastId();
  return m;
}

Result<std::vector<MachineInfo>> Store::machines() {
  std::lock_guard lock(mu_);
  return all<MachineInfo>(
      db_->prepare("SELECT id, site_id, name, kind, IFNULL(vpn_ip, ''), lan_ip, mac, "
                   "rustdesk_id, os, notes, web_url FROM machines ORDER BY id"),
      [](Stmt& s) {
        return MachineInfo{s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.text(5),
                           s.text(6),    s.text(7),    s.text(8), s.text(9), s.text(10)};
      });
}

// Adds a shared folder to a machine. The name may hold no slash of either kind, so it stays a
// single path element. The path is only checked for its form, since the folder is on another
// computer.
Result<ShareInfo> Store::addShare(ShareInfo sh) {
  if (sh.name.empty() || sh.name.find('/') != std::string::npos ||
      sh.name.find('\\') != std::string::npos) {
    return fail(refuse(fmt::format("nom de partage invalide : {}", quote(sh.name))));
  }
  // Absolute in the Unix or the Windows sense: "/srv" and "C:\data" pass, as does "C:/data". "C:"
  // is too short, and "C:data" is refused because it depends on the drive's current folder.
  bool absolute = (!sh.path.empty() && sh.path[0] == '/') ||
                  (sh.path.size() >= 3 && std::isalpha(static_cast<unsigned char>(sh.path[0])) &&
                   sh.path[1] == ':' && (sh.path[2] == '\\' || sh.path[2] == '/'));
  if (!absolute) return fail(refuse(fmt::format("chemin non absolu : {}", quote(sh.path))));
  std::lock_guard lock(mu_);
  auto m = one<std::int64_t>(db_->prepare("SELECT id FROM machines WHERE id = ?1", {sh.machineId}),
                             [](Stmt& s) { return s.integer(0); });
  if (!m) {
    return fail(m.error().is(ErrNotFound)
                    ? unknown(fmt::format("machine inconnue : {}", sh.machineId))
                    : m.error());
  }
  // The pair of machine and name identifies a share, so two machines may use the same name. A
  // repeat changes 0 rows and is refused just below, leaving the first path and write flag as they
  // were.
  auto r = db_->exec(
      "INSERT INTO shares (machine_id, name, path, write) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (machine_id, name) DO NOTHING",
      {sh.machineId, sh.name, sh.path, std::int64_t{sh.write ? 1 : 0}});
  if (!r) return fail(r.error());
  if (*r == 0) return fail(refuse(fmt::format("le partage {} existe déjà", sh.name)));
  sh.id = db_->lastId();
  return sh;
}

// Every machine's shares, in the order they were added; shares() gives those of one machine by
// name.
Result<std::vector<ShareInfo>> Store::allShares() {
  std::lock_guard lock(mu_);
  return all<ShareInfo>(
      db_->prepare("SELECT id, machine_id, name, path, write FROM shares ORDER BY id"),
      [](Stmt& s) {
        return ShareInfo{s.integer(0), s.integer(1), s.text(2), s.text(3), s.integer(4) != 0};
      });
}

// Adds a device for a site's relay to poll. The driver must be one that devices::Get knows. The
// secret is a separate parameter, so the returned DeviceInfo never contains it.
Result<DeviceInfo> Store::addDevice(DeviceInfo d, std::string_view secret) {
  if (d.name.empty()) return fail(refuse("nom d'appareil vide"));
  if (devices::Get(d.driver) == nullptr) {
    return fail(refuse(fmt::format("driver inconnu : {} (tcp ou pjlink)", d.driver)));
  }
  // Host names are refused: a literal address is required, and unlike for machines it may be IPv6.
  // It is then stored in canonical form.
  auto ip = net::IpAddr::parse(d.host);
  if (!ip) return fail(refuse(fmt::format("adresse d'appareil invalide : {}", d.host)));
  d.host = ip->toString();
  if (d.port < 0 || d.port > 65535) return fail(refuse(fmt::format("port invalide : {}", d.port)));
  // Sealed under the label that deviceList unseals with; changing one without the other would make
  // stored secrets unreadable.
  auto sealed = box_->seal("device-secret", secret);
  if (!sealed) return fail(sealed.error());
  std::lock_guard lock(mu_);
  auto site = one<std::int64_t>(db_->prepare("SELECT id FROM sites WHERE id = ?1", {d.siteId}),
                                [](Stmt& s) { return s.integer(0); });
  if (!site) {
    return fail(site.error().is(ErrNotFound) ? unknown(fmt::format("site inconnu : {}", d.siteId))
                                             : site.error());
  }
  auto r = db_->exec(
      "INSERT INTO devices (site_id, name, driver, host, port, secret) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6)",
      {d.siteId, d.name, d.driver, d.host, d.port, *sealed});
  if (!r) return fail(r.error());
  d.id = db_->lastId();
  return d;
}

// Reads the last reported status with its time, and leaves the secret column out of the query.
Result<std::vector<DeviceInfo>> Store::devices() {
  std::lock_guard lock(mu_);
  return all<DeviceInfo>(
      db_->prepare("SELECT id, site_id, name, driver, host, port, status, status_at FROM devices "
                   "ORDER BY id"),
      [](Stmt& s) {
        DeviceInfo d{s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.integer(5)};
        d.status.text = s.text(6);
        d.statusAt = s.integer(7);
        return d;
      });
}

// Sets the published version of one component, replacing the earlier one. The checks hold the
// entry to a known name, an HTTPS address, a full SHA-256 digest and a positive size.
Result<VersionInfo> Store::setVersion(VersionInfo v) {
  const auto& c = v.component;
  // Names outside the catalogue are refused, which also gives each stored version a place in the
  // order that versions() sorts by.
  if (std::find_if(std::begin(manifest::Names), std::end(manifest::Names),
                   [&](const char* n) { return v.name == n; }) == std::end(manifest::Names)) {
    return fail(refuse(fmt::format("composant inconnu : {}", v.name)));
  }
  if (c.Version.empty()) return fail(refuse("version vide"));
  if (!c.URL.starts_with("https://")) {
    return fail(refuse(fmt::format("adresse d'installeur non HTTPS : {}", c.URL)));
  }
  if (!isHex64(c.SHA256))
    return fail(refuse("empreinte SHA-256 invalide (64 chiffres hexadécimaux)"));
  if (c.Size <= 0) return fail(refuse("taille invalide"));
  std::lock_guard lock(mu_);
  auto r = db_->exec(
      "INSERT INTO versions (name, version, url, sha256, size, publisher) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6) ON CONFLICT (name) DO UPDATE SET version = excluded.version, url = excluded.url, "
      "sha256 = excluded.sha256, size = excluded.size, publisher = excluded.publisher",
      {v.name, c.Version, c.URL, lower(c.SHA256), c.Size, c.Publisher});
  if (!r) return fail(r.error());
  // The caller gets the digest in the lower case that was stored. `c` refers to this same
  // component, but lower() builds its result before the assignment replaces the text.
  v.component.SHA256 = lower(c.SHA256);
  return v;
}

// Lists the stored versions in the order of manifest::Names, which SQL does not know, so the sort
// is done here.
Result<std::vector<VersionInfo>> Store::versions() {
  std::lock_guard lock(mu_);
  auto list = all<VersionInfo>(
      db_->prepare("SELECT name, version, url, sha256, size, publisher FROM versions"),
      [](Stmt& s) {
        return VersionInfo{s.text(0), {s.text(1), s.text(2), s.text(3), s.integer(4), s.text(5)}};
      });
  if (!list) return fail(list.error());
  // Catalogue order.
  auto rank = [](const std::string& n) {
    // The rank is the position in the catalogue. A name not found there gets the end position and
    // so sorts after the known ones.
    return std::find_if(std::begin(manifest::Names), std::end(manifest::Names),
                        [&](const char* x) { return n == x; }) -
           std::begin(manifest::Names);
  };
  std::sort(list->begin(), list->end(), [&](const VersionInfo& a, const VersionInfo& b) {
    return rank(a.name) < rank(b.name);
  });
  return list;
}

// The fixed list of names also protects the other rows of the table: the signing seed is kept
// there under "filesKeySeed", and overwriting it from here is refused.
Result<void> Store::setSetting(std::string_view key, std::string_view value) {
  if (key != "rustdeskHost" && key != "rustdeskKey" && key != "netbirdManagement") {
    return fail(refuse(
        fmt::format("réglage inconnu : {} (rustdeskHost, rustdeskKey ou netbirdManagement)", key)));
  }
  std::lock_guard lock(mu_);
  return putSetting(key, value);
}

}  // namespace varlo::portal
