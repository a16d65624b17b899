// Sensor ingest at its limit: POST /api/data driven by wrk, one request per connection
// (`Connection: close`, as sensors post), against three servers started side by side on free
// loopback ports:
//   - tervoland on a fresh database, posting as a sensor login (Basic auth, roles read on every
//     request, batched commits answered after they are durable as the README says);
//   - data_baseline_server, the bare libsoup server (same body parsed, no auth, no database);
//   - InfluxDB 1.6 (Debian's influxd, its own throwaway directories and configuration, every
//     listener on loopback, no usage reporting), the same readings as line protocol on /write.
// Each load (1 and 50 clients) runs in interleaved rounds, the servers' order turning each round,
// so all see the same machine; rates, p99s and ratios are medians over the rounds (a ratio is
// the median of the rounds' ratios). tervoland's resident memory is read after the last round.
//
// Skips (exit 0, with the reason) when wrk or influxd is not installed: scripts/install-bench-deps
// installs both. TERVOLAN_INGEST_ROUNDS and TERVOLAN_INGEST_SECONDS change the rounds and their
// length (for profiling runs); the goals are judged on the defaults. TERVOLAN_INGEST_COMPARE names
// another tervoland binary (an older build, say) that then runs in the same rounds on a database
// of its own, for a before-and-after in one run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_stats.h"
#include "common/c_ptr.h"
#include "server/core/password.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/proc_status.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kDefaultRounds = 4;
constexpr int kDefaultSeconds = 8;
constexpr int kWarmupSeconds = 2;
constexpr int kMacs = 50;

// The goals.
constexpr double kGoalBare50 = 0.95;   // tervoland / bare libsoup, 50 clients
constexpr double kGoalInflux50 = 1.5;  // tervoland / InfluxDB, 50 clients
constexpr double kGoalInflux1 = 3.0;   // tervoland / InfluxDB, 1 client
constexpr double kGoalRate50 = 5000;   // posts per second at 50 connections
constexpr double kGoalP99Ms50 = 50;    // p99 at 50 connections
constexpr double kGoalRssMb = 40;      // tervoland resident after the run

int env_int(const char* name, int fallback, int low, int high) {
  const char* text = g_getenv(name);
  if (!text) return fallback;
  int value = atoi(text);
  return value >= low && value <= high ? value : fallback;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string mac_of(int i) {
  char mac[13];
  snprintf(mac, sizeof mac, "02BE%08X", i);
  return mac;
}

// A Lua string literal of `text` (which holds no quote or backslash of its own).
std::string lua_string(const std::string& text) {
  return "\"" + text + "\"";
}

// The wrk script: POSTs to `path` with one of `bodies` per request in turn, each on a connection
// of its own; at the end one line "RESULT ..." with the figures.
std::string wrk_script(const std::string& path, const std::string& content_type,
                       const std::string& authorization, const std::vector<std::string>& bodies) {
  std::string lua = "wrk.method = \"POST\"\n";
  lua += "wrk.path = " + lua_string(path) + "\n";
  lua += "wrk.headers[\"Content-Type\"] = " + lua_string(content_type) + "\n";
  if (!authorization.empty())
    lua += "wrk.headers[\"Authorization\"] = " + lua_string(authorization) + "\n";
  lua += "wrk.headers[\"Connection\"] = \"close\"\n";
  lua += "local requests = {}\n";
  lua += "local bodies = {\n";
  for (const std::string& body : bodies) lua += "  [[" + body + "]],\n";
  lua += "}\n";
  lua +=
      "init = function(args)\n"
      "  for i, body in ipairs(bodies) do requests[i] = wrk.format(nil, nil, nil, body) end\n"
      "end\n"
      "local n = 0\n"
      "request = function()\n"
      "  n = n % #requests + 1\n"
      "  return requests[n]\n"
      "end\n"
      "done = function(summary, latency, requests)\n"
      "  local e = summary.errors\n"
      "  io.write(string.format(\"RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d "
      "max_us=%d connect=%d read=%d write=%d status=%d timeout=%d\\n\", summary.requests, "
      "summary.duration, latency:percentile(50), latency:percentile(99), latency.max, "
      "e.connect, e.read, e.write, e.status, e.timeout))\n"
      "end\n";
  return lua;
}

struct Run {
  double rate = 0;  // requests per second
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  long errors = 0;
  long requests = 0;
  double server_cpu = 0;  // seconds
  bool ok = false;
};

struct Target {
  std::string name;
  int port = 0;
  pid_t pid = 0;
  std::string script;  // path of its wrk script
};

Run run_wrk(const std::string& wrk, const Target& target, int clients, int seconds) {
  int threads = std::min(clients, 2);
  double cpu_before = bench_process_cpu(target.pid);
  RunResult result =
      run_program({wrk, "-t", std::to_string(threads), "-c", std::to_string(clients), "-d",
                   std::to_string(seconds) + "s", "--timeout", "5s", "-s", target.script,
                   "http://127.0.0.1:" + std::to_string(target.port) + "/"},
                  "", (seconds + 30) * 1000);
  Run run;
  run.server_cpu = bench_process_cpu(target.pid) - cpu_before;
  size_t at = result.out.find("RESULT ");
  if (result.status != 0 || at == std::string::npos) {
    fprintf(stderr, "wrk against %s failed (%d): %s%s\n", target.name.c_str(), result.status,
            result.out.c_str(), result.err.c_str());
    return run;
  }
  std::map<std::string, long> figures;
  std::string line = result.out.substr(at + 7, result.out.find('\n', at) - at - 7);
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    std::string pair = line.substr(start, end - start);
    size_t eq = pair.find('=');
    if (eq != std::string::npos) figures[pair.substr(0, eq)] = atol(pair.c_str() + eq + 1);
    start = end + 1;
  }
  run.requests = figures["requests"];
  double duration = figures["duration_us"] / 1e6;
  run.rate = duration > 0 ? static_cast<double>(run.requests) / duration : 0;
  run.p50_ms = static_cast<double>(figures["p50_us"]) / 1000;
  run.p99_ms = static_cast<double>(figures["p99_us"]) / 1000;
  run.max_ms = static_cast<double>(figures["max_us"]) / 1000;
  run.errors = figures["connect"] + figures["read"] + figures["write"] + figures["status"] +
               figures["timeout"];
  run.ok = run.requests > 0;
  return run;
}

// influxd 1.6 with every directory in `dir`, both listeners on loopback, no reporting, no logs
// of requests or queries and no internal statistics written into its own database.
std::string influx_config(const std::string& dir, int http_port, int rpc_port) {
  std::string loopback = "127.0.0.1:";
  return "reporting-disabled = true\n"
         "bind-address = \"" +
         loopback + std::to_string(rpc_port) +
         "\"\n"
         "[meta]\n"
         "  dir = \"" +
         dir +
         "/meta\"\n"
         "[data]\n"
         "  dir = \"" +
         dir +
         "/data\"\n"
         "  wal-dir = \"" +
         dir +
         "/wal\"\n"
         "  query-log-enabled = false\n"
         "[http]\n"
         "  bind-address = \"" +
         loopback + std::to_string(http_port) +
         "\"\n"
         "  log-enabled = false\n"
         "  pprof-enabled = false\n"
         "[monitor]\n"
         "  store-enabled = false\n"
         "[subscriber]\n"
         "  enabled = false\n"
         "[continuous_queries]\n"
         "  enabled = false\n"
         "[logging]\n"
         "  level = \"warn\"\n"
         "  suppress-logo = true\n";
}

// Waits until influxd answers /ping, then creates the database `name`.
bool influx_ready(int port, const std::string& name, ChildProcess& process) {
  for (int i = 0; i < 300; ++i) {
    HttpReply ping = http_request(port, "GET", "/ping");
    if (ping.ok && ping.status == 204) {
      HttpReply made = http_request(port, "POST", "/query?q=CREATE+DATABASE+" + name);
      return made.ok && made.status == 200;
    }
    if (process.wait_exit(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

double ratio_of(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) ratios.push_back(a[i] / b[i]);
  return median(ratios);
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

}  // namespace

int main() {
  GCharPtr wrk(g_find_program_in_path("wrk"));
  GCharPtr influxd(g_find_program_in_path("influxd"));
  if (!wrk || !influxd) {
    printf("skipped: %s not installed (scripts/install-bench-deps installs wrk and influxdb)\n",
           !wrk ? (!influxd ? "wrk and influxd" : "wrk") : "influxd");
    return 0;
  }
  int rounds = env_int("TERVOLAN_INGEST_ROUNDS", kDefaultRounds, 1, 50);
  int seconds = env_int("TERVOLAN_INGEST_SECONDS", kDefaultSeconds, 1, 120);

  TempDir dir;
  // An owner and the sensor login that posts for it, as a sensor set up from the client has.
  auto make_db = [&dir](const std::string& name) {
    std::string db = dir.file(name);
    bench_db_create(db, "owner", "owner-secret");
    fixture_db_exec(db,
                    "INSERT INTO users (id, name, pass, role, owner_id) VALUES (2, 'sensor', '" +
                        *tervolan_password_hash("secret") + "', 'sensor', 1)");
    return db;
  };
  ServerProcess tervoland(make_db("ingest.db"));
  const char* compare_bin = g_getenv("TERVOLAN_INGEST_COMPARE");
  std::optional<ChildProcess> compare;
  int compare_port = 0;
  if (compare_bin) {
    compare_port = free_port();
    compare.emplace(std::vector<std::string>{compare_bin, "--db-path", make_db("compare.db"),
                                             "--port", std::to_string(compare_port)});
    if (!compare->wait_for_output("listening on port")) {
      fprintf(stderr, "cannot start %s: %s\n", compare_bin, compare->err().c_str());
      return 1;
    }
  }

  int baseline_port = free_port();
  ChildProcess baseline({bin_path("data_baseline_server"), std::to_string(baseline_port)});

  int influx_port = free_port(), influx_rpc = free_port();
  std::string influx_dir = dir.file("influxdb");
  g_mkdir_with_parents(influx_dir.c_str(), 0700);
  write_file(influx_dir + "/influxdb.conf", influx_config(influx_dir, influx_port, influx_rpc));
  ChildProcess influx({influxd.get(), "run", "-config", influx_dir + "/influxdb.conf"});

  if (!tervoland.ready() || !baseline.wait_for_output("listening on port") ||
      !influx_ready(influx_port, "tervolan", influx)) {
    fprintf(stderr, "cannot start the servers:\n%s%s%s\n", tervoland.process().err().c_str(),
            baseline.err().c_str(), influx.err().c_str());
    return 1;
  }

  // The same readings for all: 50 sensors, each with its own MAC.
  std::vector<std::string> json_bodies, line_bodies;
  for (int i = 0; i < kMacs; ++i) {
    char values[96];
    double t = 20.5 + i * 0.01, p = 1013.25 - i * 0.1, h = 45.5 + i * 0.1;
    snprintf(values, sizeof values, "\"T\":%.2f,\"P\":%.2f,\"H\":%.2f", t, p, h);
    json_bodies.push_back("{\"mac\":\"" + mac_of(i) + "\"," + values + "}");
    snprintf(values, sizeof values, "T=%.2f,P=%.2f,H=%.2f", t, p, h);
    line_bodies.push_back("sensor,mac=" + mac_of(i) + " " + values);
  }
  std::string authorization = "Basic " + http_base64("sensor:secret");
  std::vector<Target> targets = {
      {"bare", baseline_port, baseline.pid(), dir.file("bare.lua")},
      {"tervoland", tervoland.port(), tervoland.process().pid(), dir.file("tervoland.lua")},
      {"influxdb", influx_port, influx.pid(), dir.file("influxdb.lua")},
  };
  write_file(targets[0].script, wrk_script("/api/data", "application/json", "", json_bodies));
  write_file(targets[1].script,
             wrk_script("/api/data", "application/json", authorization, json_bodies));
  write_file(targets[2].script,
             wrk_script("/write?db=tervolan&precision=s", "text/plain", "", line_bodies));
  enum { kBare, kTervoland, kInflux, kCompare };
  if (compare) targets.push_back({"compare", compare_port, compare->pid(), targets[1].script});
  const int kTargets = static_cast<int>(targets.size());

  // Warm-up: registers the 50 devices, verifies the login once, creates InfluxDB's series.
  for (const Target& target : targets) run_wrk(wrk.get(), target, kMacs, kWarmupSeconds);

  printf(
      "POST /api/data with wrk, one request per connection on loopback: %d interleaved rounds of "
      "%d s per load, medians; %ld CPUs shared by wrk and the servers (load average %s)\n",
      rounds, seconds, sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());
  if (compare) printf("compare: %s\n", compare_bin);
  printf("%7s  %-10s %9s %8s %8s %8s %8s %7s %12s\n", "clients", "server", "req/s", "p50 ms",
         "p99 ms", "p99 max", "max ms", "errors", "server us/req");
  bool goals_met = true, failed = false;
  std::vector<std::string> verdicts;
  const int loads[] = {1, 50};
  for (int clients : loads) {
    std::vector<std::vector<double>> rates(kTargets), p99s(kTargets), p50s(kTargets),
        maxes(kTargets);
    std::vector<long> errors(kTargets), requests(kTargets);
    std::vector<double> cpu(kTargets);
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < kTargets; ++k) {
        int t = (round + k) % kTargets;
        Run run = run_wrk(wrk.get(), targets[t], clients, seconds);
        failed = failed || !run.ok;
        rates[t].push_back(run.rate);
        p50s[t].push_back(run.p50_ms);
        p99s[t].push_back(run.p99_ms);
        maxes[t].push_back(run.max_ms);
        errors[t] += run.errors;
        requests[t] += run.requests;
        cpu[t] += run.server_cpu;
      }
    }
    for (int t = 0; t < kTargets; ++t) {
      printf("%7d  %-10s %9.0f %8.2f %8.2f %8.2f %8.1f %7ld %12.0f\n", clients,
             targets[t].name.c_str(), median(rates[t]), median(p50s[t]), median(p99s[t]),
             *std::max_element(p99s[t].begin(), p99s[t].end()),
             *std::max_element(maxes[t].begin(), maxes[t].end()), errors[t],
             requests[t] > 0 ? cpu[t] / static_cast<double>(requests[t]) * 1e6 : 0);
      failed = failed || errors[t] > 0;
    }
    double to_bare = ratio_of(rates[kTervoland], rates[kBare]);
    double to_influx = ratio_of(rates[kTervoland], rates[kInflux]);
    char line[240];
    if (compare) {
      snprintf(line, sizeof line,
               "%d client%s: compare at %.2fx the bare server and %.2fx InfluxDB, p99 %.1f ms; "
               "tervoland %.2fx it",
               clients, clients == 1 ? "" : "s", ratio_of(rates[kCompare], rates[kBare]),
               ratio_of(rates[kCompare], rates[kInflux]), median(p99s[kCompare]),
               ratio_of(rates[kTervoland], rates[kCompare]));
      verdicts.push_back(line);
    }
    if (clients == 50) {
      double rate = median(rates[kTervoland]), p99 = median(p99s[kTervoland]);
      bool bare_met = to_bare >= kGoalBare50, influx_met = to_influx >= kGoalInflux50;
      bool capacity_met = rate >= kGoalRate50 && p99 < kGoalP99Ms50;
      snprintf(line, sizeof line,
               "50 clients: tervoland %.2fx the bare libsoup server (goal >= %.2fx: %s), %.2fx "
               "InfluxDB (goal >= %.1fx: %s)",
               to_bare, kGoalBare50, verdict(bare_met), to_influx, kGoalInflux50,
               verdict(influx_met));
      verdicts.push_back(line);
      snprintf(line, sizeof line,
               "50 connections: tervoland %.0f posts/s, p99 %.1f ms (goal >= %.0f/s with p99 < "
               "%.0f ms: %s)",
               rate, p99, kGoalRate50, kGoalP99Ms50, verdict(capacity_met));
      verdicts.push_back(line);
      goals_met = goals_met && bare_met && influx_met && capacity_met;
    } else {
      bool influx_met = to_influx >= kGoalInflux1;
      snprintf(line, sizeof line,
               "1 client: tervoland %.2fx the bare libsoup server (for scale), %.2fx InfluxDB "
               "(goal >= %.1fx: %s)",
               to_bare, to_influx, kGoalInflux1, verdict(influx_met));
      verdicts.push_back(line);
      goals_met = goals_met && influx_met;
    }
  }
  ProcStatus status = proc_status(tervoland.process().pid());
  double rss_mb = static_cast<double>(status.rss_kb) / 1024;
  bool rss_met = status.rss_kb >= 0 && rss_mb < kGoalRssMb;
  char line[240];
  snprintf(line, sizeof line,
           "tervoland resident after the run: %.1f MB (peak %.1f MB; goal < %.0f MB: %s); bare "
           "%.1f MB, InfluxDB %.1f MB",
           rss_mb, static_cast<double>(status.hwm_kb) / 1024, kGoalRssMb, verdict(rss_met),
           static_cast<double>(proc_status(baseline.pid()).rss_kb) / 1024,
           static_cast<double>(proc_status(influx.pid()).rss_kb) / 1024);
  verdicts.push_back(line);
  goals_met = goals_met && rss_met;
  for (const std::string& text : verdicts) printf("%s\n", text.c_str());
  printf("goals %s (load average at the end %s)\n", goals_met ? "met" : "missed",
         load_average().c_str());
  return failed ? 1 : 0;
}
