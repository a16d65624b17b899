// A year of one device's 10-second readings (3.15 million rows): GET /api/data?points=1000 for the
// whole year from the real tervoland, with raw rows for the last 14 days and hourly summaries
// before (as the cleanup leaves them), side by side with today's raw one-week reply from the same
// server; then the same year downsampled from raw rows only, by the server and by the sqlite3
// shell, for scale; and the database sizes per device-year.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_stats.h"
#include "bench/run_capture.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/json_path.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr gint64 kStep = 10;
constexpr gint64 kYear = 365 * 86400;
constexpr gint64 kWeek = 7 * 86400;
constexpr gint64 kRawKept = 14 * 86400;  // the server's default max-data-age
constexpr int kRuns = 7;
constexpr double kGoal = 2.0;

double now_ms() {
  return g_get_monotonic_time() / 1000.0;
}

double file_mib(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size / 1048576.0 : 0;
}

struct Timing {
  explicit Timing(std::string name) : name(std::move(name)) {}
  std::string name;
  std::vector<double> ms;
  size_t bytes = 0;
  int entries = 0;
};

// Times `fetch` kRuns times after one warm-up; false when a reply was bad.
bool time_runs(Timing& timing, const std::function<std::string()>& fetch) {
  std::string first = fetch();
  if (first.empty()) return false;
  timing.bytes = first.size();
  timing.entries = json_count(first, first[0] == '[' ? "" : "data");
  for (int run = 0; run < kRuns; ++run) {
    double start = now_ms();
    if (fetch().empty()) return false;
    timing.ms.push_back(now_ms() - start);
  }
  return true;
}

}  // namespace

int main() {
  TempDir dir;
  const std::string raw_db = dir.file("year-raw.db"), summary_db = dir.file("year-summary.db");
  gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  double fill_start = now_ms();
  bench_db_create(raw_db, "sensor", "secret");
  if (!bench_db_fill_readings(raw_db, "02BE00000001", now - kYear + kStep, now, kStep)) {
    fprintf(stderr, "cannot fill the database\n");
    return 1;
  }
  long long rows = std::stoll(fixture_db_query(raw_db, "SELECT count(*) FROM data"));
  printf("filled %lld rows in %.1f s\n", rows, (now_ms() - fill_start) / 1000);
  fixture_db_exec(raw_db, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::error_code copy_error;
  if (!std::filesystem::copy_file(raw_db, summary_db, copy_error)) {
    fprintf(stderr, "cannot copy the database: %s\n", copy_error.message().c_str());
    return 1;
  }

  // The summary database as the server's own cleanup leaves it: its first run summarises the
  // year, then keeps the raw rows of the last 14 days.
  double job_start = now_ms();
  {
    ServerProcess cleaner(summary_db, {"--cron-interval", "1"});
    if (!cleaner.ready()) {
      fprintf(stderr, "cannot start tervoland: %s\n", cleaner.process().err().c_str());
      return 1;
    }
    long long kept = kRawKept / kStep + 1;
    while (std::stoll(fixture_db_query(summary_db, "SELECT count(*) FROM data")) > kept) {
      if (now_ms() - job_start > 600000) {
        fprintf(stderr, "the cleanup did not finish in ten minutes\n");
        return 1;
      }
      g_usleep(200000);
    }
  }
  printf("first summary run and cleanup: %.1f s (%s hourly rows)\n", (now_ms() - job_start) / 1000,
         fixture_db_query(summary_db, "SELECT count(*) FROM data_hourly").c_str());

  ServerProcess with_summaries(summary_db);
  // Raw rows only: the cleanup must not touch them during the run.
  ServerProcess raw_only(raw_db, {"--max-data-age", std::to_string(2 * kYear)});
  if (!with_summaries.ready() || !raw_only.ready()) {
    fprintf(stderr, "cannot start tervoland\n");
    return 1;
  }
  auto get = [](const ServerProcess& server, const std::string& target) {
    return [&server, target] {
      HttpReply reply = http_request(server.port(), "GET", target, "sensor:secret");
      return reply.status == 200 ? reply.body : std::string();
    };
  };
  const std::string week = "/api/data?device=1&maxage=" + std::to_string(kWeek);
  const std::string year = "/api/data?device=1&maxage=" + std::to_string(kYear) + "&points=1000";
  // The bucket arithmetic of the server, by the shell over the raw rows.
  auto shell = [&] {
    gint64 at = g_get_real_time() / G_USEC_PER_SEC, from = at - kYear;
    gint64 width = (kYear + 1 + 999) / 1000;
    return run_capture(
        {"/usr/bin/sqlite3", "-readonly", "-json", raw_db,
         "SELECT " + std::to_string(at) + " - (" + std::to_string(from) + " + k * " +
             std::to_string(width) +
             ") AS age, n, T, T_min, T_max, P, P_min, P_max, H, H_min, H_max FROM (SELECT "
             "(timestamp - " +
             std::to_string(from) + ") / " + std::to_string(width) +
             " AS k, count(*) AS n, avg(temperature) AS T, min(temperature) AS T_min, "
             "max(temperature) AS T_max, avg(pressure) AS P, min(pressure) AS P_min, "
             "max(pressure) AS P_max, avg(humidity) AS H, min(humidity) AS H_min, "
             "max(humidity) AS H_max FROM data WHERE device_id = 1 AND timestamp >= " +
             std::to_string(from) + " AND timestamp <= " + std::to_string(at) +
             " GROUP BY k ORDER BY k)"});
  };
  std::vector<Timing> timings = {
      Timing("raw week (today's reply)"), Timing("year, points=1000, summaries"),
      Timing("year, points=1000, raw only"), Timing("sqlite3 shell, raw only")};
  if (!time_runs(timings[0], get(with_summaries, week)) ||
      !time_runs(timings[1], get(with_summaries, year)) ||
      !time_runs(timings[2], get(raw_only, year)) || !time_runs(timings[3], shell)) {
    fprintf(stderr, "a reply failed\n");
    return 1;
  }

  printf("one device, a year of readings every %lld s; %d runs each, timed to the last byte\n",
         static_cast<long long>(kStep), kRuns);
  printf("%-32s %10s %10s %9s %12s\n", "query", "median ms", "min ms", "entries", "reply bytes");
  for (const Timing& t : timings)
    printf("%-32s %10.1f %10.1f %9d %12zu\n", t.name.c_str(), median(t.ms),
           *std::min_element(t.ms.begin(), t.ms.end()), t.entries, t.bytes);
  double ratio = median(timings[1].ms) / median(timings[0].ms);
  printf("year downsampled / raw week: %.2fx (goal <= %.1fx) -> goal %s\n", ratio, kGoal,
         ratio <= kGoal ? "met" : "missed");

  // Sizes per device-year, each file compacted as a long-running server's would settle.
  fixture_db_exec(summary_db, "VACUUM");
  fixture_db_exec(raw_db, "PRAGMA wal_checkpoint(TRUNCATE); VACUUM");
  printf(
      "database size per device-year: raw rows for the whole year %.1f MiB; "
      "raw 14 days + hourly summaries %.1f MiB\n",
      file_mib(raw_db), file_mib(summary_db));
  return ratio <= kGoal ? 0 : 1;
}
