#include "server/jobs/summaries.h"

#include <algorithm>
#include <vector>

#include "common/log.h"
#include "server/core/server.h"
#include "server/core/settings.h"

namespace {

constexpr gint64 kHour = 3600;
// Each statement summarises at most a week of one device's rows, so that a first run over a long
// history does not hold the database in one huge statement.
constexpr gint64 kChunk = 7 * 24 * kHour;

gint64 hour_floor(gint64 t) {
  return t / kHour * kHour;
}
gint64 hour_ceil(gint64 t) {
  return (t + kHour - 1) / kHour * kHour;
}

// One raw table and its summary table.
struct Summary {
  const char* first_open;  // the first hour a device has not summarised, or NULL
  const char* insert;      // ?1 device, ?2 and ?3 the time range [from, to)
};

const Summary kSummaries[] = {
    {"SELECT coalesce((SELECT max(hour) + 3600 FROM data_hourly WHERE device_id = ?1), "
     "(SELECT min(timestamp) / 3600 * 3600 FROM data WHERE device_id = ?1))",
     "INSERT INTO data_hourly (device_id, hour, n, temperature_min, temperature_mean, "
     "temperature_max, pressure_min, pressure_mean, pressure_max, humidity_min, humidity_mean, "
     "humidity_max) "
     "SELECT ?1, timestamp / 3600 * 3600, count(*), min(temperature), avg(temperature), "
     "max(temperature), min(pressure), avg(pressure), max(pressure), min(humidity), "
     "avg(humidity), max(humidity) FROM data "
     "WHERE device_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 GROUP BY timestamp / 3600"},
    {"SELECT coalesce((SELECT max(hour) + 3600 FROM power_hourly WHERE device_id = ?1), "
     "(SELECT min(timestamp) / 3600 * 3600 FROM power WHERE device_id = ?1))",
     "INSERT INTO power_hourly (device_id, hour, n, voltage_min, voltage_mean, voltage_max, "
     "percent_min, percent_mean, percent_max, alert) "
     "SELECT ?1, timestamp / 3600 * 3600, count(*), min(voltage), avg(voltage), max(voltage), "
     "min(percent), avg(percent), max(percent), max(alert) FROM power "
     "WHERE device_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 GROUP BY timestamp / 3600"},
};

std::vector<int> device_ids(TervolanServer& server, bool& ok) {
  std::vector<int> ids;
  sqlite3_stmt* stmt = server.cached_statement("SELECT id FROM devices ORDER BY id");
  ok = stmt != nullptr;
  if (!stmt) return ids;
  while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int(stmt, 0));
  sqlite3_reset(stmt);
  return ids;
}

// Summarises one device's hours from its first open one up to `limit`.
bool summarize_device(TervolanServer& server, const Summary& summary, int id, gint64 limit) {
  sqlite3_stmt* first = server.cached_statement(summary.first_open);
  sqlite3_stmt* insert = server.cached_statement(summary.insert);
  if (!first || !insert) return false;
  sqlite3_bind_int(first, 1, id);
  bool found = sqlite3_step(first) == SQLITE_ROW && sqlite3_column_type(first, 0) != SQLITE_NULL;
  gint64 next = found ? sqlite3_column_int64(first, 0) : limit;
  sqlite3_reset(first);
  for (; next < limit; next += kChunk) {
    sqlite3_bind_int(insert, 1, id);
    sqlite3_bind_int64(insert, 2, next);
    sqlite3_bind_int64(insert, 3, std::min(limit, next + kChunk));
    if (!server.step_done(insert)) return false;
  }
  return true;
}

}  // namespace

gint64 tervolan_summary_limit(gint64 now, gint64 max_data_age) {
  gint64 settled = hour_floor(now - kTervolanSummaryGrace);
  gint64 about_to_go = hour_ceil(now - max_data_age);
  return std::min(hour_floor(now), std::max(settled, about_to_go));
}

bool summarize_hours(TervolanServer& server, gint64 now) {
  bool ok = true;
  std::vector<int> ids = device_ids(server, ok);
  gint64 limit = tervolan_summary_limit(now, server.settings().max_data_age);
  for (int id : ids)
    for (const Summary& summary : kSummaries)
      ok = summarize_device(server, summary, id, limit) && ok;
  return ok;
}

bool cleanup_summaries(TervolanServer& server, gint64 now) {
  int age = server.settings().summary_age();
  if (age == 0) return true;
  bool ok = true;
  // Each delete walks the devices' primary-key ranges: there is no index on the hour alone.
  for (const char* sql :
       {"DELETE FROM data_hourly WHERE device_id IN (SELECT id FROM devices) AND hour < ?",
        "DELETE FROM power_hourly WHERE device_id IN (SELECT id FROM devices) AND hour < ?"}) {
    sqlite3_stmt* stmt = server.cached_statement(sql);
    if (!stmt) {
      ok = false;
      continue;
    }
    sqlite3_bind_int64(stmt, 1, now - age);
    ok = server.step_done(stmt) && ok;
  }
  return ok;
}
