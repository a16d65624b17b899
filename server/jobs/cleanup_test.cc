// The cleanup keeps a row that is exactly the retention age old and deletes anything older, in
// all four time-stamped tables.
#include "server/jobs/cleanup.h"

#include <gtest/gtest.h>

#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/temp_dir.h"

namespace {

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
  ASSERT_TRUE(cleanup_db_table(server, "data"));
  EXPECT_EQ(fixture_db_query(db, "SELECT device_id, count(*) FROM data GROUP BY device_id"),
            "NULL|3\n1|3\n2|3\n7|3\n9|3");
  EXPECT_EQ(fixture_db_query(db, "SELECT count(*) FROM data WHERE temperature = 0"), "0");
  // Files made before kept an index on the time alone; it goes when the server opens them.
  EXPECT_EQ(fixture_db_query(db, "SELECT count(*) FROM sqlite_master WHERE name = 'data_time'"),
            "0");
}
}  // namespace
