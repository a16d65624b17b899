#include "server/jobs/summaries.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/jobs/slices.h"

namespace {

constexpr gint64 kHour = 3600;

// The same arithmetic as the statements' `timestamp / 3600 * 3600`.
gint64 hour_floor(gint64 t) {
  return t / kHour * kHour;
}
gint64 hour_ceil(gint64 t) {
  return (t + kHour - 1) / kHour * kHour;
}

}  // namespace

struct TervolanSummarizer::Table {
  const char* newest;  // ?1 device: the hour after its newest summary, or NULL
  // ?1 device, ?2 a time, ?3 a count: the time of the row that many rows after the device's first
  // row at or after ?2 (through the index on device and time, a seek).
  const char* seek;
  const char* insert;  // ?1 device, ?2 and ?3 the time range [from, to)
};

namespace {

const TervolanSummarizer::Table kTables[] = {
    {"SELECT max(hour) + 3600 FROM data_hourly WHERE device_id = ?1",
     "SELECT timestamp FROM data WHERE device_id = ?1 AND timestamp >= ?2 ORDER BY timestamp "
     "LIMIT 1 OFFSET ?3",
     "INSERT INTO data_hourly (device_id, hour, n, temperature_min, temperature_mean, "
     "temperature_max, pressure_min, pressure_mean, pressure_max, humidity_min, humidity_mean, "
     "humidity_max) "
     "SELECT ?1, timestamp / 3600 * 3600, count(*), min(temperature), avg(temperature), "
     "max(temperature), min(pressure), avg(pressure), max(pressure), min(humidity), "
     "avg(humidity), max(humidity) FROM data "
     "WHERE device_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 GROUP BY timestamp / 3600"},
    {"SELECT max(hour) + 3600 FROM power_hourly WHERE device_id = ?1",
     "SELECT timestamp FROM power WHERE device_id = ?1 AND timestamp >= ?2 ORDER BY timestamp "
     "LIMIT 1 OFFSET ?3",
     "INSERT INTO power_hourly (device_id, hour, n, voltage_min, voltage_mean, voltage_max, "
     "percent_min, percent_mean, percent_max, alert) "
     "SELECT ?1, timestamp / 3600 * 3600, count(*), min(voltage), avg(voltage), max(voltage), "
     "min(percent), avg(percent), max(percent), max(alert) FROM power "
     "WHERE device_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 GROUP BY timestamp / 3600"},
};
constexpr size_t kTableCount = std::size(kTables);

}  // namespace

gint64 tervolan_summary_limit(gint64 now, gint64 max_data_age) {
  gint64 settled = hour_floor(now - kTervolanSummaryGrace);
  gint64 about_to_go = hour_ceil(now - max_data_age);
  return std::min(hour_floor(now), std::max(settled, about_to_go));
}

TervolanSummarizer::TervolanSummarizer(TervolanServer& server, gint64 now)
    : server_(server), limit_(tervolan_summary_limit(now, server.settings().max_data_age)) {
  // The cleanup deletes summaries of hours that began before now - age: none is made for them.
  int age = server.settings().summary_age();
  oldest_ = age > 0 ? hour_ceil(now - age) : G_MININT64;
  sqlite3_stmt* stmt = server_.cached_statement("SELECT id FROM devices ORDER BY id");
  ok_ = stmt != nullptr;
  if (!stmt) return;
  while (sqlite3_step(stmt) == SQLITE_ROW) devices_.push_back(sqlite3_column_int(stmt, 0));
  sqlite3_reset(stmt);
}

bool TervolanSummarizer::run(gint64 deadline) {
  while (next_ < devices_.size() * kTableCount) {
    if (!run_device(devices_[next_ / kTableCount], kTables[next_ % kTableCount], deadline))
      return true;
    ++next_;
    from_.reset();
    if (g_get_monotonic_time() >= deadline) break;
  }
  return next_ < devices_.size() * kTableCount;
}

bool TervolanSummarizer::run_device(int id, const Table& table, gint64 deadline) {
  sqlite3_stmt* newest = server_.cached_statement(table.newest);
  sqlite3_stmt* seek = server_.cached_statement(table.seek);
  sqlite3_stmt* insert = server_.cached_statement(table.insert);
  bool ok = newest && seek && insert;
  auto failed = [&] {
    ok_ = false;
    return true;  // done with this device's table for this run
  };
  if (!ok) return failed();
  if (!from_) {
    sqlite3_bind_int(newest, 1, id);
    from_ = std::max(tervolan_query_int(server_, newest, ok).value_or(G_MININT64), oldest_);
    if (!ok) return failed();
  }
  gint64& from = *from_;
  // A row `skip` rows after the first at or after `at`.
  auto row_after = [&](gint64 at, int skip) {
    sqlite3_bind_int(seek, 1, id);
    sqlite3_bind_int64(seek, 2, at);
    sqlite3_bind_int(seek, 3, skip);
    return tervolan_query_int(server_, seek, ok);
  };
  while (from < limit_) {
    // Hours without rows are jumped over: the next statement starts at the next row's hour.
    std::optional<gint64> first = row_after(from, 0);
    if (!ok) return failed();
    if (!first || *first >= limit_) return true;
    from = std::max(from, hour_floor(*first));
    // Up to the hour of the row kTervolanSummaryRows further on: whole hours, at least one.
    std::optional<gint64> bound = row_after(from, kTervolanSummaryRows);
    if (!ok) return failed();
    gint64 to = bound ? std::max(from + kHour, hour_floor(*bound)) : limit_;
    to = std::min(to, limit_);
    sqlite3_bind_int(insert, 1, id);
    sqlite3_bind_int64(insert, 2, from);
    sqlite3_bind_int64(insert, 3, to);
    ++statements_;
    if (!server_.step_done(insert)) return failed();
    from = to;
    if (from < limit_ && g_get_monotonic_time() >= deadline) return false;
  }
  return true;
}

bool summarize_hours(TervolanServer& server, gint64 now) {
  TervolanSummarizer summarizer(server, now);
  bool committed = true;
  tervolan_slices_run_all([&](gint64 deadline) {
    TervolanSliceTransaction transaction(server);
    bool more = transaction.begun() && summarizer.run(deadline);
    committed = transaction.commit();
    return committed && more ? TervolanSliceNext::kMore : TervolanSliceNext::kDone;
  });
  return committed && summarizer.ok();
}
