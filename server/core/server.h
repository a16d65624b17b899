// TervolanServer: the server object. It owns the HTTP server, the database connection with its
// shared prepared statements and the two periodic timers; request handlers and jobs borrow them.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>
#include <sqlite3.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/c_ptr.h"
#include "server/core/checkpointer.h"
#include "server/core/connections.h"
#include "server/core/listener.h"
#include "server/core/schema.h"
#include "server/core/settings.h"
#include "server/storage/storage.h"

// The statements prepared once by open_db and reused (reset and rebind) by the handlers.
enum class TervolanStmt { kInsertLog, kCount };

class TervolanServer {
 public:
  // A server with `settings` (those of the command line; open_db adds the stored ones).
  explicit TervolanServer(TervolanSettings settings = {});
  ~TervolanServer();
  TervolanServer(const TervolanServer&) = delete;
  TervolanServer& operator=(const TervolanServer&) = delete;

  // Opens the settings' database, upgrades it, merges its stored configuration into the
  // settings (what is set already wins) and prepares the shared statements. False: the server
  // must not start.
  bool open_db();
  // Writes the persistent settings into `config`: all of them, or only the rows named in `only`
  // (a change through the API stores what it changed, never what the command line set).
  bool store_config(const std::vector<std::string_view>& only = {});
  // Appends one row to `server_logs`; a line that cannot be stored goes to standard error.
  void log(GLogLevelFlags level, const char* message);
  // Raises the descriptor limit, listens on IPv4 and IPv6 at the settings' port with
  // `limits` on every connection, and adds the cron and alert timers.
  bool start(GError** error, const TervolanConnectionLimits& limits = {});
  // Replaces the cron timer with one of the settings' cron interval.
  void restart_cron_timer();

  // Logs the warning "SQL error %d: %s" with the connection's latest error.
  void warn_sql_error();
  // Opens the write batch if none is open: writes from here on share one transaction, committed
  // as soon as the main loop has nothing more to do (or a few milliseconds later under load).
  void begin_batch();
  // True while a write batch is open.
  bool batch_open() const { return batch_open_; }
  // Runs `done` after the open batch ends; its argument says whether the batch was committed.
  void after_batch(std::function<void(bool committed)> done);
  // Commits the open batch now; false when the commit failed (the batch was rolled back).
  bool commit_batch();
  // The gate of the main loop's writes while the checkpoint thread starts the log over (see
  // TervolanCheckpointer): begin_write() false means the write must wait for when_writable().
  bool begin_write() { return checkpointer_.begin_write(); }
  void end_write() { checkpointer_.end_write(); }
  void when_writable(std::function<void()> resume) {
    checkpointer_.when_writable(std::move(resume));
  }
  TervolanCheckpointer& checkpointer() { return checkpointer_; }
  // True while the HTTP server handles exactly one request: its batch has nobody to wait for,
  // so the dispatcher commits it as soon as the request has been handled.
  bool request_alone() const { return *requests_in_flight_ == 1; }
  // Requests started and not yet finished, aborted or dropped.
  int requests_in_flight() const { return *requests_in_flight_; }
  // For requests served without libsoup (server/api/ingest.h): counted from the end of their
  // reading to their answer.
  void request_began() { ++*requests_in_flight_; }
  void request_ended() { --*requests_in_flight_; }
  // Offered each connection before libsoup; set before start().
  void set_connection_taker(TervolanConnectionTaker* taker) { taker_ = taker; }
  // The books of the connections held; null before start().
  TervolanConnections* connections() { return connections_.get(); }
  // True when the open batch's transaction is gone: SQLite rolls a whole transaction back when a
  // statement in it fails for want of disk space or memory, or on an I/O error.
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
  void note_write_error();
  // Copies the write-ahead log into the database and empties it, without waiting for readers of
  // other connections (a long job's log, once the job has ended); false when that failed or
  // would have had to wait. Not while a transaction is open.
  bool empty_log();
  // True while the disk holding the database has been found full and not yet roomy again.
  bool low_space() const { return low_space_; }
  // Bytes free on the disk that holds the database; tests replace it.
  std::function<std::optional<guint64>()> free_space;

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
  // True once the log insert statement is ready, so log lines can be stored.
  bool can_store_log() const {
    return stmts_[static_cast<int>(TervolanStmt::kInsertLog)] != nullptr;
  }

  // The settings in force; a change takes effect where it is next read (the cron timer needs
  // restart_cron_timer()).
  TervolanSettings& settings() { return settings_; }
  const TervolanSettings& settings() const { return settings_; }

  // The storage the endpoints and jobs speak to, made on first use; for now it works on this
  // server's connection, its statement cache and its write batch.
  TervolanStorage& storage();

  sqlite3* db() const { return db_.get(); }
  SoupServer* soup() const { return soup_.get(); }
  int api_version() const { return 3; }
  int api_revision() const { return 0; }
  int api_age() const { return 2; }
  int db_schema_version() const { return kTervolanDbSchemaVersion; }
  int latest_fw_version() const { return latest_fw_version_; }
  void set_latest_fw_version(int version) { latest_fw_version_ = version; }
  const std::string& latest_fw_filename() const { return latest_fw_filename_; }
  guint cron_source_id() const { return cron_source_id_; }

  // Jobs run by the timers; empty until the jobs are wired in.
  std::function<void(TervolanServer&)> cron_job;
  std::function<void(TervolanServer&)> alert_job;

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
  bool listen_on(GSocketFamily family, GError** error);
  static gboolean on_cron(gpointer self);
  static gboolean on_alert(gpointer self);
  // Leaves low-space mode when the disk has room again (checked now and then after commits).
  void check_space_returned();
  // Copies the write-ahead log into the database and empties it; false when that failed.
  bool truncate_log();

  TervolanSettings settings_;
  GObjectPtr<SoupServer> soup_;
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
  guint cron_source_id_ = 0;
  guint alert_source_id_ = 0;
  bool batch_open_ = false;
  // Shared with the messages counted in it: each takes itself out when it ends or is freed.
  std::shared_ptr<int> requests_in_flight_ = std::make_shared<int>(0);
  guint batch_idle_id_ = 0;
  guint batch_timeout_id_ = 0;
  sqlite3_int64 log_rows_ = 0;
  bool low_space_ = false;
  gint64 space_checked_at_ = 0;
  std::vector<std::function<void(bool)>> after_batch_;
  // Warnings that could not be stored (the database could not be written); stored first by the
  // next log line that can be.
  std::vector<std::pair<GLogLevelFlags, std::string>> unstored_log_;
  TervolanCheckpointer checkpointer_;
  std::unique_ptr<TervolanConnections> connections_;
  TervolanConnectionTaker* taker_ = nullptr;
  std::vector<std::unique_ptr<TervolanListener>> listeners_;
  std::unique_ptr<TervolanStorage> storage_;
};

// How long the connection waits for another one's lock (the admin tool's) before it fails.
inline constexpr int kTervolanBusyTimeoutMs = 2000;

// The current Unix time in seconds.
inline gint64 tervolan_now() {
  return g_get_real_time() / G_USEC_PER_SEC;
}

// Creates a main loop on the default context, runs it and releases it when it returns.
void tervolan_main_loop();
