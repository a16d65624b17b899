// A year of one device's 10-second readings (3.15 million rows): GET /api/data?points=1000 for the
// whole year from the real tervoland, with raw rows for the last 14 days and hourly summaries
// before (as the cleanup leaves them), side by side with today's raw one-week reply from the same
// server; the week at points=600 beside the raw week; then the same year downsampled from raw
// rows only, by the server and by the sqlite3 shell, for scale; the long reads of the raw year
// (every row, and points=600) with the longest wait of a request made meanwhile and the server's
// peak memory; and the database sizes per device-year.
//
// With TERVOLAN_BENCH_BEFORE naming another tervoland binary (an earlier build), the server
// figures are taken from it too, on the same files, and printed beside.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/api/stall_probe.h"
#include "bench/bench_db.h"
#include "bench/bench_stats.h"
#include "bench/run_capture.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/json_path.h"
#include "tests/support/proc_status.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr gint64 kStep = 10;
constexpr gint64 kYear = 365 * 86400;
constexpr gint64 kWeek = 7 * 86400;
constexpr gint64 kRawKept = 14 * 86400;  // the server's default max-data-age
constexpr int kRuns = 7;
constexpr double kGoal = 2.0;      // year plot / raw week
constexpr double kWeekGoal = 1.0;  // week at points=600 / raw week
// ms that 99 % of the requests made while a raw year is read wait at most (the longest wait is
// printed too: on a loaded machine it is the scheduler's as much as the server's).
constexpr double kStallGoal = 100;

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

// A tervoland binary on a free port over `db`.
struct Server {
  Server(const std::string& binary, const std::string& db, std::vector<std::string> extra = {})
      : port(free_port()) {
    std::vector<std::string> argv = {binary, "--db-path", db, "--port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child.emplace(argv);
    ready = child->wait_for_output("listening on port");
  }
  int port;
  bool ready = false;
  std::optional<ChildProcess> child;
};

// The figures of one build of the server.
struct BuildFigures {
  explicit BuildFigures(std::string label) : label(std::move(label)) {}
  std::string label;
  double week_ms = 0, week600_ms = 0, year1000_ms = 0;
  int week600_entries = 0, year1000_entries = 0;
  StreamedReply all, raw600;
  double all_stall = 0, raw600_stall = 0, idle_stall = 0;
  double all_p99 = 0, raw600_p99 = 0, idle_p99 = 0;
  long peak_kb = 0, start_kb = 0;
};

// A long read of `target` with the probe asking for /api/helo meanwhile; the read, the longest
// wait and the 99th percentile of the waits.
std::tuple<StreamedReply, double, double> probed_read(int port, const std::string& target) {
  StallProbe probe(port);
  g_usleep(50000);  // the probe's first answers, before the long read
  StreamedReply reply = read_streamed(port, target, "sensor:secret");
  probe.stop();
  return {reply, probe.longest_ms(), probe.quantile_ms(0.99)};
}

bool measure(BuildFigures& f, const std::string& binary, const std::string& summary_db,
             const std::string& raw_db, gint64 year) {
  Server summaries(binary, summary_db);
  if (!summaries.ready) return false;
  auto get = [&](const std::string& target) {
    return [&summaries, target] {
      HttpReply reply = http_request(summaries.port, "GET", target, "sensor:secret");
      return reply.status == 200 ? reply.body : std::string();
    };
  };
  const std::string week = "/api/data?device=1&maxage=" + std::to_string(kWeek);
  Timing raw_week("raw week"), week600("week 600"), year1000("year 1000");
  // Alternating rounds, so that load from elsewhere falls on both alike.
  for (int round = 0; round < 2; ++round) {
    if (!time_runs(raw_week, get(week)) || !time_runs(week600, get(week + "&points=600")) ||
        !time_runs(year1000,
                   get("/api/data?device=1&maxage=" + std::to_string(year) + "&points=1000")))
      return false;
  }
  f.week_ms = median(raw_week.ms);
  f.week600_ms = median(week600.ms);
  f.week600_entries = week600.entries;
  f.year1000_ms = median(year1000.ms);
  f.year1000_entries = year1000.entries;

  // A fresh server for the raw year, so that its peak memory is this read's.
  Server raw(binary, raw_db, {"--max-data-age", std::to_string(2 * kYear)});
  if (!raw.ready) return false;
  if (http_request(raw.port, "GET", "/api/data?device=1", "sensor:secret").status != 200)
    return false;  // the login is checked once, before the reads
  f.start_kb = proc_status(raw.child->pid()).hwm_kb;
  {
    // The same probe on the idle server: what the machine's load alone costs a request.
    StallProbe idle(raw.port);
    g_usleep(3000000);
    idle.stop();
    f.idle_stall = idle.longest_ms();
    f.idle_p99 = idle.quantile_ms(0.99);
  }
  std::tie(f.all, f.all_stall, f.all_p99) = probed_read(raw.port, "/api/data?device=1&last=-1");
  f.peak_kb = proc_status(raw.child->pid()).hwm_kb;
  std::tie(f.raw600, f.raw600_stall, f.raw600_p99) =
      probed_read(raw.port, "/api/data?device=1&maxage=" + std::to_string(year) + "&points=600");
  return f.all.status == 200 && f.raw600.status == 200;
}

void print_builds(const std::vector<BuildFigures>& builds, long long rows) {
  printf(
      "\nlong reads and the week, server by server (medians of %d runs; stalls: the longest "
      "wait of GET /api/helo asked every millisecond meanwhile)\n",
      2 * kRuns);
  printf("%-34s", "");
  for (const BuildFigures& b : builds) printf(" %22s", b.label.c_str());
  printf("\n");
  auto row = [&](const char* name, auto value) {
    printf("%-34s", name);
    for (const BuildFigures& b : builds) printf(" %22s", value(b).c_str());
    printf("\n");
  };
  auto fmt = [](const char* format, double v) {
    char text[64];
    snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  row("raw week, ms", [&](const BuildFigures& b) { return fmt("%.1f", b.week_ms); });
  row("week points=600, ms", [&](const BuildFigures& b) { return fmt("%.1f", b.week600_ms); });
  row("  / raw week (goal <= 1.0x)",
      [&](const BuildFigures& b) { return fmt("%.2fx", b.week600_ms / b.week_ms); });
  row("year points=1000 (summaries), ms",
      [&](const BuildFigures& b) { return fmt("%.1f", b.year1000_ms); });
  row("  / raw week (goal <= 2x)",
      [&](const BuildFigures& b) { return fmt("%.2fx", b.year1000_ms / b.week_ms); });
  row("raw year last=-1, s", [&](const BuildFigures& b) { return fmt("%.2f", b.all.ms / 1000); });
  row("  rows read (of the year)", [&](const BuildFigures& b) {
    return std::to_string(b.all.rows) + (b.all.rows == rows ? "" : " (short!)");
  });
  row("  reply MB", [&](const BuildFigures& b) { return fmt("%.0f", b.all.bytes / 1e6); });
  row("  longest stall (p99), ms",
      [&](const BuildFigures& b) { return fmt("%.1f", b.all_stall) + fmt(" (%.1f)", b.all_p99); });
  row("  server peak RSS, MB (at start)", [&](const BuildFigures& b) {
    return fmt("%.0f", b.peak_kb / 1024.0) + fmt(" (%.0f)", b.start_kb / 1024.0);
  });
  row("raw year points=600, s",
      [&](const BuildFigures& b) { return fmt("%.2f", b.raw600.ms / 1000); });
  row("  longest stall (p99), ms", [&](const BuildFigures& b) {
    return fmt("%.1f", b.raw600_stall) + fmt(" (%.1f)", b.raw600_p99);
  });
  row("idle server, 3 s: longest (p99), ms", [&](const BuildFigures& b) {
    return fmt("%.1f", b.idle_stall) + fmt(" (%.1f)", b.idle_p99);
  });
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

  // The long reads and the week, by this build and (if named) an earlier one.
  std::vector<BuildFigures> builds = {BuildFigures("this build")};
  std::vector<std::string> binaries = {bin_path("tervoland")};
  if (const char* before = g_getenv("TERVOLAN_BENCH_BEFORE")) {
    builds.emplace_back("TERVOLAN_BENCH_BEFORE");
    binaries.push_back(before);
  }
  for (size_t i = 0; i < builds.size(); ++i) {
    if (!measure(builds[i], binaries[i], summary_db, raw_db, kYear)) {
      fprintf(stderr, "a long read failed (%s)\n", binaries[i].c_str());
      return 1;
    }
  }
  print_builds(builds, rows);
  printf(
      "before the replies in pieces (README, same VM): raw year last=-1 stalled 7.1 s and took "
      "527 MB; raw year points=600 stalled 4.1 s; week points=600 was 1.2-1.9x the raw week\n");
  const BuildFigures& now_build = builds[0];
  double week_ratio = now_build.week600_ms / now_build.week_ms;
  bool met = ratio <= kGoal && week_ratio <= kWeekGoal && now_build.all_p99 <= kStallGoal &&
             now_build.raw600_p99 <= kStallGoal && now_build.all.rows == rows;
  printf(
      "goals (year plot <= %.1fx, week points=600 <= %.1fx, p99 stalls <= %.0f ms, every row) -> "
      "%s\n",
      kGoal, kWeekGoal, kStallGoal, met ? "met" : "missed");

  // Sizes per device-year, each file compacted as a long-running server's would settle.
  fixture_db_exec(summary_db, "VACUUM");
  fixture_db_exec(raw_db, "PRAGMA wal_checkpoint(TRUNCATE); VACUUM");
  printf(
      "database size per device-year: raw rows for the whole year %.1f MiB; "
      "raw 14 days + hourly summaries %.1f MiB\n",
      file_mib(raw_db), file_mib(summary_db));
  return met ? 0 : 1;
}
