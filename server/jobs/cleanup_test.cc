// The cleanup keeps a row that is exactly the retention age old and deletes anything older, in
// all four time-stamped tables; it gives the freed pages back; and run by the real server, it
// goes in slices between which requests are answered, never twice at once, and a run killed in
// its middle is finished by the next without an hour skipped or summarised twice.
#include "server/jobs/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>

#include "common/c_ptr.h"
#include "server/core/password.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr gint64 kHour = 3600;
constexpr gint64 kDay = 24 * kHour;

gint64 file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Readings of device 1 every `step` seconds from `first` up to (not including) `end`, fast.
void fill_readings(const std::string& db, gint64 first, gint64 end, gint64 step) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  SqlitePtr owner(raw);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_prepare_v2(raw, "INSERT INTO data VALUES (1, ?, ?, 1000, 40)", -1, &insert, nullptr),
      SQLITE_OK);
  SqliteStmtPtr stmt(insert);
  for (gint64 t = first; t < end; t += step) {
    sqlite3_bind_int64(insert, 1, t);
    sqlite3_bind_double(insert, 2, static_cast<double>(t % 97));
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// Waits (polling) until `ready` is true; false after `timeout_ms`.
bool wait_until(const std::function<bool()>& ready, int timeout_ms = 60000) {
  for (gint64 end = g_get_monotonic_time() + timeout_ms * 1000LL; g_get_monotonic_time() < end;
       g_usleep(2000))
    if (ready()) return true;
  return false;
}

long long now_seconds() {
  return g_get_real_time() / G_USEC_PER_SEC;
}

TEST(Cleanup, KeepsRowsExactlyAsOldAsTheRetentionAge) {
  TempDir dir;
  std::string db = dir.file("c.db");
  fixture_db_create(db, kTervolanDbSchemaVersion);
  fixture_db_exec(db,
                  "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p'); "
                  "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa')");
  TervolanSettings settings;
  settings.db_path = db;
  settings.max_data_age = 1000;
  TervolanServer server(settings);
  ASSERT_TRUE(server.open_db());

  // Ages: within, exactly the limit, one second past it, long past.
  const long long ages[] = {10, 1000, 1001, 100000};
  std::string expected;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fixture_db_exec(db,
                    "DELETE FROM data; DELETE FROM power; DELETE FROM server_logs; "
                    "DELETE FROM device_msgs");
    long long before = now_seconds();
    for (long long age : ages) {
      std::string stamp = std::to_string(before - age), a = std::to_string(age);
      fixture_db_exec(db, "INSERT INTO data (device_id, timestamp, temperature) VALUES (1, " +
                              stamp + ", " + a +
                              "); INSERT INTO power (device_id, timestamp, percent) VALUES "
                              "(1, " +
                              stamp + ", " + a +
                              "); INSERT INTO server_logs (timestamp, "
                              "level, message) VALUES (" +
                              stamp + ", 16, '" + a +
                              "'); INSERT INTO "
                              "device_msgs (device_id, message, timestamp) VALUES (1, '" +
                              a + "', " + stamp + ")");
    }
    ASSERT_TRUE(cleanup_db(server));
    if (now_seconds() != before) continue;  // the second turned: the exact row may have aged
    EXPECT_EQ(fixture_db_query(db, "SELECT temperature FROM data ORDER BY timestamp DESC"),
              "10.0\n1000.0");
    EXPECT_EQ(fixture_db_query(db, "SELECT percent FROM power ORDER BY timestamp DESC"),
              "10.0\n1000.0");
    EXPECT_EQ(fixture_db_query(db,
                               "SELECT message FROM server_logs WHERE level = 16 "
                               "ORDER BY timestamp DESC"),
              "10\n1000");
    EXPECT_EQ(fixture_db_query(db, "SELECT message FROM device_msgs ORDER BY timestamp DESC"),
              "10\n1000");
    return;
  }
  FAIL() << "the clock turned a second during every attempt";
}

// Measurements are deleted device by device: every device's old rows go, rows of a device id
// that no longer exists or of none at all included (files from older versions may hold such),
// and the newer rows stay.
TEST(Cleanup, DeletesOldMeasurementsOfEveryDevice) {
  TempDir dir;
  std::string db = dir.file("d.db");
  fixture_db_create(db, 4);  // upgraded on open; device_id may be NULL there
  fixture_db_exec(db,
                  "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p'); "
                  "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa'), "
                  "(2, 1, 'bbbbbbbbbbbb'), (9, 1, 'cccccccccccc'); "
                  "CREATE INDEX IF NOT EXISTS data_time ON data (timestamp)");
  long long now = now_seconds();
  std::string old = std::to_string(now - 5000), recent = std::to_string(now - 100);
  // 7: rows left behind by a device deleted long ago.
  for (const char* device : {"1", "2", "7", "9", "NULL"}) {
    for (int i = 0; i < 3; ++i)
      fixture_db_exec(db, std::string("INSERT INTO data (device_id, timestamp, temperature) "
                                      "VALUES (") +
                              device + ", " + old + " - " + std::to_string(i) + ", 0), (" + device +
                              ", " + recent + ", 1)");
  }
  TervolanSettings settings;
  settings.db_path = db;
  settings.max_data_age = 1000;
  TervolanServer server(settings);
  ASSERT_TRUE(server.open_db());
  ASSERT_TRUE(cleanup_aged_rows(server, TervolanAgedRows::kReadings));
  EXPECT_EQ(fixture_db_query(db, "SELECT device_id, count(*) FROM data GROUP BY device_id"),
            "NULL|3\n1|3\n2|3\n7|3\n9|3");
  EXPECT_EQ(fixture_db_query(db, "SELECT count(*) FROM data WHERE temperature = 0"), "0");
  // Files made before kept an index on the time alone; it goes when the server opens them.
  EXPECT_EQ(fixture_db_query(db, "SELECT count(*) FROM sqlite_master WHERE name = 'data_time'"),
            "0");
}

// A cleanup that frees many pages gives them back: the file shrinks to what it holds and the
// write-ahead log the deletes went through is emptied.
TEST(Cleanup, GivesFreedPagesBackAndEmptiesTheLog) {
  TempDir dir;
  std::string db = dir.file("g.db");
  fixture_db_create(db, kTervolanDbSchemaVersion);
  fixture_db_exec(db,
                  "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p'); "
                  "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa')");
  gint64 now = now_seconds();
  fill_readings(db, now - 20 * kDay, now, 30);  // 57,600 readings, 18 days of them to go
  TervolanSettings settings;
  settings.db_path = db;
  settings.max_data_age = 2 * kDay;
  TervolanServer server(settings);
  ASSERT_TRUE(server.open_db());
  gint64 before = file_size(db) + file_size(db + "-wal");
  ASSERT_TRUE(cleanup_db(server));
  EXPECT_EQ(fixture_db_query(db, "PRAGMA freelist_count"), "0");
  EXPECT_EQ(file_size(db + "-wal"), 0);
  gint64 after = file_size(db);
  EXPECT_EQ(std::to_string(after), fixture_db_query(db,
                                                    "SELECT page_count * page_size FROM "
                                                    "pragma_page_count, pragma_page_size"));
  EXPECT_LT(after, before / 4) << before;
  EXPECT_EQ(fixture_db_query(db, "SELECT sum(n) >= 18 * 24 * 120 FROM data_hourly"), "1");
}

// One run at a time: a tick that comes while a run is going starts nothing, and the run's end
// calls back once.
TEST(Cleanup, ARunningCleanupIsNotStartedAgain) {
  TempDir dir;
  std::string db = dir.file("o.db");
  fixture_db_create(db, kTervolanDbSchemaVersion);
  fixture_db_exec(db,
                  "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p'); "
                  "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa')");
  gint64 now = now_seconds();
  fill_readings(db, now - 30 * kDay, now, 60);
  TervolanSettings settings;
  settings.db_path = db;
  settings.max_data_age = kDay;
  TervolanServer server(settings);
  ASSERT_TRUE(server.open_db());
  TervolanCleanup cleanup(server);
  int done = 0;
  ASSERT_TRUE(cleanup.start([&] { ++done; }));
  EXPECT_FALSE(cleanup.start([&] { done += 100; }));
  while (cleanup.running()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(done, 1);
  EXPECT_GT(cleanup.slicer().slices(), 1);
  EXPECT_EQ(fixture_db_query(db, "SELECT count(*) > 0 FROM data_hourly"), "1");
  EXPECT_EQ(
      fixture_db_query(db, "SELECT min(timestamp) >= " + std::to_string(now - kDay) + " FROM data"),
      "1");
  // Over: a new one may start.
  EXPECT_TRUE(cleanup.start());
  while (cleanup.running()) g_main_context_iteration(nullptr, TRUE);
}

// The real server with 40 days of readings every 10 s (345,600 rows), raw rows kept for 14 days,
// the cron job every second.
class CleanupServerTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    fixture_db_exec(db_, "INSERT INTO users (id, name, pass) VALUES (1, 'sensor', '" +
                             *tervolan_password_hash("secret") +
                             "'); INSERT INTO devices (id, user_id, mac) VALUES (1, 1, "
                             "'02be00000001')");
  }
  void fill() {
    now_ = now_seconds();
    first_ = now_ - 40 * kDay;
    fill_readings(db_, first_, now_, kStep);
  }
  std::unique_ptr<ServerProcess> start() {
    auto server = std::make_unique<ServerProcess>(
        db_, std::vector<std::string>{"--cron-interval", "1", "--verbose"});
    EXPECT_TRUE(server->ready()) << server->process().err();
    return server;
  }
  std::string query(const std::string& sql) { return fixture_db_query(db_, sql); }
  int count(const std::string& sql) { return std::stoi(query(sql)); }
  // The log line of the first finished run, or "".
  std::string done_line() {
    return query(
        "SELECT message FROM server_logs WHERE message LIKE 'Database cleanup done in %' "
        "ORDER BY id LIMIT 1");
  }

  static constexpr gint64 kStep = 10;
  TempDir dir_;
  std::string db_ = dir_.file("job.db");
  gint64 now_ = 0;
  gint64 first_ = 0;  // the first reading
};

TEST_F(CleanupServerTest, RequestsAreAnsweredBetweenSlices) {
  fill();
  auto server = start();
  ASSERT_TRUE(wait_until([&] { return count("SELECT count(*) FROM data_hourly") > 0; }));
  // Posts while the run goes on: each answered with the run neither begun nor over.
  int posts = 0, answered_mid_run = 0;
  const std::string body = R"({"mac": "02be00000001", "age": 0, "T": 1, "P": 2, "H": 3})";
  while (done_line().empty()) {
    HttpReply reply = http_request(server->port(), "POST", "/api/data", "sensor:secret", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ++posts;
    if (done_line().empty()) ++answered_mid_run;
  }
  EXPECT_GE(answered_mid_run, 2);
  std::string line = done_line();
  EXPECT_GT(std::stoi(line.substr(line.find(", ") + 2)), 1) << line;  // slices
  // Ticks during the run started nothing: one run began before it ended.
  EXPECT_EQ(count("SELECT count(*) FROM server_logs WHERE message = 'Cleaning up the database' "
                  "AND id < (SELECT id FROM server_logs WHERE message LIKE "
                  "'Database cleanup done in %' ORDER BY id LIMIT 1)"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM data WHERE temperature = 1 AND pressure = 2"), posts);
}

// The server killed (SIGKILL) in the middle of the summaries and in the middle of the deletes;
// restarted, it finishes the work: every hour summarised exactly once, the old rows gone.
TEST_F(CleanupServerTest, AKilledRunIsFinishedByTheNext) {
  struct Case {
    const char* name;
    std::function<bool()> midway;
  } cases[] = {
      {"summaries",
       [this] {
         int made = count("SELECT count(*) FROM data_hourly");
         return made > 24 && made < 20 * 24;
       }},
      {"deletes",
       [this] {
         return count("SELECT min(timestamp) > " + std::to_string(first_ + 2 * kDay) +
                      " AND min(timestamp) < " + std::to_string(now_ - 20 * kDay) + " FROM data") ==
                1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill();
    {
      auto server = start();
      ASSERT_TRUE(wait_until([&] { return c.midway() || !done_line().empty(); }));
      ASSERT_EQ(done_line(), "") << "the run ended before it could be killed in its middle";
      ASSERT_EQ(kill(server->process().pid(), SIGKILL), 0);
      server->process().wait_exit();
    }
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
    auto server = start();
    ASSERT_TRUE(wait_until([&] { return !done_line().empty(); }));
    gint64 first_hour = first_ / kHour * kHour;
    std::string newest = query("SELECT max(hour) FROM data_hourly");
    gint64 end = std::stoll(newest) + kHour;
    // Every hour once, each with all its readings (the first hour began part-way).
    EXPECT_EQ(query("SELECT min(hour), count(*), sum(n) FROM data_hourly"),
              std::to_string(first_hour) + "|" + std::to_string((end - first_hour) / kHour) + "|" +
                  std::to_string((end - first_ + kStep - 1) / kStep));
    EXPECT_EQ(count("SELECT count(*) FROM data_hourly WHERE n != 360 AND hour > " +
                    std::to_string(first_hour)),
              0);
    EXPECT_GE(end, now_ - 14 * kDay);
    EXPECT_EQ(count("SELECT count(*) FROM data WHERE timestamp < " +
                    std::to_string(now_ - 14 * kDay - kStep)),
              0);
    EXPECT_EQ(query("PRAGMA freelist_count"), "0");
    if (HasFailure()) return;
    server.reset();
    fixture_db_exec(db_, "DELETE FROM data; DELETE FROM data_hourly; DELETE FROM server_logs");
  }
}

}  // namespace
