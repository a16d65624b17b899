#include "server/jobs/cleanup.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/jobs/summaries.h"

namespace {

// Rows one delete statement takes at most.
constexpr int kDeleteRows = 1000;
// Pages one incremental vacuum statement gives back: from 8 to 1024, a power of two, doubled or
// halved so that a statement takes from 1 to 4 ms (a page moved costs more than a page dropped).
constexpr int kVacuumPagesMin = 8, kVacuumPagesMax = 1024;
constexpr gint64 kVacuumFast = 1000, kVacuumSlow = 4000;  // microseconds
// A time-stamped table and the statements that delete its old rows a bounded number at a time.
struct PurgeTable {
  const char* name;
  // ?1 a device id: the smallest device id above it in the table, or NULL. Tables with an index
  // on the time alone have none: their old rows are found by time.
  const char* next_device;
  // ?1 the device (where walked), ?2 the oldest time kept, ?3 a count: deletes at most that
  // many older rows.
  const char* remove;
};

// Measurements have no index on the time alone (it would cost every insert a page): the deletes
// walk the device ids present in the table, each a seek in data_device_time, starting with the
// rows without a device id, which files from the first schema may hold.
const PurgeTable kPurgeTables[] = {
    {"data", "SELECT min(device_id) FROM data WHERE device_id > ?1",
     "DELETE FROM data WHERE rowid IN (SELECT rowid FROM data WHERE device_id IS ?1 AND "
     "timestamp < ?2 LIMIT ?3)"},
    {"power", nullptr,
     "DELETE FROM power WHERE rowid IN (SELECT rowid FROM power WHERE timestamp < ?2 LIMIT ?3)"},
    {"server_logs", nullptr,
     "DELETE FROM server_logs WHERE id IN (SELECT id FROM server_logs WHERE timestamp < ?2 "
     "LIMIT ?3)"},
    {"device_msgs", nullptr,
     "DELETE FROM device_msgs WHERE id IN (SELECT id FROM device_msgs WHERE timestamp < ?2 "
     "LIMIT ?3)"},
    {"data_hourly", "SELECT min(device_id) FROM data_hourly WHERE device_id > ?1",
     "DELETE FROM data_hourly WHERE device_id = ?1 AND hour IN (SELECT hour FROM data_hourly "
     "WHERE device_id = ?1 AND hour < ?2 LIMIT ?3)"},
    {"power_hourly", "SELECT min(device_id) FROM power_hourly WHERE device_id > ?1",
     "DELETE FROM power_hourly WHERE device_id = ?1 AND hour IN (SELECT hour FROM power_hourly "
     "WHERE device_id = ?1 AND hour < ?2 LIMIT ?3)"},
};

const PurgeTable* purge_table(std::string_view name) {
  for (const PurgeTable& table : kPurgeTables)
    if (name == table.name) return &table;
  return nullptr;
}

// The deletion of one table's rows older than a time, resumed slice after slice.
class Purge {
 public:
  Purge(const PurgeTable& table, gint64 keep_from) : table_(&table), keep_from_(keep_from) {}
  // Deletes until `deadline`; true when no old row is left (or a statement failed: `ok` false).
  bool run(TervolanServer& server, gint64 deadline, bool& ok) {
    sqlite3_stmt* remove = server.cached_statement(table_->remove);
    sqlite3_stmt* next =
        table_->next_device ? server.cached_statement(table_->next_device) : nullptr;
    if (!remove || (table_->next_device && !next)) {
      ok = false;
      return true;
    }
    for (;;) {
      if (device_)
        sqlite3_bind_int64(remove, 1, *device_);
      else
        sqlite3_bind_null(remove, 1);
      sqlite3_bind_int64(remove, 2, keep_from_);
      sqlite3_bind_int(remove, 3, kDeleteRows);
      if (!server.step_done(remove)) {
        ok = false;
        return true;
      }
      bool device_done = sqlite3_changes(server.db()) < kDeleteRows;
      if (device_done) {
        if (!next) return true;
        sqlite3_bind_int64(next, 1, device_.value_or(G_MININT64));
        device_ = tervolan_query_int(server, next, ok);
        if (!ok || !device_) return true;
      }
      if (g_get_monotonic_time() >= deadline) return false;
    }
  }

 private:
  const PurgeTable* table_;
  gint64 keep_from_;
  std::optional<gint64> device_;  // nothing: the rows without a device id
};

// One cleanup run, slice by slice.
class CleanupRun {
 public:
  // `off_loop`: run from the loop, slice by slice, rather than to the end at once.
  CleanupRun(TervolanServer& server, gint64 now, bool off_loop)
      : server_(server), now_(now), summarizer_(server, now), log_(server, off_loop) {}

  TervolanSliceNext slice(gint64 deadline) {
    ++slices_;
    gint64 start = g_get_monotonic_time();
    TervolanSliceNext next = work(deadline);
    longest_ = std::max(longest_, g_get_monotonic_time() - start);
    if (next == TervolanSliceNext::kDone && !stopped_)
      TERVOLAN_LOG(
          G_LOG_LEVEL_INFO,
          "Database cleanup done in %.1f s, %d slices (the longest %.1f ms); %" G_GINT64_FORMAT
          " free pages given back, the log copied %d times",
          static_cast<double>(g_get_monotonic_time() - started_) / G_USEC_PER_SEC, slices_,
          static_cast<double>(longest_) / 1000, freed_, log_.copies());
    return next;
  }

 private:
  enum class Phase { kSummaries, kPurges, kVacuum, kLog };

  TervolanSliceNext work(gint64 deadline) {
    std::optional<TervolanSliceNext> wait =
        phase_ == Phase::kLog ? log_.at_end(freed_ > 0) : log_.before_writes();
    if (wait) return *wait;
    if (phase_ == Phase::kLog) return TervolanSliceNext::kDone;
    TervolanSliceTransaction transaction(server_);
    if (!transaction.begun()) return stop();
    while (phase_ != Phase::kLog && g_get_monotonic_time() < deadline) {
      switch (phase_) {
        case Phase::kSummaries:
          if (!summarizer_.run(deadline)) plan_purges();
          break;
        case Phase::kPurges:
          if (purge_ == purges_.size())
            phase_ = Phase::kVacuum;
          else if (purges_[purge_].run(server_, deadline, purged_))
            ++purge_;  // a failed statement was logged: the next table goes on
          break;
        case Phase::kVacuum:
          if (vacuum(deadline)) phase_ = Phase::kLog;
          break;
        case Phase::kLog:
          break;
      }
    }
    if (!transaction.commit()) return stop();
    return TervolanSliceNext::kMore;
  }

  // Raw readings go only once their hours are summarised; when that failed they wait for the
  // next run rather than vanish from the long-term history.
  void plan_purges() {
    phase_ = Phase::kPurges;
    bool summarised = summarizer_.ok();
    if (!summarised)
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                   "Old readings are kept until their hourly summaries can be stored");
    if (int age = server_.settings().summary_age(); age > 0)
      for (const char* table : {"data_hourly", "power_hourly"})
        purges_.emplace_back(*purge_table(table), now_ - age);
    for (const char* table : {"data", "power", "server_logs", "device_msgs"}) {
      bool raw = std::string_view(table) == "data" || std::string_view(table) == "power";
      if (summarised || !raw)
        purges_.emplace_back(*purge_table(table), now_ - server_.settings().max_data_age);
    }
  }

  // Gives free pages back to the file system; true when none is left (or the file keeps them).
  bool vacuum(gint64 deadline) {
    bool ok = true;
    if (!vacuum_checked_) {
      vacuum_checked_ = true;
      sqlite3_stmt* mode = server_.cached_statement("PRAGMA auto_vacuum");
      // 2: incremental. Files made before it was set keep their free pages for new rows.
      if (!mode || tervolan_query_int(server_, mode, ok).value_or(0) != 2 || !ok) return true;
    }
    sqlite3_stmt* free_pages = server_.cached_statement("PRAGMA freelist_count");
    if (!free_pages) return true;
    gint64 pages = tervolan_query_int(server_, free_pages, ok).value_or(0);
    while (ok && pages > 0) {
      sqlite3_stmt* give_back = server_.cached_statement("PRAGMA incremental_vacuum(" +
                                                         std::to_string(vacuum_pages_) + ")");
      if (!give_back) return true;
      gint64 start = g_get_monotonic_time();
      while (sqlite3_step(give_back) == SQLITE_ROW) {
      }
      if (sqlite3_reset(give_back) != SQLITE_OK) {
        server_.warn_sql_error();
        return true;
      }
      gint64 took = g_get_monotonic_time() - start;
      if (took < kVacuumFast && vacuum_pages_ < kVacuumPagesMax) vacuum_pages_ *= 2;
      if (took > kVacuumSlow && vacuum_pages_ > kVacuumPagesMin) vacuum_pages_ /= 2;
      gint64 left = tervolan_query_int(server_, free_pages, ok).value_or(0);
      freed_ += pages - left;
      pages = left;
      if (pages > 0 && g_get_monotonic_time() >= deadline) return false;
    }
    return true;
  }

  TervolanSliceNext stop() {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "The database cleanup stopped; the next run goes on");
    stopped_ = true;
    return TervolanSliceNext::kDone;
  }

  TervolanServer& server_;
  gint64 now_;
  gint64 started_ = g_get_monotonic_time();
  Phase phase_ = Phase::kSummaries;
  TervolanSummarizer summarizer_;
  std::vector<Purge> purges_;
  size_t purge_ = 0;
  bool purged_ = true;
  bool vacuum_checked_ = false;
  int vacuum_pages_ = kVacuumPagesMin;
  gint64 freed_ = 0;
  TervolanSliceLog log_;
  int slices_ = 0;
  gint64 longest_ = 0;
  bool stopped_ = false;
};

}  // namespace

TervolanCleanup::TervolanCleanup(TervolanServer& server) : server_(server), slicer_(server) {}

TervolanCleanup::~TervolanCleanup() = default;

bool TervolanCleanup::start(std::function<void()> done) {
  if (running()) {
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "The previous database cleanup is still running");
    return false;
  }
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Cleaning up the database");
  auto run = std::make_shared<CleanupRun>(server_, tervolan_now(), true);
  return slicer_.start([run](gint64 deadline) { return run->slice(deadline); }, std::move(done));
}

bool cleanup_db(TervolanServer& server) {
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Cleaning up the database");
  CleanupRun run(server, tervolan_now(), false);
  tervolan_slices_run_all([&run](gint64 deadline) { return run.slice(deadline); });
  return true;
}

bool cleanup_db_table(TervolanServer& server, const char* table_name) {
  // The table name is one of ours, never outside input.
  const PurgeTable* table = purge_table(table_name);
  if (!table) return false;
  Purge purge(*table, tervolan_now() - server.settings().max_data_age);
  bool ok = true, committed = true;
  tervolan_slices_run_all([&](gint64 deadline) {
    TervolanSliceTransaction transaction(server);
    bool done = !transaction.begun() || purge.run(server, deadline, ok);
    committed = transaction.commit();
    return done || !committed ? TervolanSliceNext::kDone : TervolanSliceNext::kMore;
  });
  return ok && committed;
}
