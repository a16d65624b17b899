// Hourly summaries: every complete hour of a device's readings and battery reports becomes one
// stored summary of each (count, minimum, mean and maximum), made before the
// cleanup deletes the raw rows and kept for the summaries' own retention, so that trends over
// months and years outlive the raw data. Which hours a device has summarised is read from the
// summaries themselves (the hour after its newest one), so a run that stops half-way, or a
// restart, neither skips an hour nor summarises one twice.
//
// A run goes in slices (slices.h): each statement covers a bounded number of raw rows, stretches
// without rows are jumped over (the next row is sought, not every hour walked), and hours older
// than the summaries' retention are never summarised, so a stray row from 1970 costs nothing.
// The cleanup (cleanup.h) deletes summaries older than that retention.
#pragma once

#include <glib.h>

#include <optional>
#include <vector>

#include "server/storage/records.h"

class TervolanServer;
class TervolanStorage;

// An hour is summarised once it has been over for this long, so that readings a sensor uploads
// late still count; hours the cleanup is about to cut into are summarised at once.
inline constexpr gint64 kTervolanSummaryGrace = 3600;
// Raw rows one summary statement reads at most (an hour with more is still summarised whole).
inline constexpr int kTervolanSummaryRows = 2000;

// The end (exclusive, an hour boundary) of the hours a run at `now` summarises, with raw rows kept
// for `max_data_age` seconds.
gint64 tervolan_summary_limit(gint64 now, gint64 max_data_age);

// One run of the summaries, done slice by slice inside the caller's transactions.
class TervolanSummarizer {
 public:
  // A run at `now` over the devices there are now: the hours before tervolan_summary_limit()
  // that are not summarised yet and not older than the summaries' retention.
  TervolanSummarizer(TervolanServer& server, gint64 now);
  // Summarises until the monotonic time `deadline` (microseconds) has passed or nothing is left;
  // true while hours are left. A slice whose transaction is rolled back ends the run: the next
  // run starts from what the summaries hold.
  bool run(gint64 deadline);
  // False once a statement failed; that device's hours wait for the next run.
  bool ok() const { return ok_; }
  // Summary statements run so far.
  int statements() const { return statements_; }

 private:
  // Summarises one device's series from its first open hour; true when it is done with it.
  bool run_device(const TervolanSummaryStart& start, gint64 deadline);

  TervolanStorage& storage_;
  gint64 limit_ = 0;
  gint64 oldest_ = 0;  // the first hour the retention keeps
  std::vector<TervolanSummaryStart> starts_;
  size_t next_ = 0;             // index into starts_
  std::optional<gint64> from_;  // the first hour of theirs not yet done
  bool ok_ = true;
  int statements_ = 0;
};

// Summarises, device by device, every hour before tervolan_summary_limit() that is not
// summarised yet, now, in slices of their own transaction. False (logged) when a statement failed.
bool summarize_hours(TervolanServer& server, gint64 now);
