// Moves SQLite's WAL checkpoints off the main loop. A checkpoint copies the log back into the
// database file and syncs it, which holds every request in flight for milliseconds when it runs
// inside a commit; here a thread of its own runs it on its own connection.
//
// The log starts over only when a checkpoint has copied all of it before the next write. While
// writes keep coming, the thread's checkpoints never quite catch up, so the log would grow as long
// as the load lasts; once it holds `limit` frames and the thread has copied all but a few, the
// committing connection copies those few itself, and the log starts over.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class TervolanCheckpointer {
 public:
  TervolanCheckpointer() = default;
  ~TervolanCheckpointer() { stop(); }
  TervolanCheckpointer(const TervolanCheckpointer&) = delete;
  TervolanCheckpointer& operator=(const TervolanCheckpointer&) = delete;

  // Takes over the checkpoints of `db` (the database file at `path`): every `pages` new frames
  // in the log wake the thread; a commit that leaves `limit` frames in all, no more than `pages`
  // of them not yet copied, checkpoints on `db` at once. False (and SQLite keeps checkpointing
  // itself) when the thread's connection cannot be opened.
  bool start(sqlite3* db, const std::string& path, int pages = 1000, int limit = 16000);
  // Ends the thread after a last checkpoint; SQLite checkpoints by itself again.
  void stop();
  // Low-space mode: a commit that leaves a few frames in the log copies them at once and cuts the
  // log to nothing, so the log takes no space the database file could use.
  void set_low_space(bool on) { low_space_ = on; }
  // Checkpoints run so far by the thread, and by the committing connection (for tests).
  int runs() const;
  int inline_runs() const { return inline_runs_; }

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void run(sqlite3* own);

  sqlite3* db_ = nullptr;
  int pages_ = 0;
  int limit_ = 0;
  // Frames of the log copied by the thread's latest checkpoint (0 once it copied all of it).
  std::atomic<int> copied_{0};
  // The committing thread's: the log's length when it last woke the thread.
  int woken_at_ = 0;
  int inline_runs_ = 0;
  bool low_space_ = false;  // touched by the committing thread only
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  int runs_ = 0;
};
