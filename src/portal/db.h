// A thin layer over an embedded SQLite database: one connection, prepared
// statements with bound parameters (no outside text ever becomes SQL), transactions,
// and the schema migrations of the portal's store.
//
// Thread-safety: a Db is used by one thread at a time; the Store serialises access.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varlo::portal {

// A value bound to a statement parameter.
using DbValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // step advances to the next row: true on a row, false at the end.
  [[nodiscard]] Result<bool> step();
  std::int64_t integer(int col) const;
  std::string text(int col) const;
  bool isNull(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

class Db {
 public:
  // open opens (creating when missing) the database file at `path`, in WAL mode with
  // full synchronisation, and brings its schema to the current version.
  [[nodiscard]] static Result<std::unique_ptr<Db>> open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // prepare compiles `sql` and binds `args` to its parameters ?1, ?2, ...
  [[nodiscard]] Result<Stmt> prepare(std::string_view sql, const std::vector<DbValue>& args = {});
  // exec runs a statement to its end and returns the number of rows it changed.
  [[nodiscard]] Result<std::int64_t> exec(std::string_view sql,
                                          const std::vector<DbValue>& args = {});
  // The rowid of the last insert.
  std::int64_t lastId() const;
  // The schema version (SQLite's user_version).
  [[nodiscard]] Result<std::int64_t> schemaVersion();

  // Transactions: begin (immediate, so writers queue at the start), commit, rollback.
  [[nodiscard]] Result<void> begin();
  [[nodiscard]] Result<void> commit();
  void rollback();

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  [[nodiscard]] Result<void> migrate();
  Error error(std::string_view what) const;
  sqlite3* db_;
};

// The schema version this program writes.
inline constexpr std::int64_t kSchemaVersion = 1;

}  // namespace varlo::portal
