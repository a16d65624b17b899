// POST /api/data throughput and latency: the real tervoland (authentication, database, batched
// commits) beside data_baseline_server (the same body parsed, no authentication, no database),
// both loaded by the sensor simulator with 1 and 50 clients, one request per connection.
// Rounds alternate between the servers so that all see the same machine; the ratio is the
// median of the rounds' ratios, which keeps other load on a shared machine from deciding it.
// A third server runs with --synchronous=full (every commit synced before it is answered), to
// show what that costs; the goals are the default's.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_stats.h"
#include "common/c_ptr.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tools/sim/sim_load.h"
#include "tools/sim/sim_options.h"

namespace {

constexpr int kRounds = 7;
// Past this a run is stopped with whatever it has done. With 3 warm-up runs and 2 loads x 7 rounds
// x 3 servers, 45 runs in all, the limit comes to about 22 minutes at worst.
constexpr double kMaxSecondsPerRun = 30;
constexpr double kGoalRatio = 0.85;
constexpr double kGoalP99Ms = 20;

// The requests are the total handed to the simulator for a run, not a number per client: 6000 with
// 50 clients is 120 for each on average.
struct Load {
  int clients;
  int requests;  // per run
};
constexpr Load kLoads[] = {{1, 1500}, {50, 6000}};

// The first two fields of /proc/loadavg are the averages over 1 and 5 minutes. If the file cannot
// be read, both strings stay empty and the result is a single space.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

// User plus system time of this whole process since it started, in seconds. Only the difference of
// two calls says anything about one run.
double self_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Totals {
  int requests = 0;
  int failures = 0;
  double seconds = 0;
  double server_cpu = 0;
  double client_cpu = 0;
  std::vector<double> latencies;
};

// One run of `load` against the server at `port` (process `pid`), added to `totals`; returns
// its requests per second.
double run_load(int port, pid_t pid, const Load& load, const char* credentials_user,
                const char* credentials_password, Totals& totals) {
  SimHttp http("http://127.0.0.1:" + std::to_string(port), credentials_user, credentials_password);
  SimReport report(stdout, true);
  std::vector<std::string> macs;
  for (int i = 0; i < load.clients; ++i) macs.push_back(sim_mac("02BE00000000", i));
  SimLoad sim(http, report, macs, load.requests, 7);
  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  // Both counters run on from earlier rounds, so they are read here and subtracted after the loop
  // ends.
  double server_before = bench_process_cpu(pid), client_before = self_cpu();
  gint64 start = g_get_monotonic_time();
  // This callback is the one place that quits the loop. It holds `loop` by reference, which is
  // sound because the loop runs within this function.
  sim.start([&loop] { g_main_loop_quit(loop.get()); });
  // The timer fires on the same main loop and only tells the simulator to stop; it does not quit
  // the loop itself.
  guint limit = g_timeout_add(
      static_cast<guint>(kMaxSecondsPerRun * 1000),
      [](gpointer data) -> gboolean {
        static_cast<SimLoad*>(data)->stop();
        return G_SOURCE_REMOVE;
      },
      &sim);
  g_main_loop_run(loop.get());
  double seconds = (g_get_monotonic_time() - start) / 1e6;
  // A run that finished in time leaves the timer pending with a pointer to the local `sim`, so it
  // must go before this function returns. A timer that fired has already removed itself, and the
  // lookup then finds nothing, where g_source_remove would log a critical warning.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, limit)) g_source_destroy(source);
  totals.requests += report.requests();
  totals.failures += report.failures();
  totals.seconds += seconds;
  totals.server_cpu += bench_process_cpu(pid) - server_before;
  totals.client_cpu += self_cpu() - client_before;
  const std::vector<double>& latencies = report.latencies("POST /api/data");
  // Latencies of all rounds are pooled, so the percentiles are taken over single requests and not
  // averaged over rounds.
  totals.latencies.insert(totals.latencies.end(), latencies.begin(), latencies.end());
  // This run's rate alone, not that of the totals, so that the caller can compare servers round by
  // round.
  return report.requests() / seconds;
}

// The rate is all requests over all seconds, so the rows' quotient can differ from the median
// ratio in the verdicts. CPU seconds become microseconds per request: 1.2 s over 6000 requests
// prints as 200. With no requests, `n` is 1 to avoid dividing by zero.
void print_row(int clients, const char* target, const Totals& t) {
  double n = t.requests > 0 ? t.requests : 1;
  printf("%7d  %-10s %8d %8d %9.0f %8.2f %8.2f %12.0f %12.0f\n", clients, target, t.requests,
         t.failures, t.requests / t.seconds, SimReport::percentile(t.latencies, 50),
         SimReport::percentile(t.latencies, 99), t.server_cpu / n * 1e6, t.client_cpu / n * 1e6);
}

}  // namespace

int main() {
  TempDir dir;
  std::string db = dir.file("post_data.db");
  bench_db_create(db, "sensor", "secret");
  ServerProcess server(db);
  std::string full_db = dir.file("post_data_full.db");
  bench_db_create(full_db, "sensor", "secret");
  ServerProcess full(full_db, {"--synchronous=full"});
  int baseline_port = free_port();
  ChildProcess baseline({bin_path("data_baseline_server"), std::to_string(baseline_port)});
  if (!server.ready() || !full.ready() || !baseline.wait_for_output("listening on port")) {
    fprintf(stderr, "cannot start the servers: %s%s%s\n", server.process().err().c_str(),
            full.process().err().c_str(), baseline.err().c_str());
    return 1;
  }
  // The order of the targets matters: below, index 0 is the baseline, 1 the default tervoland and
  // 2 the one with full sync, in `rate` and `totals` alike.
  constexpr int kTargets = 3;
  struct Target {
    const char* name;
    int port;
    pid_t pid;
  } targets[kTargets] = {{"baseline", baseline_port, baseline.pid()},
                         {"tervoland", server.port(), server.process().pid()},
                         {"full sync", full.port(), full.process().pid()}};

  // Warm-up: registers the 50 devices and verifies the credentials once.
  for (const Target& target : targets) {
    Totals ignored;
    run_load(target.port, target.pid, {50, 2000}, "sensor", "secret", ignored);
  }

  printf(
      "POST /api/data, one request per connection on loopback, %d alternating rounds per row, "
      "%ld CPUs shared by load and servers (load average %s)\n",
      kRounds, sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());
  printf("%7s  %-10s %8s %8s %9s %8s %8s %12s %12s\n", "clients", "server", "requests", "failed",
         "req/s", "p50 ms", "p99 ms", "server us/req", "load us/req");
  bool goals_met = true;
  bool failures = false;
  std::vector<std::string> verdicts;
  for (const Load& load : kLoads) {
    Totals totals[kTargets];
    std::vector<double> ratios, full_ratios;
    for (int round = 0; round < kRounds; ++round) {
      double rate[kTargets];
      for (int t = 0; t < kTargets; ++t)
        rate[t] = run_load(targets[t].port, targets[t].pid, load, "sensor", "secret", totals[t]);
      // Both rates come from the same round: 1700 against 2000 requests per second gives 0.85,
      // which just meets the goal.
      ratios.push_back(rate[1] / rate[0]);
      // Full sync is measured against the default tervoland, not against the baseline.
      full_ratios.push_back(rate[2] / rate[1]);
    }
    for (int t = 0; t < kTargets; ++t) {
      print_row(load.clients, targets[t].name, totals[t]);
      failures = failures || totals[t].failures > 0;
    }
    // With seven rounds this is the fourth ratio in sorted order.
    double ratio = median(ratios);
    double p99 = SimReport::percentile(totals[1].latencies, 99);
    char line[200];
    snprintf(line, sizeof line,
             "%d client%s: tervoland at %.0f%% of the baseline (rounds %.0f%% to %.0f%%; goal >= "
             "%.0f%%)",
             load.clients, load.clients == 1 ? "" : "s", ratio * 100,
             *std::min_element(ratios.begin(), ratios.end()) * 100,
             *std::max_element(ratios.begin(), ratios.end()) * 100, kGoalRatio * 100);
    verdicts.push_back(line);
    snprintf(line, sizeof line,
             "%d client%s: --synchronous=full at %.0f%% of the default's rate, p99 %.1f ms",
             load.clients, load.clients == 1 ? "" : "s", median(full_ratios) * 100,
             SimReport::percentile(totals[2].latencies, 99));
    verdicts.push_back(line);
    // Less sensitive to other load on the machine than the rates: CPU time per request.
    double cpu_ratio =
        (totals[0].server_cpu / totals[0].requests) / (totals[1].server_cpu / totals[1].requests);
    // The baseline is on top here, so this reads in the same direction as the rate ratio: 170 us
    // against 200 us gives 85%, and 100% means equal cost. No goal depends on it.
    snprintf(line, sizeof line, "%d client%s: baseline CPU per request is %.0f%% of tervoland's",
             load.clients, load.clients == 1 ? "" : "s", cpu_ratio * 100);
    verdicts.push_back(line);
    goals_met = goals_met && ratio >= kGoalRatio;
    // The latency goal is tied to this client count; a change of the 50 in kLoads without one here
    // would drop the check silently.
    if (load.clients == 50) {
      snprintf(line, sizeof line, "50 clients: tervoland p99 %.1f ms (goal < %.0f ms)", p99,
               kGoalP99Ms);
      verdicts.push_back(line);
      goals_met = goals_met && p99 < kGoalP99Ms;
    }
  }
  for (const std::string& verdict : verdicts) printf("%s\n", verdict.c_str());
  printf("goals %s (load average at the end %s)\n", goals_met ? "met" : "missed",
         load_average().c_str());
  // Failed requests on any of the three servers, the baseline included, make the exit status 1. A
  // missed goal is only printed.
  return failures ? 1 : 0;
}
