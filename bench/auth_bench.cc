// Authenticated requests per second against an in-process server on loopback, with and without
// the credential cache, beside unauthenticated discovery calls for scale. One request per
// connection, as sensors send them. Then what password guessing costs others: the time of a
// wrong password for a real name and for an unknown one (they should match), and the latency of
// a sensor's post while 16 peers guess passwords without a login (the throttle is off here, as
// for guessers spread over many addresses).
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/api/auth.h"
#include "server/api/dispatcher.h"
#include "server/core/password.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kClients = 4;
constexpr auto kDuration = std::chrono::seconds(3);
constexpr int kMaxRequests = 50000;

struct Result {
  int requests = 0;
  int failures = 0;
  double seconds = 0;
};

// Drives `kClients` sequential clients against the server while the main loop serves them.
Result load(int port, const char* path, const char* credentials) {
  // Shared by the client threads, hence atomic; the main thread reads the totals after joining
  // them.
  std::atomic<int> requests{0}, failures{0};
  auto start = std::chrono::steady_clock::now();
  auto end = start + kDuration;
  std::vector<std::thread> clients;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Counts the clients still running. The one that brings it to zero quits the loop, because until
  // then the others need the loop to answer their requests.
  std::atomic<int> running{kClients};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // The check and the increment are separate steps, so four clients can all pass at 49,999 and
      // leave the total at 50,003.
      while (std::chrono::steady_clock::now() < end && requests < kMaxRequests) {
        HttpReply reply = http_request(port, "GET", path, credentials);
        ++requests;
        // 404 is the expected answer on /api/none once the login is accepted, and 200 the one on
        // /api/helo; other statuses count as failures.
        if (reply.status != 404 && reply.status != 200) ++failures;
      }
      if (--running == 0) g_main_loop_quit(loop);
    });
  }
  g_main_loop_run(loop);
  for (std::thread& t : clients) t.join();
  g_main_loop_unref(loop);
  // Taken after the joins, so requests that finish past `end` are matched by the time they took.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {requests.load(), failures.load(), seconds};
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the sorted value at index p * n, held to the last one: of 200 values, 0.99 picks index
// 198, while 1.0 gives 200 and is cut to 199, the maximum. An empty list gives -1.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// Runs `client` on a thread while the main loop serves it.
void serve_while(const std::function<void()>& client) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread thread([&] {
    client();
    // Reached only after `client` has returned, so threads it started and joined were served to
    // the end. `client` has to wait for at least one reply from the loop, since a quit before
    // g_main_loop_run has no effect.
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  thread.join();
  g_main_loop_unref(loop);
}

constexpr int kWrongPasswords = 20;
constexpr int kGuessers = 16;
constexpr int kPosts = 200;

// Compares a name that is in the database with one that is not, one request at a time so that none
// queues behind another. Expects main to have raised the throttle limits first.
void wrong_password_times(int port) {
  printf("\nWrong password, %d sequential requests each: milliseconds per request\n",
         kWrongPasswords);
  printf("%-22s %8s %8s\n", "name", "median", "p90");
  for (const char* name : {"sensor", "no-such-user"}) {
    std::vector<double> times;
    serve_while([&] {
      for (int i = 0; i < kWrongPasswords; ++i) {
        auto start = Clock::now();
        // The counter gives each attempt a new password, so none repeats earlier credentials.
        http_request(port, "GET", "/api/none", std::string(name) + ":wrong" + std::to_string(i));
        times.push_back(ms_since(start));
      }
    });
    printf("%-22s %8.1f %8.1f\n", name, percentile(times, 0.5), percentile(times, 0.9));
  }
}

void post_while_guessing(int port, int guessers) {
  const std::string post = http_request_text(
      "POST", "/api/data", "sensor:secret", R"({"mac":"b1b1b1b1b1b1","T":21.5,"P":101325,"H":45})");
  // Written by the posting thread alone and read after serve_while has joined it, so it needs no
  // lock.
  std::vector<double> times;
  std::atomic<int> failures{0}, guesses{0}, busy{0};
  serve_while([&] {
    std::atomic<bool> done{false};
    std::vector<std::thread> peers;
    for (int g = 0; g < guessers; ++g)
      peers.emplace_back([&, g] {
        for (int i = 0; !done; ++i) {
          HttpReply reply =
              http_request(port, "GET", "/api/none",
                           "sensor:guess" + std::to_string(g) + "-" + std::to_string(i));
          ++guesses;
          busy += reply.status == 503;
          // A pause after a 503 keeps refused peers from spinning.
          if (reply.status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    // Lets the guessers get under way before the first post is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < kPosts; ++i) {
      auto start = Clock::now();
      failures += http_raw(port, post).status != 200;
      times.push_back(ms_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Peers look at the flag between guesses, so each finishes the request in hand. The joins stay
    // inside this callback, while the loop still runs to answer those requests.
    done = true;
    for (std::thread& t : peers) t.join();
  });
  printf("%-22d %8.1f %8.1f %8.1f %9d %8d %6d\n", guessers, percentile(times, 0.5),
         percentile(times, 0.99), percentile(times, 1.0), failures.load(), guesses.load(),
         busy.load());
}

}  // namespace

int main() {
  g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  TempDir dir;
  TervolanSettings settings;
  settings.db_path = dir.file("bench.db");
  fixture_db_create(settings.db_path, kTervolanDbSchemaVersion);
  fixture_db_exec(settings.db_path, "INSERT INTO users (name, pass) VALUES ('sensor', '" +
                                        *tervolan_password_hash("secret") + "')");
  settings.port = free_port();
  const int port = settings.port;
  TervolanServer server(settings);
  tervolan_api_install(server);
  TervolanAuth& auth = tervolan_auth_install(server);
  GError* error = nullptr;
  if (!server.open_db() || !server.start(&error)) {
    // When open_db fails, `error` is still null, hence the fixed word in its place.
    fprintf(stderr, "cannot start the server: %s\n", error ? error->message : "database");
    return 1;
  }

  printf("Authenticated requests (GET /api/none -> 404), %d clients, one request per connection\n",
         kClients);
  printf("%-34s %10s %10s %9s\n", "case", "requests", "req/s", "failures");
  struct Case {
    const char* name;
    const char* path;
    const char* credentials;
    bool cache;
  } cases[] = {
      {"GET /api/helo (no authentication)", "/api/helo", "", true},
      {"credential cache on", "/api/none", "sensor:secret", true},
      {"credential cache off", "/api/none", "sensor:secret", false},
  };
  // Filled in the order of `cases`; the ratio below reads indexes 1 and 2, so reordering the cases
  // changes what it compares.
  double rates[3] = {};
  int i = 0;
  for (const Case& c : cases) {
    auth.set_cache_enabled(c.cache);
    Result r = load(port, c.path, c.credentials);
    rates[i++] = r.requests / r.seconds;
    printf("%-34s %10d %10.0f %9d\n", c.name, r.requests, r.requests / r.seconds, r.failures);
  }
  printf("cache on / cache off: %.1fx\n", rates[1] / rates[2]);

  // The last case left the cache off, and the posts below are meant to use a cached login.
  auth.set_cache_enabled(true);
  TervolanThrottleLimits no_throttle;
  no_throttle.address_free = no_throttle.pair_free = no_throttle.name_pressure = 1 << 30;
  auth.throttle().set_limits(no_throttle);
  wrong_password_times(port);

  printf("\nSensor post (cached login) while peers guess passwords: %d posts, milliseconds\n",
         kPosts);
  printf("%-22s %8s %8s %8s %9s %8s %6s\n", "guessers", "median", "p99", "max", "failures",
         "guesses", "503s");
  // One untimed post gets the login cached, so neither run below pays for the first password
  // check.
  http_raw(port, http_request_text("POST", "/api/data", "sensor:secret",
                                   R"({"mac":"b1b1b1b1b1b1","T":21,"P":101325,"H":45})"));
  // The run with no guessers comes first, as the baseline.
  for (int guessers : {0, kGuessers}) post_while_guessing(port, guessers);
  return 0;
}
