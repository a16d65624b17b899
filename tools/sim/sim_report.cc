/*
 * Collects the finished exchanges per kind of request and turns them into log lines and a final
 * table. Recording updates the counters first and prints afterwards, so quiet mode changes the
 * output but not the numbers. Totals and percentiles are computed from the stored data when asked
 * for.
 */
#include "tools/sim/sim_report.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace {

std::string clock_now() {
  CPtr<GDateTime, g_date_time_unref> now(g_date_time_new_now_local());
  GCharPtr text(g_date_time_format(now.get(), "%H:%M:%S.%f"));
  // %f prints six digits, so "12:34:56.789012" is cut, not rounded, to "12:34:56.789".
  return std::string(text.get()).substr(0, 12);  // milliseconds are enough
}

}  // namespace

void SimReport::record(const std::string& kind, const std::string& mac, const std::string& body,
                       const SimReply& reply) {
  // The first exchange of a kind creates its entry, with zero counts.
  Kind& k = kinds_[kind];
  ++k.requests;
  if (!reply.ok()) ++k.failures;
  ++k.statuses[reply.status];
  k.latencies.push_back(reply.latency_ms);
  if (quiet_) return;
  // Status 0 means that no reply arrived, so the transport error is shown in place of a number.
  std::string outcome = reply.status ? std::to_string(reply.status) : "failed: " + reply.error;
  // Replies worth reading: errors and what a device received (its messages).
  if (reply.status && (!reply.ok() || kind.rfind("GET /api/messages", 0) == 0) &&
      !reply.body.empty())
    outcome += " " + reply.body;
  fprintf(out_, "%s %s %s%s%s -> %s (%.1f ms)\n", clock_now().c_str(), mac.c_str(), kind.c_str(),
          body.empty() ? "" : " ", body.c_str(), outcome.c_str(), reply.latency_ms);
}

void SimReport::event(const std::string& mac, const std::string& text) {
  fprintf(out_, "%s %s %s\n", clock_now().c_str(), mac.c_str(), text.c_str());
}

int SimReport::requests() const {
  int n = 0;
  for (const auto& [name, k] : kinds_) n += k.requests;
  return n;
}

int SimReport::failures() const {
  int n = 0;
  for (const auto& [name, k] : kinds_) n += k.failures;
  return n;
}

const std::vector<double>& SimReport::latencies(const std::string& kind) const {
  // The function returns a reference, so an unknown kind needs an empty vector that outlives the
  // call.
  static const std::vector<double> kNone;
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? kNone : it->second.latencies;
}

double SimReport::percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  // Nearest rank: the smallest value with at least p% of the values at or below it.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  // Ranks count from 1. For 2 values and p = 99, the ceiling of 1.98 is rank 2, index 1. The clamp
  // lifts rank 0, which p = 0 gives, to 1; otherwise the subtraction would wrap around.
  size_t index = std::clamp<size_t>(rank, 1, values.size()) - 1;
  // Puts only the wanted element in its sorted place, which is cheaper than a full sort. It
  // reorders the by-value copy, so the stored latencies keep their order of completion.
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

void SimReport::print_summary(double seconds) const {
  fprintf(out_, "\n%-24s %8s %7s  %-24s %8s %8s\n", "request", "sent", "failed", "statuses",
          "p50 ms", "p99 ms");
  for (const auto& [name, k] : kinds_) {
    std::string statuses;
    // The map is sorted by status, so transport failures come first, as in "errorx2 200x5".
    for (const auto& [status, count] : k.statuses) {
      if (!statuses.empty()) statuses += ' ';
      statuses +=
          (status ? std::to_string(status) : std::string("error")) + "x" + std::to_string(count);
    }
    fprintf(out_, "%-24s %8d %7d  %-24s %8.1f %8.1f\n", name.c_str(), k.requests, k.failures,
            statuses.c_str(), percentile(k.latencies, 50), percentile(k.latencies, 99));
  }
  // A run of zero seconds shows a rate of 0 instead of dividing by zero.
  fprintf(out_, "%-24s %8d %7d  %.1f s, %.0f requests/s\n", "total", requests(), failures(),
          seconds, seconds > 0 ? requests() / seconds : 0.0);
}
