// Long jobs in slices. The summaries and the cleanup can have millions of rows to go through (the
// first run over an upgraded file, a cleanup after a long pause); done in one go they would hold
// the main loop, and with it every request, for seconds. Cut into slices, each a short
// transaction of its own run from the main loop at low priority, they let the requests that are
// ready go first, and none waits for more than a slice. A slice never runs inside the sensors'
// write batch (server.h): it comes after the batch's commit, or commits the batch first through
// the server, which answers the batch's requests once their writes are stored, as always. A job
// killed in its middle loses at most the slice it was in.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>

class TervolanServer;

// What a slice may take, in microseconds: its work stops at the first check past it.
inline constexpr gint64 kTervolanSliceTime = 10000;
// A loop that never falls idle still runs a slice this often (milliseconds), so that a job ends
// under any load.
inline constexpr guint kTervolanSliceEvery = 250;
// Milliseconds before a slice that waits for something (a copy of the log) is tried again.
inline constexpr guint kTervolanSliceLater = 50;
// While a job writes, its write-ahead log is copied into the file whenever this many pages have
// been written to it since the last copy (16 MiB of 4 KiB pages).
inline constexpr int kTervolanSliceLogPace = 4096;
// A longer log than this (the journal size limit) is emptied when the job ends.
inline constexpr gint64 kTervolanSliceLogLimit = 4 << 20;

// What a slice leaves: work for the next turn of the loop, work to try again a little later
// (after kTervolanSliceLater), or nothing.
enum class TervolanSliceNext { kMore, kLater, kDone };

// Runs one job at a time, slice by slice, from the default main context.
class TervolanSlicer {
 public:
  // One slice of a job: works until the monotonic time `deadline` (microseconds) has passed or
  // the job is finished. Called outside any transaction.
  using Slice = std::function<TervolanSliceNext(gint64 deadline)>;

  explicit TervolanSlicer(TervolanServer& server);
  ~TervolanSlicer();
  TervolanSlicer(const TervolanSlicer&) = delete;
  TervolanSlicer& operator=(const TervolanSlicer&) = delete;

  // Starts a job: `slice` runs from the main loop until it returns kDone, then `done` runs.
  // False, and nothing started, while a job is running.
  bool start(Slice slice, std::function<void()> done = {});
  // True from start() until the job has ended.
  bool running() const { return static_cast<bool>(slice_); }
  // Slices the current or latest job has run, and the longest of them in microseconds.
  int slices() const { return slices_; }
  gint64 longest_slice() const { return longest_; }

 private:
  // The next slice at the next idle turn of the loop, or after kTervolanSliceLater.
  void schedule(bool later = false);
  void unschedule();
  static gboolean on_turn(gpointer self);
  void run_slice();

  TervolanServer& server_;
  Slice slice_;
  std::function<void()> done_;
  guint idle_id_ = 0;
  guint timeout_id_ = 0;
  int slices_ = 0;
  gint64 longest_ = 0;
};

// Runs `slice` again and again until the job is finished, without returning to the loop (jobs
// that must end now, and tests); it sleeps where the slice asks to be called later.
void tervolan_slices_run_all(const TervolanSlicer::Slice& slice);

// A slice's transaction: begun by the constructor, rolled back unless commit() succeeded.
class TervolanSliceTransaction {
 public:
  explicit TervolanSliceTransaction(TervolanServer& server);
  ~TervolanSliceTransaction();
  TervolanSliceTransaction(const TervolanSliceTransaction&) = delete;
  TervolanSliceTransaction& operator=(const TervolanSliceTransaction&) = delete;

  // False when BEGIN failed (logged): the slice must not write.
  bool begun() const { return open_; }
  // Commits; false (logged, and everything of the slice rolled back) when that failed.
  bool commit();

 private:
  TervolanServer& server_;
  bool open_ = false;
};

// A long job's write-ahead log. The checkpointer's thread copies the log into the file behind the
// writes, but the log starts over only once all of it has been copied, and a job writes faster
// than the thread copies: left alone, the log would grow by every page the job touches (hundreds
// of MiB for a year of readings), and the copy left at the end would hold the loop. So whenever
// kTervolanSliceLogPace pages have been written on the connection since the last time, the job
// stops writing and asks the checkpointer to start the log over (it copies the log while sensor
// writes go on, then takes a short turn without writers: TervolanCheckpointer). The job's slices
// count among the loop's writes and wait while writes are held. At the end the log is copied
// again and emptied, which also lets pages given back leave the file. Without the checkpointer's
// thread, or in a job run to its end at once, the log is emptied on the connection instead.
class TervolanSliceLog {
 public:
  // `off_loop`: the copies run on the checkpointer's thread while the loop serves requests.
  TervolanSliceLog(TervolanServer& server, bool off_loop);
  // Before a slice writes: nothing when it may, or what the slicer is to do meanwhile.
  std::optional<TervolanSliceNext> before_writes();
  // At the job's end: nothing once the log is copied and emptied (`pages_given_back`: even a
  // short one), or what the slicer is to do meanwhile.
  std::optional<TervolanSliceNext> at_end(bool pages_given_back);
  // Times the log was copied in full and started over so far.
  int copies() const { return copies_; }

 private:
  // The length of the log's file.
  gint64 bytes() const;
  // Pages the connection has written to the log so far (the log's file keeps its size when the
  // log starts over under load, so its growth is counted here).
  gint64 pages_written() const;
  // Asks the checkpointer to start the log over, or sees whether it has dealt with the wish:
  // true while the job is to wait for it.
  bool start_over_waits();

  TervolanServer& server_;
  bool off_loop_;
  gint64 copy_at_ = 0;  // pages_written() at which the log is next started over
  bool asked_ = false;  // the checkpointer has been asked and has not yet answered
  int asked_at_ = 0;    // its attempts() and restarts() when it was asked
  int restarts_at_ = 0;
  bool copied_ = false;  // at the end: copied, only emptying is left
  int attempts_ = 0;     // emptyings in a row that could not be done
  int copies_ = 0;
};

// Steps `stmt` (bindings done) for the single integer it returns and resets it: nothing for no
// row or NULL; `ok` turns false when the statement failed (logged).
std::optional<gint64> tervolan_query_int(TervolanServer& server, sqlite3_stmt* stmt, bool& ok);
