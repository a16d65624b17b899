// The SQLite storage's devices: ownership, the device rows with their settings and latest
// values, what devices and clients change of them, and deleting one with all it has.
#include "server/storage/sqlite_storage.h"

// Every column read_device reads, in its order.
#define DEVICE_SELECT                                                                       \
  "SELECT id, mac, name, description, update_interval, measure_interval, rescan_interval, " \
  "firmware_version, temperature_min, temperature_max, pressure_min, pressure_max, "        \
  "humidity_min, humidity_max, battery_min, email_alerts, remind_interval, temperature, "   \
  "pressure, humidity, data_timestamp, battery_level, battery_voltage, power_timestamp, "   \
  "data_alert, power_alert FROM devices "

namespace {

// The type is tested first because sqlite3_column_int turns NULL into 0, which would make an
// interval that was never stored look like a real zero.
std::optional<int> optional_int(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int(stmt, column);
}

}  // namespace

// Maps the current row by position, so the numbers here and the column list of DEVICE_SELECT have
// to change together. Both devices_of and device hand it over as their row reader.
TervolanDevice TervolanSqliteStorage::read_device(sqlite3_stmt* stmt) {
  TervolanDevice d;
  d.id = sqlite3_column_int(stmt, 0);
  d.mac = tervolan_sqlite_text(stmt, 1);
  d.props.name = tervolan_sqlite_optional_text(stmt, 2);
  d.props.description = tervolan_sqlite_optional_text(stmt, 3);
  d.update_interval = optional_int(stmt, 4);
  d.measure_interval = optional_int(stmt, 5);
  d.rescan_interval = optional_int(stmt, 6);
  d.firmware_version = sqlite3_column_int(stmt, 7);
  TervolanThresholdSettings& t = d.props.thresholds;
  // The order is that of columns 8 to 14, temperature_min to battery_min. A bound added here moves
  // the fixed numbers from 15 on as well.
  double* bounds[] = {&t.temperature_min, &t.temperature_max, &t.pressure_min, &t.pressure_max,
                      &t.humidity_min,    &t.humidity_max,    &t.battery_min};
  int column = 8;
  for (double* bound : bounds) *bound = sqlite3_column_double(stmt, column++);
  t.email_alerts = sqlite3_column_int(stmt, 15) != 0;
  t.remind_interval = sqlite3_column_int(stmt, 16);
  // Unlike the intervals, NULL is not kept apart here: SQLite reads it as 0, so a missing value
  // comes out as 0 or false.
  TervolanDeviceLatest& l = d.latest;
  l.temperature = sqlite3_column_double(stmt, 17);
  l.pressure = sqlite3_column_double(stmt, 18);
  l.humidity = sqlite3_column_double(stmt, 19);
  l.data_timestamp = sqlite3_column_int64(stmt, 20);
  l.battery_level = sqlite3_column_double(stmt, 21);
  l.battery_voltage = sqlite3_column_double(stmt, 22);
  l.power_timestamp = sqlite3_column_int64(stmt, 23);
  l.data_alert = sqlite3_column_int(stmt, 24) != 0;
  l.power_alert = sqlite3_column_int(stmt, 25) != 0;
  return d;
}

// Failure counts as not owned: a statement that can't be prepared or a read that fails gives
// false, the same as another user's device.
bool TervolanSqliteStorage::owns_device(int user_id, int device_id) {
  if (device_id <= 0) return false;
  sqlite3_stmt* stmt = statement("SELECT 1 FROM devices WHERE id = ? AND user_id = ?");
  if (!stmt) return false;
  sqlite3_bind_int(stmt, 1, device_id);
  sqlite3_bind_int(stmt, 2, user_id);
  // Whether a row exists is the whole answer, so the reader ignores its columns. Below, `found`
  // tells that the read worked and `*found` that it met a row.
  TervolanStored<std::optional<int>> found = read_row<int>(stmt, [](sqlite3_stmt*) { return 1; });
  return found && *found;
}

TervolanStored<std::vector<TervolanDevice>> TervolanSqliteStorage::devices_of(int user_id) {
  sqlite3_stmt* stmt = statement(DEVICE_SELECT "WHERE user_id = ? ORDER BY id");
  if (!stmt) return unprepared<std::vector<TervolanDevice>>();
  sqlite3_bind_int(stmt, 1, user_id);
  return read_rows<TervolanDevice>(stmt, read_device);
}

// The user is part of the condition, so another user's device gives the same empty optional as an
// id that doesn't exist. A failed read is a failure instead.
TervolanStored<std::optional<TervolanDevice>> TervolanSqliteStorage::device(int user_id,
                                                                            int device_id) {
  sqlite3_stmt* stmt = statement(DEVICE_SELECT "WHERE id = ? AND user_id = ?");
  if (!stmt) return unprepared<std::optional<TervolanDevice>>();
  sqlite3_bind_int(stmt, 1, device_id);
  sqlite3_bind_int(stmt, 2, user_id);
  return read_row<TervolanDevice>(stmt, read_device);
}

// The three intervals are overwritten by each report, while the firmware version is kept when the
// report has none. The row is matched by id alone, with no look at its owner.
bool TervolanSqliteStorage::store_device_report(int device_id, const TervolanDeviceReport& report) {
  sqlite3_stmt* stmt = statement(
      "UPDATE devices SET update_interval = ?, measure_interval = ?, rescan_interval = ?, "
      "firmware_version = IFNULL(?, firmware_version) WHERE id = ?");
  if (!stmt) return false;
  sqlite3_bind_int(stmt, 1, report.update_interval);
  sqlite3_bind_int(stmt, 2, report.measure_interval);
  sqlite3_bind_int(stmt, 3, report.rescan_interval);
  // A version of 0 or less is bound as NULL, and IFNULL then picks the stored one: with 7 stored,
  // a report of 0 leaves 7 and a report of 8 writes 8.
  if (report.firmware > 0)
    sqlite3_bind_int(stmt, 4, report.firmware);
  else
    sqlite3_bind_null(stmt, 4);
  sqlite3_bind_int(stmt, 5, device_id);
  return step_done(stmt);
}

// Replaces all the settings at once, so `props` must be complete: a field left at its default
// overwrites what was stored. Ownership isn't tested here; owns_device answers that.
bool TervolanSqliteStorage::store_device_props(int device_id, const TervolanDeviceProps& props) {
  sqlite3_stmt* stmt = statement(
      "UPDATE devices SET name = ?, description = ?, temperature_min = ?, temperature_max = ?, "
      "pressure_min = ?, pressure_max = ?, humidity_min = ?, humidity_max = ?, battery_min = ?, "
      "email_alerts = ?, remind_interval = ? WHERE id = ?");
  if (!stmt) return false;
  const TervolanThresholdSettings& t = props.thresholds;
  tervolan_sqlite_bind_optional_text(stmt, 1, props.name);
  tervolan_sqlite_bind_optional_text(stmt, 2, props.description);
  // Fills parameters 3 to 9 in the order of the SET list, which leaves 10 as the first one after
  // the loop.
  const double bounds[] = {t.temperature_min, t.temperature_max, t.pressure_min, t.pressure_max,
                           t.humidity_min,    t.humidity_max,    t.battery_min};
  int index = 3;
  for (double bound : bounds) sqlite3_bind_double(stmt, index++, bound);
  sqlite3_bind_int(stmt, 10, t.email_alerts ? 1 : 0);
  sqlite3_bind_int(stmt, 11, t.remind_interval);
  sqlite3_bind_int(stmt, 12, device_id);
  return step_done(stmt);
}

// The result has three outcomes: a failure with its text, true when the device row went, and false
// when there was no such row.
TervolanStored<bool> TervolanSqliteStorage::delete_device(int device_id) {
  bool deleted = false;
  // Not logged: the caller's reply carries the text.
  std::optional<std::string> failure =
      in_savepoint("device_delete", [&]() -> std::optional<std::string> {
        // The readings and queued messages go with the device, whatever the schema's foreign
        // keys.
        std::optional<std::string> error = run_with_id(
            {"DELETE FROM data WHERE device_id = ?", "DELETE FROM power WHERE device_id = ?",
             "DELETE FROM device_msgs WHERE device_id = ?", "DELETE FROM devices WHERE id = ?"},
            device_id);
        // sqlite3_changes counts the rows of the latest DELETE alone, so the one on devices has to
        // stay last in the list. Were power last, a device without battery reports would give 0
        // and look as if it had not existed.
        deleted = !error && sqlite3_changes(db()) > 0;
        return error;
      });
  // Looked at before `deleted`, which is false both for an error and for a missing device.
  if (failure) return TervolanStored<bool>::failure(*failure);
  return deleted;
}
