/*
 * Runs the server's database start-up and its later reads and writes against real files in
 * temporary directories. A typical test creates a file at a chosen schema version, alters it with
 * SQL, opens a server on it, and then checks the settings, the warnings or the rows. The rows are
 * read back by path through the fixture helpers, so the checks see what reached the file rather
 * than what the server believes. Block scopes matter here: leaving one destroys the server before
 * the file is read, compared or opened again. GLib's default log handler, the working directory
 * and the quota file system belong to the whole process, so the tests that change them put them
 * back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/c_ptr.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/quota_vfs.h"
#include "tests/support/temp_dir.h"

namespace {

// Collects the warnings logged while it lives (the tests run without the server's log handler).
class WarningLog {
 public:
  // Declare it before the server whose warnings it collects: the server is then destroyed first,
  // and the handler never holds a pointer to a dead collector. The previous handler is kept so
  // that the destructor can put it back.
  WarningLog() {
    previous_ = g_log_set_default_handler(
        [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer self) {
          // GLib passes the level as a bit mask that can carry flags such as the fatal one, so the
          // warning bit is tested instead of comparing for equality.
          if (level & G_LOG_LEVEL_WARNING)
            static_cast<WarningLog*>(self)->lines_.push_back(message);
        },
        this);
  }
  ~WarningLog() { g_log_set_default_handler(previous_, nullptr); }
  // Joins the lines into one text, each ended by a newline, so a test can search it with find() or
  // compare it with "" to prove that nothing was logged.
  std::string all() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 private:
  GLogFunc previous_;
  std::vector<std::string> lines_;
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from settings with nothing set, so the database path is the one thing given. Tests
    // that open several servers in a loop repeat this reset themselves, or one case's options
    // would leak into the next.
    settings_ = {};
    settings_.db_path = db_;
  }
  std::string query(const std::string& sql) { return fixture_db_query(db_, sql); }

  // Must stay declared before db_, whose initializer asks it for a path; members are built in
  // declaration order.
  TempDir dir_;
  std::string db_ = dir_.file("t.db");
  TervolanSettings settings_;  // the command line's
};

// Puts one user and one device into a file of each older version and upgrades it, so the new
// columns, tables and triggers are checked on a row that was there before the upgrade.
TEST_F(DatabaseTest, UpgradesEveryOldVersionToTheCurrentSchema) {
  for (int version = 1; version < kTervolanDbSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    std::string path = dir_.file("v" + std::to_string(version) + ".db");
    fixture_db_create(path, version);
    // Names just the columns that the tables of all these versions have, so the same SQL works
    // from version 1 on.
    fixture_db_exec(path,
                    "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
                    "INSERT INTO devices (id, user_id, mac) VALUES (7, 1, 'AABBCCDDEEFF');");
    settings_ = {};
    settings_.db_path = path;
    {
      // The block closes the server's connection before the upgraded file is queried and changed
      // from outside.
      TervolanServer server(settings_);
      ASSERT_TRUE(server.open_db());
    }
    EXPECT_EQ(fixture_db_query(path, "SELECT value FROM config WHERE key = 'db-schema-version'"),
              std::to_string(kTervolanDbSchemaVersion));
    // Incremental: the cleanup gives the pages it frees back to the file system.
    EXPECT_EQ(fixture_db_query(path, "PRAGMA auto_vacuum"), "2");
    // The version-5 columns with their defaults, and the version-2 column, on the old row.
    EXPECT_EQ(fixture_db_query(path,
                               "SELECT firmware_version, temperature_max, pressure_max, "
                               "battery_min, email_alerts, remind_interval, data_alert, "
                               "email_timestamp, temperature FROM devices"),
              "0|100.0|200000.0|10.0|0|3600|0|0|NULL");
    // Seven names are listed, so 7 means that none is missing. They are of several kinds:
    // device_battery_update, for example, is a trigger.
    EXPECT_EQ(fixture_db_query(path,
                               "SELECT count(*) FROM sqlite_master WHERE name IN "
                               "('firmware', 'server_logs', 'device_battery_update', "
                               "'device_data_update', 'data_device_time', 'data_hourly', "
                               "'power_hourly')"),
              "7");
    // The summaries belong to their device: deleting it takes them along.
    fixture_db_exec(path,
                    "PRAGMA foreign_keys = 1;"
                    "INSERT INTO data_hourly (device_id, hour, n) VALUES (7, 3600, 1);"
                    "DELETE FROM devices WHERE id = 7;"
                    "INSERT INTO devices (id, user_id, mac) VALUES (7, 1, 'AABBCCDDEEFF');");
    EXPECT_EQ(fixture_db_query(path, "SELECT count(*) FROM data_hourly"), "0");
    // The new triggers keep the latest readings.
    fixture_db_exec(path,
                    "INSERT INTO data VALUES (7, 1000, 21.5, 101325, 40);"
                    "INSERT INTO power (device_id, voltage, percent, alert) "
                    "VALUES (7, 3700, 80, 0)");
    // The readings went into data and power, so finding them on the devices row shows that the
    // triggers copied them. 101325 comes back as 101325.0 because the column stores floating-point
    // numbers, while the timestamp stays the integer 1000.
    EXPECT_EQ(fixture_db_query(path,
                               "SELECT temperature, pressure, humidity, data_timestamp, "
                               "battery_voltage, battery_level FROM devices"),
              "21.5|101325.0|40.0|1000|3700.0|80.0");
  }
}

// Every login of an earlier version could do everything: the upgrade keeps them administrators,
// and the start-up warns, while more than one is left, until their owner chooses. MACs that
// differ only in case are reported, not merged.
TEST_F(DatabaseTest, UpgradedLoginsStayAdministratorsWithAWarning) {
  fixture_db_create(db_, 6);  // the last version without roles
  fixture_db_exec(db_,
                  "INSERT INTO users (id, name, pass) VALUES (1, 'alice', 'a'), (2, 'bob', 'b');"
                  "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'a11ce0000042'), "
                  "(2, 2, 'A11CE0000042'), (3, 1, 'B0B000000001');");
  {
    WarningLog warnings;
    TervolanServer server(settings_);
    ASSERT_TRUE(server.open_db());
    EXPECT_NE(warnings.all().find("Every login of the upgraded database is an administrator "
                                  "(alice, bob)"),
              std::string::npos)
        << warnings.all();
    // Devices 1 and 2 hold the same MAC in lower and upper case and belong to users 1 and 2, which
    // gives the two ids and the "2 different users". Device 3 has a MAC of its own and must not
    // appear.
    EXPECT_NE(warnings.all().find("MAC a11ce0000042 is spelled in different case by devices 1, 2 "
                                  "(of 2 different users)"),
              std::string::npos)
        << warnings.all();
  }
  EXPECT_EQ(query("SELECT name, role, owner_id FROM users ORDER BY id"),
            "alice|admin|NULL\nbob|admin|NULL");
  // Still three rows: the two spellings of one MAC were reported, and neither device was dropped.
  EXPECT_EQ(query("SELECT count(*) FROM devices"), "3");
  // Once only one administrator is left, the start-up is quiet about it.
  fixture_db_exec(db_, "UPDATE users SET role = 'user' WHERE name = 'bob'");
  // Opens the file a second time, now at the current version, with bob reduced to a plain user.
  // The search is for the word "administrator" rather than for an empty log, because the MAC pair
  // is still in the file and may be warned about again.
  WarningLog warnings;
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  EXPECT_EQ(warnings.all().find("administrator"), std::string::npos) << warnings.all();
}

// Two administrators alone are no reason to warn. The warning is for files that came through the
// upgrade, and this one was created at the current version.
TEST_F(DatabaseTest, AFreshDatabaseWithTwoAdministratorsIsQuiet) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  fixture_db_exec(db_,
                  "INSERT INTO users (name, pass, role) VALUES ('a', 'x', 'admin'), "
                  "('b', 'y', 'admin')");
  WarningLog warnings;
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  EXPECT_EQ(warnings.all(), "");
}

// Giving freed pages back needs the file rewritten once (VACUUM), which the upgrade does before
// the server listens: the rows stay, the freed pages go, and the log the rewrite went through is
// emptied.
TEST_F(DatabaseTest, UpgradeRewritesTheFileToGiveFreedPagesBack) {
  fixture_db_create(db_, 7);
  fixture_db_exec(db_, kTervolanIndexesSql);  // as the server of version 7 left it
  // Writes 40000 readings with timestamps 1 to 40000 and then deletes those up to 30000, which
  // leaves 10000 rows and a long list of free pages. The file is put into WAL mode before the
  // delete, as a running server would have it.
  std::string rows =
      "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
      "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa');"
      "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n "
      "WHERE v < 40000) INSERT INTO data SELECT 1, v, v % 30, 1000, 40 FROM n;"
      "PRAGMA journal_mode = WAL;"
      "DELETE FROM data WHERE timestamp <= 30000;";
  fixture_db_exec(db_, rows);
  ASSERT_EQ(query("PRAGMA auto_vacuum"), "0");
  // Checks the starting point: without free pages in the file, the later freelist_count of 0 would
  // prove nothing.
  ASSERT_GT(std::stoi(query("PRAGMA freelist_count")), 50);
  {
    TervolanServer server(settings_);
    ASSERT_TRUE(server.open_db());
    // Has to be read while the server is still open, because SQLite normally removes the -wal file
    // when the last connection closes.
    EXPECT_EQ(std::string(read_file(db_ + "-wal")).size(), 0u);
  }
  EXPECT_EQ(query("PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(query("PRAGMA freelist_count"), "0");
  // The rows left are 30001 to 40000 with temperature v % 30. That is 333 full cycles of 435, or
  // 144855, plus the remainders 1 to 10, or 55: together 144910. A row lost or altered by the
  // rewrite would show in the count, the minimum or the sum.
  EXPECT_EQ(query("SELECT count(*), min(timestamp), sum(temperature) FROM data"),
            "10000|30001|144910.0");
}

// A disk too full for the rewrite: the server starts all the same on the upgraded file, which
// keeps its free pages for new rows, and says so.
TEST_F(DatabaseTest, UpgradeWithoutRoomForTheRewriteStillServes) {
  fixture_db_create(db_, 7);
  // The filler is 1000 rows of 1000 random bytes, about 1 MB, which makes a full copy of the file
  // much larger than the upgrade's own changes.
  fixture_db_exec(db_,
                  "PRAGMA journal_mode = WAL;"
                  "CREATE TABLE filler (x); WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL "
                  "SELECT v + 1 FROM n WHERE v < 1000) INSERT INTO filler SELECT randomblob(1000) "
                  "FROM n;");
  quota_vfs::install();
  query("SELECT 1");                                      // the file and its log count from here
  // The 512 KiB left over are enough for the schema changes but not for a second copy of about 1
  // MB, so the upgrade commits and the VACUUM after it fails.
  quota_vfs::set_limit(quota_vfs::used() + (512 << 10));  // less than the file's 1 MiB again
  {
    WarningLog warnings;
    TervolanServer server(settings_);
    // EXPECT and not ASSERT: an ASSERT that fails returns from the test at once, and the quota
    // file system would stay installed for the tests that follow.
    EXPECT_TRUE(server.open_db());
    EXPECT_NE(warnings.all().find("space freed by the cleanup stays in the file"),
              std::string::npos)
        << warnings.all();
  }
  // The server is gone by now, so no connection of its own still uses the quota file system when
  // it is uninstalled.
  quota_vfs::set_limit(std::numeric_limits<sqlite3_int64>::max());
  quota_vfs::uninstall();
  // The version has moved on although auto_vacuum is still 0: the failed rewrite does not undo the
  // upgrade, and the filler rows are all there.
  EXPECT_EQ(query("SELECT value FROM config WHERE key = 'db-schema-version'"),
            std::to_string(kTervolanDbSchemaVersion));
  EXPECT_EQ(query("PRAGMA auto_vacuum"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM filler"), "1000");
}

TEST_F(DatabaseTest, FailedUpgradeRollsBackToTheOldVersion) {
  fixture_db_create(db_, 4);
  // The upgrade from version 4 expects this trigger, so its absence makes a step fail partway.
  fixture_db_exec(db_, "DROP TRIGGER device_battery_update");
  TervolanServer server(settings_);
  EXPECT_FALSE(server.open_db());
  EXPECT_EQ(query("SELECT value FROM config WHERE key = 'db-schema-version'"), "4");
  // battery_min is one of the columns the upgrade adds. Its absence, with the version still 4,
  // shows that the schema changes and the version row are undone together.
  EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('devices') WHERE name = 'battery_min'"),
            "0");
}

// With the default limits, a temperature of 0 to 100, a pressure up to 200000 and a humidity up to
// 100 raise no alert, and the limits themselves still count as good. 100 gives 0 and 100.01 gives
// 1; 200000 gives 0 and 200001 gives 1. A missing reading raises no alert either.
TEST_F(DatabaseTest, TriggerAlertBoundsAreInclusive) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  fixture_db_exec(db_,
                  "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
                  "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'AABBCCDDEEFF')");
  struct Case {
    const char* values;  // temperature, pressure, humidity
    const char* alert;
  } cases[] = {
      {"100, 100000, 50", "0"},   {"100.01, 100000, 50", "1"}, {"0, 0, 0", "0"},
      {"-0.1, 100000, 50", "1"},  {"20, 200000, 100", "0"},    {"20, 200001, 50", "1"},
      {"20, 100000, 100.5", "1"}, {"NULL, NULL, NULL", "0"},
  };
  // All cases write to the same device in turn, so the order tests clearing as well: "0, 0, 0"
  // follows a reading that set the alert and must bring the flag back to 0.
  for (const Case& c : cases) {
    fixture_db_exec(db_, std::string("INSERT INTO data VALUES (1, 5, ") + c.values + ")");
    EXPECT_EQ(query("SELECT data_alert FROM devices"), c.alert) << c.values;
  }
  struct PowerCase {
    const char* percent;
    const char* alert;
  } power[] = {{"9.5", "1"}, {"10", "0"}, {"55", "0"}, {"NULL", "0"}};
  // The row's own alert column is 1 in every case, yet power_alert must follow the percentage
  // against battery_min, which is 10 by default: 9.5 sets it, 10 does not, and an unknown
  // percentage does not.
  for (const PowerCase& c : power) {
    fixture_db_exec(db_, std::string("INSERT INTO power (device_id, voltage, percent, alert) "
                                     "VALUES (1, 3000, ") +
                             c.percent + ", 1)");
    EXPECT_EQ(query("SELECT power_alert FROM devices"), c.alert) << c.percent;
  }
  // The power rows were inserted without a time, so a recent Unix time in seconds here has to come
  // from the clock.
  EXPECT_GT(std::stoll(query("SELECT power_timestamp FROM devices")), 1700000000);
}

// A version that is missing, 0, not a number or newer than the server knows stops the start, and
// so does a config key the server does not know. The last case shows that an extra row with a
// known key is accepted.
TEST_F(DatabaseTest, SchemaVersionChecks) {
  struct Case {
    const char* sql;
    bool opens;
  } cases[] = {
      {"DELETE FROM config WHERE key = 'db-schema-version'", false},
      {"UPDATE config SET value = '0' WHERE key = 'db-schema-version'", false},
      {"UPDATE config SET value = 'abc' WHERE key = 'db-schema-version'", false},
      {"UPDATE config SET value = '99' WHERE key = 'db-schema-version'", false},
      {"INSERT INTO config VALUES ('mystery', 1)", false},
      {"INSERT INTO config VALUES ('rest-port', 9999)", true},
  };
  for (const Case& c : cases) {
    // A new directory and file for each case, so that damage done by one case cannot decide the
    // result of the next.
    TempDir dir;
    settings_ = {};
    settings_.db_path = dir.file("c.db");
    fixture_db_create(settings_.db_path, kTervolanDbSchemaVersion);
    fixture_db_exec(settings_.db_path, c.sql);
    TervolanServer server(settings_);
    EXPECT_EQ(server.open_db(), c.opens) << c.sql;
  }
}

// A file the server refuses, or whose upgrade fails, is left exactly as it was: no journal mode
// switched, no index created, no side files.
TEST_F(DatabaseTest, RefusedFilesAreLeftUntouched) {
  struct Case {
    // Names the case in a failure's trace; the SQL alone would not say what is being tried.
    const char* name;
    int version;
    const char* sql;  // null: an empty file
  } cases[] = {
      {"empty file", kTervolanDbSchemaVersion, nullptr},
      {"no schema version", kTervolanDbSchemaVersion,
       "DELETE FROM config WHERE key = 'db-schema-version'"},
      {"newer schema", kTervolanDbSchemaVersion,
       "UPDATE config SET value = '99' WHERE key = 'db-schema-version'"},
      {"unknown config key", kTervolanDbSchemaVersion,
       "INSERT INTO config VALUES ('colour', 'blue')"},
      {"upgrade without the old trigger", 4, "DROP TRIGGER device_battery_update"},
      {"upgrade of a table that has a new column", 4,
       "ALTER TABLE devices ADD battery_min DOUBLE NOT NULL DEFAULT 10"},
      {"upgrade of an old version", 1, "ALTER TABLE devices ADD email_alerts BOOLEAN"},
      // The upgrade's statements all succeed, but its commit does not: a deferred foreign key
      // broken by a trigger on the version row.
      {"upgrade whose commit fails", 4,
       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER orphan AFTER UPDATE ON config BEGIN INSERT INTO child VALUES (42); END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("r.db");
    if (c.sql) {
      fixture_db_create(path, c.version);
      fixture_db_exec(path, c.sql);
    } else {
      // A file of zero bytes is a valid empty database to SQLite, so the refusal has to come from
      // the server finding no schema version in it.
      ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    }
    // Taken after the fixture has finished its changes, so any difference found later is the
    // server's doing.
    const std::string before = read_file(path);
    settings_ = {};
    settings_.db_path = path;
    {
      // The server is destroyed before the comparison, so what closing the connection writes or
      // leaves behind is checked too.
      TervolanServer server(settings_);
      EXPECT_FALSE(server.open_db());
    }
    // Compared as a plain condition, since EXPECT_EQ would print both binary files when they
    // differ.
    EXPECT_TRUE(read_file(path) == before) << "the file changed";
    // The -wal and -shm files would come from write-ahead logging, the -journal file from a
    // rollback transaction left behind.
    for (const char* side : {"-wal", "-shm", "-journal"})
      EXPECT_FALSE(g_file_test((path + side).c_str(), G_FILE_TEST_EXISTS)) << side;
  }
}

// SQLite's plain open creates a file that does not exist. The server must not do that, or a
// mistyped path would leave an empty database there.
TEST_F(DatabaseTest, MissingFileIsNotCreated) {
  TervolanServer server(settings_);
  EXPECT_FALSE(server.open_db());
  EXPECT_FALSE(g_file_test(db_.c_str(), G_FILE_TEST_EXISTS));
}

// Settings given before the start win over stored rows: port 7000 stays although 9001 is stored.
// Unset ones take the stored value, and whatever is still missing takes its default. Values may be
// stored as text ('9001') or as integers (77).
TEST_F(DatabaseTest, StoredConfigFillsOnlyUnsetSettings) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  fixture_db_exec(db_,
                  "INSERT INTO config VALUES ('rest-port', '9001'), "
                  "('cron-interval', 77), ('max-data-age', 0), ('verbose', 'true'), "
                  "('rest-static-root', 'site'), ('smtp-server', 'mail.local'), "
                  "('email-from', NULL)");
  settings_.port = 7000;
  settings_.cron_interval = 0;  // 0 counts as absent
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  EXPECT_EQ(server.settings().port, 7000);
  EXPECT_EQ(server.settings().cron_interval, 77);
  EXPECT_EQ(server.settings().max_data_age, 1209600);  // stored 0: the default fills it
  EXPECT_TRUE(server.settings().verbose);
  EXPECT_EQ(server.settings().www_path, "site");
  EXPECT_EQ(server.settings().smtp_server, "mail.local");
  // A stored NULL (email-from) and a row that does not exist (email-to) both leave the setting
  // unset.
  EXPECT_FALSE(server.settings().email_from);
  EXPECT_FALSE(server.settings().email_to);
}

// A stored value outside what the options and the API accept is a warning naming it, and the
// default applies; the row itself is left alone.
TEST_F(DatabaseTest, StoredSettingsOutOfRangeGiveWayToTheDefaults) {
  // Each value is an SQL literal, so -100 and '-100' cover a number and a text in the column, and
  // both must give the same warning. Numbers must be digits throughout: ' 60', '+60' and '3600 s'
  // are refused. Zero is accepted silently for max-data-age but draws a warning for cron-interval
  // and rest-port.
  struct Case {
    const char* key;
    const char* value;    // SQL literal
    const char* result;   // the setting afterwards
    const char* warning;  // null: none
  } cases[] = {
      {"max-data-age", "-100", "1209600", "max-data-age = '-100' ("},
      {"max-data-age", "'-100'", "1209600", "max-data-age = '-100' ("},
      {"max-data-age", "99999999999", "1209600", "max-data-age = '99999999999' ("},
      {"max-data-age", "'3600 s'", "1209600", "max-data-age = '3600 s' ("},
      {"max-data-age", "86400.5", "1209600", "max-data-age = '86400.5' ("},
      {"max-data-age", "NULL", "1209600", "max-data-age = NULL ("},
      {"max-data-age", "0", "1209600", nullptr},  // 0 stands for "not set", as for the option
      {"max-data-age", "'86400'", "86400", nullptr},
      {"cron-interval", "0", "3600", "cron-interval = '0' ("},
      {"cron-interval", "-1", "3600", "cron-interval = '-1' ("},
      {"cron-interval", "' 60'", "3600", "cron-interval = ' 60' ("},
      {"cron-interval", "'+60'", "3600", "cron-interval = '+60' ("},
      {"cron-interval", "60", "60", nullptr},
      {"rest-port", "'9001abc'", "8080", "rest-port = '9001abc' (a port from 1 to 65535"},
      {"rest-port", "70000", "8080", "rest-port = '70000' ("},
      {"rest-port", "0", "8080", "rest-port = '0' ("},
      {"rest-port", "'65535'", "65535", nullptr},
      {"verbose", "'TRUE'", "false", "verbose = 'TRUE' (\"true\" or \"false\" expected)"},
      {"verbose", "1", "false", "verbose = '1' ("},
      {"verbose", "'false'", "false", nullptr},
      {"verbose", "'true'", "true", nullptr},
      {"synchronous", "'full'", "full", nullptr},
      {"synchronous", "'normal'", "normal", nullptr},
      {"synchronous", "'FULL'", "unset", "synchronous = 'FULL' (\"normal\" or \"full\" expected)"},
      {"synchronous", "2", "unset", "synchronous = '2' ("},
  };
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  for (const Case& c : cases) {
    std::string key = c.key;
    SCOPED_TRACE(key + " = " + c.value);
    settings_ = {};
    settings_.db_path = db_;
    // The cases share one file, so the previous case's row is removed first. The schema version
    // row has to stay, or the server would refuse to open the file.
    fixture_db_exec(db_,
                    "DELETE FROM config WHERE key <> 'db-schema-version';"
                    "INSERT INTO config VALUES ('" +
                        key + "', " + c.value + ")");
    // quote() keeps the stored type visible, '-100' for a text and -100 for an integer, so the
    // last check would also notice a row rewritten with the same value in another type.
    const std::string row_sql = "SELECT quote(value) FROM config WHERE key = '" + key + "'";
    const std::string row = query(row_sql);
    WarningLog warnings;
    std::string result;
    {
      TervolanServer server(settings_);
      ASSERT_TRUE(server.open_db());
      const TervolanSettings& in_force = server.settings();
      // Brings the setting under test into text form, so that one table serves numbers, flags and
      // the optional sync mode. The copy is made inside the block because in_force refers to the
      // server's own settings.
      result = key == "rest-port"       ? std::to_string(in_force.port)
               : key == "cron-interval" ? std::to_string(in_force.cron_interval)
               : key == "max-data-age"  ? std::to_string(in_force.max_data_age)
               : key == "synchronous"   ? in_force.synchronous.value_or("unset")
               : in_force.verbose       ? "true"
                                        : "false";
    }
    EXPECT_EQ(result, c.result);
    if (c.warning) {
      // The expected text runs up to the opening bracket, so it pins the key and the value as
      // printed while leaving most of the explanations free to change.
      EXPECT_NE(warnings.all().find(std::string("Ignoring the stored setting ") + c.warning),
                std::string::npos)
          << warnings.all();
      EXPECT_NE(warnings.all().find("the default applies"), std::string::npos);
    } else {
      EXPECT_EQ(warnings.all(), "");
    }
    EXPECT_EQ(query(row_sql), row);
  }
}

// A row the command line overrides is not used, so it is not judged either.
TEST_F(DatabaseTest, OptionsWinOverBadStoredSettings) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  // Either row would be warned about if it were used, so the empty log below shows that overridden
  // rows are skipped before they are checked.
  fixture_db_exec(db_, "INSERT INTO config VALUES ('max-data-age', -100), ('rest-port', 'x')");
  settings_.max_data_age = 600;
  settings_.port = 9000;
  WarningLog warnings;
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  EXPECT_EQ(server.settings().max_data_age, 600);
  EXPECT_EQ(server.settings().port, 9000);
  EXPECT_EQ(warnings.all(), "");
}

// The web root the server starts with bounds what the API may later choose: it is remembered as
// it resolved at start-up, whichever source gave it.
TEST_F(DatabaseTest, StartWebRootIsRememberedResolved) {
  ASSERT_EQ(g_mkdir_with_parents(dir_.file("site/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir_.file("site").c_str(), dir_.file("link").c_str()), 0);
  // With a null buffer, realpath() allocates its result with malloc, hence free as the deleter.
  // Resolving the expected path as well keeps the test valid where the temporary directory itself
  // lies behind a symbolic link.
  CPtr<char, free> real_site(realpath(dir_.file("site").c_str(), nullptr));
  struct Case {
    const char* option;  // null: none
    const char* stored;  // null: no row
    std::string remembered;
  } cases[] = {
      {nullptr, nullptr, "www"},  // the default, which does not exist here
      {nullptr, "link", std::string(real_site.get())},
      {"site/sub/..", "elsewhere", std::string(real_site.get())},
  };
  GCharPtr cwd(g_get_current_dir());
  // The web roots in the table are relative, so they are resolved against the process's working
  // directory, which is put back after the loop.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remembered);
    TempDir db_dir;
    settings_ = {};
    settings_.db_path = db_dir.file("w.db");
    fixture_db_create(settings_.db_path, kTervolanDbSchemaVersion);
    if (c.stored)
      fixture_db_exec(
          settings_.db_path,
          std::string("INSERT INTO config VALUES ('rest-static-root', '") + c.stored + "')");
    if (c.option) settings_.www_path = c.option;
    TervolanServer server(settings_);
    ASSERT_TRUE(server.open_db());
    EXPECT_EQ(server.settings().start_www_path, c.remembered);
  }
  ASSERT_EQ(chdir(cwd.get()), 0);
}

// Stores the settings as merged: the given port and addressee, the defaults for the rest, and NULL
// for the mail settings that have no value. The firmware address and the sync mode are not set
// here and get no row at all.
TEST_F(DatabaseTest, StoreConfigWritesTheEightMergedSettings) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  settings_.port = 9000;
  settings_.email_to = "a@x, b@y";
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  ASSERT_TRUE(server.store_config());
  EXPECT_EQ(query("SELECT key, value FROM config WHERE key != 'db-schema-version' ORDER BY key"),
            "cron-interval|3600\nemail-from|NULL\nemail-to|a@x, b@y\nmax-data-age|1209600\n"
            "rest-port|9000\nrest-static-root|www\nsmtp-server|NULL\nverbose|false");
  // Storing twice replaces the rows instead of adding new ones.
  ASSERT_TRUE(server.store_config());
  // Nine rows are the eight settings and the schema version, which the store leaves in place.
  EXPECT_EQ(query("SELECT count(*) FROM config"), "9");
}

// A store that fails on any row stores none of them and says so.
TEST_F(DatabaseTest, FailedStoreKeepsTheOldRows) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  // Set so that the store writes a firmware-url row, the one the trigger below rejects.
  settings_.firmware_url = "https://fw.example";
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  ASSERT_TRUE(server.store_config());
  const std::string before = query("SELECT key, value FROM config ORDER BY key");
  fixture_db_exec(db_,
                  "CREATE TRIGGER no_firmware BEFORE INSERT ON config "
                  "WHEN new.key = 'firmware-url' BEGIN SELECT RAISE(ABORT, 'no room'); END");
  // A change the failing store would write. If the rows written before the failure were kept,
  // max-data-age would read 60 in the comparison below.
  server.settings().max_data_age = 60;
  EXPECT_FALSE(server.store_config());
  EXPECT_EQ(query("SELECT key, value FROM config ORDER BY key"), before);
  fixture_db_exec(db_, "DROP TRIGGER no_firmware");
  // The same store succeeds once the trigger is gone, so the failure left no half-open transaction
  // on the connection and the new value stayed in the settings.
  EXPECT_TRUE(server.store_config());
  EXPECT_EQ(query("SELECT value FROM config WHERE key = 'max-data-age'"), "60");
}

// Log lines that could not be stored are printed, and warnings among them are stored in order
// before the next line once the table can be written again.
TEST_F(DatabaseTest, UnstoredWarningsAreKeptForLater) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  // Makes each insert into the log table fail with a text of its own, standing in for a disk that
  // is full.
  fixture_db_exec(db_,
                  "CREATE TRIGGER full BEFORE INSERT ON server_logs "
                  "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  testing::internal::CaptureStderr();
  server.log(G_LOG_LEVEL_WARNING, "Warning: first");
  server.log(G_LOG_LEVEL_INFO, "trace");
  server.log(G_LOG_LEVEL_WARNING, "Warning: second");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Warning: first\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("trace\n"), std::string::npos) << printed;
  // SQLite's error text is printed too, so standard error tells why the lines were not stored.
  EXPECT_NE(printed.find("disk full"), std::string::npos) << printed;
  EXPECT_EQ(query("SELECT count(*) FROM server_logs"), "0");
  fixture_db_exec(db_, "DROP TRIGGER full");
  server.log(G_LOG_LEVEL_MESSAGE, "back");
  // 16, 32 and 64 are GLib's bits for warning, message and info. Ordered by id, the two kept
  // warnings come before the line that found the table writable again; the info line "trace" was
  // printed but not kept.
  EXPECT_EQ(query("SELECT level, message FROM server_logs ORDER BY id"),
            "16|Warning: first\n16|Warning: second\n32|back");
}

// An empty catalogue gives version 0 and an empty name. Otherwise the highest version wins,
// whatever the order of insertion: 30 is chosen although 7 was added last. The catalogue is read
// when the file is opened, so a second server is needed to see the new rows.
TEST_F(DatabaseTest, LatestFirmwareIsLoaded) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  {
    TervolanServer server(settings_);
    ASSERT_TRUE(server.open_db());
    EXPECT_EQ(server.latest_fw_version(), 0);
    EXPECT_EQ(server.latest_fw_filename(), "");
  }
  fixture_db_exec(db_,
                  "INSERT INTO firmware VALUES (12, '/fw/12.bin', 'a'), "
                  "(30, '/fw/30.bin', 'b'), (7, '/fw/7.bin', 'c')");
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  EXPECT_EQ(server.latest_fw_version(), 30);
  EXPECT_EQ(server.latest_fw_filename(), "/fw/30.bin");
}

TEST_F(DatabaseTest, LogStoresLevelAndTextAndUsesWal) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  EXPECT_TRUE(server.can_store_log());
  // The quotes in the message must arrive unchanged, which they would not if the text were pasted
  // into the SQL.
  server.log(G_LOG_LEVEL_WARNING, "Warning: it's 'quoted'");
  server.log(G_LOG_LEVEL_INFO, "trace");
  EXPECT_EQ(query("SELECT level, message FROM server_logs ORDER BY id"),
            "16|Warning: it's 'quoted'\n64|trace");
  // WAL mode is recorded in the database file, so a connection other than the server's reports it
  // as well.
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
}

// The sync mode applies to the server's connection, and is stored only once it is set.
TEST_F(DatabaseTest, SynchronousModeIsAppliedAndStored) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  auto mode_of = [](sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &stmt, nullptr);
    SqliteStmtPtr owner(stmt);
    return sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  };
  {
    TervolanServer server(settings_);
    ASSERT_TRUE(server.open_db());
    EXPECT_EQ(mode_of(server.database().db()), 1);  // NORMAL
    ASSERT_TRUE(server.store_config());
    EXPECT_EQ(query("SELECT count(*) FROM config WHERE key = 'synchronous'"), "0");
  }
  settings_ = {};
  settings_.db_path = db_;
  settings_.synchronous = "full";
  {
    TervolanServer server(settings_);
    ASSERT_TRUE(server.open_db());
    EXPECT_EQ(mode_of(server.database().db()), 2);  // FULL
    ASSERT_TRUE(server.store_config());
  }
  // No sync mode is given this time, so "full" can come from the stored row alone, and it must
  // reach the connection as well as the settings.
  settings_ = {};
  settings_.db_path = db_;
  TervolanServer server(settings_);
  ASSERT_TRUE(server.open_db());
  EXPECT_EQ(server.settings().synchronous, "full");
  EXPECT_EQ(mode_of(server.database().db()), 2);
}

}  // namespace
