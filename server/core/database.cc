// TervolanServer's database side: open, upgrade, stored configuration and the log table.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/log.h"
#include "server/core/options.h"
#include "server/core/server.h"
#include "server/core/sql.h"

namespace {

constexpr const char* kStatementSql[] = {
    "SELECT id, pass FROM users WHERE name = ?",
    "UPDATE users SET pass = ? WHERE id = ?",
    "SELECT id, user_id FROM devices WHERE mac = ?",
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
  sqlite3_busy_timeout(db_.get(), 2000);

  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT value FROM config WHERE key = 'db-schema-version'", -1,
                         &raw, nullptr) != SQLITE_OK) {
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
  // Only a file we are going to serve is switched to WAL: a refused one is left as it was.
  // A log that grew under a burst of writes is cut back to 4 MiB when it starts over.
  if (exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
           "PRAGMA journal_size_limit = 4194304",
           &error) != SQLITE_OK)
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
  else
    checkpointer_.start(db_.get(), TervolanOptions::db_path);
  if (version < db_schema_version() && !upgrade_db(version)) return false;
  if (exec(kTervolanIndexesSql, &error) != SQLITE_OK) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
    return false;
  }
  return merge_config() && load_latest_firmware() && prepare_statements();
}

bool TervolanServer::upgrade_db(int from) {
  exec("BEGIN");
  std::string error;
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
  if (!step("UPDATE config SET value = '" + std::to_string(db_schema_version()) +
            "' WHERE key = 'db-schema-version'"))
    return false;
  exec("COMMIT");
  return true;
}

bool TervolanServer::merge_config() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT key, value FROM config", -1, &raw, nullptr) !=
      SQLITE_OK) {
    warn_sql_error();
    return false;
  }
  SqliteStmtPtr query(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const char* key = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const unsigned char* value = sqlite3_column_text(raw, 1);
    std::string_view k = key ? key : "";
    auto fill_int = [&](int& setting) {
      if (setting == 0) setting = leading_int(value);
    };
    auto fill_text = [&](std::optional<std::string>& setting) {
      if (!setting) setting = optional_text(value);
    };
    if (k == "rest-port") {
      fill_int(TervolanOptions::port);
    } else if (k == "rest-static-root") {
      fill_text(TervolanOptions::www_path);
    } else if (k == "cron-interval") {
      fill_int(TervolanOptions::cron_interval);
    } else if (k == "max-data-age") {
      fill_int(TervolanOptions::max_data_age);
    } else if (k == "verbose") {
      if (!TervolanOptions::verbose)
        TervolanOptions::verbose = value && std::string_view(reinterpret_cast<const char*>(value)) == "true";
    } else if (k == "smtp-server") {
      fill_text(TervolanOptions::smtp_server);
    } else if (k == "email-from") {
      fill_text(TervolanOptions::email_from);
    } else if (k == "email-to") {
      fill_text(TervolanOptions::email_to);
    } else if (k == "firmware-url") {
      fill_text(TervolanOptions::firmware_url);
    } else if (k != "db-schema-version") {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unknown config key '%s'", key ? key : "");
      return false;
    }
  }
  TervolanOptions::apply_defaults();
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

bool TervolanServer::store_config() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(),
                         "INSERT OR REPLACE INTO config VALUES ('rest-port', ?), "
                         "('cron-interval', ?), ('max-data-age', ?), ('rest-static-root', ?), "
                         "('verbose', ?), ('smtp-server', ?), ('email-from', ?), ('email-to', ?)",
                         -1, &raw, nullptr) != SQLITE_OK) {
    warn_sql_error();
    return false;
  }
  SqliteStmtPtr insert(raw);
  sqlite3_bind_int(raw, 1, TervolanOptions::port);
  sqlite3_bind_int(raw, 2, TervolanOptions::cron_interval);
  sqlite3_bind_int(raw, 3, TervolanOptions::max_data_age);
  tervolan_bind_optional_text(raw, 4, TervolanOptions::www_path);
  sqlite3_bind_text(raw, 5, TervolanOptions::verbose ? "true" : "false", -1, SQLITE_STATIC);
  tervolan_bind_optional_text(raw, 6, TervolanOptions::smtp_server);
  tervolan_bind_optional_text(raw, 7, TervolanOptions::email_from);
  tervolan_bind_optional_text(raw, 8, TervolanOptions::email_to);
  if (sqlite3_step(raw) != SQLITE_DONE) {
    warn_sql_error();
    return false;
  }
  // The firmware server is stored only once one is set, so databases without it keep eight rows.
  if (!TervolanOptions::firmware_url) return true;
  sqlite3_stmt* stmt =
      cached_statement("INSERT OR REPLACE INTO config VALUES ('firmware-url', ?)");
  if (!stmt) return false;  // the warning is logged
  tervolan_bind_optional_text(stmt, 1, TervolanOptions::firmware_url);
  return step_done(stmt);
}

void TervolanServer::log(GLogLevelFlags level, const char* message) {
  sqlite3_stmt* stmt = statement(TervolanStmt::kInsertLog);
  sqlite3_bind_int(stmt, 1, level);
  sqlite3_bind_text(stmt, 2, message, -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) == SQLITE_DONE)
    ++log_rows_;
  else
    fprintf(stderr, "SQL error %d: %s\n", sqlite3_errcode(db_.get()), sqlite3_errmsg(db_.get()));
  sqlite3_reset(stmt);
}
