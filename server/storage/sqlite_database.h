// TervolanSqliteDatabase: the server's SQLite file through its one connection. It opens and
// upgrades the file, merges the stored settings into the server's, stores them back, keeps the
// log table, runs the write batch's transaction, hands the write-ahead log's checkpoints to a
// thread (TervolanCheckpointer) and watches for a full disk (low-space mode). The server owns one
// (server.database()); the SQLite storage works on it as its link, with its statement cache.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/c_ptr.h"
#include "server/core/settings.h"
#include "server/storage/sqlite_checkpointer.h"
#include "server/storage/sqlite_link.h"
#include "server/storage/storage.h"

// The statements prepared once by open() and reused (reset and rebind) by the handlers.
enum class TervolanStmt { kInsertLog, kCount };

// How long the connection waits for another one's lock (the admin tool's) before it fails.
inline constexpr int kTervolanBusyTimeoutMs = 2000;

class TervolanSqliteDatabase final : public TervolanSqliteLink {
 public:
  // The database of `settings` (the server's, which open() completes with the stored ones).
  explicit TervolanSqliteDatabase(TervolanSettings& settings);
  ~TervolanSqliteDatabase() override;
  TervolanSqliteDatabase(const TervolanSqliteDatabase&) = delete;
  TervolanSqliteDatabase& operator=(const TervolanSqliteDatabase&) = delete;

  // Opens the settings' database, upgrades it, merges its stored configuration into the
  // settings (what is set already wins) and prepares the shared statements. False: the server
  // must not start.
  bool open();
  // Writes the persistent settings into `config`: all of them, or only the rows named in `only`.
  bool store_config(const std::vector<std::string_view>& only = {});
  // Appends one row to `server_logs`; a line that cannot be stored goes to standard error.
  void log(GLogLevelFlags level, const char* message);
  // True once the log insert statement is ready, so log lines can be stored.
  bool can_store_log() const {
    return stmts_[static_cast<int>(TervolanStmt::kInsertLog)] != nullptr;
  }
  // The newest firmware of the catalogue when the file was opened: its version (0: none) and
  // file name.
  std::pair<int, std::string> latest_firmware() const {
    return {latest_fw_version_, latest_fw_filename_};
  }

  // The write batch's transaction: begun, and false when BEGIN failed (the writes then commit
  // one by one).
  bool begin_batch();
  // Commits the batch's transaction; false when it had been rolled back already or the commit
  // failed (then rolled back), each logged.
  bool commit_batch();
  // True while a batch's transaction is open in our books but gone from the connection: SQLite
  // rolls a whole transaction back when a statement in it fails for want of disk space or
  // memory, or on an I/O error.
  bool batch_lost() const { return batch_open_ && sqlite3_get_autocommit(db_.get()); }

  // A point in the connection's history of writes, to tell whether a request changed rows.
  struct WriteMark {
    sqlite3_int64 changes = 0;
    sqlite3_int64 log_rows = 0;
  };
  WriteMark write_mark() const;
  // True when rows were written since `mark`; the server's own log lines do not count.
  bool wrote_since(const WriteMark& mark) const;

  // Looks at the connection's latest error: a full disk switches to low-space mode, where every
  // commit empties the write-ahead log, so that space freed on the disk can be used again.
  void note_write_error() override;
  // Copies the write-ahead log into the database and empties it, without waiting for readers of
  // other connections (a long job's log, once the job has ended); false when that failed or
  // would have had to wait. Not while a transaction is open.
  bool empty_log();
  // True while the disk holding the database has been found full and not yet roomy again.
  bool low_space() const { return low_space_; }
  // Bytes free on the disk that holds the database; tests replace it.
  std::function<std::optional<guint64>()> free_space;
  TervolanCheckpointer& checkpointer() { return checkpointer_; }

  // The storage over this connection, made on first use.
  TervolanStorage& storage();

  // TervolanSqliteLink: the connection and its statement cache.
  sqlite3* db() const override { return db_.get(); }
  sqlite3_stmt* statement(const char* sql) override { return cached_statement(sql); }

  // Logs the warning "SQL error %d: %s" with the connection's latest error.
  void warn_sql_error();
  // Runs SQL without parameters; returns SQLite's result code and, if asked, its error text.
  int exec(const char* sql, std::string* error = nullptr);
  // Runs a statement without parameters or result rows (BEGIN, COMMIT) through the statement
  // cache, so it is parsed once; returns SQLite's result code and, if asked, its error text.
  int step_cached(const char* sql, std::string* error = nullptr);
  // Steps `stmt` (bindings done) once and resets it; false, with the warning "SQL error %d: %s"
  // logged, when it did not run to completion.
  bool step_done(sqlite3_stmt* stmt);
  // Resets the shared statement `id`, clears its bindings and returns it.
  sqlite3_stmt* statement(TervolanStmt id) const;
  // A statement for `sql` prepared on first use and kept (reset, bindings cleared); `sql` must be
  // a string literal. Null, with the warning "SQL error %d: %s" logged, when it cannot be prepared.
  sqlite3_stmt* cached_statement(std::string_view sql);

 private:
  bool upgrade_db(int from_version);
  // Makes an upgraded file give freed pages back (auto_vacuum incremental): a VACUUM for a file
  // made without it. A failure is logged and leaves the file as it was.
  void switch_on_incremental_vacuum();
  // Warns while an upgraded file has several administrators, and about devices whose MACs
  // differ only in case (files of earlier versions could have them).
  void warn_about_users_and_devices();
  bool merge_config();
  // Writes the rows of store_config; false leaves SQLite's error on the connection, unlogged.
  bool store_config_rows(const std::vector<std::string_view>& only);
  bool insert_log(GLogLevelFlags level, const char* message);
  bool load_latest_firmware();
  bool prepare_statements();
  void finalize_statements();
  // Leaves low-space mode when the disk has room again (checked now and then after commits).
  void check_space_returned();
  // Copies the write-ahead log into the database and empties it; false when that failed.
  bool truncate_log();

  TervolanSettings& settings_;
  SqlitePtr db_;
  std::array<sqlite3_stmt*, static_cast<int>(TervolanStmt::kCount)> stmts_{};
  // Found by the text without copying it: the sensors' posts look theirs up on every request.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view sql) const { return std::hash<std::string_view>()(sql); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> cached_;
  int latest_fw_version_ = 0;
  std::string latest_fw_filename_;
  bool batch_open_ = false;
  sqlite3_int64 log_rows_ = 0;
  bool low_space_ = false;
  gint64 space_checked_at_ = 0;
  // Warnings that could not be stored (the database could not be written); stored first by the
  // next log line that can be.
  std::vector<std::pair<GLogLevelFlags, std::string>> unstored_log_;
  TervolanCheckpointer checkpointer_;
  std::unique_ptr<TervolanStorage> storage_;
};
