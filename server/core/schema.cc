#include "server/core/schema.h"

// Each NOT NULL column has a default, which SQLite demands when ALTER TABLE adds such a column.
// The array size must follow the list: with fewer entries than the size, the rest would be null
// pointers, which append() in tervolan_create_schema_sql() cannot take.
const std::array<const char*, 17> kTervolanV5DeviceColumns = {
    "temperature_min DOUBLE NOT NULL DEFAULT 0",
    "temperature_max DOUBLE NOT NULL DEFAULT 100",
    "pressure_min DOUBLE NOT NULL DEFAULT 0",
    "pressure_max DOUBLE NOT NULL DEFAULT 2e5",
    "humidity_min DOUBLE NOT NULL DEFAULT 0",
    "humidity_max DOUBLE NOT NULL DEFAULT 100",
    "battery_min  DOUBLE NOT NULL DEFAULT 10",
    "email_alerts    BOOLEAN NOT NULL DEFAULT FALSE",
    "remind_interval INTEGER NOT NULL DEFAULT 3600",
    "temperature     DOUBLE",
    "pressure        DOUBLE",
    "humidity        DOUBLE",
    "battery_voltage DOUBLE",
    "power_timestamp INTEGER",
    "data_alert      BOOLEAN NOT NULL DEFAULT FALSE",
    "power_alert     BOOLEAN NOT NULL DEFAULT FALSE",
    "email_timestamp INTEGER NOT NULL DEFAULT 0",
};

// A login is an administrator, a user, or a sensor that posts for the user named by owner_id.
#define TERVOLAN_ROLE_COLUMN \
  "role TEXT NOT NULL DEFAULT 'user' CHECK (role IN ('admin', 'user', 'sensor'))"
// With no default, owner_id is NULL in rows that exist when the column is added; SQLite requires
// that of an added REFERENCES column while foreign keys are on. The cascade, too, works only on
// connections with foreign keys on.
#define TERVOLAN_OWNER_COLUMN "owner_id INTEGER REFERENCES users (id) ON DELETE CASCADE"

const std::array<const char*, 2> kTervolanV7UserColumns = {TERVOLAN_ROLE_COLUMN,
                                                           TERVOLAN_OWNER_COLUMN};

// CASE keeps a NULL reading from turning the NOT NULL alert flags into a failed insert.
#define TERVOLAN_BATTERY_TRIGGER_BODY                                               \
  "CREATE TRIGGER device_battery_update AFTER INSERT ON power BEGIN "               \
  "UPDATE devices SET battery_level = new.percent, battery_voltage = new.voltage, " \
  "power_timestamp = new.timestamp, "                                               \
  "power_alert = CASE WHEN new.percent < battery_min THEN TRUE ELSE FALSE END "     \
  "WHERE id = new.device_id; END;"

// A comparison with NULL gives NULL, but NULL OR TRUE is TRUE, so a missing reading does not hide
// another's alert. With temperature NULL, pressure in range and a humidity maximum of 100,
// humidity 120 gives TRUE; humidity 50 gives NULL, which ELSE turns into FALSE. A reading equal to
// a limit raises no alert.
#define TERVOLAN_DATA_TRIGGER_BODY                                              \
  "CREATE TRIGGER device_data_update AFTER INSERT ON data BEGIN "               \
  "UPDATE devices SET temperature = new.temperature, pressure = new.pressure, " \
  "humidity = new.humidity, data_timestamp = new.timestamp, "                   \
  "data_alert = CASE WHEN new.temperature < temperature_min "                   \
  "OR new.temperature > temperature_max OR new.pressure < pressure_min "        \
  "OR new.pressure > pressure_max OR new.humidity < humidity_min "              \
  "OR new.humidity > humidity_max THEN TRUE ELSE FALSE END "                    \
  "WHERE id = new.device_id; END;"

// DROP without IF EXISTS fails when the trigger is missing, so this needs a file that has it. The
// trigger body contains semicolons of its own, so the text must not be split at them.
const char* const kTervolanBatteryTriggerSql =
    "DROP TRIGGER device_battery_update; " TERVOLAN_BATTERY_TRIGGER_BODY;
const char* const kTervolanDataTriggerSql =
    "DROP TRIGGER device_data_update; " TERVOLAN_DATA_TRIGGER_BODY;

#define TERVOLAN_FIRMWARE_TABLE                                                  \
  "CREATE TABLE firmware (version INTEGER PRIMARY KEY, filename TEXT NOT NULL, " \
  "md5 CHARACTER(32) NOT NULL);"
#define TERVOLAN_SERVER_LOGS_TABLE                                                       \
  "CREATE TABLE server_logs (id INTEGER PRIMARY KEY, "                                   \
  "timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), level INTEGER NOT NULL, " \
  "message TEXT NOT NULL);"

// One row per device and complete hour (its start in Unix seconds): how many readings it had and
// their minimum, mean and maximum. They outlive the raw rows, for trends over months and years.
#define TERVOLAN_HOURLY_TABLES                                                               \
  "CREATE TABLE data_hourly (device_id INTEGER NOT NULL REFERENCES devices (id) ON DELETE "  \
  "CASCADE, hour INTEGER NOT NULL, n INTEGER NOT NULL, "                                     \
  "temperature_min DOUBLE, temperature_mean DOUBLE, temperature_max DOUBLE, "                \
  "pressure_min DOUBLE, pressure_mean DOUBLE, pressure_max DOUBLE, "                         \
  "humidity_min DOUBLE, humidity_mean DOUBLE, humidity_max DOUBLE, "                         \
  "PRIMARY KEY (device_id, hour)) WITHOUT ROWID;"                                            \
  "CREATE TABLE power_hourly (device_id INTEGER NOT NULL REFERENCES devices (id) ON DELETE " \
  "CASCADE, hour INTEGER NOT NULL, n INTEGER NOT NULL, "                                     \
  "voltage_min DOUBLE, voltage_mean DOUBLE, voltage_max DOUBLE, "                            \
  "percent_min DOUBLE, percent_mean DOUBLE, percent_max DOUBLE, alert BOOLEAN, "             \
  "PRIMARY KEY (device_id, hour)) WITHOUT ROWID;"

const char* const kTervolanFirmwareTableSql = TERVOLAN_FIRMWARE_TABLE;
// WITHOUT ROWID stores the rows in key order, so one device's hours lie together without a further
// index. The key also refuses a second row for the same device and hour.
const char* const kTervolanHourlyTablesSql = TERVOLAN_HOURLY_TABLES;
const char* const kTervolanServerLogsTableSql = TERVOLAN_SERVER_LOGS_TABLE;

const char* const kTervolanAutoVacuumSql = "PRAGMA auto_vacuum = INCREMENTAL;";

// IF NOT EXISTS looks at the name only, so an index whose definition changes needs a new name and
// a DROP of the old one, as with devices_mac_nocase. users_owner needs the owner_id column, so
// this must run after the upgrade that adds it; the index spares the cascade a scan of users for
// each deleted user.
const char* const kTervolanIndexesSql =
    "CREATE INDEX IF NOT EXISTS data_device_time ON data (device_id, timestamp);"
    // Measurements are cleaned up device by device through data_device_time: an index on the
    // time alone would be one more page written for every measurement. Older files have one.
    "DROP INDEX IF EXISTS data_time;"
    "CREATE INDEX IF NOT EXISTS power_device_time ON power (device_id, timestamp);"
    "CREATE INDEX IF NOT EXISTS power_time ON power (timestamp);"
    "CREATE INDEX IF NOT EXISTS server_logs_time ON server_logs (timestamp);"
    "CREATE INDEX IF NOT EXISTS device_msgs_device ON device_msgs (device_id, status);"
    "CREATE INDEX IF NOT EXISTS device_msgs_time ON device_msgs (timestamp);"
    // MACs compare without case: a sensor may spell its MAC either way.
    "DROP INDEX IF EXISTS devices_mac;"
    "CREATE INDEX IF NOT EXISTS devices_mac_nocase ON devices (mac COLLATE NOCASE);"
    "CREATE INDEX IF NOT EXISTS users_owner ON users (owner_id);";

std::string tervolan_create_schema_sql() {
  std::string sql = kTervolanAutoVacuumSql;
  sql +=
      "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value);"
      "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, pass TEXT NOT "
      "NULL, " TERVOLAN_ROLE_COLUMN ", " TERVOLAN_OWNER_COLUMN
      ");"
      "CREATE TABLE devices (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, mac TEXT NOT NULL, "
      "name TEXT, description TEXT, update_interval INTEGER, measure_interval INTEGER, "
      "rescan_interval INTEGER, data_timestamp INTEGER, battery_level DOUBLE, "
      "firmware_version INTEGER NOT NULL DEFAULT 0";
  // The devices statement is still open and its last column has no comma after it: each definition
  // brings its own ", " in front, and the next literal closes the list.
  for (const char* column : kTervolanV5DeviceColumns) sql.append(", ").append(column);
  sql +=
      ");"
      "CREATE TABLE data (device_id INTEGER NOT NULL REFERENCES devices (id) ON DELETE CASCADE, "
      "timestamp INTEGER NOT NULL, temperature DOUBLE, pressure DOUBLE, humidity DOUBLE);"
      "CREATE TABLE power (device_id INTEGER NOT NULL REFERENCES devices (id) ON DELETE CASCADE, "
      "timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), voltage DOUBLE, "
      "percent DOUBLE, alert BOOLEAN);"
      "CREATE TABLE device_msgs (id INTEGER PRIMARY KEY, "
      "device_id INTEGER NOT NULL REFERENCES devices (id) ON DELETE CASCADE, "
      "message TEXT NOT NULL, status INTEGER NOT NULL DEFAULT 0, "
      "attempt INTEGER NOT NULL DEFAULT 0, "
      "timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));" TERVOLAN_FIRMWARE_TABLE
          TERVOLAN_SERVER_LOGS_TABLE TERVOLAN_HOURLY_TABLES TERVOLAN_BATTERY_TRIGGER_BODY
              TERVOLAN_DATA_TRIGGER_BODY;
  // The value column has no declared type, so the version is stored as the text '8', which SQL
  // does not find equal to the number 8 without a cast.
  sql += "INSERT INTO config (key, value) VALUES ('db-schema-version', '" +
         std::to_string(kTervolanDbSchemaVersion) + "');";
  return sql + kTervolanIndexesSql;
}
