// A sensor's POST /api/data latency while another client of the same server floods
// POST /api/messages: quiet, then with bodies of 300,000 one-byte messages (600 kB; refused), with
// bodies at the per-request bound of 100 short messages and of 100 messages of 10,000 bytes (a
// body near the 1 MiB request limit; both stored, spread over many devices so that no queue
// fills). Each case has a fresh server and database. The flood runs in a thread of its own, one
// request after another, each waiting for its reply; the sensor posts a bounded number of
// readings, one connection each, a few milliseconds apart. Every request waits on the server's
// one request loop, so a request that holds the loop shows here as the sensor's latency.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_stats.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kSensorPosts = 200;
constexpr int kPostGapMs = 5;
// A scenario ends after this even with posts left: a server held for half a minute by one
// request answers only a few posts in that time.
constexpr double kMaxSecondsPerScenario = 60;
// Long enough for a post that waits behind a whole flood request.
constexpr int kReplyTimeoutMs = 120000;
// Devices the stored floods spread their messages over.
constexpr int kFloodDevices = 400;
constexpr double kGoalP99Ms = 50;

const char* const kCredentials = "sensor:secret";

double now_ms() {
  return g_get_monotonic_time() / 1000.0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// A POST /api/messages body for device `device` with `count` copies of `message`.
std::string messages_body(int device, int count, const std::string& message) {
  std::string body = "{\"device\":" + std::to_string(device) + ",\"messages\":[";
  body.reserve(body.size() + static_cast<size_t>(count) * (message.size() + 1) + 2);
  for (int i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += message;
  }
  return body + "]}";
}

struct Scenario {
  const char* name;
  int messages;         // per flood request; 0: no flood
  std::string message;  // each message's JSON text
  bool goal;            // the sensor's p99 must stay below kGoalP99Ms
};

struct Result {
  std::vector<double> latencies;
  int failures = 0;
  double seconds = 0;
  std::map<int, int> flood_statuses;  // HTTP status -> count
  double flood_ms = 0;                // time the flood requests took, in all
};

// A database with the sensor's user, its device 1 and the flood's devices.
std::string make_db(const TempDir& dir, const std::string& name) {
  std::string db = dir.file(name);
  bench_db_create(db, "sensor", "secret");
  std::string devices = "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, '02BE00000001')";
  for (int d = 0; d < kFloodDevices; ++d) {
    char mac[13];
    snprintf(mac, sizeof mac, "02BF%08X", d);
    devices += ", (" + std::to_string(2 + d) + ", 1, '" + mac + "')";
  }
  fixture_db_exec(db, devices);
  return db;
}

// One case against a server of its own, stopped at the end whatever it is still doing (a flood
// request of the old kind held it for minutes on a loaded machine).
bool run(const std::string& db, const Scenario& scenario, Result& result) {
  std::optional<ServerProcess> server(std::in_place, db);
  if (!server->ready()) {
    fprintf(stderr, "cannot start the server: %s\n", server->process().err().c_str());
    return false;
  }
  const int port = server->port();
  std::atomic<bool> stop{false};
  std::thread flood;
  std::vector<std::string> bodies;
  if (scenario.messages > 0) {
    // Stored floods go to device after device; a refused one always names device 1.
    int devices = scenario.messages <= 100 ? kFloodDevices : 1;
    for (int d = 0; d < devices; ++d)
      bodies.push_back(messages_body(2 + d, scenario.messages, scenario.message));
    flood = std::thread([&] {
      for (size_t i = 0; !stop.load(); ++i) {
        double start = now_ms();
        HttpReply reply = http_raw(
            port,
            http_request_text("POST", "/api/messages", kCredentials, bodies[i % bodies.size()]),
            "127.0.0.1", kReplyTimeoutMs);
        if (stop.load()) break;  // cut off by the end of the case
        result.flood_ms += now_ms() - start;
        ++result.flood_statuses[reply.ok ? reply.status : 0];
      }
    });
    g_usleep(50 * 1000);  // the first flood request is on its way
  }
  std::string reading = R"({"mac":"02BE00000001","age":0,"T":21.5,"P":99000,"H":45})";
  double begin = now_ms();
  for (int i = 0; i < kSensorPosts && now_ms() - begin < kMaxSecondsPerScenario * 1000; ++i) {
    double start = now_ms();
    HttpReply reply = http_raw(port, http_request_text("POST", "/api/data", kCredentials, reading),
                               "127.0.0.1", kReplyTimeoutMs);
    double ms = now_ms() - start;
    if (reply.ok && reply.status == 200)
      result.latencies.push_back(ms);
    else
      ++result.failures;
    g_usleep(kPostGapMs * 1000);
  }
  result.seconds = (now_ms() - begin) / 1000;
  stop = true;
  server.reset();  // ends the flood request in flight, if any
  if (flood.joinable()) flood.join();
  return true;
}

}  // namespace

int main() {
  TempDir dir;
  const Scenario scenarios[] = {
      {"no flood", 0, "", true},
      {"300000 x 1 B", 300000, "1", true},
      {"100 x 38 B", 100, R"({"set":"update_interval","value":600})", true},
      // For scale: each request writes a megabyte, which takes its time on the loop.
      {"100 x 10000 B", 100, "\"" + std::string(9998, 'x') + "\"", false},
  };
  printf(
      "POST /api/data (one connection each, %d ms apart, at most %d or %.0f s) while another "
      "client sends POST /api/messages back to back; %ld CPUs\n",
      kPostGapMs, kSensorPosts, kMaxSecondsPerScenario, sysconf(_SC_NPROCESSORS_ONLN));
  printf("%-14s %6s %6s %9s %9s %9s   %s\n", "flood", "posts", "failed", "p50 ms", "p99 ms",
         "max ms", "flood requests (status x count, mean ms)");
  bool goal_met = true;
  bool failures = false;
  int number = 0;
  for (const Scenario& scenario : scenarios) {
    Result r;
    if (!run(make_db(dir, "flood" + std::to_string(++number) + ".db"), scenario, r)) return 1;
    std::string statuses;
    int floods = 0;
    for (const auto& [status, count] : r.flood_statuses) {
      statuses += std::to_string(status) + " x " + std::to_string(count) + " ";
      floods += count;
    }
    if (floods > 0) {
      char mean[40];
      snprintf(mean, sizeof mean, "(%.1f ms)", r.flood_ms / floods);
      statuses += mean;
    }
    printf("%-14s %6zu %6d %9.2f %9.2f %9.2f   %s\n", scenario.name, r.latencies.size(), r.failures,
           percentile(r.latencies, 50), percentile(r.latencies, 99),
           r.latencies.empty() ? 0 : *std::max_element(r.latencies.begin(), r.latencies.end()),
           statuses.c_str());
    fflush(stdout);
    failures = failures || r.failures > 0;
    if (scenario.goal)
      goal_met = goal_met && !r.latencies.empty() && percentile(r.latencies, 99) < kGoalP99Ms;
  }
  printf(
      "sensor p99 without a flood, under refused floods and under floods of 100 short "
      "messages: %s %.0f ms (goal)\n",
      goal_met ? "below" : "NOT below", kGoalP99Ms);
  return failures ? 1 : 0;
}
