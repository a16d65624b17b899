// The real tervoland binary against real database files: start-up, options, configuration,
// upgrades and logging.
#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

class StartupTest : public ::testing::Test {
 protected:
  std::string query(const std::string& sql) { return fixture_db_query(db_, sql); }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), bin_path("tervoland"));
    return run_program(args);
  }
  std::string stored(const char* key) {
    return query(std::string("SELECT value FROM config WHERE key = '") + key + "'");
  }

  TempDir dir_;
  std::string db_ = dir_.file("tervoland.db");
};

TEST_F(StartupTest, VersionPrintsTwoLinesWithoutTouchingTheDatabase) {
  RunResult r = run({"--version", "--db-path", db_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("tervoland v0.15.1\n", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(g_file_test(db_.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(StartupTest, HelpListsTheOptionTable) {
  RunResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* line :
       {"  -d, --db-path=FILE          Path to the database",
        "  -p, --port=PORT             Set server port",
        "  -x, --max-data-age=AGE      Maximum age of data to preserve (sec)",
        "  -c, --cron-interval=INT     Set cron interval (sec)",
        "  -w, --www-path=FILE         Path to the WWW root of the static contents",
        "  -S, --save-config           Permanently save settings from command line",
        "  -s, --console               Under Windows, run as a console application (not a service)",
        "  -v, --verbose               Verbose operation",
        "  -V, --version               Print version info and exit"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST_F(StartupTest, BadCommandLineExitsWithTheHint) {
  for (const char* bad : {"--port=abc", "--no-such-option", "--max-data-age=-1"}) {
    RunResult r = run({bad});
    EXPECT_EQ(r.status, 1) << bad;
    std::string hint = "\nRun '" + bin_path("tervoland") + " --help' for a list of available options.\n";
    EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
  }
}

TEST_F(StartupTest, UnusableDatabasesStopTheStart) {
  struct Case {
    const char* sql;  // null: no file at all
    const char* warning;
  } cases[] = {
      {nullptr, "Warning: Cannot open database "},
      {"DELETE FROM config WHERE key = 'db-schema-version'", "Warning: Invalid database schema\n"},
      {"UPDATE config SET value = '6' WHERE key = 'db-schema-version'",
       "Warning: Unsupported database schema 6\n"},
      {"INSERT INTO config VALUES ('colour', 'blue')", "Warning: Unknown config key 'colour'\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.file("x.db");
    if (c.sql) {
      fixture_db_create(path, 5);
      fixture_db_exec(path, c.sql);
    }
    RunResult r = run({"--db-path", path, "--port", std::to_string(free_port())});
    EXPECT_EQ(r.status, 1) << c.warning;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(g_file_test(path.c_str(), G_FILE_TEST_EXISTS), c.sql != nullptr);
  }
}

TEST_F(StartupTest, OldDatabasesAreUpgradedAndServed) {
  for (int version : {1, 2, 4}) {
    TempDir dir;
    std::string path = dir.file("old.db");
    fixture_db_create(path, version);
    ServerProcess server(path);
    ASSERT_TRUE(server.ready()) << version << server.process().err();
    EXPECT_EQ(http_request(server.port(), "GET", "/api/helo").status, 200);
    EXPECT_EQ(fixture_db_query(path, "SELECT value FROM config WHERE key = 'db-schema-version'"),
              "5");
    EXPECT_EQ(fixture_db_query(path, "SELECT count(*) FROM pragma_table_info('devices')"), "28");
  }
}

TEST_F(StartupTest, UpgradeWithoutTheOldTriggerIsRolledBack) {
  fixture_db_create(db_, 4);
  fixture_db_exec(db_, "DROP TRIGGER device_battery_update");
  RunResult r = run({"--db-path", db_, "--port", std::to_string(free_port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Warning: no such trigger: device_battery_update"), std::string::npos)
      << r.err;
  EXPECT_EQ(stored("db-schema-version"), "4");
  EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('devices')"), "11");
}

TEST_F(StartupTest, StoredPortAppliesWhenTheOptionIsAbsentOrZero) {
  fixture_db_create(db_, 5);
  int port = free_port();
  fixture_db_exec(db_, "INSERT INTO config VALUES ('rest-port', " + std::to_string(port) + ")");
  for (std::vector<std::string> extra :
       std::vector<std::vector<std::string>>{{}, {"--port", "0"}, {"-p", "0"}}) {
    std::vector<std::string> argv = {bin_path("tervoland"), "-d", db_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess server(argv);
    ASSERT_TRUE(server.wait_for_output("listening on port " + std::to_string(port)))
        << server.out() << server.err();
    EXPECT_EQ(http_request(port, "GET", "/api/helo").status, 200);
  }
}

TEST_F(StartupTest, SaveConfigStoresTheMergedSettings) {
  fixture_db_create(db_, 5);
  fixture_db_exec(db_, "INSERT INTO config VALUES ('max-data-age', 500), ('verbose', 'true'), "
                       "('smtp-server', 'mail.example')");
  int port = free_port();
  {
    ChildProcess server({bin_path("tervoland"), "-d", db_, "-p", std::to_string(port), "-x", "0",
                         "-c", "120", "-S"});
    ASSERT_TRUE(server.wait_for_output("listening on port")) << server.err();
  }
  EXPECT_EQ(query("SELECT key, value FROM config WHERE key != 'db-schema-version' ORDER BY key"),
            "cron-interval|120\nemail-from|NULL\nemail-to|NULL\nmax-data-age|500\n"
            "rest-port|" + std::to_string(port) +
                "\nrest-static-root|www\nsmtp-server|mail.example\nverbose|true");
  // The next start without options listens on the stored port.
  ChildProcess again({bin_path("tervoland"), "-d", db_});
  EXPECT_TRUE(again.wait_for_output("listening on port " + std::to_string(port)));
  EXPECT_EQ(http_request(port, "GET", "/api/helo").status, 200);
}

TEST_F(StartupTest, InfoLinesAreStoredOnlyWhenVerbose) {
  struct Case {
    std::vector<std::string> options;
    const char* stored_verbose;  // null: no row
    bool expect_line;
  } cases[] = {
      {{}, nullptr, false},
      {{"-v"}, nullptr, true},
      {{}, "true", true},
      {{}, "TRUE", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.file("v.db");
    fixture_db_create(path, 5);
    if (c.stored_verbose)
      fixture_db_exec(path, std::string("INSERT INTO config VALUES ('verbose', '") +
                                c.stored_verbose + "')");
    ServerProcess server(path, c.options);
    ASSERT_TRUE(server.ready()) << server.process().err();
    EXPECT_EQ(http_request(server.port(), "GET", "/api/data", "eve:s3cret: x").status, 401);
    // The position is stripped and the password never stored.
    EXPECT_EQ(fixture_db_query(path, "SELECT level, message FROM server_logs "
                                     "WHERE message LIKE 'Authorization%'"),
              c.expect_line ? "64|Authorization failed: user=eve" : "")
        << (c.stored_verbose ? c.stored_verbose : "-");
    EXPECT_EQ(fixture_db_query(path, "SELECT count(*) FROM server_logs "
                                     "WHERE message LIKE '%s3cret%'"),
              "0");
  }
}

TEST_F(StartupTest, PortInUseIsReported) {
  fixture_db_create(db_, 5);
  ServerProcess first(db_);
  ASSERT_TRUE(first.ready());
  RunResult r = run({"-d", db_, "-p", std::to_string(first.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error starting REST server: ", 0), 0u) << r.err;
}

}  // namespace
