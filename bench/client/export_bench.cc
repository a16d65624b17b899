// The --save export of one week of 10-second data (60,480 rows) from a real server on loopback,
// each run a whole `tervolan` process: JSON (the reply written as it is) beside CSV (parsed,
// zapped and formatted). Goal: CSV costs at most 1.5 times JSON.
//
// Memory: each run's peak resident size, and that of an export from a loopback peer answering
// with a gzip bomb (a gigabyte of zeros in about a megabyte), which must be refused without the
// client growing. Goal: every export peaks under 64 MB, whatever the reply's size.
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_stats.h"
#include "common/c_ptr.h"
#include "tests/integration/client/loopback_peers.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRows = 7 * 24 * 360;  // one week, one row every 10 s
constexpr gint64 kStart = 1700000000;
constexpr int kRuns = 7;
constexpr double kGoal = 1.5;
constexpr double kPeakGoalMb = 64;

std::string iso(gint64 seconds) {
  CPtr<GDateTime, g_date_time_unref> time(g_date_time_new_from_unix_utc(seconds));
  GCharPtr text(g_date_time_format_iso8601(time.get()));
  return text.get();
}

// One whole client run: wall time, peak resident size and exit status.
struct Run {
  double ms = -1;
  double peak_mb = 0;
  int status = -1;
};

Run measured_run(const std::vector<std::string>& args, char** envp) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.peak_mb = usage.ru_maxrss / 1024.0;  // kB
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

gsize line_count(const std::string& path) {
  std::string text = read_file(path);
  return static_cast<gsize>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

int main() {
  TempDir dir;
  std::string db = dir.file("bench.db");
  bench_db_create(db, "bench", "secret");
  ServerProcess server(db);
  if (!server.ready()) {
    fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  http_request(server.port(), "POST", "/api/power", "bench:secret",
               R"({"mac":"0123456789ab","V":3700,"p":80})");
  fixture_db_exec(db,
                  "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
                      std::to_string(kRows - 1) +
                      ") INSERT INTO data (device_id, timestamp, temperature, pressure, humidity) "
                      "SELECT 1, " +
                      std::to_string(kStart) +
                      " + i * 10, 20 + (i % 300) * 0.01, 101325 + (i % 50), 45 + (i % 40) * 0.1 "
                      "FROM seq");

  g_mkdir_with_parents(dir.file("config/tervolan").c_str(), 0700);
  std::string settings =
      "[tervolan]\nrest-addr='127.0.0.1'\nrest-port=" + std::to_string(server.port()) +
      "\nrest-user='bench'\nrest-pass='secret'\n";
  write_file(dir.file("config/tervolan/settings.ini"), settings);
  GStrvPtr envp(g_get_environ());
  char** env = envp.release();
  env = g_environ_setenv(env, "XDG_CONFIG_HOME", dir.file("config").c_str(), TRUE);
  env = g_environ_setenv(env, "TERVOLAN_LAN_ADDRESS", "127.0.0.1", TRUE);
  envp.reset(env);

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<double> times;
    double peak_mb = 0;
  } cases[] = {
      {"json", {"-f", "json"}, {}},
      {"csv", {"-f", "csv"}, {}},
      {"csv, utc timestamps", {"-f", "csv", "-t", "utc"}, {}},
  };
  std::string out = dir.file("export");
  for (int run = 0; run < kRuns; ++run) {
    for (Case& c : cases) {
      std::vector<std::string> args = {
          bin_path("tervolan"), "--save", out,
          "--device",           "1",      "--from",
          iso(kStart),          "--to",   iso(kStart + 10 * (kRows - 1))};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      Run r = measured_run(args, envp.get());
      if (r.status != 0) {
        fprintf(stderr, "the %s export failed\n", c.name);
        return 1;
      }
      c.times.push_back(r.ms);
      c.peak_mb = std::max(c.peak_mb, r.peak_mb);
      if (run == 0 && c.extra[1] == "csv" && line_count(out) != kRows + 1) {
        fprintf(stderr, "the %s export wrote %zu lines, not %d\n", c.name, line_count(out),
                kRows + 1);
        return 1;
      }
    }
  }

  // The bomb: a gigabyte of zeros from a peer that claims to be a server with device 1.
  double bomb_peak = 0;
  int bomb_status = 0;
  {
    FakeHttpServer bomb({{"/api/helo", FakeHttpServer::helo()},
                         {"/api/devices", FakeHttpServer::reply(200, R"([{"id":1}])")},
                         {"/api/data", FakeHttpServer::gzip_bomb(1u << 30)}});
    write_file(dir.file("config/tervolan/settings.ini"),
               "[tervolan]\nrest-addr='127.0.0.1'\nrest-port=" + std::to_string(bomb.port()) +
                   "\nrest-user='bench'\nrest-pass='secret'\n");
    Run r = measured_run({bin_path("tervolan"), "--save", out, "--device", "1"}, envp.get());
    bomb_peak = r.peak_mb;
    bomb_status = r.status;
  }

  printf("tervolan --save of %d rows, whole process, median of %d runs\n", kRows, kRuns);
  printf("%-22s %10s %8s %14s\n", "format", "ms", "x json", "peak RSS (MB)");
  double json = median(cases[0].times);
  double most_peak = bomb_peak;
  for (const Case& c : cases) {
    printf("%-22s %10.1f %8.2f %14.1f\n", c.name, median(c.times), median(c.times) / json,
           c.peak_mb);
    most_peak = std::max(most_peak, c.peak_mb);
  }
  printf("%-22s %10s %8s %14.1f  (%s)\n", "gzip bomb, 1 GiB", "", "", bomb_peak,
         bomb_status == 1 ? "refused" : "NOT refused");
  double ratio = median(cases[1].times) / json;
  printf("goal: csv <= %.1fx json: %s (%.2fx)\n", kGoal, ratio <= kGoal ? "met" : "NOT met", ratio);
  bool lean = most_peak < kPeakGoalMb && bomb_status == 1;
  printf("goal: every export under %.0f MB, the bomb refused: %s (%.1f MB)\n", kPeakGoalMb,
         lean ? "met" : "NOT met", most_peak);
  return ratio <= kGoal && lean ? 0 : 1;
}
