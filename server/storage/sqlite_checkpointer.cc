#include "server/storage/sqlite_checkpointer.h"

#include <chrono>
#include <string>

namespace {

// Frames the log may hold in low-space mode: one, so every commit empties it.
constexpr int kLowSpaceFrames = 1;
// Writes that pause this long with frames of the log left uncopied let the thread empty it.
constexpr auto kQuiet = std::chrono::milliseconds(500);
// The longest the thread waits for the writes in progress to end; past it, it lets new writes
// start again and tries later (a write is never held for long).
constexpr auto kDrain = std::chrono::seconds(2);
// How long the thread's last copy waits for readers of the log (the main loop's statements take
// microseconds) before it gives up its turn and tries later.
constexpr int kTurnBusyMs = 100;
// The thread's connection otherwise.
constexpr int kBusyMs = 2000;
// What SQLite does without us, and what the connection gets back when the thread stops.
constexpr const char* kSqliteDefaultLimit = "PRAGMA journal_size_limit = 4194304";

// Syncs the database file of `own`: done before a turn without writers, so that the copy in it
// leaves only a few pages to sync.
void sync_database(sqlite3* own) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(own, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
      file->pMethods)
    file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

// Writes the database header's user version, unchanged.
void rewrite_user_version(sqlite3* own) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(own, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) return;
  int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  if (version < 0) return;
  std::string sql = "PRAGMA user_version = " + std::to_string(version);
  sqlite3_exec(own, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

bool TervolanCheckpointer::start(sqlite3* db, const std::string& path, int pages, int limit) {
  stop();
  sqlite3* own = nullptr;
  if (sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(own);
    return false;
  }
  sqlite3_busy_timeout(own, kBusyMs);
  // Like the server's connection: its one write (rewrite_user_version) syncs only the log's header.
  sqlite3_exec(own, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  // A connection finds the log only once it has read the file.
  if (sqlite3_exec(own, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(own);
    return false;
  }
  db_ = db;
  context_ = g_main_context_ref_thread_default();
  pages_ = pages;
  limit_ = limit;
  woken_at_ = last_frames_ = 0;
  asked_ = false;
  inline_runs_ = 0;
  low_space_ = false;
  hold_ = false;
  stopping_ = pending_ = restart_ = parked_ = false;
  writers_ = 0;
  // The thread decides when the log's file is cut: the committing connection never truncates it.
  sqlite3_exec(db_, "PRAGMA journal_size_limit = -1", nullptr, nullptr, nullptr);
  thread_ = std::thread([this, own] { run(own); });
  // Our hook replaces SQLite's own automatic checkpoint.
  sqlite3_wal_hook(db_, on_commit, this);
  return true;
}

void TervolanCheckpointer::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writers_done_.notify_one();
  thread_.join();
  sqlite3_wal_autocheckpoint(db_, 1000);  // also removes our hook
  sqlite3_exec(db_, low_space_ ? "PRAGMA journal_size_limit = 0" : kSqliteDefaultLimit, nullptr,
               nullptr, nullptr);
  if (release_) {
    g_source_destroy(release_);
    g_source_unref(release_);
    release_ = nullptr;
  }
  waiting_.clear();
  hold_ = false;
  g_main_context_unref(context_);
  context_ = nullptr;
  db_ = nullptr;
}

void TervolanCheckpointer::set_low_space(bool on) {
  low_space_ = on;
  if (db_)
    sqlite3_exec(db_, on ? "PRAGMA journal_size_limit = 0" : "PRAGMA journal_size_limit = -1",
                 nullptr, nullptr, nullptr);
}

int TervolanCheckpointer::runs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_;
}

int TervolanCheckpointer::restarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
}

void TervolanCheckpointer::start_over_now() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    restart_ = true;
  }
  wake_.notify_one();
}

bool TervolanCheckpointer::begin_write(bool go_on) {
  if (!db_) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (hold_ && !go_on) {
    parked_ = true;
    return false;
  }
  ++writers_;
  return true;
}

void TervolanCheckpointer::end_write() {
  if (!db_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (writers_ > 0 && --writers_ == 0 && hold_) writers_done_.notify_one();
}

void TervolanCheckpointer::when_writable(std::function<void()> resume) {
  if (!hold_) {
    resume();
    return;
  }
  waiting_.push_back(std::move(resume));
}

gboolean TervolanCheckpointer::on_writable(gpointer self) {
  auto* checkpointer = static_cast<TervolanCheckpointer*>(self);
  {
    std::lock_guard<std::mutex> lock(checkpointer->mutex_);
    g_source_unref(checkpointer->release_);  // GLib holds its own while this runs
    checkpointer->release_ = nullptr;
  }
  std::vector<std::function<void()>> waiting;
  waiting.swap(checkpointer->waiting_);
  // Each starts its write now, or waits again if the log is being started over once more.
  for (auto& resume : waiting) resume();
  return G_SOURCE_REMOVE;
}

int TervolanCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int frames) {
  auto* checkpointer = static_cast<TervolanCheckpointer*>(self);
  checkpointer->commits_.fetch_add(1, std::memory_order_relaxed);
  if (checkpointer->low_space_) {
    if (frames >= kLowSpaceFrames && sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE,
                                                               nullptr, nullptr) == SQLITE_OK)
      ++checkpointer->inline_runs_;
    return SQLITE_OK;
  }
  if (frames < checkpointer->last_frames_) {  // the log has started over since
    checkpointer->woken_at_ = 0;
    checkpointer->asked_ = false;
  }
  checkpointer->last_frames_ = frames;
  // Asked again after an attempt that did not start the log over.
  int attempts = checkpointer->attempts_.load(std::memory_order_relaxed);
  bool restart = frames >= checkpointer->limit_ &&
                 (!checkpointer->asked_ || attempts != checkpointer->asked_attempt_);
  bool wake = frames - checkpointer->woken_at_ >= checkpointer->pages_;
  if (!restart && !wake) return SQLITE_OK;
  if (wake) checkpointer->woken_at_ = frames;
  if (restart) {
    checkpointer->asked_ = true;
    checkpointer->asked_attempt_ = attempts;
  }
  {
    std::lock_guard<std::mutex> lock(checkpointer->mutex_);
    checkpointer->pending_ = checkpointer->pending_ || wake;
    checkpointer->restart_ = checkpointer->restart_ || restart;
  }
  checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

void TervolanCheckpointer::start_over(std::unique_lock<std::mutex>& lock, sqlite3* own, int mode) {
  hold_ = true;
  bool turn = writers_done_.wait_for(lock, kDrain, [this] { return writers_ == 0 || stopping_; }) &&
              !stopping_;
  if (turn) {
    lock.unlock();
    sqlite3_busy_timeout(own, kTurnBusyMs);
    int rc = sqlite3_wal_checkpoint_v2(own, nullptr, mode, nullptr, nullptr);
    // The next write starts the log over and syncs its new header first: done here, while
    // nobody writes, by writing the database header's user version as it is, so that this sync
    // does not fall to the main loop's next commit.
    if (rc == SQLITE_OK && mode == SQLITE_CHECKPOINT_RESTART) rewrite_user_version(own);
    sqlite3_busy_timeout(own, kBusyMs);
    lock.lock();
    if (rc == SQLITE_OK) ++restarts_;
  }
  hold_ = false;
  if (parked_ && !release_) {
    release_ = g_idle_source_new();
    g_source_set_priority(release_, G_PRIORITY_DEFAULT);
    g_source_set_callback(release_, on_writable, this, nullptr);
    g_source_attach(release_, context_);
  }
  parked_ = false;
}

void TervolanCheckpointer::run(sqlite3* own) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool uncopied = false;   // the latest checkpoint left frames of the log uncopied
  bool file_kept = false;  // the log started over under load: its file was not cut
  auto wanted = [this] { return pending_ || restart_ || stopping_; };
  for (;;) {
    bool quiet = false;
    if (!wanted()) {
      if (uncopied || file_kept) {
        // Writes that pause leave the rest of the log to us: copy it and cut the file.
        unsigned seen = commits_.load(std::memory_order_relaxed);
        if (!wake_.wait_for(lock, kQuiet, wanted)) {
          if (commits_.load(std::memory_order_relaxed) != seen) continue;
          quiet = true;
        }
      } else {
        wake_.wait(lock, wanted);
      }
    }
    bool last = stopping_;
    bool restart = (restart_ || quiet) && !last;
    pending_ = restart_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs, never waits for the writer.
    int log = 0, copied = 0;
    bool ok = sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) ==
              SQLITE_OK;
    if (ok) uncopied = copied < log;
    if (restart && ok && log > 0) sync_database(own);
    lock.lock();
    ++runs_;
    if (restart && ok && log > 0) {
      // Under load the file is written over from the start (cutting it would hold the writes
      // while its pages are dropped); once writes pause it is cut to nothing.
      int before = restarts_;
      start_over(lock, own, quiet ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART);
      if (restarts_ != before) {
        uncopied = false;
        file_kept = !quiet;
      }
    } else if (restart && ok && log == 0) {
      file_kept = false;
    }
    // Counted whatever came of it: whoever asked may go on.
    if (restart) attempts_.fetch_add(1, std::memory_order_relaxed);
    if (last) break;
  }
  lock.unlock();
  sqlite3_close(own);
}
