/*
 * Builds SQLite files for tests and runs SQL on them. The current schema version comes whole from
 * tervolan_create_schema_sql, while an older one starts from the version 1 text and gains each
 * later step up to the number asked for, run as a single script. Each helper opens its own
 * connection and drops it on return, so calls share nothing but the file at the path. SQLite
 * errors become non-fatal test failures, so the calling test carries on after them.
 */
#include "tests/support/fixture_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/c_ptr.h"
#include "server/core/schema.h"

namespace {

// These triggers copy only the battery percent and the data timestamp to the device row, which has
// no columns for the readings themselves at this version.
const char* kVersion1 =
    "CREATE TABLE config (key TEXT PRIMARY KEY, value);"
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, pass TEXT);"
    "CREATE TABLE devices (id INTEGER PRIMARY KEY, user_id INTEGER, mac TEXT, name TEXT, "
    "description TEXT, update_interval INTEGER, measure_interval INTEGER, "
    "rescan_interval INTEGER, data_timestamp INTEGER, battery_level DOUBLE);"
    "CREATE TABLE data (device_id INTEGER, timestamp INTEGER, temperature DOUBLE, "
    "pressure DOUBLE, humidity DOUBLE);"
    "CREATE TABLE power (device_id INTEGER, timestamp INTEGER DEFAULT (strftime('%s','now')), "
    "voltage DOUBLE, percent DOUBLE, alert BOOLEAN);"
    "CREATE TABLE device_msgs (id INTEGER PRIMARY KEY, device_id INTEGER, message TEXT, "
    "status INTEGER DEFAULT 0, attempt INTEGER DEFAULT 0, "
    "timestamp INTEGER DEFAULT (strftime('%s','now')));"
    "CREATE TRIGGER device_battery_update AFTER INSERT ON power BEGIN "
    "UPDATE devices SET battery_level = new.percent WHERE id = new.device_id; END;"
    "CREATE TRIGGER device_data_update AFTER INSERT ON data BEGIN "
    "UPDATE devices SET data_timestamp = new.timestamp WHERE id = new.device_id; END;";

SqlitePtr open_db(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails, so it is owned before the check:
  // the error text is read from it and it still has to be closed.
  SqlitePtr owner(db);
  EXPECT_EQ(rc, SQLITE_OK) << path << ": " << sqlite3_errmsg(db);
  return owner;
}

}  // namespace

void fixture_db_exec(const std::string& path, const std::string& sql) {
  SqlitePtr db = open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  char* error = nullptr;
  int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n in: " << sql;
  sqlite3_free(error);
}

void fixture_db_create(const std::string& path, int version) {
  if (version == kTervolanDbSchemaVersion) {
    fixture_db_exec(path, tervolan_create_schema_sql());
    return;
  }
  std::string sql = kVersion1;
  // The steps add up: version 3 gets this column and the firmware table, but not server_logs.
  if (version >= 2) sql += "ALTER TABLE devices ADD firmware_version INTEGER NOT NULL DEFAULT 0;";
  if (version >= 3)
    sql +=
        "CREATE TABLE firmware (version INTEGER PRIMARY KEY, filename TEXT NOT NULL, "
        "md5 CHARACTER(32) NOT NULL);";
  if (version >= 4)
    sql +=
        "CREATE TABLE server_logs (id INTEGER PRIMARY KEY, timestamp INTEGER NOT NULL "
        "DEFAULT (strftime('%s', 'now')), level INTEGER NOT NULL, message TEXT NOT NULL);";
  if (version >= 5) {
    for (const char* column : kTervolanV5DeviceColumns)
      sql += std::string("ALTER TABLE devices ADD ") + column + ";";
    sql += std::string(kTervolanBatteryTriggerSql) + kTervolanDataTriggerSql;
  }
  if (version >= 6) sql += kTervolanHourlyTablesSql;
  if (version >= 7)
    for (const char* column : kTervolanV7UserColumns)
      sql += std::string("ALTER TABLE users ADD ") + column + ";";
  // The value column has no declared type, so the quoted number is stored as text.
  sql += "INSERT INTO config VALUES ('db-schema-version', '" + std::to_string(version) + "');";
  fixture_db_exec(path, sql);
}

std::string fixture_db_query(const std::string& path, const std::string& sql) {
  // Read-only without the create flag, so a wrong path fails instead of leaving an empty database
  // behind.
  SqlitePtr db = open_db(path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db.get()) << "\n in: " << sql;
    return "";
  }
  SqliteStmtPtr stmt(raw);
  std::string out;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    if (!out.empty()) out += '\n';
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      if (i) out += '|';
      // The text belongs to the statement and lasts only until the next step, so it is copied at
      // once; a row of 1 and NULL reads "1|NULL".
      const unsigned char* text = sqlite3_column_text(raw, i);
      out += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
  }
  return out;
}
