#include "portal/db.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace varlo::portal {

namespace {

// The migrations, in order: entry i brings a database from version i to i + 1.
// A migration is never changed once released; a change of schema is a new entry.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE settings (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE technicians (
  id             INTEGER PRIMARY KEY,
  email          TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name           TEXT NOT NULL,
  role           TEXT NOT NULL,
  password_hash  TEXT NOT NULL,
  totp_secret    TEXT NOT NULL,
  last_totp_step INTEGER NOT NULL DEFAULT -1,
  created_at     INTEGER NOT NULL
);
CREATE TABLE sessions (
  token_hash    TEXT PRIMARY KEY,
  technician_id INTEGER NOT NULL REFERENCES technicians(id) ON DELETE CASCADE,
  device        TEXT NOT NULL,
  created_at    INTEGER NOT NULL,
  expires_at    INTEGER NOT NULL
);
CREATE TABLE sites (
  id            INTEGER PRIMARY KEY,
  name          TEXT NOT NULL,
  client        TEXT NOT NULL DEFAULT '',
  address       TEXT NOT NULL DEFAULT '',
  key_hash      TEXT NOT NULL UNIQUE,
  interval      INTEGER NOT NULL DEFAULT 60,
  relay_seen_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE access (
  technician_id INTEGER NOT NULL REFERENCES technicians(id) ON DELETE CASCADE,
  site_id       INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  PRIMARY KEY (technician_id, site_id)
);
CREATE TABLE machines (
  id                INTEGER PRIMARY KEY,
  site_id           INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  name              TEXT NOT NULL,
  kind              TEXT NOT NULL DEFAULT 'pc',
  vpn_ip            TEXT UNIQUE,
  lan_ip            TEXT NOT NULL DEFAULT '',
  mac               TEXT NOT NULL DEFAULT '',
  rustdesk_id       TEXT NOT NULL DEFAULT '',
  rustdesk_password TEXT NOT NULL DEFAULT '',
  vnc_password      TEXT NOT NULL DEFAULT '',
  notes             TEXT NOT NULL DEFAULT '',
  web_url           TEXT NOT NULL DEFAULT '',
  os                TEXT NOT NULL DEFAULT '',
  gateway_mac       TEXT NOT NULL DEFAULT '',
  gateway_ip        TEXT NOT NULL DEFAULT '',
  address           TEXT NOT NULL DEFAULT '',
  iface             TEXT NOT NULL DEFAULT '',
  power_state       TEXT NOT NULL DEFAULT '',
  power_at          INTEGER NOT NULL DEFAULT 0,
  last_seen         INTEGER NOT NULL DEFAULT 0,
  wake_at           INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE shares (
  id         INTEGER PRIMARY KEY,
  machine_id INTEGER NOT NULL REFERENCES machines(id) ON DELETE CASCADE,
  name       TEXT NOT NULL,
  path       TEXT NOT NULL,
  write      INTEGER NOT NULL DEFAULT 0,
  UNIQUE (machine_id, name)
);
CREATE TABLE devices (
  id        INTEGER PRIMARY KEY,
  site_id   INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  name      TEXT NOT NULL,
  driver    TEXT NOT NULL,
  host      TEXT NOT NULL,
  port      INTEGER NOT NULL DEFAULT 0,
  secret    TEXT NOT NULL DEFAULT '',
  status    TEXT NOT NULL DEFAULT '',
  status_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE versions (
  name      TEXT PRIMARY KEY,
  version   TEXT NOT NULL,
  url       TEXT NOT NULL,
  sha256    TEXT NOT NULL,
  size      INTEGER NOT NULL,
  publisher TEXT NOT NULL DEFAULT ''
);
CREATE TABLE wake_jobs (
  seq        INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id    INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  machine_id INTEGER NOT NULL,
  mac        TEXT NOT NULL,
  lan_ip     TEXT NOT NULL,
  name       TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX wake_jobs_site ON wake_jobs (site_id, seq);
)sql",
};

}  // namespace

Stmt::~Stmt() {
  if (s_ != nullptr) sqlite3_finalize(s_);
}

// Columns may be read only after a true result, and the next step replaces them.
Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(fmt::format("base de données : {}", sqlite3_errmsg(db_)));
}

std::int64_t Stmt::integer(int col) const {
  return sqlite3_column_int64(s_, col);
}

// NULL and empty text both come back as ""; isNull tells them apart. The length is asked after
// sqlite3_column_text, which may convert the value.
std::string Stmt::text(int col) const {
  const unsigned char* t = sqlite3_column_text(s_, col);
  if (t == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(t),
                     static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
}

// Ask before integer() or text() on the same column: SQLite leaves the type undefined once a read
// has converted the value.
bool Stmt::isNull(int col) const {
  return sqlite3_column_type(s_, col) == SQLITE_NULL;
}

// Must run before another SQLite call on the handle replaces the message.
Error Db::error(std::string_view what) const {
  return Error(fmt::format("base de données : {} : {}", what, sqlite3_errmsg(db_)));
}

Result<std::unique_ptr<Db>> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // text is copied first.
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : "mémoire insuffisante";
    sqlite3_close(raw);
    return fail(fmt::format("base de données {} : {}", path, msg));
  }
  std::unique_ptr<Db> db(new Db(raw));
  // Waits up to 5 seconds for a lock held by another connection, such as an admin command run
  // beside the server.
  sqlite3_busy_timeout(raw, 5000);
  // SQLite keeps foreign_keys per connection and ignores a change inside a transaction, so it is
  // set at each open and before migrate begins one. The schema's ON DELETE CASCADE clauses depend
  // on it.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    auto st = db->prepare(pragma);
    if (!st) return fail(st.error());
    auto r = st->step();
    if (!r) return fail(r.error());
  }
  if (auto m = db->migrate(); !m) return fail(m.error());
  return db;
}

Db::~Db() {
  sqlite3_close(db_);
}

Result<Stmt> Db::prepare(std::string_view sql, const std::vector<DbValue>& args) {
  sqlite3_stmt* s = nullptr;
  // Only the first statement of `sql` is compiled; a script of several, such as a migration, needs
  // sqlite3_exec.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    return fail(error("requête"));
  }
  // Takes ownership before binding, so the failure return below finalizes the statement.
  Stmt st(db_, s);
  for (std::size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (auto* n = std::get_if<std::int64_t>(&args[i])) {
      rc = sqlite3_bind_int64(s, idx, *n);
    } else if (auto* t = std::get_if<std::string>(&args[i])) {
      // SQLITE_TRANSIENT makes SQLite copy the text, since `args` may be a temporary that is gone
      // before the first step.
      rc = sqlite3_bind_text(s, idx, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(s, idx);
    }
    if (rc != SQLITE_OK) return fail(error("paramètre"));
  }
  return st;
}

Result<std::int64_t> Db::exec(std::string_view sql, const std::vector<DbValue>& args) {
  auto st = prepare(sql, args);
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
  }
  // Meaningful after INSERT, UPDATE or DELETE only: other statements leave the previous count in
  // place, and rows removed by a cascade are not counted.
  return sqlite3_changes64(db_);
}

std::int64_t Db::lastId() const {
  return sqlite3_last_insert_rowid(db_);
}

Result<std::int64_t> Db::schemaVersion() {
  auto st = prepare("PRAGMA user_version");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->integer(0) : 0;
}

Result<void> Db::begin() {
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return {};
}

Result<void> Db::commit() {
  // A failed COMMIT can leave the transaction open, which would make the next begin fail; `r`
  // already holds the message when rollback runs.
  if (auto r = exec("COMMIT"); !r) {
    rollback();
    return fail(r.error());
  }
  return {};
}

void Db::rollback() {
  // The result is ignored: if SQLite has already ended the transaction itself, this fails with
  // nothing left to undo.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Db::migrate() {
  auto v = schemaVersion();
  if (!v) return fail(v.error());
  constexpr auto total = static_cast<std::int64_t>(std::size(kMigrations));
  // A migration added without raising kSchemaVersion does not compile.
  static_assert(std::size(kMigrations) == kSchemaVersion);
  if (*v > total) {
    return fail(fmt::format("base de données d'une version plus récente ({}) que ce programme ({})",
                            *v, total));
  }
  // A new file reports version 0, so entry 0 runs and the version becomes 1; a file at version 1
  // skips the loop. Each script shares a transaction with its version number, so an interruption
  // leaves both or neither.
  for (std::int64_t i = *v; i < total; ++i) {
    if (auto b = begin(); !b) return fail(b.error());
    char* err = nullptr;
    if (sqlite3_exec(db_, kMigrations[i], nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err != nullptr ? err : "?";
      sqlite3_free(err);
      rollback();
      return fail(fmt::format("base de données : migration {} : {}", i + 1, msg));
    }
    if (auto r = exec(fmt::format("PRAGMA user_version={}", i + 1)); !r) {
      rollback();
      return fail(r.error());
    }
    if (auto c = commit(); !c) return fail(c.error());
  }
  return {};
}

}  // namespace varlo::portal
