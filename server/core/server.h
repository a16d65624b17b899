// TervolanServer: the server object. It owns the HTTP server, the database (its SQLite file:
// server/storage/sqlite_database.h) and the two periodic timers; request handlers and jobs borrow
// them. It schedules the write batch: the database runs its transaction.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/c_ptr.h"
#include "server/core/connections.h"
#include "server/core/listener.h"
#include "server/core/schema.h"
#include "server/core/settings.h"
#include "server/storage/sqlite_database.h"
#include "server/storage/storage.h"

class TervolanServer {
 public:
  // A server with `settings` (those of the command line; open_db adds the stored ones).
  explicit TervolanServer(TervolanSettings settings = {});
  ~TervolanServer();
  TervolanServer(const TervolanServer&) = delete;
  TervolanServer& operator=(const TervolanServer&) = delete;

  // Opens the settings' database, upgrades it and merges its stored configuration into the
  // settings (what is set already wins). False: the server must not start.
  bool open_db();
  // Writes the persistent settings into `config`: all of them, or only the rows named in `only`
  // (a change through the API stores what it changed, never what the command line set).
  bool store_config(const std::vector<std::string_view>& only = {}) {
    return database_->store_config(only);
  }
  // Appends one row to `server_logs`; a line that cannot be stored goes to standard error.
  void log(GLogLevelFlags level, const char* message) { database_->log(level, message); }
  // Raises the descriptor limit, listens on IPv4 and IPv6 at the settings' port with
  // `limits` on every connection, and adds the cron and alert timers.
  bool start(GError** error, const TervolanConnectionLimits& limits = {});
  // Replaces the cron timer with one of the settings' cron interval.
  void restart_cron_timer();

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
  bool begin_write() { return database_->checkpointer().begin_write(); }
  void end_write() { database_->checkpointer().end_write(); }
  void when_writable(std::function<void()> resume) {
    database_->checkpointer().when_writable(std::move(resume));
  }
  TervolanCheckpointer& checkpointer() { return database_->checkpointer(); }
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
  bool batch_lost() const { return database_->batch_lost(); }

  // A point in the database's history of writes, to tell whether a request changed rows.
  using WriteMark = TervolanSqliteDatabase::WriteMark;
  WriteMark write_mark() const { return database_->write_mark(); }
  // True when rows were written since `mark`; the server's own log lines do not count.
  bool wrote_since(const WriteMark& mark) const { return database_->wrote_since(mark); }

  // Copies the write-ahead log into the database and empties it (see TervolanSqliteDatabase).
  bool empty_log() { return database_->empty_log(); }
  // True while the disk holding the database has been found full and not yet roomy again.
  bool low_space() const { return database_->low_space(); }
  // True once log lines can be stored.
  bool can_store_log() const { return database_->can_store_log(); }

  // The settings in force; a change takes effect where it is next read (the cron timer needs
  // restart_cron_timer()).
  TervolanSettings& settings() { return settings_; }
  const TervolanSettings& settings() const { return settings_; }

  // The storage the endpoints and jobs speak to, made on first use; it works on the database's
  // connection, its statement cache and its write batch.
  TervolanStorage& storage() { return database_->storage(); }
  // The database itself: its SQLite connection, for the SQLite storage and the tests.
  TervolanSqliteDatabase& database() { return *database_; }
  const TervolanSqliteDatabase& database() const { return *database_; }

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
  bool listen_on(GSocketFamily family, GError** error);
  static gboolean on_cron(gpointer self);
  static gboolean on_alert(gpointer self);

  TervolanSettings settings_;
  GObjectPtr<SoupServer> soup_;
  std::unique_ptr<TervolanSqliteDatabase> database_;
  int latest_fw_version_ = 0;
  std::string latest_fw_filename_;
  guint cron_source_id_ = 0;
  guint alert_source_id_ = 0;
  bool batch_open_ = false;
  // Shared with the messages counted in it: each takes itself out when it ends or is freed.
  std::shared_ptr<int> requests_in_flight_ = std::make_shared<int>(0);
  guint batch_idle_id_ = 0;
  guint batch_timeout_id_ = 0;
  std::vector<std::function<void(bool)>> after_batch_;
  std::unique_ptr<TervolanConnections> connections_;
  TervolanConnectionTaker* taker_ = nullptr;
  std::vector<std::unique_ptr<TervolanListener>> listeners_;
};

// The current Unix time in seconds.
inline gint64 tervolan_now() {
  return g_get_real_time() / G_USEC_PER_SEC;
}

// Creates a main loop on the default context, runs it and releases it when it returns.
void tervolan_main_loop();
