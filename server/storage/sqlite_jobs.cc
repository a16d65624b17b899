// The SQLite storage of the jobs: the alert check's due devices and mail stamps, and the firmware
// catalogue.
#include "common/log.h"
#include "server/storage/sqlite_storage.h"

// Finds the devices whose alert mail is due, stamps the time of a mail, and looks up and adds
// firmware versions. Every method takes its statement from statement(), gives up at once when that
// is null, and binds before stepping. due_alerts() and stamp_alert() meet in email_timestamp: the
// stamp written by one moves the device's next due time in the other. Failure is nullopt or false,
// so an empty list means that nothing is due.
std::optional<std::vector<TervolanAlertCandidate>> TervolanSqliteStorage::due_alerts(gint64 now) {
  // The comparison is strict: stamped at 1000 with an interval of 600, a device is not due at 1600
  // but is at 1601. A NULL in either column leaves the device out.
  sqlite3_stmt* stmt = statement(
      "SELECT id, mac, name, description, data_alert, power_alert, temperature, pressure, "
      "humidity, temperature_min, temperature_max, pressure_min, pressure_max, humidity_min, "
      "humidity_max, battery_level, battery_min FROM devices WHERE email_alerts = TRUE AND "
      "email_timestamp + remind_interval < ? AND (data_alert = TRUE OR power_alert = TRUE)");
  if (!stmt) return std::nullopt;
  sqlite3_bind_int64(stmt, 1, now);
  TervolanStored<std::vector<TervolanAlertCandidate>> due =
      read_rows<TervolanAlertCandidate>(stmt, [](sqlite3_stmt* s) {
        TervolanAlertCandidate d;
        d.id = sqlite3_column_int(s, 0);
        d.mac = tervolan_sqlite_text(s, 1);
        d.has_name = sqlite3_column_type(s, 2) != SQLITE_NULL;
        d.name = tervolan_sqlite_text(s, 2);
        d.data_alert = sqlite3_column_int(s, 4) != 0;
        d.power_alert = sqlite3_column_int(s, 5) != 0;
        // Must keep the order of the SELECT's columns from the seventh on: i = 3 reads column 9,
        // temperature_min.
        double* values[] = {&d.temperature,     &d.pressure,        &d.humidity,
                            &d.temperature_min, &d.temperature_max, &d.pressure_min,
                            &d.pressure_max,    &d.humidity_min,    &d.humidity_max,
                            &d.battery_level,   &d.battery_min};
        for (int i = 0; i < static_cast<int>(std::size(values)); ++i)
          *values[i] = sqlite3_column_double(s, 6 + i);
        return d;
      });
  if (!due) return std::nullopt;
  return std::move(*due);
}

bool TervolanSqliteStorage::stamp_alert(int device_id, gint64 now) {
  sqlite3_stmt* stmt = statement("UPDATE devices SET email_timestamp = ? WHERE id = ?");
  if (!stmt) return false;
  sqlite3_bind_int64(stmt, 1, now);
  sqlite3_bind_int(stmt, 2, device_id);
  // An id that matches no device also ends in SQLITE_DONE, so true does not prove that a row
  // changed.
  bool done = sqlite3_step(stmt) == SQLITE_DONE;
  if (!done && link_->logs_failures())
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", sqlite3_errmsg(db()));
  sqlite3_reset(stmt);
  return done;
}

std::optional<bool> TervolanSqliteStorage::firmware_known(int version) {
  sqlite3_stmt* stmt = statement("SELECT 1 FROM firmware WHERE version = ?");
  if (!stmt) return std::nullopt;
  sqlite3_bind_int(stmt, 1, version);
  // Only the row's presence counts, hence the constant: the outer level tells failure, the inner
  // one whether a row was found.
  TervolanStored<std::optional<int>> found = read_row<int>(stmt, [](sqlite3_stmt*) { return 1; });
  if (!found) return std::nullopt;
  return found->has_value();
}

bool TervolanSqliteStorage::record_firmware(const TervolanFirmware& firmware) {
  sqlite3_stmt* stmt = statement("INSERT INTO firmware (version, filename, md5) VALUES (?, ?, ?)");
  if (!stmt) return false;
  sqlite3_bind_int(stmt, 1, firmware.version);
  // SQLITE_TRANSIENT has SQLite copy the text, so the binding does not depend on the caller's
  // strings.
  sqlite3_bind_text(stmt, 2, firmware.filename.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, firmware.md5.c_str(), -1, SQLITE_TRANSIENT);
  return step_done(stmt);
}
