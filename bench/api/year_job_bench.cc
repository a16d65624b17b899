// The first summary run and cleanup over a device-year of raw readings (3.15 million rows, one
// every 10 s), as a file of schema version 7 holds them when it is upgraded: the real tervoland
// started on it (the upgrade rewrites the file once, before it listens), its cron job triggered
// after 2 s, and a sensor POST /api/data every 100 ms while the job runs, each one timed. Printed:
// the start-up, the job's duration, the worst and p99 post latency during the job (goal: no post
// waits more than 100 ms), the write-ahead log's peak, the disk taken (file + -wal) once the
// cleanup has settled (goal < 10 MB) and the year plot (GET /api/data?points=1000) afterwards,
// beside the figures of the cleanup that ran in one transaction.
//
// TERVOLAN_BENCH_TERVOLAND=path runs another tervoland binary instead (an older one, for the
// figures before); for one that leaves the file at version 7, the job's end is the moment the
// old rows are gone.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_stats.h"
#include "server/core/password.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tools/sim/sim_report.h"

namespace {

constexpr gint64 kStep = 10;
constexpr gint64 kYear = 365 * 86400;
constexpr gint64 kRawKept = 14 * 86400;  // the server's default max-data-age
constexpr int kCronSeconds = 2;
constexpr double kPostEveryMs = 100;
constexpr double kSettleSeconds = 10;
constexpr double kMaxJobSeconds = 600;
constexpr double kGoalLatencyMs = 100;
constexpr double kGoalDiskMb = 10;
constexpr const char* kMac = "02BE00000001";

double now_ms() {
  return g_get_monotonic_time() / 1000.0;
}

gint64 file_bytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

double mib(gint64 bytes) {
  return bytes / 1048576.0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Post {
  double at_ms;  // when it was sent
  double ms;     // until the whole reply was read
  int status;
};

}  // namespace

int main() {
  TempDir dir;
  const std::string db = dir.file("year.db"), wal = db + "-wal";
  const char* other = g_getenv("TERVOLAN_BENCH_TERVOLAND");
  const std::string binary = other ? other : bin_path("tervoland");
  gint64 now = g_get_real_time() / G_USEC_PER_SEC;

  double fill_start = now_ms();
  fixture_db_create(db, 7);
  fixture_db_exec(db, kTervolanIndexesSql);  // as a server of version 7 left the file
  fixture_db_exec(db, "INSERT INTO users (id, name, pass) VALUES (1, 'sensor', '" +
                          *tervolan_password_hash("secret") + "')");
  if (!bench_db_fill_readings(db, kMac, now - kYear + kStep, now, kStep)) {
    fprintf(stderr, "cannot fill the database\n");
    return 1;
  }
  fixture_db_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  long long rows = std::stoll(fixture_db_query(db, "SELECT count(*) FROM data"));
  printf("load average %s; filled %lld rows in %.1f s: file %.1f MiB\n", load_average().c_str(),
         rows, (now_ms() - fill_start) / 1000, mib(file_bytes(db)));

  int port = free_port();
  double spawn = now_ms();
  ChildProcess server({binary, "--db-path", db, "--port", std::to_string(port), "--cron-interval",
                       std::to_string(kCronSeconds), "--verbose"});
  if (!server.wait_for_output("listening on port", 600000)) {
    fprintf(stderr, "cannot start %s: %s\n", binary.c_str(), server.err().c_str());
    return 1;
  }
  double listening = now_ms();
  printf("start-up (with the upgrade): %.2f s; auto_vacuum %s\n", (listening - spawn) / 1000,
         fixture_db_query(db, "PRAGMA auto_vacuum").c_str());

  // The job's end: its own log line, or for a server of version 7 (which left the file as it
  // was and logs no such line), the old rows gone.
  const bool old_server =
      fixture_db_query(db, "SELECT value FROM config WHERE key = 'db-schema-version'") == "7";
  const std::string cutoff = std::to_string(now - kRawKept - kStep);
  std::string line;
  auto job_done = [&]() -> std::optional<double> {
    line = fixture_db_query(
        db,
        "SELECT message FROM server_logs WHERE message LIKE 'Database cleanup done in %' "
        "ORDER BY id LIMIT 1");
    if (!line.empty()) return std::stod(line.substr(line.find(" in ") + 4));
    if (old_server && fixture_db_query(db, "SELECT min(timestamp) > " + cutoff +
                                               " FROM data WHERE device_id = 1") == "1")
      return (now_ms() - listening) / 1000 - kCronSeconds;
    return std::nullopt;
  };

  std::vector<Post> posts;
  gint64 wal_peak = 0;
  std::optional<double> job_seconds;
  double job_seen = 0;
  const std::string body =
      std::string("{\"mac\": \"") + kMac + "\", \"age\": 0, \"T\": 21.5, \"P\": 101325, \"H\": 40}";
  // Posts every 100 ms from start-up until the job has ended and then for kSettleSeconds more.
  for (int i = 0;; ++i) {
    double due = listening + i * kPostEveryMs;
    if (now_ms() < due) g_usleep(static_cast<gulong>((due - now_ms()) * 1000));
    double sent = now_ms();
    HttpReply reply = http_request(port, "POST", "/api/data", "sensor:secret", body);
    posts.push_back({sent - listening, now_ms() - sent, reply.status});
    wal_peak = std::max(wal_peak, file_bytes(wal));
    if (!job_seconds && i % 5 == 0) {
      job_seconds = job_done();
      if (job_seconds) job_seen = now_ms();
    }
    if (job_seconds && now_ms() - job_seen > kSettleSeconds * 1000) break;
    if (!job_seconds && now_ms() - listening > kMaxJobSeconds * 1000) {
      fprintf(stderr, "the job did not end in %.0f s\n", kMaxJobSeconds);
      return 1;
    }
  }
  gint64 file = file_bytes(db), log = file_bytes(wal);

  // Posts sent from the first cron tick until the job's end was seen.
  std::vector<double> during;
  int failed = 0;
  for (const Post& p : posts) {
    if (p.status != 200) ++failed;
    if (p.at_ms >= kCronSeconds * 1000 - kPostEveryMs && p.at_ms <= job_seen - listening)
      during.push_back(p.ms);
  }
  double worst = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
  double p99 = SimReport::percentile(during, 99);

  // The year plot from the summaries the job made.
  std::vector<double> plot;
  size_t plot_bytes = 0;
  const std::string year = "/api/data?device=1&maxage=" + std::to_string(kYear) + "&points=1000";
  for (int run = 0; run < 8; ++run) {
    double start = now_ms();
    HttpReply reply = http_request(port, "GET", year, "sensor:secret");
    if (reply.status != 200) {
      fprintf(stderr, "the year plot failed: %d\n", reply.status);
      return 1;
    }
    if (run > 0) plot.push_back(now_ms() - start);  // the first one warms the cache
    plot_bytes = reply.body.size();
  }

  printf("job (summaries of %s hours, cleanup, vacuum): %.1f s\n",
         fixture_db_query(db, "SELECT count(*) FROM data_hourly").c_str(), *job_seconds);
  if (!line.empty()) printf("the server's log: %s\n", line.c_str());
  printf(
      "POST /api/data every %.0f ms during the job: %zu posts, worst %.1f ms, p99 %.1f ms, "
      "median %.1f ms; %d of %zu posts in all failed (goal: worst <= %.0f ms)\n",
      kPostEveryMs, during.size(), worst, p99, median(during), failed, posts.size(),
      kGoalLatencyMs);
  printf("write-ahead log: peak %.1f MiB during the job\n", mib(wal_peak));
  printf(
      "disk %.0f s after the job: file %.2f MiB + log %.2f MiB = %.2f MB (%s pages free) "
      "(goal < %.0f MB)\n",
      kSettleSeconds, mib(file), mib(log), (file + log) / 1e6,
      fixture_db_query(db, "PRAGMA freelist_count").c_str(), kGoalDiskMb);
  printf("year plot, points=1000: median %.1f ms, %zu bytes\n", median(plot), plot_bytes);
  printf(
      "before, with the cleanup in one transaction on the loop: posts held 8.5 s (up to 11.6 s); "
      "file 168 MiB (7.5 MiB live), log 170 MiB during the cleanup\n");
  printf("load average %s\n", load_average().c_str());
  bool met = worst <= kGoalLatencyMs && (file + log) / 1e6 < kGoalDiskMb;
  printf("goals %s\n", met ? "met" : "missed");
  return met ? 0 : 1;
}
