// Authenticated requests per second against an in-process server on loopback, with and without
// the credential cache, beside unauthenticated discovery calls for scale. One request per
// connection, as sensors send them.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "server/api/auth.h"
#include "server/api/dispatcher.h"
#include "server/core/options.h"
#include "server/core/password.h"
#include "server/core/server.h"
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
  std::atomic<int> requests{0}, failures{0};
  auto start = std::chrono::steady_clock::now();
  auto end = start + kDuration;
  std::vector<std::thread> clients;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<int> running{kClients};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end && requests < kMaxRequests) {
        HttpReply reply = http_request(port, "GET", path, credentials);
        ++requests;
        if (reply.status != 404 && reply.status != 200) ++failures;
      }
      if (--running == 0) g_main_loop_quit(loop);
    });
  }
  g_main_loop_run(loop);
  for (std::thread& t : clients) t.join();
  g_main_loop_unref(loop);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {requests.load(), failures.load(), seconds};
}

}  // namespace

int main() {
  g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  TempDir dir;
  TervolanOptions::reset();
  TervolanOptions::db_path = dir.file("bench.db");
  fixture_db_create(TervolanOptions::db_path, kTervolanDbSchemaVersion);
  fixture_db_exec(TervolanOptions::db_path, "INSERT INTO users (name, pass) VALUES ('sensor', '" +
                                                *tervolan_password_hash("secret") + "')");
  TervolanOptions::port = free_port();
  TervolanServer server;
  tervolan_api_install(server);
  TervolanAuth& auth = tervolan_auth_install(server);
  GError* error = nullptr;
  if (!server.open_db() || !server.start(&error)) {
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
  double rates[3] = {};
  int i = 0;
  for (const Case& c : cases) {
    auth.set_cache_enabled(c.cache);
    Result r = load(TervolanOptions::port, c.path, c.credentials);
    rates[i++] = r.requests / r.seconds;
    printf("%-34s %10d %10.0f %9d\n", c.name, r.requests, r.requests / r.seconds, r.failures);
  }
  printf("cache on / cache off: %.1fx\n", rates[1] / rates[2]);
  return 0;
}
