// TervolanSqliteStorage: TervolanStorage on SQLite. It is the only part of the system that
// speaks SQL; its operations are split by area (sqlite_users.cc, sqlite_devices.cc,
// sqlite_messages.cc, sqlite_jobs.cc: alerts and firmware, sqlite_readings.cc: the sensors' posts,
// sqlite_history.cc: history reads, sqlite_long_jobs.cc: summaries and cleanup, sqlite_file.cc:
// making and opening a file). It works on a connection someone else opened: the server's
// (sqlite_database.h), whose statement cache and write batch it shares, or a program's own.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/storage/sqlite_link.h"
#include "server/storage/storage.h"

class TervolanSqliteStorage final : public TervolanStorage {
 public:
  // On the connection `link` gives.
  explicit TervolanSqliteStorage(std::unique_ptr<TervolanSqliteLink> link);
  // On `db`, which the caller opened and closes after this storage is gone; failures are handed
  // back, not logged, for the caller to print.
  explicit TervolanSqliteStorage(sqlite3* db);

  std::optional<TervolanLogin> login(int id) override;
  TervolanStored<std::optional<TervolanLoginEntry>> login_named(const std::string& name) override;
  TervolanStored<std::vector<TervolanLoginEntry>> logins() override;
  TervolanStored<int> count_logins(TervolanRole role) override;
  TervolanStored<> add_login(const TervolanNewLogin& login) override;
  TervolanStored<> set_password_hash(int login_id, const std::string& hash) override;
  TervolanStored<> set_role(int login_id, TervolanRole role, int owner_id) override;
  TervolanStored<> delete_login(int login_id) override;

  TervolanStored<std::vector<std::string>> sensor_logins(int owner_id) override;
  TervolanStored<int> count_sensor_logins(int owner_id) override;
  TervolanStored<std::string> free_login_name(const std::string& prefix) override;
  TervolanStored<bool> delete_sensor_login(int owner_id, const std::string& name) override;

  bool owns_device(int user_id, int device_id) override;
  TervolanStored<std::vector<TervolanDevice>> devices_of(int user_id) override;
  TervolanStored<std::optional<TervolanDevice>> device(int user_id, int device_id) override;
  bool store_device_report(int device_id, const TervolanDeviceReport& report) override;
  bool store_device_props(int device_id, const TervolanDeviceProps& props) override;
  TervolanStored<bool> delete_device(int device_id) override;

  TervolanStored<std::vector<TervolanQueuedMessage>> pending_messages(int device_id,
                                                                      gint64 limit) override;
  TervolanStored<gint64> count_pending_messages(int device_id) override;
  TervolanStored<> queue_messages(int device_id, const std::vector<std::string>& messages) override;
  bool owns_message(int user_id, int message_id) override;
  TervolanStored<> answer_message(int message_id, bool ok) override;

  std::optional<std::vector<TervolanAlertCandidate>> due_alerts(gint64 now) override;
  bool stamp_alert(int device_id, gint64 now) override;

  std::optional<bool> firmware_known(int version) override;
  bool record_firmware(const TervolanFirmware& firmware) override;

  // Storing readings.
  std::optional<std::vector<TervolanStoredPassword>> stored_passwords(
      const std::string& name) override;
  std::optional<TervolanMacDevice> device_for_mac(int user_id, const std::string& mac,
                                                  bool register_new) override;
  bool store_reading(int device_id, const TervolanPostedReading& reading) override;
  bool store_battery(int device_id, const TervolanBatteryReading& battery) override;

  // Reading history back.
  TervolanStored<gint64> newest_history_seq(TervolanHistorySeries series) override;
  TervolanStored<std::vector<TervolanReading>> readings(int device_id,
                                                        const TervolanHistoryPiece& piece) override;
  TervolanStored<std::vector<TervolanBatteryReport>> battery_reports(
      int device_id, const TervolanHistoryPiece& piece) override;
  TervolanStored<std::vector<TervolanLogLine>> log_lines(gint64 level_mask,
                                                         const TervolanHistoryPiece& piece,
                                                         std::size_t max_bytes) override;
  TervolanStored<TervolanHistoryBounds> readings_bounds(int device_id) override;
  TervolanStored<TervolanHistoryBounds> battery_bounds(int device_id) override;
  TervolanStored<std::vector<TervolanReadingsHour>> readings_hours(int device_id, gint64 after,
                                                                   gint64 until,
                                                                   gint64 limit) override;
  TervolanStored<std::vector<TervolanBatteryHour>> battery_hours(int device_id, gint64 after,
                                                                 gint64 until,
                                                                 gint64 limit) override;

  // Long jobs.
  std::unique_ptr<TervolanJobSlice> begin_job_slice() override;
  std::unique_ptr<TervolanJobPacer> job_pacer(bool off_loop) override;
  std::optional<std::vector<TervolanSummaryStart>> summary_starts() override;
  std::optional<std::optional<gint64>> series_time_after(TervolanSummarySeries series,
                                                         int device_id, gint64 at,
                                                         int skip) override;
  bool summarise_hours(TervolanSummarySeries series, int device_id, gint64 from,
                       gint64 to) override;
  std::unique_ptr<TervolanAgedRowsPurge> purge_aged_rows(TervolanAgedRows kind,
                                                         gint64 keep_from) override;
  bool gives_space_back() override;
  std::optional<gint64> free_pages() override;
  std::optional<gint64> give_pages_back(int pages) override;

  int schema_version() override;

 private:
  sqlite3* db() const { return link_->db(); }
  // The link's cached statement for `sql`, reset with its bindings cleared; null (and the
  // connection's error kept) when it cannot be prepared.
  sqlite3_stmt* statement(const char* sql) { return link_->statement(sql); }
  // The connection's text of its latest error, taken before anything logs (a stored log line
  // replaces it).
  std::string error_text() const;
  // After a failed statement: the link looks for a full disk, then the warning
  // "SQL error %d: %s" is logged.
  void warn_sql_error();
  // The failure of a statement that could not be prepared (the link has said so where it logs).
  template <typename T = std::monostate>
  TervolanStored<T> unprepared() const {
    return TervolanStored<T>::failure(error_text());
  }
  // The rows of `stmt` (bindings done), each made by `read`, with room for `expected` of them
  // made at once; resets it. A failed step is a failure, logged, never a shorter list.
  template <typename T, typename Read>
  TervolanStored<std::vector<T>> read_rows(sqlite3_stmt* stmt, Read read,
                                           std::size_t expected = 0) {
    std::vector<T> rows;
    rows.reserve(expected);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(read(stmt));
    return finish<std::vector<T>>(stmt, rc, std::move(rows));
  }
  // The first row of `stmt` (bindings done) made by `read`, or none; resets it. A failed step
  // is a failure, logged.
  template <typename T, typename Read>
  TervolanStored<std::optional<T>> read_row(sqlite3_stmt* stmt, Read read) {
    std::optional<T> row;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) row = read(stmt);
    return finish<std::optional<T>>(stmt, rc == SQLITE_ROW ? SQLITE_DONE : rc, std::move(row));
  }
  // `value` when the last step's `rc` is SQLITE_DONE, else the failure (logged); resets `stmt`.
  template <typename T>
  TervolanStored<T> finish(sqlite3_stmt* stmt, int rc, T value) {
    if (rc != SQLITE_DONE) {
      std::string error = error_text();
      warn_sql_error();
      sqlite3_reset(stmt);
      return TervolanStored<T>::failure(error);
    }
    sqlite3_reset(stmt);
    return value;
  }
  // Steps `stmt` (bindings done) once and resets it; false, warned, when it did not run to
  // completion. The connection's error text goes to `error` when given.
  bool step_done(sqlite3_stmt* stmt, std::string* error = nullptr);
  // Runs SQL without parameters; SQLite's result code, its error text to `error` when given.
  int exec(const char* sql, std::string* error = nullptr);
  // Runs `body` inside the savepoint `name` (an identifier): kept when `body` returns nothing,
  // undone (with the transaction when the savepoint began one) when it returns SQLite's text of
  // a failure. Outside a transaction the release is the commit, which can fail on its own.
  // Returns the text of whatever failed, with SQLite's result code in `code`; the link hears of
  // the failure, nothing is logged.
  std::optional<std::string> in_savepoint(const char* name,
                                          const std::function<std::optional<std::string>()>& body,
                                          int* code = nullptr);
  // Runs each of `statements` with `id` bound to its one parameter, in order: nothing when all
  // ran to completion, else SQLite's text of the first failure (not logged).
  std::optional<std::string> run_with_id(std::initializer_list<const char*> statements, int id);
  // The bounds of a device's history from `sql` (TERVOLAN_BOUNDS_SQL in sqlite_history.cc).
  TervolanStored<TervolanHistoryBounds> history_bounds(const char* sql, int device_id);
  // Reads the full device row of `stmt` (the columns of DEVICE_SELECT in sqlite_devices.cc).
  static TervolanDevice read_device(sqlite3_stmt* stmt);

  std::unique_ptr<TervolanSqliteLink> link_;
};

// Text of column `column`, "" for NULL.
std::string tervolan_sqlite_text(sqlite3_stmt* stmt, int column);
// Text of column `column`, none for NULL.
std::optional<std::string> tervolan_sqlite_optional_text(sqlite3_stmt* stmt, int column);
// Binds `value` as text to parameter `index`, or NULL when there is none.
void tervolan_sqlite_bind_optional_text(sqlite3_stmt* stmt, int index,
                                        const std::optional<std::string>& value);

// Makes the schema of the current version in the new, empty database file at `path` and switches
// the file to write-ahead logging; the failure carries SQLite's text.
TervolanStored<> tervolan_sqlite_create(const std::string& path);
// Opens the existing database file at `path` for a program of its own, with the storage on it
// (failures handed back, not logged); the failure carries SQLite's text.
TervolanStored<std::unique_ptr<TervolanStorage>> tervolan_sqlite_open(const std::string& path);
