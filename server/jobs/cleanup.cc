#include "server/jobs/cleanup.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/log.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/jobs/summaries.h"

namespace {

// Rows one delete statement takes at most.
constexpr int kDeleteRows = 1000;
// Pages one incremental vacuum statement gives back: from 8 to 1024, a power of two, doubled or
// halved so that a statement takes from 1 to 4 ms (a page moved costs more than a page dropped).
constexpr int kVacuumPagesMin = 8, kVacuumPagesMax = 1024;
constexpr gint64 kVacuumFast = 1000, kVacuumSlow = 4000;  // microseconds
// Deletes old rows until `deadline`: true when none is left (or a statement failed, logged).
bool purge_until(TervolanAgedRowsPurge& purge, gint64 deadline) {
  while (purge.delete_batch(kDeleteRows))
    if (g_get_monotonic_time() >= deadline) return false;
  return true;
}

// One cleanup run, slice by slice.
class CleanupRun {
 public:
  // `off_loop`: run from the loop, slice by slice, rather than to the end at once.
  CleanupRun(TervolanServer& server, gint64 now, bool off_loop)
      : server_(server),
        storage_(server.storage()),
        now_(now),
        summarizer_(server, now),
        pacer_(storage_.job_pacer(off_loop)) {}

  TervolanSliceNext slice(gint64 deadline) {
    ++slices_;
    gint64 start = g_get_monotonic_time();
    TervolanSliceNext next = work(deadline);
    longest_ = std::max(longest_, g_get_monotonic_time() - start);
    if (next == TervolanSliceNext::kDone && !stopped_)
      TERVOLAN_LOG(
          G_LOG_LEVEL_INFO,
          "Database cleanup done in %.1f s, %d slices (the longest %.1f ms); %" G_GINT64_FORMAT
          " free pages given back, the log copied %d times",
          static_cast<double>(g_get_monotonic_time() - started_) / G_USEC_PER_SEC, slices_,
          static_cast<double>(longest_) / 1000, freed_, pacer_->log_copies());
    return next;
  }

 private:
  enum class Phase { kSummaries, kPurges, kVacuum, kLog };

  TervolanSliceNext work(gint64 deadline) {
    bool go_on = phase_ == Phase::kLog ? pacer_->at_end(freed_ > 0) : pacer_->before_writes();
    if (!go_on) return TervolanSliceNext::kLater;
    if (phase_ == Phase::kLog) return TervolanSliceNext::kDone;
    std::unique_ptr<TervolanJobSlice> transaction = storage_.begin_job_slice();
    if (!transaction) return stop();
    while (phase_ != Phase::kLog && g_get_monotonic_time() < deadline) {
      switch (phase_) {
        case Phase::kSummaries:
          if (!summarizer_.run(deadline)) plan_purges();
          break;
        case Phase::kPurges:
          if (purge_ == purges_.size())
            phase_ = Phase::kVacuum;
          else if (purge_until(*purges_[purge_], deadline))
            ++purge_;  // a failed statement was logged: the next kind goes on
          break;
        case Phase::kVacuum:
          if (vacuum(deadline)) phase_ = Phase::kLog;
          break;
        case Phase::kLog:
          break;
      }
    }
    if (!transaction->commit()) return stop();
    return TervolanSliceNext::kMore;
  }

  // Raw readings go only once their hours are summarised; when that failed they wait for the
  // next run rather than vanish from the long-term history.
  void plan_purges() {
    phase_ = Phase::kPurges;
    bool summarised = summarizer_.ok();
    if (!summarised)
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                   "Old readings are kept until their hourly summaries can be stored");
    if (int age = server_.settings().summary_age(); age > 0)
      for (TervolanAgedRows kind :
           {TervolanAgedRows::kReadingHours, TervolanAgedRows::kBatteryHours})
        purges_.push_back(storage_.purge_aged_rows(kind, now_ - age));
    for (TervolanAgedRows kind :
         {TervolanAgedRows::kReadings, TervolanAgedRows::kBattery, TervolanAgedRows::kServerLog,
          TervolanAgedRows::kDeviceMessages}) {
      bool raw = kind == TervolanAgedRows::kReadings || kind == TervolanAgedRows::kBattery;
      if (summarised || !raw)
        purges_.push_back(storage_.purge_aged_rows(kind, now_ - server_.settings().max_data_age));
    }
  }

  // Gives free pages back to the file system; true when none is left (or the file keeps them).
  bool vacuum(gint64 deadline) {
    if (!vacuum_checked_) {
      vacuum_checked_ = true;
      // Files made before it was set keep their free pages for new rows.
      if (!storage_.gives_space_back()) return true;
    }
    std::optional<gint64> pages = storage_.free_pages();
    while (pages && *pages > 0) {
      gint64 start = g_get_monotonic_time();
      std::optional<gint64> left = storage_.give_pages_back(vacuum_pages_);
      if (!left) return true;
      gint64 took = g_get_monotonic_time() - start;
      if (took < kVacuumFast && vacuum_pages_ < kVacuumPagesMax) vacuum_pages_ *= 2;
      if (took > kVacuumSlow && vacuum_pages_ > kVacuumPagesMin) vacuum_pages_ /= 2;
      freed_ += *pages - *left;
      pages = left;
      if (*pages > 0 && g_get_monotonic_time() >= deadline) return false;
    }
    return true;
  }

  TervolanSliceNext stop() {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "The database cleanup stopped; the next run goes on");
    stopped_ = true;
    return TervolanSliceNext::kDone;
  }

  TervolanServer& server_;
  TervolanStorage& storage_;
  gint64 now_;
  gint64 started_ = g_get_monotonic_time();
  Phase phase_ = Phase::kSummaries;
  TervolanSummarizer summarizer_;
  std::vector<std::unique_ptr<TervolanAgedRowsPurge>> purges_;
  size_t purge_ = 0;
  bool vacuum_checked_ = false;
  int vacuum_pages_ = kVacuumPagesMin;
  gint64 freed_ = 0;
  std::unique_ptr<TervolanJobPacer> pacer_;
  int slices_ = 0;
  gint64 longest_ = 0;
  bool stopped_ = false;
};

}  // namespace

TervolanCleanup::TervolanCleanup(TervolanServer& server) : server_(server), slicer_(server) {}

TervolanCleanup::~TervolanCleanup() = default;

bool TervolanCleanup::start(std::function<void()> done) {
  if (running()) {
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "The previous database cleanup is still running");
    return false;
  }
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Cleaning up the database");
  auto run = std::make_shared<CleanupRun>(server_, tervolan_now(), true);
  return slicer_.start([run](gint64 deadline) { return run->slice(deadline); }, std::move(done));
}

bool cleanup_db(TervolanServer& server) {
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Cleaning up the database");
  CleanupRun run(server, tervolan_now(), false);
  tervolan_slices_run_all([&run](gint64 deadline) { return run.slice(deadline); });
  return true;
}

bool cleanup_aged_rows(TervolanServer& server, TervolanAgedRows kind) {
  std::unique_ptr<TervolanAgedRowsPurge> purge =
      server.storage().purge_aged_rows(kind, tervolan_now() - server.settings().max_data_age);
  bool committed = true;
  tervolan_slices_run_all([&](gint64 deadline) {
    TervolanSliceTransaction transaction(server);
    bool done = !transaction.begun() || purge_until(*purge, deadline);
    committed = transaction.commit();
    return done || !committed ? TervolanSliceNext::kDone : TervolanSliceNext::kMore;
  });
  return !purge->failed() && committed;
}
