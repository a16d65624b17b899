#include "server/jobs/slices.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "common/log.h"
#include "server/core/server.h"

namespace {

// Times a job tries to copy or empty its log while another checkpoint or a reader holds it,
// kTervolanSliceLater apart, before it goes on without (five seconds).
constexpr int kLogAttempts = 100;
// Pages after which a log found still long once copied is looked at again.
constexpr int kLogRecheck = 256;

// Copies the whole write-ahead log of the database at `path` into it from a thread with a
// connection of its own, then calls `done` on the main loop with the frames the log held when all
// of them were copied, or -1.
void copy_log_off_loop(const std::string& path, std::function<void(int)> done) {
  struct Work {
    std::string path;
    std::function<void(int)> done;
  };
  auto finished = [](GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Work> work(static_cast<Work*>(data));
    work->done(static_cast<int>(g_task_propagate_int(G_TASK(result), nullptr)));
  };
  auto* work = new Work{path, std::move(done)};
  GTask* task = g_task_new(nullptr, nullptr, finished, work);
  g_task_set_task_data(task, work, nullptr);
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* work = static_cast<Work*>(data);
    sqlite3* db = nullptr;
    int log = -1, copied = -1;
    // Passive: copies what no reader still needs and never holds a writer. Busy (another
    // checkpoint is running) sets both counts to -1: that is not all copied.
    bool all = sqlite3_open_v2(work->path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                               nullptr) == SQLITE_OK &&
               sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK &&
               sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) ==
                   SQLITE_OK &&
               log >= 0 && log == copied;
    sqlite3_close(db);
    g_task_return_int(task, all ? log : -1);
  });
  g_object_unref(task);
}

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
  if (!open_) TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
}

TervolanSliceTransaction::~TervolanSliceTransaction() {
  if (open_ && !sqlite3_get_autocommit(server_.db())) server_.exec("ROLLBACK");
}

bool TervolanSliceTransaction::commit() {
  if (!open_) return false;
  open_ = false;
  // A statement that failed for want of space or memory took the transaction with it.
  if (sqlite3_get_autocommit(server_.db())) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "A slice of a database job was rolled back");
    return false;
  }
  std::string error;
  if (server_.step_cached("COMMIT", &error) == SQLITE_OK) return true;
  server_.note_write_error();
  server_.exec("ROLLBACK");
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error.c_str());
  return false;
}

TervolanSliceLog::TervolanSliceLog(TervolanServer& server, bool off_loop)
    : server_(server), off_loop_(off_loop), copy_at_(pages_written() + kTervolanSliceLogPace) {}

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

TervolanSliceNext TervolanSliceLog::start_copy() {
  *copy_ = Copy{true, false, -1};
  copy_log_off_loop(sqlite3_db_filename(server_.db(), "main"), [copy = copy_](int log) {
    *copy = Copy{false, true, log};
  });
  return TervolanSliceNext::kLater;
}

std::optional<TervolanSliceNext> TervolanSliceLog::before_writes() {
  if (copy_->running) return TervolanSliceNext::kLater;
  if (copy_->done) {
    copy_->done = false;
    // Held by another checkpoint or a reader: again a little later, or at length without.
    if (copy_->log < 0 && ++attempts_ < kLogAttempts) return start_copy();
    if (copy_->log >= 0) ++copies_;
    attempts_ = 0;
    // All copied, yet the log had not started over since the last copy: the next write starts
    // it over; whether it did is seen a few pages on.
    bool long_log = copy_->log > kTervolanSliceLogPace;
    copy_at_ = pages_written() + (long_log ? kLogRecheck : kTervolanSliceLogPace);
    return std::nullopt;
  }
  if (pages_written() < copy_at_) return std::nullopt;
  if (off_loop_) return start_copy();
  if (server_.empty_log()) ++copies_;
  copy_at_ = pages_written() + kTervolanSliceLogPace;
  return std::nullopt;
}

std::optional<TervolanSliceNext> TervolanSliceLog::at_end(bool pages_given_back) {
  if (copy_->running) return TervolanSliceNext::kLater;
  // Pages given back leave the file only once the log holding that change has been copied.
  if (bytes() <= (pages_given_back ? 0 : kTervolanSliceLogLimit)) return std::nullopt;
  if (off_loop_ && !copied_) {
    if (!copy_->done) return start_copy();
    copy_->done = false;
    if (copy_->log < 0 && ++attempts_ < kLogAttempts) return start_copy();
    copied_ = true;
    attempts_ = 0;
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
