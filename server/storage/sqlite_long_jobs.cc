// The SQLite storage of the long jobs: their slices' transactions and the pace their write-ahead
// log sets, the statements of the hourly summaries, the deletes of aged rows in bounded batches,
// and the incremental vacuum.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "common/log.h"
#include "server/storage/sqlite_storage.h"

namespace {

// While a job writes, its log is copied into the file whenever this many pages have been written
// to it since the last copy (16 MiB of 4 KiB pages).
constexpr int kLogPace = 4096;
// A longer log than this (the journal size limit) is emptied when the job ends.
constexpr gint64 kLogLimit = 4 << 20;
// Times a job's end tries to empty its log while a reader holds it before the job goes on
// without (with the slicer's waits between them, five seconds).
constexpr int kLogAttempts = 100;

// After a failed statement: the link looks for a full disk, then the warning "SQL error %d: %s".
void warn_sql_error(TervolanSqliteLink& link) {
  link.note_write_error();
  if (link.logs_failures())
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "SQL error %d: %s", sqlite3_errcode(link.db()),
                 sqlite3_errmsg(link.db()));
}

// Steps `stmt` (bindings done) for the single integer it returns and resets it: nothing for no
// row or NULL; `ok` turns false when the statement failed (warned).
std::optional<gint64> query_int(TervolanSqliteLink& link, sqlite3_stmt* stmt, bool& ok) {
  std::optional<gint64> value;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
    value = sqlite3_column_int64(stmt, 0);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    warn_sql_error(link);
    ok = false;
  }
  sqlite3_reset(stmt);
  return value;
}

// Runs a cached statement without parameters (BEGIN, COMMIT); false with SQLite's text in `error`
// when it failed.
bool run_cached(TervolanSqliteLink& link, const char* sql, std::string& error) {
  sqlite3_stmt* stmt = link.statement(sql);
  if (!stmt) {
    error = sqlite3_errmsg(link.db());
    return false;
  }
  int rc = sqlite3_step(stmt);
  bool ran = rc == SQLITE_DONE || rc == SQLITE_ROW;
  if (!ran) error = sqlite3_errmsg(link.db());
  sqlite3_reset(stmt);
  return ran;
}

// A slice's transaction. The server counts it among the loop's writes, so the log never starts
// over under it; whoever runs it from the loop has asked the pacer first.
class SqliteJobSlice final : public TervolanJobSlice {
 public:
  explicit SqliteJobSlice(TervolanSqliteLink& link) : link_(link) {}
  ~SqliteJobSlice() override {
    if (!open_) return;
    if (!sqlite3_get_autocommit(link_.db())) sqlite3_exec(link_.db(), "ROLLBACK", 0, 0, 0);
    if (TervolanSqliteJobHost* host = link_.job_host()) host->job_write_ended();
  }
  SqliteJobSlice(const SqliteJobSlice&) = delete;
  SqliteJobSlice& operator=(const SqliteJobSlice&) = delete;

  // BEGIN; false (logged) when it failed.
  bool begin() {
    std::string error;
    if (!run_cached(link_, "BEGIN", error)) {
      if (link_.logs_failures()) TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
      return false;
    }
    open_ = true;
    if (TervolanSqliteJobHost* host = link_.job_host()) host->job_write_began();
    return true;
  }

  bool commit() override {
    if (!open_) return false;
    open_ = false;
    bool committed = false;
    std::string error;
    // A statement that failed for want of space or memory took the transaction with it.
    if (sqlite3_get_autocommit(link_.db())) {
      if (link_.logs_failures())
        TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "A slice of a database job was rolled back");
    } else if (run_cached(link_, "COMMIT", error)) {
      committed = true;
    } else {
      link_.note_write_error();
      sqlite3_exec(link_.db(), "ROLLBACK", 0, 0, 0);
      if (link_.logs_failures()) TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
    }
    if (TervolanSqliteJobHost* host = link_.job_host()) host->job_write_ended();
    return committed;
  }

 private:
  TervolanSqliteLink& link_;
  bool open_ = false;
};

// A long job's write-ahead log. The checkpointer's thread copies the log into the file behind the
// writes, but the log starts over only once all of it has been copied, and a job writes faster
// than the thread copies: left alone, the log would grow by every page the job touches (hundreds
// of MiB for a year of readings), and the copy left at the end would hold the loop. So whenever
// kLogPace pages have been written on the connection since the last time, the job stops writing
// and asks the checkpointer to start the log over (it copies the log while sensor writes go on,
// then takes a short turn without writers: TervolanCheckpointer). The job's slices count among
// the loop's writes and wait while writes are held. At the end the log is copied again and
// emptied, which also lets pages given back leave the file. Without the checkpointer's thread, or
// in a job run to its end at once, the log is emptied on the connection instead.
class SqliteJobPacer final : public TervolanJobPacer {
 public:
  SqliteJobPacer(TervolanSqliteLink& link, bool off_loop)
      : link_(link),
        host_(link.job_host()),
        off_loop_(off_loop && host_ && host_->copies_log()),
        copy_at_(pages_written() + kLogPace) {}

  bool before_writes() override {
    if (off_loop_) {
      if (asked_ && start_over_waits()) return false;
      // The log is being started over: no write may begin until it has.
      if (host_->writes_held()) return false;
    }
    if (pages_written() < copy_at_) return true;
    copy_at_ = pages_written() + kLogPace;
    if (off_loop_) {
      start_over_waits();
      return false;
    }
    if (empty_log()) ++copies_;
    return true;
  }

  bool at_end(bool pages_given_back) override {
    if (asked_ && start_over_waits()) return false;
    // Pages given back leave the file only once the log holding that change has been copied.
    if (bytes() <= (pages_given_back ? 0 : kLogLimit)) return true;
    if (off_loop_ && !copied_) {
      copied_ = true;
      if (start_over_waits()) return false;
    }
    // Copied by the thread, the log is emptied here at little cost: only a sensor's few frames
    // written since can be left to copy.
    if (empty_log())
      ++copies_;
    else if (++attempts_ < kLogAttempts)
      return false;
    return true;
  }

  int log_copies() const override { return copies_; }

 private:
  // The length of the log's file.
  gint64 bytes() const {
    const char* path = sqlite3_db_filename(link_.db(), "main");
    struct stat st {};
    return path && stat((std::string(path) + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
  }

  // Pages the connection has written to the log so far (the log's file keeps its size when the
  // log starts over under load, so its growth is counted here).
  gint64 pages_written() const {
    int pages = 0, highest = 0;
    sqlite3_db_status(link_.db(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 0);
    return pages;
  }

  // Copies the log into the file and empties it, without waiting for other connections' readers.
  bool empty_log() {
    if (host_) return host_->empty_log();
    return sqlite3_wal_checkpoint_v2(link_.db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                     nullptr) == SQLITE_OK;
  }

  // Asks the checkpointer to start the log over, or sees whether it has dealt with the wish:
  // true while the job is to wait for it.
  bool start_over_waits() {
    if (!asked_) {
      asked_ = true;
      asked_at_ = host_->log_attempts();
      restarts_at_ = host_->log_restarts();
      host_->start_log_over();
      return true;
    }
    if (host_->log_attempts() == asked_at_) return true;
    asked_ = false;
    if (host_->log_restarts() != restarts_at_) ++copies_;
    return false;
  }

  TervolanSqliteLink& link_;
  TervolanSqliteJobHost* host_;
  bool off_loop_;
  gint64 copy_at_ = 0;  // pages_written() at which the log is next started over
  bool asked_ = false;  // the checkpointer has been asked and has not yet answered
  int asked_at_ = 0;    // its attempts and restarts when it was asked
  int restarts_at_ = 0;
  bool copied_ = false;  // at the end: copied, only emptying is left
  int attempts_ = 0;     // emptyings in a row that could not be done
  int copies_ = 0;
};

// A raw table and the statements that summarise it.
struct SummarySql {
  // ?1 device, ?2 a time, ?3 a count: the time of the row that many rows after the device's first
  // row at or after ?2 (through the index on device and time, a seek).
  const char* seek;
  const char* insert;  // ?1 device, ?2 and ?3 the time range [from, to)
};

const SummarySql& summary_sql(TervolanSummarySeries series) {
  static const SummarySql kReadings{
      "SELECT timestamp FROM data WHERE device_id = ?1 AND timestamp >= ?2 ORDER BY timestamp "
      "LIMIT 1 OFFSET ?3",
      "INSERT INTO data_hourly (device_id, hour, n, temperature_min, temperature_mean, "
      "temperature_max, pressure_min, pressure_mean, pressure_max, humidity_min, humidity_mean, "
      "humidity_max) "
      "SELECT ?1, timestamp / 3600 * 3600, count(*), min(temperature), avg(temperature), "
      "max(temperature), min(pressure), avg(pressure), max(pressure), min(humidity), "
      "avg(humidity), max(humidity) FROM data "
      "WHERE device_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 GROUP BY timestamp / 3600"};
  static const SummarySql kBattery{
      "SELECT timestamp FROM power WHERE device_id = ?1 AND timestamp >= ?2 ORDER BY timestamp "
      "LIMIT 1 OFFSET ?3",
      "INSERT INTO power_hourly (device_id, hour, n, voltage_min, voltage_mean, voltage_max, "
      "percent_min, percent_mean, percent_max, alert) "
      "SELECT ?1, timestamp / 3600 * 3600, count(*), min(voltage), avg(voltage), max(voltage), "
      "min(percent), avg(percent), max(percent), max(alert) FROM power "
      "WHERE device_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 GROUP BY timestamp / 3600"};
  return series == TervolanSummarySeries::kReadings ? kReadings : kBattery;
}

// A time-stamped table and the statements that delete its old rows a bounded number at a time.
struct PurgeSql {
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
const PurgeSql& purge_sql(TervolanAgedRows kind) {
  static const PurgeSql kReadings{
      "SELECT min(device_id) FROM data WHERE device_id > ?1",
      "DELETE FROM data WHERE rowid IN (SELECT rowid FROM data WHERE device_id IS ?1 AND "
      "timestamp < ?2 LIMIT ?3)"};
  static const PurgeSql kBattery{
      nullptr,
      "DELETE FROM power WHERE rowid IN (SELECT rowid FROM power WHERE timestamp < ?2 LIMIT ?3)"};
  static const PurgeSql kReadingHours{
      "SELECT min(device_id) FROM data_hourly WHERE device_id > ?1",
      "DELETE FROM data_hourly WHERE device_id = ?1 AND hour IN (SELECT hour FROM data_hourly "
      "WHERE device_id = ?1 AND hour < ?2 LIMIT ?3)"};
  static const PurgeSql kBatteryHours{
      "SELECT min(device_id) FROM power_hourly WHERE device_id > ?1",
      "DELETE FROM power_hourly WHERE device_id = ?1 AND hour IN (SELECT hour FROM power_hourly "
      "WHERE device_id = ?1 AND hour < ?2 LIMIT ?3)"};
  static const PurgeSql kServerLog{
      nullptr,
      "DELETE FROM server_logs WHERE id IN (SELECT id FROM server_logs WHERE timestamp < ?2 "
      "LIMIT ?3)"};
  static const PurgeSql kDeviceMessages{
      nullptr,
      "DELETE FROM device_msgs WHERE id IN (SELECT id FROM device_msgs WHERE timestamp < ?2 "
      "LIMIT ?3)"};
  switch (kind) {
    case TervolanAgedRows::kReadings:
      return kReadings;
    case TervolanAgedRows::kBattery:
      return kBattery;
    case TervolanAgedRows::kReadingHours:
      return kReadingHours;
    case TervolanAgedRows::kBatteryHours:
      return kBatteryHours;
    case TervolanAgedRows::kServerLog:
      return kServerLog;
    case TervolanAgedRows::kDeviceMessages:
      break;
  }
  return kDeviceMessages;
}

// The deletion of one table's rows older than a time, device by device where the table is walked.
class SqlitePurge final : public TervolanAgedRowsPurge {
 public:
  SqlitePurge(TervolanSqliteLink& link, const PurgeSql& sql, gint64 keep_from)
      : link_(link), sql_(sql), keep_from_(keep_from) {}

  bool delete_batch(int limit) override {
    if (failed_) return false;
    sqlite3_stmt* remove = link_.statement(sql_.remove);
    sqlite3_stmt* next = sql_.next_device ? link_.statement(sql_.next_device) : nullptr;
    if (!remove || (sql_.next_device && !next)) return fail();
    if (device_)
      sqlite3_bind_int64(remove, 1, *device_);
    else
      sqlite3_bind_null(remove, 1);
    sqlite3_bind_int64(remove, 2, keep_from_);
    sqlite3_bind_int(remove, 3, limit);
    bool done = sqlite3_step(remove) == SQLITE_DONE;
    if (!done) warn_sql_error(link_);
    sqlite3_reset(remove);
    if (!done) return fail();
    if (sqlite3_changes(link_.db()) >= limit) return true;
    // This device has no older rows left: on to the next one, if the table is walked.
    if (!next) return false;
    sqlite3_bind_int64(next, 1, device_.value_or(G_MININT64));
    bool ok = true;
    device_ = query_int(link_, next, ok);
    if (!ok) return fail();
    return device_.has_value();
  }

  bool failed() const override { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  TervolanSqliteLink& link_;
  const PurgeSql& sql_;
  gint64 keep_from_;
  std::optional<gint64> device_;  // nothing: the rows without a device id
  bool failed_ = false;
};

// The incremental vacuum of up to a power of two of pages, one statement each (the count is part
// of the statement's text).
const char* const kGiveBack[] = {"PRAGMA incremental_vacuum(1)",   "PRAGMA incremental_vacuum(2)",
                                 "PRAGMA incremental_vacuum(4)",   "PRAGMA incremental_vacuum(8)",
                                 "PRAGMA incremental_vacuum(16)",  "PRAGMA incremental_vacuum(32)",
                                 "PRAGMA incremental_vacuum(64)",  "PRAGMA incremental_vacuum(128)",
                                 "PRAGMA incremental_vacuum(256)", "PRAGMA incremental_vacuum(512)",
                                 "PRAGMA incremental_vacuum(1024)"};

}  // namespace

std::unique_ptr<TervolanJobSlice> TervolanSqliteStorage::begin_job_slice() {
  auto slice = std::make_unique<SqliteJobSlice>(*link_);
  if (!slice->begin()) return nullptr;
  return slice;
}

std::unique_ptr<TervolanJobPacer> TervolanSqliteStorage::job_pacer(bool off_loop) {
  return std::make_unique<SqliteJobPacer>(*link_, off_loop);
}

std::optional<std::vector<TervolanSummaryStart>> TervolanSqliteStorage::summary_starts() {
  sqlite3_stmt* stmt = statement(
      "SELECT id, (SELECT max(hour) + 3600 FROM data_hourly WHERE device_id = devices.id), "
      "(SELECT max(hour) + 3600 FROM power_hourly WHERE device_id = devices.id) "
      "FROM devices ORDER BY id");
  if (!stmt) return std::nullopt;
  std::vector<TervolanSummaryStart> starts;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    int id = sqlite3_column_int(stmt, 0);
    for (int column : {1, 2}) {
      TervolanSummaryStart start;
      start.device_id = id;
      start.series =
          column == 1 ? TervolanSummarySeries::kReadings : TervolanSummarySeries::kBattery;
      if (sqlite3_column_type(stmt, column) != SQLITE_NULL)
        start.after_newest = sqlite3_column_int64(stmt, column);
      starts.push_back(start);
    }
  }
  if (!finish(stmt, rc, true)) return std::nullopt;
  return starts;
}

std::optional<std::optional<gint64>> TervolanSqliteStorage::series_time_after(
    TervolanSummarySeries series, int device_id, gint64 at, int skip) {
  sqlite3_stmt* stmt = statement(summary_sql(series).seek);
  if (!stmt) return std::nullopt;
  sqlite3_bind_int(stmt, 1, device_id);
  sqlite3_bind_int64(stmt, 2, at);
  sqlite3_bind_int(stmt, 3, skip);
  bool ok = true;
  std::optional<gint64> time = query_int(*link_, stmt, ok);
  if (!ok) return std::nullopt;
  return time;
}

bool TervolanSqliteStorage::summarise_hours(TervolanSummarySeries series, int device_id,
                                            gint64 from, gint64 to) {
  sqlite3_stmt* stmt = statement(summary_sql(series).insert);
  if (!stmt) return false;
  sqlite3_bind_int(stmt, 1, device_id);
  sqlite3_bind_int64(stmt, 2, from);
  sqlite3_bind_int64(stmt, 3, to);
  return step_done(stmt);
}

std::unique_ptr<TervolanAgedRowsPurge> TervolanSqliteStorage::purge_aged_rows(TervolanAgedRows kind,
                                                                              gint64 keep_from) {
  return std::make_unique<SqlitePurge>(*link_, purge_sql(kind), keep_from);
}

bool TervolanSqliteStorage::gives_space_back() {
  sqlite3_stmt* stmt = statement("PRAGMA auto_vacuum");
  bool ok = true;
  // 2: incremental. Files made before it was set keep their free pages for new rows.
  return stmt && query_int(*link_, stmt, ok).value_or(0) == 2 && ok;
}

std::optional<gint64> TervolanSqliteStorage::free_pages() {
  sqlite3_stmt* stmt = statement("PRAGMA freelist_count");
  if (!stmt) return std::nullopt;
  bool ok = true;
  gint64 pages = query_int(*link_, stmt, ok).value_or(0);
  if (!ok) return std::nullopt;
  return pages;
}

std::optional<gint64> TervolanSqliteStorage::give_pages_back(int pages) {
  size_t i = 0;
  while (i + 1 < std::size(kGiveBack) && (2 << i) <= pages) ++i;
  sqlite3_stmt* stmt = statement(kGiveBack[i]);
  if (!stmt) return std::nullopt;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  if (sqlite3_reset(stmt) != SQLITE_OK) {
    warn_sql_error();
    return std::nullopt;
  }
  return free_pages();
}
