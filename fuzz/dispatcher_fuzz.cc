// The REST dispatcher with whatever a client can send: method, path, query string, body and the
// authenticated user, on a server whose database is a small file in memory. Every reply must
// carry a valid status and, when it has a body, well-formed UTF-8 JSON.
//
// Input: the method, the path and the query each on a line of their own (a query line that does
// not start with '?' means the URL had no query string), then one byte that picks the user, then
// the body.
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/c_ptr.h"
#include "fuzz/fuzz_support.h"
#include "server/api/dispatcher.h"
#include "server/core/log_handler.h"
#include "server/core/schema.h"
#include "server/core/server.h"
#include "server/core/settings.h"

namespace {

// Two users with devices, readings, battery reports, queued messages, a firmware image and log
// lines, so that every endpoint finds something to read and to refuse.
constexpr const char* kSeedSql =
    "INSERT INTO users (id, name, pass) VALUES (1, 'alice', 'alice-pass'), (2, 'bob', 'bob-pass');"
    "INSERT INTO devices (id, user_id, mac, name, description, update_interval, "
    "measure_interval, rescan_interval, firmware_version) VALUES "
    "(1, 1, 'a0b1c2d3e4f5', 'Cellar', 'under the stairs', 600, 60, 3600, 10100),"
    "(2, 1, '001122334455', NULL, NULL, NULL, NULL, NULL, 0),"
    "(3, 2, '66778899aabb', 'Attic', '', 300, 30, 0, 10203);"
    "INSERT INTO data (device_id, timestamp, temperature, pressure, humidity) VALUES "
    "(1, strftime('%s', 'now') - 600, 21.5, 101325, 45),"
    "(1, strftime('%s', 'now') - 60, 21.7, 101300, 46),"
    "(3, strftime('%s', 'now') - 30, -4.25, 99000, 80);"
    "INSERT INTO power (device_id, timestamp, voltage, percent, alert) VALUES "
    "(1, strftime('%s', 'now') - 100, 3000, 80, 0), (3, strftime('%s', 'now') - 50, 2500, 5, 1);"
    "INSERT INTO device_msgs (id, device_id, message) VALUES "
    "(1, 1, '{\"set\":\"update\",\"value\":600}'), (2, 3, '{\"cmd\":\"save\"}');"
    "INSERT INTO firmware (version, filename, md5) VALUES "
    "(10203, '/fw/10203.bin', '0123456789abcdef0123456789abcdef');"
    "INSERT INTO server_logs (level, message) VALUES (16, 'Warning: disk'), (32, 'started');";

constexpr const char* kResetSql =
    "BEGIN;"
    "DELETE FROM device_msgs; DELETE FROM data; DELETE FROM power; DELETE FROM devices;"
    "DELETE FROM users; DELETE FROM firmware; DELETE FROM server_logs;"
    "DELETE FROM data_hourly; DELETE FROM power_hourly;"
    "DELETE FROM config WHERE key <> 'db-schema-version';"
    "UPDATE config SET value = '6' WHERE key = 'db-schema-version';";

struct Fixture {
  std::string dir;
  std::string db_path;
  std::string www_path;
  TervolanServer* server = nullptr;
  gint64 changes = -1;  // the connection's change count after the last reset
};

Fixture fixture;

void remove_fixture() {
  for (const char* suffix : {"", "-wal", "-shm"}) g_unlink((fixture.db_path + suffix).c_str());
  g_rmdir(fixture.www_path.c_str());
  g_rmdir(fixture.dir.c_str());
}

void run_sql(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    fprintf(stderr, "fuzz: fixture SQL failed: %s\n", error ? error : "?");
    abort();
  }
}

TervolanSettings fresh_settings() {
  TervolanSettings settings;
  settings.db_path = fixture.db_path;
  settings.www_path = fixture.www_path;
  settings.apply_defaults();
  return settings;
}

// The database and the request state go back to the seed, so every input starts alike.
void reset_state() {
  TervolanServer& server = *fixture.server;
  if (server.batch_open()) server.commit_batch();
  server.settings() = fresh_settings();
  if (sqlite3_total_changes64(server.db()) == fixture.changes) return;
  run_sql(server.db(), kResetSql);
  run_sql(server.db(), kSeedSql);
  run_sql(server.db(), "COMMIT");
  fixture.changes = sqlite3_total_changes64(server.db());
}

void set_up() {
  // tmpfs keeps the fuzzer's many commits off the disk.
  std::string base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) && access("/dev/shm", W_OK) == 0
                         ? "/dev/shm"
                         : g_get_tmp_dir();
  GCharPtr templ(g_build_filename(base.c_str(), "tervolan-fuzz-XXXXXX", nullptr));
  if (!g_mkdtemp(templ.get())) abort();
  fixture.dir = templ.get();
  fixture.db_path = fixture.dir + "/tervoland.db";
  fixture.www_path = fixture.dir + "/www";
  g_mkdir(fixture.www_path.c_str(), 0700);
  atexit(remove_fixture);

  sqlite3* raw = nullptr;
  if (sqlite3_open(fixture.db_path.c_str(), &raw) != SQLITE_OK) abort();
  SqlitePtr db(raw);
  run_sql(raw, tervolan_create_schema_sql().c_str());
  run_sql(raw, kSeedSql);
  db.reset();

  // The server's own log handler stores our warnings in server_logs, as in production.
  tervolan_log_handler_install();
  GLogFunc server_log = g_log_set_default_handler(g_log_default_handler, nullptr);
  fuzz_log_policy(server_log);
  fixture.server = new TervolanServer(fresh_settings());  // lives as long as the process
  if (!fixture.server->open_db()) {
    fprintf(stderr, "fuzz: the server cannot open %s\n", fixture.db_path.c_str());
    abort();
  }
  tervolan_log_handler_set_server(fixture.server);
  fixture.changes = sqlite3_total_changes64(fixture.server->db());
}

void check_reply(const ApiReply& reply, const ApiRequest& request) {
  auto fail = [&](const char* what) {
    fprintf(stderr, "fuzz: %s for %.*s %.*s (status %u)\n%s\n", what,
            static_cast<int>(request.method.size()), request.method.data(),
            static_cast<int>(request.path.size()), request.path.data(), reply.status,
            reply.body.value_or("").c_str());
    abort();
  };
  if (reply.status < 100 || reply.status > 599) fail("invalid status");
  if (!reply.body) return;
  if (!g_utf8_validate(reply.body->data(), static_cast<gssize>(reply.body->size()), nullptr))
    fail("reply body is not UTF-8");
  GError* error = nullptr;
  JsonNodePtr parsed(json_from_string(reply.body->c_str(), &error));
  if (error) {
    g_error_free(error);
    fail("reply body is not JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  std::string method(input.line());
  std::string path(input.line());
  std::string query_line(input.line());
  uint8_t user_byte = input.take<uint8_t>();
  std::string body(input.rest());

  // libsoup hands a query table only to a URL with '?', decoded by soup_form_decode().
  GHashTablePtr query(query_line.empty() || query_line[0] != '?'
                          ? nullptr
                          : soup_form_decode(query_line.c_str() + 1));
  // Only discovery is reached without credentials; every other path has a known user.
  int user_id = g_str_has_prefix(path.c_str(), "/api/helo") ? 0 : 1 + user_byte % 2;
  ApiRequest request{method, path, query.get(), body, user_id};
  ApiReply reply = tervolan_api_dispatch(*fixture.server, request);
  check_reply(reply, request);
  reset_state();
  return 0;
}
