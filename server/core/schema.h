// The database schema: the current version, the definitions the upgrade adds, and the SQL that
// creates a fresh database.
#pragma once

#include <array>
#include <string>

// The schema version this program expects and writes.
inline constexpr int kTervolanDbSchemaVersion = 8;

// Column definitions added to `devices` by the upgrade to version 5, in order.
extern const std::array<const char*, 17> kTervolanV5DeviceColumns;

// Drops and recreates the battery trigger (two statements).
extern const char* const kTervolanBatteryTriggerSql;
// Drops and recreates the data trigger (two statements).
extern const char* const kTervolanDataTriggerSql;
// Creates the `firmware` table.
extern const char* const kTervolanFirmwareTableSql;
// Creates the `server_logs` table.
extern const char* const kTervolanServerLogsTableSql;
// Creates the hourly summary tables `data_hourly` and `power_hourly` (version 6).
extern const char* const kTervolanHourlyTablesSql;
// Adds the login roles and the owners of sensor logins to `users` (version 7).
extern const std::array<const char*, 2> kTervolanV7UserColumns;
// Makes the file give the pages that deletes free back to the file system, a few at a time, when
// asked (PRAGMA incremental_vacuum; version 8). Only takes effect on a file without tables, or
// with the VACUUM that rewrites the file.
extern const char* const kTervolanAutoVacuumSql;
// Creates the indexes the queries rely on; safe to run on every open.
extern const char* const kTervolanIndexesSql;
// SQL that creates a complete database of the current version, indexes included, in an empty file
// (with kTervolanAutoVacuumSql first, so the new file has it from the start).
std::string tervolan_create_schema_sql();
