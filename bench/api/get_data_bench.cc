// GET /api/data over one week of 10-second measurements (60,480 rows) from the real tervoland,
// beside the sqlite3 shell answering the same query with -json on the same file. Both are timed
// from the request (or the process start) to the last byte of the reply read. Then the same week
// at points=600 beside the raw week, and the longest wait of a request made while the raw week
// is read (the reply leaves in pieces, other requests are answered between them).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/api/stall_probe.h"
#include "bench/bench_db.h"
#include "bench/bench_stats.h"
#include "bench/run_capture.h"
#include "tests/support/http_client.h"
#include "tests/support/json_path.h"
#include "tests/support/proc_status.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRows = 60480;  // one week at one measurement per 10 s
constexpr int kStep = 10;
constexpr gint64 kWeek = 604800;
constexpr int kRuns = 7;
constexpr double kGoal = 1.0;

double now_ms() {
  return g_get_monotonic_time() / 1000.0;
}

}  // namespace

int main() {
  TempDir dir;
  std::string db = dir.file("get_data.db");
  bench_db_create(db, "sensor", "secret");
  gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  // One week of readings ending now.
  if (!bench_db_fill_readings(db, "02BE00000001", now - (kRows - 1) * kStep, now, kStep)) {
    fprintf(stderr, "cannot fill the database\n");
    return 1;
  }
  ServerProcess server(db);
  if (!server.ready()) {
    fprintf(stderr, "cannot start tervoland: %s\n", server.process().err().c_str());
    return 1;
  }
  const std::string target = "/api/data?device=1&maxage=" + std::to_string(kWeek);
  // The endpoint's query with the reply's members: the age computed, the same window and order.
  auto shell_argv = [&] {
    gint64 at = g_get_real_time() / G_USEC_PER_SEC;
    return std::vector<std::string>{
        "/usr/bin/sqlite3", "-readonly", "-json", db,
        "SELECT " + std::to_string(at) +
            " - timestamp AS age, temperature AS T, pressure AS P, humidity AS H FROM data "
            "WHERE device_id = 1 AND timestamp >= " +
            std::to_string(at - kWeek) + " AND timestamp <= " + std::to_string(at) +
            " ORDER BY timestamp ASC"};
  };

  // Warm-up: the first request verifies the password, both read the file into the page cache.
  HttpReply first = http_request(server.port(), "GET", target, "sensor:secret");
  std::string shell_first = run_capture(shell_argv());
  int rows = json_count(first.body, "data");
  int shell_rows = json_count(shell_first, "");
  if (first.status != 200 || rows != kRows || shell_rows != kRows) {
    fprintf(stderr, "unexpected replies: HTTP %d with %d rows, sqlite3 with %d rows\n",
            first.status, rows, shell_rows);
    return 1;
  }

  std::vector<double> server_ms, shell_ms;
  size_t server_bytes = first.body.size(), shell_bytes = shell_first.size();
  for (int run = 0; run < kRuns; ++run) {
    double start = now_ms();
    HttpReply reply = http_request(server.port(), "GET", target, "sensor:secret");
    server_ms.push_back(now_ms() - start);
    if (reply.status != 200) return 1;
    std::vector<std::string> argv = shell_argv();
    start = now_ms();
    std::string out = run_capture(argv);
    shell_ms.push_back(now_ms() - start);
    if (out.empty()) return 1;
  }

  printf("GET %s: %d rows, %d runs each, timed to the last byte read\n", target.c_str(), kRows,
         kRuns);
  printf("%-16s %10s %10s %12s\n", "source", "median ms", "min ms", "reply bytes");
  printf("%-16s %10.1f %10.1f %12zu\n", "tervoland", median(server_ms),
         *std::min_element(server_ms.begin(), server_ms.end()), server_bytes);
  printf("%-16s %10.1f %10.1f %12zu\n", "sqlite3 -json", median(shell_ms),
         *std::min_element(shell_ms.begin(), shell_ms.end()), shell_bytes);
  double ratio = median(server_ms) / median(shell_ms);
  printf("tervoland / sqlite3 -json: %.2fx (goal <= %.1fx) -> goal %s\n", ratio, kGoal,
         ratio <= kGoal ? "met" : "missed");

  // The week downsampled beside the raw week, in alternating runs.
  std::vector<double> raw_ms, points_ms;
  const std::string points = target + "&points=600";
  for (int run = 0; run < kRuns; ++run) {
    for (auto [t, ms] : {std::pair{&target, &raw_ms}, {&points, &points_ms}}) {
      double start = now_ms();
      HttpReply reply = http_request(server.port(), "GET", *t, "sensor:secret");
      ms->push_back(now_ms() - start);
      if (reply.status != 200) return 1;
    }
  }
  double week_ratio = median(points_ms) / median(raw_ms);
  printf(
      "week at points=600: %.1f ms, raw week %.1f ms: %.2fx (goal <= 1.0x; 1.2-1.9x before "
      "the aggregation left SQL's GROUP BY) -> goal %s\n",
      median(points_ms), median(raw_ms), week_ratio, week_ratio <= 1.0 ? "met" : "missed");

  // A request made while the raw week is read waits for one piece at most.
  StallProbe probe(server.port());
  g_usleep(50000);
  StreamedReply week = read_streamed(server.port(), target, "sensor:secret");
  probe.stop();
  printf(
      "raw week read while GET /api/helo is asked every millisecond: %.1f ms, %lld rows; "
      "longest helo %.1f ms, p99 %.1f ms (%d answered); server peak RSS %.0f MB\n",
      week.ms, week.rows, probe.longest_ms(), probe.quantile_ms(0.99), probe.answered(),
      proc_status(server.process().pid()).hwm_kb / 1024.0);
  return 0;
}
