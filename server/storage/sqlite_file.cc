// The database file for a program of its own (the admin tool): a new one made with the current
// schema, or an existing one opened with the storage on it.
#include "common/c_ptr.h"
#include "server/core/schema.h"
#include "server/storage/sqlite_storage.h"

namespace {

// How long a program's own connection waits for the server's lock before it fails.
constexpr int kBusyTimeoutMs = 5000;

// A link that owns its connection: the storage's statements are finalized before it closes.
class FileLink final : public TervolanSqliteLink {
 public:
  explicit FileLink(SqlitePtr db) : db_(std::move(db)), statements_(db_.get()) {}

  sqlite3* db() const override { return db_.get(); }
  sqlite3_stmt* statement(const char* sql) override { return statements_.statement(sql); }
  bool logs_failures() const override { return false; }

 private:
  SqlitePtr db_;
  TervolanSqliteOwnLink statements_;
};

// Opens the existing file at `path` read-write, with foreign keys on; SQLite's text when that
// failed.
TervolanStored<SqlitePtr> open_file(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqlitePtr db(raw);
  if (rc != SQLITE_OK) return TervolanStored<SqlitePtr>::failure(sqlite3_errmsg(raw));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_exec(raw, "PRAGMA foreign_keys = 1", nullptr, nullptr, nullptr);
  return db;
}

}  // namespace

TervolanStored<> tervolan_sqlite_create(const std::string& path) {
  TervolanStored<SqlitePtr> db = open_file(path);
  if (!db) return TervolanStored<>::failure(db.error());
  char* message = nullptr;
  std::string sql = "BEGIN;" + tervolan_create_schema_sql() + "COMMIT;";
  if (sqlite3_exec(db->get(), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK &&
      sqlite3_exec(db->get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, &message) == SQLITE_OK)
    return {};
  std::string error = message ? message : "";
  sqlite3_free(message);
  return TervolanStored<>::failure(error);
}

TervolanStored<std::unique_ptr<TervolanStorage>> tervolan_sqlite_open(const std::string& path) {
  TervolanStored<SqlitePtr> db = open_file(path);
  if (!db) return TervolanStored<std::unique_ptr<TervolanStorage>>::failure(db.error());
  return std::unique_ptr<TervolanStorage>(
      std::make_unique<TervolanSqliteStorage>(std::make_unique<FileLink>(std::move(*db))));
}
