#include "server/jobs/summaries.h"

#include <algorithm>
#include <optional>

#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/jobs/slices.h"

namespace {

constexpr gint64 kHour = 3600;

// Hours as the summaries count them: from the epoch, so `timestamp / 3600 * 3600` is its hour.
gint64 hour_floor(gint64 t) {
  return t / kHour * kHour;
}
gint64 hour_ceil(gint64 t) {
  return (t + kHour - 1) / kHour * kHour;
}

}  // namespace

gint64 tervolan_summary_limit(gint64 now, gint64 max_data_age) {
  gint64 settled = hour_floor(now - kTervolanSummaryGrace);
  gint64 about_to_go = hour_ceil(now - max_data_age);
  return std::min(hour_floor(now), std::max(settled, about_to_go));
}

TervolanSummarizer::TervolanSummarizer(TervolanServer& server, gint64 now)
    : storage_(server.storage()),
      limit_(tervolan_summary_limit(now, server.settings().max_data_age)) {
  // The cleanup deletes summaries of hours that began before now - age: none is made for them.
  int age = server.settings().summary_age();
  oldest_ = age > 0 ? hour_ceil(now - age) : G_MININT64;
  std::optional<std::vector<TervolanSummaryStart>> starts = storage_.summary_starts();
  ok_ = starts.has_value();
  if (starts) starts_ = std::move(*starts);
}

bool TervolanSummarizer::run(gint64 deadline) {
  while (next_ < starts_.size()) {
    if (!run_device(starts_[next_], deadline)) return true;
    ++next_;
    from_.reset();
    if (g_get_monotonic_time() >= deadline) break;
  }
  return next_ < starts_.size();
}

bool TervolanSummarizer::run_device(const TervolanSummaryStart& start, gint64 deadline) {
  if (!from_) from_ = std::max(start.after_newest.value_or(G_MININT64), oldest_);
  gint64& from = *from_;
  auto failed = [&] {
    ok_ = false;
    return true;  // done with this device's series for this run
  };
  // The time of the row `skip` rows after the first at or after `at`.
  auto row_after = [&](gint64 at, int skip) {
    return storage_.series_time_after(start.series, start.device_id, at, skip);
  };
  while (from < limit_) {
    // Hours without rows are jumped over: the next statement starts at the next row's hour.
    std::optional<std::optional<gint64>> first = row_after(from, 0);
    if (!first) return failed();
    if (!*first || **first >= limit_) return true;
    from = std::max(from, hour_floor(**first));
    // Up to the hour of the row kTervolanSummaryRows further on: whole hours, at least one.
    std::optional<std::optional<gint64>> bound = row_after(from, kTervolanSummaryRows);
    if (!bound) return failed();
    gint64 to = *bound ? std::max(from + kHour, hour_floor(**bound)) : limit_;
    to = std::min(to, limit_);
    ++statements_;
    if (!storage_.summarise_hours(start.series, start.device_id, from, to)) return failed();
    from = to;
    if (from < limit_ && g_get_monotonic_time() >= deadline) return false;
  }
  return true;
}

bool summarize_hours(TervolanServer& server, gint64 now) {
  TervolanSummarizer summarizer(server, now);
  bool committed = true;
  tervolan_slices_run_all([&](gint64 deadline) {
    TervolanSliceTransaction transaction(server);
    bool more = transaction.begun() && summarizer.run(deadline);
    committed = transaction.commit();
    return committed && more ? TervolanSliceNext::kMore : TervolanSliceNext::kDone;
  });
  return committed && summarizer.ok();
}
