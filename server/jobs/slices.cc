#include "server/jobs/slices.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "common/log.h"
#include "server/core/server.h"

namespace {

// Times a job tries to empty its log while a reader holds it, kTervolanSliceLater apart, before it
// goes on without (five seconds).
constexpr int kLogAttempts = 100;

}  // namespace

TervolanSlicer::TervolanSlicer(TervolanServer& server) : server_(server) {}

TervolanSlicer::~TervolanSlicer() {
  unschedule();
}

bool TervolanSlicer::start(Slice slice, std::function<void()> done) {
  if (running()) return false;
  slice_ = std::move(slice);
  done_ = std::move(done);
  slices_ = 0;
  longest_ = 0;
  schedule();
  return true;
}

void TervolanSlicer::schedule(bool later) {
  if (idle_id_ || timeout_id_) return;
  // Low priority: requests that are ready, and the commit of the write batch (an idle of default
  // priority), always go first. The time-out keeps the job moving when the loop is never idle.
  if (!later) idle_id_ = g_idle_add_full(G_PRIORITY_LOW, on_turn, this, nullptr);
  timeout_id_ =
      g_timeout_add_full(G_PRIORITY_DEFAULT, later ? kTervolanSliceLater : kTervolanSliceEvery,
                         on_turn, this, nullptr);
}

void TervolanSlicer::unschedule() {
  // The source that is running returns G_SOURCE_REMOVE itself; the other one is removed here.
  for (guint* id : {&idle_id_, &timeout_id_}) {
    GSource* source = *id ? g_main_context_find_source_by_id(nullptr, *id) : nullptr;
    if (source && !g_source_is_destroyed(source) && g_main_current_source() != source)
      g_source_destroy(source);
    *id = 0;
  }
}

gboolean TervolanSlicer::on_turn(gpointer self) {
  auto* slicer = static_cast<TervolanSlicer*>(self);
  slicer->unschedule();
  slicer->run_slice();
  return G_SOURCE_REMOVE;
}

void TervolanSlicer::run_slice() {
  if (!slice_) return;
  // The slice never joins the sensors' write batch. At low priority it comes after the batch's
  // commit; when the time-out brings it first (a loop that is never idle), the batch is committed
  // now, as it would be a moment later, and its requests are answered after that as always.
  if (server_.batch_open()) server_.commit_batch();
  gint64 start = g_get_monotonic_time();
  TervolanSliceNext next = slice_(start + kTervolanSliceTime);
  ++slices_;
  longest_ = std::max(longest_, g_get_monotonic_time() - start);
  if (next != TervolanSliceNext::kDone) {
    schedule(next == TervolanSliceNext::kLater);
    return;
  }
  slice_ = nullptr;
  std::function<void()> done;
  done.swap(done_);
  if (done) done();
}

void tervolan_slices_run_all(const TervolanSlicer::Slice& slice) {
  for (;;) {
    TervolanSliceNext next = slice(g_get_monotonic_time() + kTervolanSliceTime);
    if (next == TervolanSliceNext::kDone) return;
    if (next == TervolanSliceNext::kLater) g_usleep(kTervolanSliceLater * 1000);
  }
}

TervolanSliceTransaction::TervolanSliceTransaction(TervolanServer& server) : server_(server) {
  std::string error;
  open_ = server_.step_cached("BEGIN", &error) == SQLITE_OK;
  if (!open_) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
    return;
  }
  // Counted among the loop's writes, so the log never starts over under it. Whoever runs it
  // from the loop has seen that writes may start (TervolanSliceLog::before_writes).
  server_.checkpointer().begin_write(true);
}

TervolanSliceTransaction::~TervolanSliceTransaction() {
  if (!open_) return;
  if (!sqlite3_get_autocommit(server_.db())) server_.exec("ROLLBACK");
  server_.checkpointer().end_write();
}

bool TervolanSliceTransaction::commit() {
  if (!open_) return false;
  open_ = false;
  bool committed = false;
  std::string error;
  // A statement that failed for want of space or memory took the transaction with it.
  if (sqlite3_get_autocommit(server_.db())) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "A slice of a database job was rolled back");
  } else if (server_.step_cached("COMMIT", &error) == SQLITE_OK) {
    committed = true;
  } else {
    server_.note_write_error();
    server_.exec("ROLLBACK");
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
  }
  server_.checkpointer().end_write();
  return committed;
}

TervolanSliceLog::TervolanSliceLog(TervolanServer& server, bool off_loop)
    : server_(server),
      off_loop_(off_loop && server.checkpointer().running()),
      copy_at_(pages_written() + kTervolanSliceLogPace) {}

gint64 TervolanSliceLog::bytes() const {
  const char* path = sqlite3_db_filename(server_.db(), "main");
  struct stat st {};
  return path && stat((std::string(path) + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
}

gint64 TervolanSliceLog::pages_written() const {
  int pages = 0, highest = 0;
  sqlite3_db_status(server_.db(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 0);
  return pages;
}

bool TervolanSliceLog::start_over_waits() {
  TervolanCheckpointer& checkpointer = server_.checkpointer();
  if (!asked_) {
    asked_ = true;
    asked_at_ = checkpointer.attempts();
    restarts_at_ = checkpointer.restarts();
    checkpointer.start_over_now();
    return true;
  }
  if (checkpointer.attempts() == asked_at_) return true;
  asked_ = false;
  if (checkpointer.restarts() != restarts_at_) ++copies_;
  return false;
}

std::optional<TervolanSliceNext> TervolanSliceLog::before_writes() {
  if (off_loop_) {
    if (asked_ && start_over_waits()) return TervolanSliceNext::kLater;
    // The log is being started over: no write may begin until it has.
    if (server_.checkpointer().writes_held()) return TervolanSliceNext::kLater;
  }
  if (pages_written() < copy_at_) return std::nullopt;
  copy_at_ = pages_written() + kTervolanSliceLogPace;
  if (off_loop_) {
    start_over_waits();
    return TervolanSliceNext::kLater;
  }
  if (server_.empty_log()) ++copies_;
  return std::nullopt;
}

std::optional<TervolanSliceNext> TervolanSliceLog::at_end(bool pages_given_back) {
  if (asked_ && start_over_waits()) return TervolanSliceNext::kLater;
  // Pages given back leave the file only once the log holding that change has been copied.
  if (bytes() <= (pages_given_back ? 0 : kTervolanSliceLogLimit)) return std::nullopt;
  if (off_loop_ && !copied_) {
    copied_ = true;
    if (start_over_waits()) return TervolanSliceNext::kLater;
  }
  // Copied by the thread, the log is emptied here at little cost: only a sensor's few frames
  // written since can be left to copy.
  if (server_.empty_log())
    ++copies_;
  else if (++attempts_ < kLogAttempts)
    return TervolanSliceNext::kLater;
  return std::nullopt;
}

std::optional<gint64> tervolan_query_int(TervolanServer& server, sqlite3_stmt* stmt, bool& ok) {
  std::optional<gint64> value;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
    value = sqlite3_column_int64(stmt, 0);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    server.warn_sql_error();
    ok = false;
  }
  sqlite3_reset(stmt);
  return value;
}
