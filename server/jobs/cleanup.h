// The periodic cleanup: measurements, battery reports, log lines and queued messages older than
// the retention age (the max-data-age setting) are deleted, once the hours of the
// measurements and battery reports are summarised (summaries.h); summaries older than their own
// retention go too. A run goes in slices (slices.h) so that no request waits for it: the
// summaries first, then the deletes, a bounded number of rows per statement; the pages they free
// are given back to the file system (an incremental vacuum, in slices too), and a run that left
// a long write-ahead log empties it at the end.
#pragma once

#include <functional>
#include <memory>

#include "server/jobs/slices.h"

class TervolanServer;

// Runs the cleanup from the main loop, one run at a time.
class TervolanCleanup {
 public:
  explicit TervolanCleanup(TervolanServer& server);
  ~TervolanCleanup();

  // Starts a run at the current time; `done` runs once it has ended. False, and nothing started,
  // while the previous run is still going.
  bool start(std::function<void()> done = {});
  // True while a run is going.
  bool running() const { return slicer_.running(); }
  // Slices of the current or latest run.
  const TervolanSlicer& slicer() const { return slicer_; }

 private:
  TervolanServer& server_;
  TervolanSlicer slicer_;
};

// Runs a whole cleanup now, slice after slice, without returning to the loop. Always true.
bool cleanup_db(TervolanServer& server);
// Deletes the rows of `kind` older than the retention age (max-data-age), now; false when a
// statement failed.
bool cleanup_aged_rows(TervolanServer& server, TervolanAgedRows kind);
