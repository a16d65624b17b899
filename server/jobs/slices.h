// Long jobs in slices. The summaries and the cleanup can have millions of rows to go through (the
// first run over an upgraded file, a cleanup after a long pause); done in one go they would hold
// the main loop, and with it every request, for seconds. Cut into slices, each a short
// transaction of its own run from the main loop at low priority, they let the requests that are
// ready go first, and none waits for more than a slice. A slice never runs inside the sensors'
// write batch (server.h): it comes after the batch's commit, or commits the batch first through
// the server, which answers the batch's requests once their writes are stored, as always. A job
// killed in its middle loses at most the slice it was in. The slices' transactions and the pace
// of a job's writes (the log the storage keeps of them) are the storage's: TervolanJobSlice and
// TervolanJobPacer (storage.h).
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

#include "server/storage/records.h"

class TervolanServer;

// What a slice may take, in microseconds: its work stops at the first check past it.
inline constexpr gint64 kTervolanSliceTime = 10000;
// A loop that never falls idle still runs a slice this often (milliseconds), so that a job ends
// under any load.
inline constexpr guint kTervolanSliceEvery = 250;
// Milliseconds before a slice that waits for something (a copy of the log) is tried again.
inline constexpr guint kTervolanSliceLater = 50;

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

// A slice's transaction (the storage's TervolanJobSlice): begun by the constructor, rolled back
// unless commit() succeeded.
class TervolanSliceTransaction {
 public:
  explicit TervolanSliceTransaction(TervolanServer& server);
  ~TervolanSliceTransaction();
  TervolanSliceTransaction(const TervolanSliceTransaction&) = delete;
  TervolanSliceTransaction& operator=(const TervolanSliceTransaction&) = delete;

  // False when it could not begin (logged): the slice must not write.
  bool begun() const { return slice_ != nullptr; }
  // Commits; false (logged, and everything of the slice rolled back) when that failed.
  bool commit();

 private:
  std::unique_ptr<TervolanJobSlice> slice_;
};
