// Moves SQLite's WAL checkpoints off the main loop. A checkpoint copies the log back into the
// database file and syncs it, and starting the log over cuts or rewrites its file: each of these
// holds every request in flight for milliseconds (hundreds on a busy disk) when it runs inside a
// commit. Here a thread of its own runs them on its own connection, and nothing of the kind runs
// on the committing connection (except in low-space mode, below).
//
// The log starts over only when a checkpoint has copied all of it, and synced the database file,
// before the next write transaction begins. While writes keep coming, the thread's checkpoints
// never quite catch up. So once the log holds `limit` frames, or once writes pause with frames
// left uncopied, the thread starts the log over itself: it copies what it can while writes go
// on, then asks for a turn without writers. The main loop's writes are counted through
// begin_write() and end_write(); while the thread waits for its turn and takes it, begin_write()
// says no and the caller waits for when_writable(), so no new write starts; once the writes in
// progress have ended, the thread copies the last frames, syncs and starts the log over, then
// lets the writes go on. Under load the log's file keeps its size and is written over from the
// start; once writes pause it is cut to nothing.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TervolanCheckpointer {
 public:
  TervolanCheckpointer() = default;
  ~TervolanCheckpointer() { stop(); }
  TervolanCheckpointer(const TervolanCheckpointer&) = delete;
  TervolanCheckpointer& operator=(const TervolanCheckpointer&) = delete;

  // Takes over the checkpoints of `db` (the database file at `path`), from the thread-default
  // main context: every `pages` new frames in the log wake the thread; a log of `limit` frames
  // is started over. False (and SQLite keeps checkpointing itself) when the thread's connection
  // cannot be opened.
  bool start(sqlite3* db, const std::string& path, int pages = 1000, int limit = 16000);
  // Ends the thread after a last checkpoint; SQLite checkpoints by itself again. Writes waiting
  // for when_writable() are forgotten.
  void stop();
  // True while the thread runs.
  bool running() const { return db_ != nullptr; }
  // Low-space mode: a commit that leaves a few frames in the log copies them at once and cuts the
  // log to nothing, so the log takes no space the database file could use.
  void set_low_space(bool on);

  // Asks the thread to start the log over now, as when it holds `limit` frames.
  void start_over_now();

  // Main loop: a write (a statement or transaction that changes the database) may start now;
  // it counts until end_write(). False while the log is being started over: the caller waits
  // for when_writable(). `go_on`: counts the write whatever (one that must run now, inside a
  // write already counted).
  bool begin_write(bool go_on = false);
  void end_write();
  // True while writes must wait.
  bool writes_held() const { return hold_; }
  // Runs `resume` on the main context once writes may start again (at once when they may now).
  void when_writable(std::function<void()> resume);

  // Checkpoints run so far by the thread, logs it started over, and checkpoints run by the
  // committing connection in low-space mode (for tests).
  int runs() const;
  int restarts() const;
  // Times the thread has dealt with a wish to start the log over, whether it did or not (it
  // could not: a reader held the log, or the writes in progress did not end in time).
  int attempts() const { return attempts_.load(std::memory_order_relaxed); }
  int inline_runs() const { return inline_runs_; }

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void run(sqlite3* own);
  // Waits for a turn without writers and starts the log over in `mode`; the lock is held on
  // entry and on return.
  void start_over(std::unique_lock<std::mutex>& lock, sqlite3* own, int mode);
  // Runs the writes that waited, on the main context.
  static gboolean on_writable(gpointer self);

  sqlite3* db_ = nullptr;
  GMainContext* context_ = nullptr;
  int pages_ = 0;
  int limit_ = 0;
  // The committing thread's: the log's length when it last woke the thread, and whether it has
  // asked for the log to start over since it last started over.
  int woken_at_ = 0;
  int last_frames_ = 0;
  bool asked_ = false;
  int asked_attempt_ = 0;  // attempts_ when it asked
  int inline_runs_ = 0;
  bool low_space_ = false;  // touched by the committing thread only
  std::atomic<unsigned> commits_{0};
  std::atomic<int> attempts_{0};                // times the thread tried to start the log over
  std::atomic<bool> hold_{false};               // writes must wait (written under mutex_)
  std::vector<std::function<void()>> waiting_;  // main loop only
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable writers_done_;
  bool pending_ = false;  // a checkpoint is wanted
  bool restart_ = false;  // the log is to start over
  bool stopping_ = false;
  int writers_ = 0;             // writes in progress on the main loop
  bool parked_ = false;         // a write was told to wait during the current hold
  GSource* release_ = nullptr;  // the pending call of on_writable
  int runs_ = 0;
  int restarts_ = 0;
};
