/*
 * Runs the server's database code against real SQLite files in temporary directories. A typical
 * test builds a file of a chosen schema version with the fixture helpers, edits it with plain SQL,
 * points the global options at it and calls open_db, which upgrades the file, merges stored
 * settings and loads the newest firmware. Results are then read from the server's accessors, from
 * the options, or from the file by its path. The options are static state that open_db itself
 * fills, so they have to be reset before another file is opened.
 */
#include <gtest/gtest.h>

#include "server/core/options.h"
#include "server/core/server.h"
#include "tests/support/fixture_db.h"
#include "tests/support/temp_dir.h"

namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  // The database file is not created here, only named: each test builds the one it needs, and the
  // missing-file test depends on nothing being there.
  void SetUp() override {
    TervolanOptions::reset();
    TervolanOptions::db_path = db_;
  }
  std::string query(const std::string& sql) { return fixture_db_query(db_, sql); }

  // Must stay above db_: members are initialized in declaration order, and db_ takes its path from
  // this directory.
  TempDir dir_;
  std::string db_ = dir_.file("t.db");
};

TEST_F(DatabaseTest, UpgradesEveryOldVersionToTheCurrentSchema) {
  for (int version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    std::string path = dir_.file("v" + std::to_string(version) + ".db");
    fixture_db_create(path, version);
    // These rows go in before the upgrade, so the columns it adds must get their defaults on
    // existing data. Naming the columns lets one statement fit old tables with fewer columns.
    fixture_db_exec(path, "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
                          "INSERT INTO devices (id, user_id, mac) VALUES (7, 1, 'AABBCCDDEEFF');");
    // merge_config fills only settings that are still unset, so without this the values from the
    // previous round's file would count as given on the command line.
    TervolanOptions::reset();
    TervolanOptions::db_path = path;
    {
      // The inner scope closes the server's connection before the file is examined.
      TervolanServer server;
      ASSERT_TRUE(server.open_db());
    }
    EXPECT_EQ(fixture_db_query(path, "SELECT value FROM config WHERE key = 'db-schema-version'"),
              "5");
    // The version-5 columns with their defaults, and the version-2 column, on the old row.
    EXPECT_EQ(fixture_db_query(path, "SELECT firmware_version, temperature_max, pressure_max, "
                                     "battery_min, email_alerts, remind_interval, data_alert, "
                                     "email_timestamp, temperature FROM devices"),
              "0|100.0|200000.0|10.0|0|3600|0|0|NULL");
    EXPECT_EQ(fixture_db_query(path, "SELECT count(*) FROM sqlite_master WHERE name IN "
                                     "('firmware', 'server_logs', 'device_battery_update', "
                                     "'device_data_update', 'data_device_time')"),
              "5");
    // The new triggers keep the latest readings.
    fixture_db_exec(path, "INSERT INTO data VALUES (7, 1000, 21.5, 101325, 40);"
                          "INSERT INTO power (device_id, voltage, percent, alert) "
                          "VALUES (7, 3700, 80, 0)");
    // No server has this file open any more, so the device row can only have been updated by
    // triggers stored in the file. The integer 101325 comes back as 101325.0 because the device
    // column holds a real.
    EXPECT_EQ(fixture_db_query(path, "SELECT temperature, pressure, humidity, data_timestamp, "
                                     "battery_voltage, battery_level FROM devices"),
              "21.5|101325.0|40.0|1000|3700.0|80.0");
  }
}

// upgrade_db runs its schema steps and the version change in one transaction, and SQLite rolls
// back ALTER TABLE like any other write. After a failed step, both the version row and the column
// list must therefore read as before.
TEST_F(DatabaseTest, FailedUpgradeRollsBackToTheOldVersion) {
  fixture_db_create(db_, 4);
  fixture_db_exec(db_, "DROP TRIGGER device_battery_update");
  TervolanServer server;
  EXPECT_FALSE(server.open_db());
  EXPECT_EQ(query("SELECT value FROM config WHERE key = 'db-schema-version'"), "4");
  EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('devices') WHERE name = 'battery_min'"),
            "0");
}

// A reading equal to a bound raises no alert: pressure 200000 gives 0 and 200001 gives 1. A NULL
// reading gives 0 too.
TEST_F(DatabaseTest, TriggerAlertBoundsAreInclusive) {
  fixture_db_create(db_, 5);
  fixture_db_exec(db_, "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
                       "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'AABBCCDDEEFF')");
  struct Case {
    const char* values;  // temperature, pressure, humidity
    const char* alert;
  } cases[] = {
      {"100, 100000, 50", "0"},  {"100.01, 100000, 50", "1"}, {"0, 0, 0", "0"},
      {"-0.1, 100000, 50", "1"}, {"20, 200000, 100", "0"},     {"20, 200001, 50", "1"},
      {"20, 100000, 100.5", "1"}, {"NULL, NULL, NULL", "0"},
  };
  // One device row takes all the readings in turn, so the order also proves that an alert clears:
  // 100.01 sets it and the following 0, 0, 0 resets it. All rows carry time 5, so a reading with
  // an equal timestamp must still update the device.
  for (const Case& c : cases) {
    fixture_db_exec(db_, std::string("INSERT INTO data VALUES (1, 5, ") + c.values + ")");
    EXPECT_EQ(query("SELECT data_alert FROM devices"), c.alert) << c.values;
  }
  struct PowerCase {
    const char* percent;
    const char* alert;
  } power[] = {{"9.5", "1"}, {"10", "0"}, {"55", "0"}, {"NULL", "0"}};
  // The inserted alert column is 1 every time, so the 0 expected for 10, 55 and NULL shows that
  // power_alert is not a mere copy of it. With the default minimum of 10, only 9.5 is too low.
  for (const PowerCase& c : power) {
    fixture_db_exec(db_, std::string("INSERT INTO power (device_id, voltage, percent, alert) "
                                     "VALUES (1, 3000, ") + c.percent + ", 1)");
    EXPECT_EQ(query("SELECT power_alert FROM devices"), c.alert) << c.percent;
  }
  // The inserts give no time, so the database must fill it in. A NULL would make stoll throw and
  // fail the test.
  EXPECT_GT(std::stoll(query("SELECT power_timestamp FROM devices")), 1700000000);
}

TEST_F(DatabaseTest, SchemaVersionChecks) {
  // A deleted version row leaves open_db's version at 0, and 'abc' converts to 0 as well, so both
  // are refused like a stored '0'. The unknown key passes the version check and is refused later,
  // by merge_config.
  struct Case {
    const char* sql;
    bool opens;
  } cases[] = {
      {"DELETE FROM config WHERE key = 'db-schema-version'", false},
      {"UPDATE config SET value = '0' WHERE key = 'db-schema-version'", false},
      {"UPDATE config SET value = 'abc' WHERE key = 'db-schema-version'", false},
      {"UPDATE config SET value = '6' WHERE key = 'db-schema-version'", false},
      {"INSERT INTO config VALUES ('mystery', 1)", false},
      {"INSERT INTO config VALUES ('rest-port', 9999)", true},
  };
  for (const Case& c : cases) {
    // Declared before the server, so it is destroyed after it: the connection closes before the
    // directory goes.
    TempDir dir;
    TervolanOptions::reset();
    TervolanOptions::db_path = dir.file("c.db");
    fixture_db_create(TervolanOptions::db_path, 5);
    fixture_db_exec(TervolanOptions::db_path, c.sql);
    TervolanServer server;
    EXPECT_EQ(server.open_db(), c.opens) << c.sql;
  }
}

// A file the server refuses is left exactly as it was: no journal mode switched, no side files.
TEST_F(DatabaseTest, RefusedFilesAreLeftUntouched) {
  struct Case {
    const char* name;
    const char* sql;  // null: an empty file
  } cases[] = {
      {"empty file", nullptr},
      {"no schema version", "DELETE FROM config WHERE key = 'db-schema-version'"},
      {"newer schema", "UPDATE config SET value = '6' WHERE key = 'db-schema-version'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("r.db");
    if (c.sql) {
      fixture_db_create(path, 5);
      fixture_db_exec(path, c.sql);
    } else {
      // SQLite opens a file of zero bytes as a database without tables, so the refusal comes from
      // the query on config, not from the open.
      ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    }
    gchar* before = nullptr;
    gsize before_size = 0;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &before, &before_size, nullptr));
    GCharPtr before_owner(before);
    TervolanOptions::reset();
    TervolanOptions::db_path = path;
    {
      TervolanServer server;
      EXPECT_FALSE(server.open_db());
    }
    gchar* after = nullptr;
    gsize after_size = 0;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &after, &after_size, nullptr));
    GCharPtr after_owner(after);
    // Database files contain zero bytes, so the strings are built with explicit sizes; otherwise
    // the comparison would stop at the first one.
    EXPECT_EQ(std::string(before, before_size), std::string(after, after_size));
    EXPECT_FALSE(g_file_test((path + "-wal").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test((path + "-shm").c_str(), G_FILE_TEST_EXISTS));
  }
}

// open_db passes SQLITE_OPEN_READWRITE without the create flag, so a mistyped path fails instead
// of leaving a new empty database behind.
TEST_F(DatabaseTest, MissingFileIsNotCreated) {
  TervolanServer server;
  EXPECT_FALSE(server.open_db());
  EXPECT_FALSE(g_file_test(db_.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(DatabaseTest, StoredConfigFillsOnlyUnsetSettings) {
  fixture_db_create(db_, 5);
  fixture_db_exec(db_, "INSERT INTO config VALUES ('rest-port', '9001abc'), "
                       "('cron-interval', 77), ('max-data-age', 0), ('verbose', 'true'), "
                       "('rest-static-root', 'site'), ('smtp-server', 'mail.local'), "
                       "('email-from', NULL)");
  // Set before open_db, this stands for a command-line value. merge_config skips the stored row
  // before parsing it, so '9001abc', which stored_int would reject, does no harm here.
  TervolanOptions::port = 7000;
  TervolanOptions::cron_interval = 0;  // 0 counts as absent
  TervolanServer server;
  ASSERT_TRUE(server.open_db());
  EXPECT_EQ(TervolanOptions::port, 7000);
  EXPECT_EQ(TervolanOptions::cron_interval, 77);
  EXPECT_EQ(TervolanOptions::max_data_age, 1209600);  // stored 0: the default fills it
  EXPECT_TRUE(TervolanOptions::verbose);
  EXPECT_EQ(TervolanOptions::www_path, "site");
  EXPECT_EQ(TervolanOptions::smtp_server, "mail.local");
  // A stored NULL leaves the setting unset, just as an absent row does.
  EXPECT_FALSE(TervolanOptions::email_from);
  EXPECT_FALSE(TervolanOptions::email_to);
}

TEST_F(DatabaseTest, StoreConfigWritesTheEightMergedSettings) {
  fixture_db_create(db_, 5);
  TervolanOptions::port = 9000;
  TervolanOptions::email_to = "a@x, b@y";
  TervolanServer server;
  ASSERT_TRUE(server.open_db());
  ASSERT_TRUE(server.store_config());
  // Unset text settings are still written, as NULL rows. The firmware URL, the sync mode and the
  // summary age get a row only once they have a value, so they are not expected here.
  EXPECT_EQ(query("SELECT key, value FROM config WHERE key != 'db-schema-version' ORDER BY key"),
            "cron-interval|3600\nemail-from|NULL\nemail-to|a@x, b@y\nmax-data-age|1209600\n"
            "rest-port|9000\nrest-static-root|www\nsmtp-server|NULL\nverbose|false");
  // Storing twice replaces the rows instead of adding new ones.
  ASSERT_TRUE(server.store_config());
  // Nine is the eight settings plus db-schema-version, which store_config does not write.
  EXPECT_EQ(query("SELECT count(*) FROM config"), "9");
}

TEST_F(DatabaseTest, LatestFirmwareIsLoaded) {
  fixture_db_create(db_, 5);
  {
    TervolanServer server;
    ASSERT_TRUE(server.open_db());
    EXPECT_EQ(server.latest_fw_version(), 0);
    EXPECT_EQ(server.latest_fw_filename(), "");
  }
  // The highest version is neither first nor last in insertion order, so the test passes only if
  // the lookup sorts by version.
  fixture_db_exec(db_, "INSERT INTO firmware VALUES (12, '/fw/12.bin', 'a'), "
                       "(30, '/fw/30.bin', 'b'), (7, '/fw/7.bin', 'c')");
  TervolanServer server;
  ASSERT_TRUE(server.open_db());
  EXPECT_EQ(server.latest_fw_version(), 30);
  EXPECT_EQ(server.latest_fw_filename(), "/fw/30.bin");
}

TEST_F(DatabaseTest, LogStoresLevelAndTextAndUsesWal) {
  fixture_db_create(db_, 5);
  TervolanServer server;
  ASSERT_TRUE(server.open_db());
  EXPECT_TRUE(server.can_store_log());
  // The quotes arrive unchanged because insert_log binds the message as a parameter instead of
  // building it into the SQL. GLib's level flags are stored as numbers: warning is 1 << 4 = 16 and
  // info is 1 << 6 = 64.
  server.log(G_LOG_LEVEL_WARNING, "Warning: it's 'quoted'");
  server.log(G_LOG_LEVEL_INFO, "trace");
  EXPECT_EQ(query("SELECT level, message FROM server_logs ORDER BY id"),
            "16|Warning: it's 'quoted'\n64|trace");
  // WAL mode is recorded in the file itself, so a query that goes by the path sees it too.
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
}

}  // namespace
