#include "server/storage/sqlite_database.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"
#include "server/core/schema.h"
#include "server/storage/sqlite_storage.h"

namespace {

constexpr const char* kStatementSql[] = {
    "INSERT INTO server_logs (level, message) VALUES (?, ?)",
};
static_assert(std::size(kStatementSql) == static_cast<size_t>(TervolanStmt::kCount));

// Leading-digits conversion, as atoi does it, for integer config values.
int leading_int(const unsigned char* text) {
  return text ? static_cast<int>(g_ascii_strtoll(reinterpret_cast<const char*>(text), nullptr, 10))
              : 0;
}

// A `config` row's value as the settings table reads it: NULL, an integer, or its text.
TervolanSettingValue stored_value(sqlite3_stmt* row, int column) {
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return gint64{sqlite3_column_int64(row, column)};
    default: {
      const unsigned char* text = sqlite3_column_text(row, column);
      return std::string(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
}

// Binds a setting's value as it is stored: a flag as "true" or "false".
void bind_value(sqlite3_stmt* stmt, int index, const TervolanSettingValue& value) {
  if (const gint64* number = std::get_if<gint64>(&value))
    sqlite3_bind_int64(stmt, index, *number);
  else if (const bool* flag = std::get_if<bool>(&value))
    sqlite3_bind_text(stmt, index, *flag ? "true" : "false", -1, SQLITE_STATIC);
  else if (const std::string* text = std::get_if<std::string>(&value))
    sqlite3_bind_text(stmt, index, text->c_str(), -1, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(stmt, index);
}

// Why nothing can be written to `db`, or nothing when a write works. The write is a table
// created in a transaction that is rolled back, so the file stays as it was.
std::optional<std::string> write_problem(sqlite3* db, bool& read_only) {
  read_only = true;
  if (sqlite3_db_readonly(db, "main") == 1) return std::string("the file was opened read-only");
  char* message = nullptr;
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE; CREATE TABLE tervolan_write_check (x)", nullptr,
                        nullptr, &message);
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  // Another program holding the lock says nothing about the file itself.
  if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return std::nullopt;
  int primary = rc & 0xff;
  read_only = primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
              primary == SQLITE_AUTH;
  return text;
}

// Warnings kept while the log table cannot be written, stored once it can.
constexpr size_t kMaxUnstoredLines = 100;

// Free space at which a disk that was found full counts as roomy again: room for the longest
// write-ahead log the checkpoints allow (16,000 frames of 4 KiB) and then some.
constexpr guint64 kAmpleSpace = 256ull << 20;
// Seconds between free-space checks while in low-space mode.
constexpr gint64 kSpaceCheckSeconds = 10;

// Bytes available to us on the file system that holds `path`.
std::optional<guint64> free_space_at(const std::string& path) {
  GCharPtr dir(g_path_get_dirname(path.c_str()));
  struct statvfs fs {};
  if (statvfs(dir.get(), &fs) != 0) return std::nullopt;
  return static_cast<guint64>(fs.f_bavail) * fs.f_frsize;
}

// The storage's link over the database, which outlives it.
class DatabaseLink final : public TervolanSqliteLink, TervolanSqliteJobHost {
 public:
  explicit DatabaseLink(TervolanSqliteDatabase& database) : database_(database) {}

  sqlite3* db() const override { return database_.db(); }
  sqlite3_stmt* statement(const char* sql) override { return database_.statement(sql); }
  void note_write_error() override { database_.note_write_error(); }
  TervolanSqliteJobHost* job_host() override { return this; }

  // A job's transaction is one that must run now: whoever runs it from the loop has seen that
  // writes may start (writes_held()).
  void job_write_began() override { database_.checkpointer().begin_write(true); }
  void job_write_ended() override { database_.checkpointer().end_write(); }
  bool copies_log() const override { return database_.checkpointer().running(); }
  void start_log_over() override { database_.checkpointer().start_over_now(); }
  int log_attempts() const override { return database_.checkpointer().attempts(); }
  int log_restarts() const override { return database_.checkpointer().restarts(); }
  bool writes_held() const override { return database_.checkpointer().writes_held(); }
  bool empty_log() override { return database_.empty_log(); }

 private:
  TervolanSqliteDatabase& database_;
};

}  // namespace

TervolanSqliteDatabase::TervolanSqliteDatabase(TervolanSettings& settings) : settings_(settings) {
  free_space = [this] { return free_space_at(settings_.db_path); };
}

TervolanSqliteDatabase::~TervolanSqliteDatabase() {
  storage_.reset();
  checkpointer_.stop();
  finalize_statements();
}

TervolanStorage& TervolanSqliteDatabase::storage() {
  if (!storage_)
    storage_ = std::make_unique<TervolanSqliteStorage>(std::make_unique<DatabaseLink>(*this));
  return *storage_;
}

int TervolanSqliteDatabase::exec(const char* sql, std::string* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (error) *error = message ? message : "";
  sqlite3_free(message);
  return rc;
}

int TervolanSqliteDatabase::step_cached(const char* sql, std::string* error) {
  sqlite3_stmt* stmt = cached_statement(sql);
  if (!stmt) return SQLITE_ERROR;  // the warning is logged
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW)
    rc = SQLITE_OK;
  else if (error)
    *error = sqlite3_errmsg(db_.get());
  sqlite3_reset(stmt);
  return rc;
}

bool TervolanSqliteDatabase::step_done(sqlite3_stmt* stmt) {
  bool done = sqlite3_step(stmt) == SQLITE_DONE;
  if (!done) warn_sql_error();
  sqlite3_reset(stmt);
  return done;
}

sqlite3_stmt* TervolanSqliteDatabase::statement(TervolanStmt id) const {
  sqlite3_stmt* stmt = stmts_[static_cast<int>(id)];
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return stmt;
}

sqlite3_stmt* TervolanSqliteDatabase::cached_statement(std::string_view sql) {
  auto it = cached_.find(sql);
  if (it == cached_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      warn_sql_error();
      return nullptr;
    }
    it = cached_.emplace(sql, stmt).first;
  }
  sqlite3_reset(it->second);
  sqlite3_clear_bindings(it->second);
  return it->second;
}

void TervolanSqliteDatabase::finalize_statements() {
  for (sqlite3_stmt*& stmt : stmts_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  for (auto& [sql, stmt] : cached_) sqlite3_finalize(stmt);
  cached_.clear();
}

void TervolanSqliteDatabase::warn_sql_error() {
  note_write_error();
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "SQL error %d: %s", sqlite3_errcode(db_.get()),
               sqlite3_errmsg(db_.get()));
}

bool TervolanSqliteDatabase::open() {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(settings_.db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  db_.reset(db);  // kept even when the open failed, as the log handler expects
  if (rc != SQLITE_OK) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Cannot open database %s: %s", settings_.db_path.c_str(),
                 db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return false;
  }
  std::string error;
  if (exec("PRAGMA foreign_keys = 1", &error) != SQLITE_OK) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
    return false;
  }
  // The admin tool and a running server may meet on the file; wait briefly instead of failing.
  sqlite3_busy_timeout(db_.get(), kTervolanBusyTimeoutMs);

  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT value FROM config WHERE key = 'db-schema-version'", -1,
                         &raw, nullptr) != SQLITE_OK) {
    // A file in WAL mode cannot even be read without write access to it and its directory.
    if (sqlite3_db_readonly(db_.get(), "main") == 1)
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Database %s is read-only and cannot be read (%s)",
                   settings_.db_path.c_str(), sqlite3_errmsg(db_.get()));
    else
      warn_sql_error();
    return false;
  }
  int version = 0;
  {
    SqliteStmtPtr query(raw);
    while (sqlite3_step(raw) == SQLITE_ROW) version = leading_int(sqlite3_column_text(raw, 0));
  }
  if (version <= 0) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Invalid database schema");
    return false;
  }
  if (version > kTervolanDbSchemaVersion) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unsupported database schema %d", version);
    return false;
  }
  if (version < kTervolanDbSchemaVersion && !upgrade_db(version)) return false;
  if (!merge_config() || !load_latest_firmware()) return false;
  // Only a file we are going to serve is changed, after the upgrade has committed: a refused
  // file, or one whose upgrade failed, is left exactly as it was (no WAL switch, no indexes).
  bool read_only = false;
  std::optional<std::string> unwritable = write_problem(db_.get(), read_only);
  if (!unwritable) {
    // A log that grew under a burst of writes is cut back to 4 MiB when it starts over.
    std::string pragmas = std::string("PRAGMA journal_mode = WAL; PRAGMA synchronous = ") +
                          (settings_.synchronous == "full" ? "FULL" : "NORMAL") +
                          "; PRAGMA journal_size_limit = 4194304";
    if (exec(pragmas.c_str(), &error) != SQLITE_OK)
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
    else
      checkpointer_.start(db_.get(), settings_.db_path);
    if (exec(kTervolanIndexesSql, &error) != SQLITE_OK) {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
      return false;
    }
  }
  if (!prepare_statements()) return false;
  warn_about_users_and_devices();
  // Served all the same (reads work), but whoever runs the server must know at once. Logged
  // once the log statement exists, so the line is kept for the log table should it recover.
  if (unwritable)
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "Database %s %s: nothing can be stored until it can be written again (%s)",
                 settings_.db_path.c_str(), read_only ? "is read-only" : "cannot be written",
                 unwritable->c_str());
  return true;
}

void TervolanSqliteDatabase::warn_about_users_and_devices() {
  sqlite3_stmt* admins = cached_statement(
      "SELECT names FROM (SELECT group_concat(name, ', ') AS names, count(*) AS n FROM users "
      "WHERE role = 'admin') WHERE n > 1 "
      "AND EXISTS (SELECT 1 FROM config WHERE key = 'roles-upgraded')");
  if (admins && sqlite3_step(admins) == SQLITE_ROW) {
    GCharPtr names(
        g_utf8_make_valid(reinterpret_cast<const char*>(sqlite3_column_text(admins, 0)), -1));
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "Every login of the upgraded database is an administrator (%s): make those who "
                 "only need their own devices users with: tervoland-admin user role NAME user",
                 names.get());
  }
  if (admins) sqlite3_reset(admins);
  // Older versions told MACs apart by case; such devices are left apart, not merged: their owner
  // decides which one to keep.
  sqlite3_stmt* twins = cached_statement(
      "SELECT lower(mac), group_concat(id, ', '), count(DISTINCT user_id) FROM devices "
      "GROUP BY lower(mac) HAVING count(*) > 1");
  while (twins && sqlite3_step(twins) == SQLITE_ROW) {
    GCharPtr mac(
        g_utf8_make_valid(reinterpret_cast<const char*>(sqlite3_column_text(twins, 0)), -1));
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "MAC %s is spelled in different case by devices %s (of %d %s); each keeps its "
                 "readings and a post goes to the exact spelling: delete the one no longer used",
                 mac.get(), sqlite3_column_text(twins, 1), sqlite3_column_int(twins, 2),
                 sqlite3_column_int(twins, 2) == 1 ? "user" : "different users");
  }
  if (twins) sqlite3_reset(twins);
}

bool TervolanSqliteDatabase::upgrade_db(int from) {
  std::string error;
  // Without the transaction each step would commit on its own and a failure leave half of it.
  if (exec("BEGIN", &error) != SQLITE_OK) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
    return false;
  }
  auto step = [&](const std::string& sql) {
    if (exec(sql.c_str(), &error) == SQLITE_OK) return true;
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
    exec("ROLLBACK");
    return false;
  };
  if (from == 1 && !step("ALTER TABLE devices ADD firmware_version INTEGER NOT NULL DEFAULT 0"))
    return false;
  if (from < 3 && !step(kTervolanFirmwareTableSql)) return false;
  if (from < 4 && !step(kTervolanServerLogsTableSql)) return false;
  if (from < 5) {
    for (const char* column : kTervolanV5DeviceColumns)
      if (!step(std::string("ALTER TABLE devices ADD ") + column)) return false;
    if (!step(kTervolanBatteryTriggerSql) || !step(kTervolanDataTriggerSql)) return false;
  }
  // The summaries of the rows already stored are made by the summary job's first run.
  if (from < 6 && !step(kTervolanHourlyTablesSql)) return false;
  if (from < 7) {
    for (const char* column : kTervolanV7UserColumns)
      if (!step(std::string("ALTER TABLE users ADD ") + column)) return false;
    // Every login of the earlier version could do everything: they keep that until their owner
    // chooses, and the start-up warns while more than one administrator is left.
    if (!step("UPDATE users SET role = 'admin'") ||
        !step("INSERT OR REPLACE INTO config (key, value) VALUES ('roles-upgraded', 'true')"))
      return false;
  }
  if (!step("UPDATE config SET value = '" + std::to_string(kTervolanDbSchemaVersion) +
            "' WHERE key = 'db-schema-version'") ||
      !step("COMMIT"))
    return false;
  if (from < 8) switch_on_incremental_vacuum();
  return true;
}

void TervolanSqliteDatabase::switch_on_incremental_vacuum() {
  sqlite3_stmt* raw = nullptr;
  int mode = 0;
  if (sqlite3_prepare_v2(db_.get(), "PRAGMA auto_vacuum", -1, &raw, nullptr) == SQLITE_OK) {
    SqliteStmtPtr query(raw);
    if (sqlite3_step(raw) == SQLITE_ROW) mode = sqlite3_column_int(raw, 0);
  }
  if (mode == 2) return;
  std::string error;
  // From full to incremental is only a flag; from none, the whole file is rewritten. That takes
  // seconds for a file with a year of raw readings, so it is done here, once, before the server
  // listens: done later, it would hold every request for as long.
  if (mode == 0)
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Rewriting %s once so that it can give freed space back",
                 settings_.db_path.c_str());
  gint64 start = g_get_monotonic_time();
  std::string sql = std::string(kTervolanAutoVacuumSql) + (mode == 0 ? "VACUUM" : "");
  if (exec(sql.c_str(), &error) != SQLITE_OK) {
    // The file works as before; only the space its deletes free stays in it for new rows.
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "Could not rewrite %s (%s): space freed by the cleanup stays in the file; with "
                 "the server stopped, \"PRAGMA auto_vacuum = INCREMENTAL; VACUUM\" in sqlite3 "
                 "does it",
                 settings_.db_path.c_str(), error.c_str());
    return;
  }
  // A file in WAL mode was rewritten into the log: it goes into the file and the log is emptied.
  truncate_log();
  if (mode == 0)
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Rewrote %s in %.1f s", settings_.db_path.c_str(),
                 static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC);
}

bool TervolanSqliteDatabase::merge_config() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT key, value FROM config", -1, &raw, nullptr) !=
      SQLITE_OK) {
    warn_sql_error();
    return false;
  }
  SqliteStmtPtr query(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const char* key = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    std::string_view k = key ? key : "";
    const TervolanSetting* setting = tervolan_setting_by_key(k);
    if (!setting) {
      if (k == "db-schema-version" || k == "roles-upgraded") continue;
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unknown config key '%s'", key ? key : "");
      return false;
    }
    if (tervolan_setting_is_set(*setting, settings_)) continue;  // the command line wins
    TervolanSettingValue stored = stored_value(raw, 1);
    // The same ranges as the options and PATCH /api/config: a row edited by hand, or left by an
    // old installation, must not make the cleanup delete every row or the timer spin.
    if (std::optional<TervolanSettingValue> value = tervolan_setting_from_stored(*setting, stored))
      setting->set(settings_, *value);
    else
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                   "Ignoring the stored setting %s = %s (%s expected), the default applies", key,
                   tervolan_setting_shown(stored).c_str(), std::string(setting->expected).c_str());
  }
  settings_.apply_defaults();
  settings_.remember_start_www_path();
  return true;
}

bool TervolanSqliteDatabase::load_latest_firmware() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(),
                         "SELECT version, filename FROM firmware ORDER BY version DESC LIMIT 1", -1,
                         &raw, nullptr) != SQLITE_OK) {
    warn_sql_error();
    return false;
  }
  SqliteStmtPtr query(raw);
  if (sqlite3_step(raw) == SQLITE_ROW) {
    latest_fw_version_ = sqlite3_column_int(raw, 0);
    const unsigned char* name = sqlite3_column_text(raw, 1);
    latest_fw_filename_ = name ? reinterpret_cast<const char*>(name) : "";
  }
  return true;
}

bool TervolanSqliteDatabase::prepare_statements() {
  for (size_t i = 0; i < stmts_.size(); ++i) {
    sqlite3_finalize(stmts_[i]);
    stmts_[i] = nullptr;
    if (sqlite3_prepare_v2(db_.get(), kStatementSql[i], -1, &stmts_[i], nullptr) != SQLITE_OK) {
      warn_sql_error();
      return false;
    }
  }
  return true;
}

bool TervolanSqliteDatabase::store_config(const std::vector<std::string_view>& only) {
  // One savepoint around all rows: a store that fails half-way leaves the old rows, and outside
  // a write batch its release is the commit, so success means the rows are in the file.
  std::string error;
  if (exec("SAVEPOINT store_config", &error) != SQLITE_OK) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "SQL error %d: %s", sqlite3_errcode(db_.get()),
                 error.c_str());
    return false;
  }
  bool stored = store_config_rows(only) && exec("RELEASE store_config") == SQLITE_OK;
  if (stored) return true;
  int code = sqlite3_errcode(db_.get());
  error = sqlite3_errmsg(db_.get());
  exec("ROLLBACK TO store_config; RELEASE store_config");
  // Logged only now: the rollback would take a log line written inside the savepoint with it.
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "SQL error %d: %s", code, error.c_str());
  return false;
}

bool TervolanSqliteDatabase::store_config_rows(const std::vector<std::string_view>& only) {
  // Settings stored only once set are left out while unset, so databases without them keep the
  // rows they had.
  std::vector<std::pair<std::string_view, TervolanSettingValue>> rows;
  for (const TervolanSetting& setting : tervolan_settings_table()) {
    if (setting.store == TervolanSettingStore::kNever) continue;
    if (setting.store == TervolanSettingStore::kOnceSet &&
        !tervolan_setting_is_set(setting, settings_))
      continue;
    if (!only.empty() && std::find(only.begin(), only.end(), setting.key) == only.end()) continue;
    rows.emplace_back(setting.key, setting.get(settings_));
  }
  if (rows.empty()) return true;
  std::string sql = "INSERT OR REPLACE INTO config (key, value) VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) sql += i ? ", (?, ?)" : "(?, ?)";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
  SqliteStmtPtr insert(raw);
  int index = 1;
  for (const auto& [key, value] : rows) {
    sqlite3_bind_text(raw, index++, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    bind_value(raw, index++, value);
  }
  return sqlite3_step(raw) == SQLITE_DONE;
}

void TervolanSqliteDatabase::log(GLogLevelFlags level, const char* message) {
  // Lines that could not be stored earlier go first, so the table keeps their order.
  size_t stored = 0;
  while (stored < unstored_log_.size() &&
         insert_log(unstored_log_[stored].first, unstored_log_[stored].second.c_str()))
    ++stored;
  unstored_log_.erase(unstored_log_.begin(), unstored_log_.begin() + static_cast<long>(stored));
  if (unstored_log_.empty() && insert_log(level, message)) return;
  // The line must still reach whoever runs the server: it goes to standard error, and a warning
  // is kept for the table, in case the database can be written again later.
  fprintf(stderr, "%s\nSQL error %d: %s\n", message, sqlite3_errcode(db_.get()),
          sqlite3_errmsg(db_.get()));
  if (level != G_LOG_LEVEL_WARNING) return;
  if (unstored_log_.size() == kMaxUnstoredLines) unstored_log_.erase(unstored_log_.begin());
  unstored_log_.emplace_back(level, message);
}

bool TervolanSqliteDatabase::insert_log(GLogLevelFlags level, const char* message) {
  sqlite3_stmt* stmt = statement(TervolanStmt::kInsertLog);
  sqlite3_bind_int(stmt, 1, level);
  sqlite3_bind_text(stmt, 2, message, -1, SQLITE_TRANSIENT);
  bool done = sqlite3_step(stmt) == SQLITE_DONE;
  if (done) ++log_rows_;  // not a write of the request's own (see wrote_since)
  sqlite3_reset(stmt);
  return done;
}

bool TervolanSqliteDatabase::begin_batch() {
  if (batch_open_) return true;
  batch_open_ = step_cached("BEGIN") == SQLITE_OK;
  return batch_open_;
}

bool TervolanSqliteDatabase::commit_batch() {
  if (!batch_open_) return true;
  batch_open_ = false;
  bool committed = false;
  if (sqlite3_get_autocommit(db_.get())) {
    // A failed statement took the whole transaction with it: nothing of the batch is stored.
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "A batch of writes was rolled back");
  } else {
    std::string error;
    committed = step_cached("COMMIT", &error) == SQLITE_OK;
    if (!committed) {
      note_write_error();
      exec("ROLLBACK");
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
    }
  }
  if (committed && low_space_) check_space_returned();
  return committed;
}

TervolanSqliteDatabase::WriteMark TervolanSqliteDatabase::write_mark() const {
  return WriteMark{sqlite3_total_changes64(db_.get()), log_rows_};
}

bool TervolanSqliteDatabase::wrote_since(const WriteMark& mark) const {
  return sqlite3_total_changes64(db_.get()) - mark.changes > log_rows_ - mark.log_rows;
}

void TervolanSqliteDatabase::note_write_error() {
  if ((sqlite3_extended_errcode(db_.get()) & 0xff) != SQLITE_FULL) return;
  if (!low_space_) {
    low_space_ = true;
    space_checked_at_ = g_get_monotonic_time() / G_USEC_PER_SEC;
    // Lines logged now cannot be stored either; the log handler prints them instead.
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "The disk holding the database is full: nothing can be stored until space is "
                 "freed");
    checkpointer_.set_low_space(true);
    // The log is cut back to nothing whenever it starts over, giving its space to the file.
    exec("PRAGMA journal_size_limit = 0");
  }
  // Whatever the log holds is copied now if the file can take it, so the log starts over and
  // its space serves the next writes instead of more log growing behind it.
  if (!batch_open_ && sqlite3_get_autocommit(db_.get())) truncate_log();
}

bool TervolanSqliteDatabase::truncate_log() {
  return sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                   nullptr) == SQLITE_OK;
}

bool TervolanSqliteDatabase::empty_log() {
  sqlite3_busy_timeout(db_.get(), 0);
  bool emptied = truncate_log();
  sqlite3_busy_timeout(db_.get(), kTervolanBusyTimeoutMs);
  return emptied;
}

void TervolanSqliteDatabase::check_space_returned() {
  gint64 now = g_get_monotonic_time() / G_USEC_PER_SEC;
  if (now - space_checked_at_ < kSpaceCheckSeconds) return;
  space_checked_at_ = now;
  std::optional<guint64> space = free_space ? free_space() : std::nullopt;
  if (!space || *space < kAmpleSpace) return;
  low_space_ = false;
  checkpointer_.set_low_space(false);
  // The checkpoint thread keeps the log's file in bounds itself; without it, SQLite's default.
  if (!checkpointer_.running()) exec("PRAGMA journal_size_limit = 4194304");
  TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "The disk holding the database has room again");
}
