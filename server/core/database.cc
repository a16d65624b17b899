// TervolanServer's database side: open, upgrade, stored configuration and the log table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "server/core/options.h"
#include "server/core/server.h"
#include "server/core/sql.h"

namespace {

constexpr const char* kStatementSql[] = {
    "SELECT id, pass FROM users WHERE name = ?",
    "UPDATE users SET pass = ? WHERE id = ?",
    // Without case; where an old file holds a MAC in two spellings, the exact one wins.
    "SELECT id, user_id FROM devices WHERE mac = ?1 COLLATE NOCASE ORDER BY mac = ?1 DESC, id "
    "LIMIT 1",
    "INSERT INTO data (device_id, timestamp, temperature, pressure, humidity) "
    "VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO device_msgs (device_id, message) VALUES (?, ?)",
    // A refusal ("ok" false) counts as a failed attempt, so a message fails at most three times.
    "UPDATE device_msgs SET status = ?1, attempt = attempt + (?1 = 0) WHERE id = ?2",
    "UPDATE devices SET update_interval = ?, measure_interval = ?, rescan_interval = ?, "
    "firmware_version = IFNULL(?, firmware_version) WHERE id = ?",
    "UPDATE devices SET name = ?, description = ?, temperature_min = ?, temperature_max = ?, "
    "pressure_min = ?, pressure_max = ?, humidity_min = ?, humidity_max = ?, battery_min = ?, "
    "email_alerts = ?, remind_interval = ? WHERE id = ?",
    "INSERT INTO power (device_id, voltage, percent, alert) VALUES (?, ?, ?, ?)",
    "INSERT INTO server_logs (level, message) VALUES (?, ?)",
};
static_assert(std::size(kStatementSql) == static_cast<size_t>(TervolanStmt::kCount));

// Leading-digits conversion, as atoi does it, for integer config values.
int leading_int(const unsigned char* text) {
  return text ? static_cast<int>(g_ascii_strtoll(reinterpret_cast<const char*>(text), nullptr, 10))
              : 0;
}

std::optional<std::string> optional_text(const unsigned char* text) {
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

// An integer setting of the `config` table with the range the options and the API allow.
struct StoredInt {
  std::string_view key;
  int& setting;
  gint64 min;
  const char* rule;  // what a valid value looks like, for the warning
};

// A stored integer: a whole decimal number within [min, G_MAXINT]; nothing for anything else.
std::optional<int> stored_int(sqlite3_stmt* row, int column, gint64 min) {
  gint64 value = 0;
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER:
      value = sqlite3_column_int64(row, column);
      if (value < min || value > G_MAXINT) return std::nullopt;
      return static_cast<int>(value);
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
      // Digits only: g_ascii_string_to_signed would also take a sign.
      if (!text || !g_ascii_isdigit(text[0]) ||
          !g_ascii_string_to_signed(text, 10, min, G_MAXINT, &value, nullptr))
        return std::nullopt;
      return static_cast<int>(value);
    }
    default:
      return std::nullopt;
  }
}

// A hand-edited value may be anything: the warning shows a bounded, valid piece of it.
std::string shown_value(sqlite3_stmt* row, int column) {
  const unsigned char* raw = sqlite3_column_text(row, column);
  if (!raw) return "NULL";
  std::string text(reinterpret_cast<const char*>(raw));
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  GCharPtr valid(g_utf8_make_valid(text.c_str(), -1));
  return std::string("'") + valid.get() + "'";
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

}  // namespace

int TervolanServer::exec(const char* sql, std::string* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (error) *error = message ? message : "";
  sqlite3_free(message);
  return rc;
}

int TervolanServer::step_cached(const char* sql, std::string* error) {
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

bool TervolanServer::step_done(sqlite3_stmt* stmt) {
  bool done = sqlite3_step(stmt) == SQLITE_DONE;
  if (!done) warn_sql_error();
  sqlite3_reset(stmt);
  return done;
}

sqlite3_stmt* TervolanServer::statement(TervolanStmt id) const {
  sqlite3_stmt* stmt = stmts_[static_cast<int>(id)];
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return stmt;
}

sqlite3_stmt* TervolanServer::cached_statement(const std::string& sql) {
  auto [it, added] = cached_.try_emplace(sql, nullptr);
  if (added && sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &it->second, nullptr) != SQLITE_OK) {
    warn_sql_error();
    cached_.erase(it);
    return nullptr;
  }
  sqlite3_reset(it->second);
  sqlite3_clear_bindings(it->second);
  return it->second;
}

void TervolanServer::finalize_statements() {
  for (sqlite3_stmt*& stmt : stmts_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  for (auto& [sql, stmt] : cached_) sqlite3_finalize(stmt);
  cached_.clear();
}

void TervolanServer::warn_sql_error() {
  note_write_error();
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "SQL error %d: %s", sqlite3_errcode(db_.get()),
               sqlite3_errmsg(db_.get()));
}

bool TervolanServer::open_db() {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(TervolanOptions::db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  db_.reset(db);  // kept even when the open failed, as the log handler expects
  if (rc != SQLITE_OK) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Cannot open database %s: %s",
                 TervolanOptions::db_path.c_str(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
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
                   TervolanOptions::db_path.c_str(), sqlite3_errmsg(db_.get()));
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
  if (version > db_schema_version()) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unsupported database schema %d", version);
    return false;
  }
  if (version < db_schema_version() && !upgrade_db(version)) return false;
  if (!merge_config() || !load_latest_firmware()) return false;
  // Only a file we are going to serve is changed, after the upgrade has committed: a refused
  // file, or one whose upgrade failed, is left exactly as it was (no WAL switch, no indexes).
  bool read_only = false;
  std::optional<std::string> unwritable = write_problem(db_.get(), read_only);
  if (!unwritable) {
    // A log that grew under a burst of writes is cut back to 4 MiB when it starts over.
    std::string pragmas = std::string("PRAGMA journal_mode = WAL; PRAGMA synchronous = ") +
                          (TervolanOptions::synchronous == "full" ? "FULL" : "NORMAL") +
                          "; PRAGMA journal_size_limit = 4194304";
    if (exec(pragmas.c_str(), &error) != SQLITE_OK)
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
    else
      checkpointer_.start(db_.get(), TervolanOptions::db_path);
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
                 TervolanOptions::db_path.c_str(), read_only ? "is read-only" : "cannot be written",
                 unwritable->c_str());
  return true;
}

void TervolanServer::warn_about_users_and_devices() {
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

bool TervolanServer::upgrade_db(int from) {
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
  if (!step("UPDATE config SET value = '" + std::to_string(db_schema_version()) +
            "' WHERE key = 'db-schema-version'") ||
      !step("COMMIT"))
    return false;
  if (from < 8) switch_on_incremental_vacuum();
  return true;
}

void TervolanServer::switch_on_incremental_vacuum() {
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
                 TervolanOptions::db_path.c_str());
  gint64 start = g_get_monotonic_time();
  std::string sql = std::string(kTervolanAutoVacuumSql) + (mode == 0 ? "VACUUM" : "");
  if (exec(sql.c_str(), &error) != SQLITE_OK) {
    // The file works as before; only the space its deletes free stays in it for new rows.
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "Could not rewrite %s (%s): space freed by the cleanup stays in the file; with "
                 "the server stopped, \"PRAGMA auto_vacuum = INCREMENTAL; VACUUM\" in sqlite3 "
                 "does it",
                 TervolanOptions::db_path.c_str(), error.c_str());
    return;
  }
  // A file in WAL mode was rewritten into the log: it goes into the file and the log is emptied.
  truncate_log();
  if (mode == 0)
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Rewrote %s in %.1f s", TervolanOptions::db_path.c_str(),
                 static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC);
}

bool TervolanServer::merge_config() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT key, value FROM config", -1, &raw, nullptr) !=
      SQLITE_OK) {
    warn_sql_error();
    return false;
  }
  // The same ranges as the options and PATCH /api/config: a row edited by hand, or left by an
  // old installation, must not make the cleanup delete every row or the timer spin.
  const StoredInt ints[] = {
      {"rest-port", TervolanOptions::port, 1, "a port from 1 to 65535"},
      {"cron-interval", TervolanOptions::cron_interval, 1, "a whole number of seconds, 1 or more"},
      {"max-data-age", TervolanOptions::max_data_age, 0, "a whole number of seconds, 0 or more"},
  };
  SqliteStmtPtr query(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const char* key = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const unsigned char* value = sqlite3_column_text(raw, 1);
    std::string_view k = key ? key : "";
    auto ignore = [&](const char* rule) {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                   "Ignoring the stored setting %s = %s (%s expected), the default applies", key,
                   shown_value(raw, 1).c_str(), rule);
    };
    auto fill_text = [&](std::optional<std::string>& setting) {
      if (!setting) setting = optional_text(value);
    };
    const StoredInt* integer = nullptr;
    for (const StoredInt& candidate : ints)
      if (candidate.key == k) integer = &candidate;
    if (integer) {
      if (integer->setting != 0) continue;  // the command line wins
      std::optional<int> number = stored_int(raw, 1, integer->min);
      if (number && k == "rest-port" && *number > 65535) number.reset();
      if (number)
        integer->setting = *number;
      else
        ignore(integer->rule);
    } else if (k == "max-summary-age") {
      if (TervolanOptions::max_summary_age) continue;  // the command line wins
      if (std::optional<int> number = stored_int(raw, 1, 0))
        TervolanOptions::max_summary_age = number;
      else
        ignore("a whole number of seconds, 0 or more");
    } else if (k == "rest-static-root") {
      fill_text(TervolanOptions::www_path);
    } else if (k == "verbose") {
      if (TervolanOptions::verbose) continue;
      std::string_view text = value ? reinterpret_cast<const char*>(value) : "";
      if (sqlite3_column_type(raw, 1) == SQLITE_TEXT && (text == "true" || text == "false"))
        TervolanOptions::verbose = text == "true";
      else
        ignore("\"true\" or \"false\"");
    } else if (k == "smtp-server") {
      fill_text(TervolanOptions::smtp_server);
    } else if (k == "email-from") {
      fill_text(TervolanOptions::email_from);
    } else if (k == "email-to") {
      fill_text(TervolanOptions::email_to);
    } else if (k == "synchronous") {
      if (TervolanOptions::synchronous) continue;
      std::string_view text = value ? reinterpret_cast<const char*>(value) : "";
      if (sqlite3_column_type(raw, 1) == SQLITE_TEXT && tervolan_synchronous_valid(text))
        TervolanOptions::synchronous = std::string(text);
      else
        ignore("\"normal\" or \"full\"");
    } else if (k == "firmware-url") {
      // Checked where it is used, like the option: a bad one skips the firmware check.
      fill_text(TervolanOptions::firmware_url);
    } else if (k != "db-schema-version" && k != "roles-upgraded") {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unknown config key '%s'", key ? key : "");
      return false;
    }
  }
  TervolanOptions::apply_defaults();
  TervolanOptions::remember_start_www_path();
  return true;
}

bool TervolanServer::load_latest_firmware() {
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

bool TervolanServer::prepare_statements() {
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

bool TervolanServer::store_config(const std::vector<std::string_view>& only) {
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

bool TervolanServer::store_config_rows(const std::vector<std::string_view>& only) {
  using Bind = std::function<void(sqlite3_stmt*, int)>;
  auto text = [](const std::optional<std::string>& value) -> Bind {
    return [&value](sqlite3_stmt* stmt, int index) {
      tervolan_bind_optional_text(stmt, index, value);
    };
  };
  auto integer = [](const int& value) -> Bind {
    return [&value](sqlite3_stmt* stmt, int index) { sqlite3_bind_int(stmt, index, value); };
  };
  // The firmware server, the sync mode and the summaries' retention are stored only once set, so
  // databases without them keep eight rows.
  std::vector<std::pair<std::string_view, Bind>> rows = {
      {"rest-port", integer(TervolanOptions::port)},
      {"cron-interval", integer(TervolanOptions::cron_interval)},
      {"max-data-age", integer(TervolanOptions::max_data_age)},
      {"rest-static-root", text(TervolanOptions::www_path)},
      {"verbose",
       [](sqlite3_stmt* stmt, int index) {
         sqlite3_bind_text(stmt, index, TervolanOptions::verbose ? "true" : "false", -1,
                           SQLITE_STATIC);
       }},
      {"smtp-server", text(TervolanOptions::smtp_server)},
      {"email-from", text(TervolanOptions::email_from)},
      {"email-to", text(TervolanOptions::email_to)},
  };
  if (TervolanOptions::firmware_url)
    rows.emplace_back("firmware-url", text(TervolanOptions::firmware_url));
  if (TervolanOptions::synchronous)
    rows.emplace_back("synchronous", text(TervolanOptions::synchronous));
  if (TervolanOptions::max_summary_age)
    rows.emplace_back("max-summary-age", integer(*TervolanOptions::max_summary_age));
  if (!only.empty()) {
    std::erase_if(rows, [&](const auto& row) {
      return std::find(only.begin(), only.end(), row.first) == only.end();
    });
    if (rows.empty()) return true;
  }
  std::string sql = "INSERT OR REPLACE INTO config (key, value) VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) sql += i ? ", (?, ?)" : "(?, ?)";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
  SqliteStmtPtr insert(raw);
  int index = 1;
  for (const auto& [key, bind] : rows) {
    sqlite3_bind_text(raw, index++, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    bind(raw, index++);
  }
  return sqlite3_step(raw) == SQLITE_DONE;
}

void TervolanServer::log(GLogLevelFlags level, const char* message) {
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

bool TervolanServer::insert_log(GLogLevelFlags level, const char* message) {
  sqlite3_stmt* stmt = statement(TervolanStmt::kInsertLog);
  sqlite3_bind_int(stmt, 1, level);
  sqlite3_bind_text(stmt, 2, message, -1, SQLITE_TRANSIENT);
  bool done = sqlite3_step(stmt) == SQLITE_DONE;
  if (done) ++log_rows_;  // not a write of the request's own (see wrote_since)
  sqlite3_reset(stmt);
  return done;
}
