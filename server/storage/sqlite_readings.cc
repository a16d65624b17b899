// The SQLite storage's side of the sensors' posts: the stored passwords a login is checked
// against, the device a MAC names (registered on its first post), and the measurements and
// battery reports themselves. These run for every post, so each is one cached statement and
// nothing more; a write joins whatever transaction the connection has open (the server's write
// batch).
#include "common/log.h"
#include "server/storage/sqlite_storage.h"

std::optional<std::vector<TervolanStoredPassword>> TervolanSqliteStorage::stored_passwords(
    const std::string& name) {
  sqlite3_stmt* stmt = statement("SELECT id, pass FROM users WHERE name = ?");
  if (!stmt) return std::nullopt;
  sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  std::vector<TervolanStoredPassword> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    int id = sqlite3_column_int(stmt, 0);
    const unsigned char* stored = sqlite3_column_text(stmt, 1);
    if (id >= 1 && stored) rows.push_back({id, reinterpret_cast<const char*>(stored)});
  }
  TervolanStored<std::vector<TervolanStoredPassword>> read = finish(stmt, rc, std::move(rows));
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<TervolanMacDevice> TervolanSqliteStorage::device_for_mac(int user_id,
                                                                       const std::string& mac,
                                                                       bool register_new) {
  // Without case; where an old file holds a MAC in two spellings, the exact one wins.
  sqlite3_stmt* lookup = statement(
      "SELECT id, user_id FROM devices WHERE mac = ?1 COLLATE NOCASE ORDER BY mac = ?1 DESC, id "
      "LIMIT 1");
  if (!lookup) return std::nullopt;
  sqlite3_bind_text(lookup, 1, mac.data(), static_cast<int>(mac.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(lookup);
  if (rc == SQLITE_ROW) {
    TervolanMacDevice found{sqlite3_column_int(lookup, 0), sqlite3_column_int(lookup, 1)};
    sqlite3_reset(lookup);
    return found;
  }
  // A lookup that failed says nothing of the device: registering it could make it twice.
  if (rc != SQLITE_DONE || !register_new) {
    // Warned before the reset, which would put its own result in place of the step's.
    warn_sql_error();
    sqlite3_reset(lookup);
    return std::nullopt;
  }
  sqlite3_reset(lookup);
  sqlite3_stmt* insert = statement("INSERT INTO devices (user_id, mac) VALUES (?, ?)");
  if (!insert) return std::nullopt;
  sqlite3_bind_int(insert, 1, user_id);
  sqlite3_bind_text(insert, 2, mac.data(), static_cast<int>(mac.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(insert) != SQLITE_DONE) {
    if (link_->logs_failures()) TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", sqlite3_errmsg(db()));
    sqlite3_reset(insert);
    return std::nullopt;
  }
  sqlite3_reset(insert);
  // No spelling of the MAC was there: the new row is the one a lookup would find.
  return TervolanMacDevice{static_cast<int>(sqlite3_last_insert_rowid(db())), user_id};
}

bool TervolanSqliteStorage::store_reading(int device_id, const TervolanPostedReading& reading) {
  sqlite3_stmt* stmt = statement(
      "INSERT INTO data (device_id, timestamp, temperature, pressure, humidity) "
      "VALUES (?, ?, ?, ?, ?)");
  if (!stmt) return false;
  sqlite3_bind_int(stmt, 1, device_id);
  sqlite3_bind_int64(stmt, 2, reading.timestamp);
  sqlite3_bind_double(stmt, 3, reading.temperature);
  sqlite3_bind_double(stmt, 4, reading.pressure);
  sqlite3_bind_double(stmt, 5, reading.humidity);
  return step_done(stmt);
}

bool TervolanSqliteStorage::store_battery(int device_id, const TervolanBatteryReading& battery) {
  sqlite3_stmt* stmt =
      statement("INSERT INTO power (device_id, voltage, percent, alert) VALUES (?, ?, ?, ?)");
  if (!stmt) return false;
  sqlite3_bind_int(stmt, 1, device_id);
  sqlite3_bind_double(stmt, 2, battery.voltage);
  sqlite3_bind_double(stmt, 3, battery.percent);
  sqlite3_bind_int(stmt, 4, battery.alert ? 1 : 0);
  return step_done(stmt);
}
