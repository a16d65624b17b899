#include "server/core/checkpointer.h"

namespace {

// Frames the log may hold in low-space mode: one, so every commit empties it.
constexpr int kLowSpaceFrames = 1;

}  // namespace

bool TervolanCheckpointer::start(sqlite3* db, const std::string& path, int pages, int limit) {
  stop();
  sqlite3* own = nullptr;
  if (sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(own);
    return false;
  }
  sqlite3_busy_timeout(own, 2000);
  // A connection finds the log only once it has read the file.
  if (sqlite3_exec(own, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(own);
    return false;
  }
  db_ = db;
  pages_ = pages;
  limit_ = limit;
  woken_at_ = 0;
  copied_ = 0;
  inline_runs_ = 0;
  low_space_ = false;
  stopping_ = pending_ = false;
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
  thread_.join();
  sqlite3_wal_autocheckpoint(db_, 1000);  // also removes our hook
  db_ = nullptr;
}

int TervolanCheckpointer::runs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_;
}

int TervolanCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int frames) {
  auto* checkpointer = static_cast<TervolanCheckpointer*>(self);
  if (checkpointer->low_space_) {
    if (frames >= kLowSpaceFrames && sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE,
                                                               nullptr, nullptr) == SQLITE_OK)
      ++checkpointer->inline_runs_;
    return SQLITE_OK;
  }
  int copied = checkpointer->copied_;
  if (copied > frames) copied = 0;  // the log has started over since
  // Only a short remainder is copied here: a large transaction's frames go to the thread.
  if (frames >= checkpointer->limit_ && frames - copied <= checkpointer->pages_) {
    // Passive: if the thread is checkpointing right now this returns at once and the next
    // commit tries again.
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) ==
        SQLITE_OK)
      ++checkpointer->inline_runs_;
    return SQLITE_OK;
  }
  if (checkpointer->woken_at_ > frames) checkpointer->woken_at_ = 0;  // the log started over
  if (frames - checkpointer->woken_at_ < checkpointer->pages_) return SQLITE_OK;
  checkpointer->woken_at_ = frames;
  {
    std::lock_guard<std::mutex> lock(checkpointer->mutex_);
    if (checkpointer->pending_) return SQLITE_OK;
    checkpointer->pending_ = true;
  }
  checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

void TervolanCheckpointer::run(sqlite3* own) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    bool last = stopping_;
    pending_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs, never waits for the writer.
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) ==
        SQLITE_OK) {
      // All copied: the next write starts the log over, none of which is copied yet.
      copied_ = copied == log ? 0 : copied;
    }
    lock.lock();
    ++runs_;
    if (last) break;
  }
  lock.unlock();
  sqlite3_close(own);
}
