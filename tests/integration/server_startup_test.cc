// The real tervoland binary against real database files: start-up, options, configuration,
// upgrades and logging.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server/core/password.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/json_path.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Waits until `query` on `db` gives `expected`; the last result.
std::string wait_for_query(const std::string& db, const std::string& query,
                           const std::string& expected) {
  std::string got;
  // Asks at most 100 times with 100 ms between, so for about ten seconds. The assignment sits
  // inside the condition, so the last answer is returned whether it matched or time ran out, and
  // the caller's EXPECT_EQ can show it.
  for (int i = 0; i < 100 && (got = fixture_db_query(db, query)) != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return got;
}

// Each test gets its own directory and a database path in it. The file does not exist until the
// test calls fixture_db_create.
class StartupTest : public ::testing::Test {
 protected:
  std::string query(const std::string& sql) { return fixture_db_query(db_, sql); }
  // Suits starts that end by themselves, such as --help or a refused database, because the result
  // holds the exit status.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), bin_path("tervoland"));
    return run_program(args);
  }
  std::string stored(const char* key) {
    return query(std::string("SELECT value FROM config WHERE key = '") + key + "'");
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string db_ = dir_.file("tervoland.db");
};

TEST_F(StartupTest, VersionPrintsTwoLinesWithoutTouchingTheDatabase) {
  RunResult r = run({"--version", "--db-path", db_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("tervoland v0.15.1\n", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_EQ(r.err, "");
  // The path was on the command line, so a missing file means that --version ended without
  // creating a database.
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
    std::string hint =
        "\nRun '" + bin_path("tervoland") + " --help' for a list of available options.\n";
    EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
  }
}

TEST_F(StartupTest, UnusableDatabasesStopTheStart) {
  const std::string newer = std::to_string(kTervolanDbSchemaVersion + 1);
  // Each statement spoils a current database in one way. The version one above the current is the
  // smallest that must be refused as too new.
  struct Case {
    std::string sql;  // empty: no file at all
    std::string warning;
  } cases[] = {
      {"", "Warning: Cannot open database "},
      {"DELETE FROM config WHERE key = 'db-schema-version'", "Warning: Invalid database schema\n"},
      {"UPDATE config SET value = '" + newer + "' WHERE key = 'db-schema-version'",
       "Warning: Unsupported database schema " + newer + "\n"},
      {"INSERT INTO config VALUES ('colour', 'blue')", "Warning: Unknown config key 'colour'\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.file("x.db");
    if (!c.sql.empty()) {
      fixture_db_create(path, kTervolanDbSchemaVersion);
      fixture_db_exec(path, c.sql);
    }
    RunResult r = run({"--db-path", path, "--port", std::to_string(free_port())});
    EXPECT_EQ(r.status, 1) << c.warning;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    // In the case without a file the server must not create one; in the others the file is still
    // there.
    EXPECT_EQ(g_file_test(path.c_str(), G_FILE_TEST_EXISTS), !c.sql.empty());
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
              std::to_string(kTervolanDbSchemaVersion));
    EXPECT_EQ(fixture_db_query(path, "SELECT count(*) FROM pragma_table_info('devices')"), "28");
  }
}

TEST_F(StartupTest, UpgradeWithoutTheOldTriggerIsRolledBack) {
  fixture_db_create(db_, 4);
  // The upgrade drops this trigger itself, and SQLite reports an error when it is already gone.
  fixture_db_exec(db_, "DROP TRIGGER device_battery_update");
  RunResult r = run({"--db-path", db_, "--port", std::to_string(free_port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Warning: no such trigger: device_battery_update"), std::string::npos)
      << r.err;
  EXPECT_EQ(stored("db-schema-version"), "4");
  EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('devices')"), "11");
}

// A failed upgrade leaves the file as it was, byte for byte: not switched to WAL, not indexed,
// and no side file left behind.
TEST_F(StartupTest, FailedUpgradeLeavesTheFileUntouched) {
  // The statement prepares an old file so that a step of the upgrade must fail: the trigger to
  // drop is gone, or a column to add is there already.
  struct Case {
    int version;
    const char* sql;
    const char* warning;
  } cases[] = {
      {4, "DROP TRIGGER device_battery_update", "Warning: no such trigger: device_battery_update"},
      {4, "ALTER TABLE devices ADD humidity DOUBLE", "Warning: duplicate column name: humidity"},
      {2, "ALTER TABLE devices ADD power_timestamp INTEGER",
       "Warning: duplicate column name: power_timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TempDir dir;
    std::string path = dir.file("old.db");
    fixture_db_create(path, c.version);
    fixture_db_exec(path, c.sql);
    // Read after the preparing statement, so that change is part of the expected bytes. It must
    // not be empty, because two empty reads would compare equal and prove nothing.
    const std::string before = read_file(path);
    ASSERT_FALSE(before.empty());
    RunResult r = run({"--db-path", path, "--port", std::to_string(free_port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    // Compared inside EXPECT_TRUE, so a failure does not print two binary files.
    EXPECT_TRUE(read_file(path) == before) << "the file changed";
    for (const char* side : {"-wal", "-shm", "-journal"})
      EXPECT_FALSE(g_file_test((path + side).c_str(), G_FILE_TEST_EXISTS)) << side;
  }
}

// Stored settings are checked like the options: a negative retention age from a hand-edited row
// is a warning and the default applies, instead of a cleanup that deletes every row.
TEST_F(StartupTest, BadStoredSettingsNeverWipeTheData) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  // With an age of -100 the limit would be now + 100 seconds, so both rows, one minute and one day
  // old, would count as too old. The interval of one second makes the cleanup run often, which
  // keeps the wait below short.
  fixture_db_exec(db_,
                  "INSERT INTO config VALUES ('max-data-age', -100), ('cron-interval', 1);"
                  "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa');"
                  "INSERT INTO data (device_id, timestamp) VALUES "
                  "(1, strftime('%s', 'now') - 60), (1, strftime('%s', 'now') - 86400)");
  ServerProcess server(db_, {"--verbose"});
  ASSERT_TRUE(server.ready()) << server.process().err();
  // Two runs of the cleanup, so the first has certainly finished.
  EXPECT_EQ(wait_for_query(db_,
                           "SELECT count(*) >= 2 FROM server_logs "
                           "WHERE message = 'Cleaning up the database'",
                           "1"),
            "1");
  EXPECT_EQ(query("SELECT count(*) FROM data"), "2");
  std::string err = server.process().err();
  EXPECT_NE(err.find("Warning: Ignoring the stored setting max-data-age = '-100' (a whole number "
                     "of seconds, 0 or more expected), the default applies\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(stored("max-data-age"), "-100");  // the file is not changed
  EXPECT_EQ(http_request(server.port(), "GET", "/api/helo").status, 200);
}

// Tests run as root, whom file modes do not stop: there the server runs as nobody.
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
  // For any other user argv stays as it is, since file modes already bind it. 65534 is the usual
  // nobody account, and --clear-groups drops root's supplementary groups, which could otherwise
  // still grant access.
  if (geteuid() == 0)
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// A database the server cannot write is served all the same, with a clear warning on standard
// error; every change is refused and reported, and nothing is half-applied. Once the file can be
// written again, the warning lands in the log table.
TEST_F(StartupTest, UnwritableDatabaseIsReportedAtStart) {
  const bool root = geteuid() == 0;
  // The trial run with --version also catches a binary that the other user may not reach or
  // execute.
  if ((root && !g_file_test("/usr/bin/setpriv", G_FILE_TEST_IS_EXECUTABLE)) ||
      run_program(unprivileged({bin_path("tervoland"), "--version"})).status != 0)
    GTEST_SKIP() << "the server cannot be run as an unprivileged user here";
  // When the test is root, the files belong to root and the server is nobody, so the bits for
  // others count: 0644 is read-only for it. Otherwise the server owns the files and the owner bits
  // count, hence 0444. In the directory case the file itself is writable either way, but SQLite
  // has to create a journal or WAL file beside it in order to write, and the directory forbids
  // that.
  struct Case {
    const char* name;
    mode_t dir_mode;   // the database's directory while the server may not write
    mode_t file_mode;  // the database file
    bool recovers;     // writable again without a restart (a read-only open never is)
  } cases[] = {
      {"read-only file", 0755, static_cast<mode_t>(root ? 0644 : 0444), false},
      {"read-only directory", static_cast<mode_t>(root ? 0755 : 0555),
       static_cast<mode_t>(root ? 0666 : 0644), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("ro.db");
    fixture_db_create(path, kTervolanDbSchemaVersion);
    fixture_db_exec(path,
                    "INSERT INTO config VALUES ('max-data-age', 7200);"
                    "INSERT INTO users (id, name, pass, role) VALUES (1, 'alice', '" +
                        *tervolan_password_hash("wonder") + "', 'admin')");
    ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), c.dir_mode), 0);
    const std::string before = read_file(path);
    int port = free_port();
    ChildProcess server(unprivileged(
        {bin_path("tervoland"), "--db-path", path, "--port", std::to_string(port), "--verbose"}));
    ASSERT_TRUE(server.wait_for_output("listening on port")) << server.err();
    const std::string warning =
        "Warning: Database " + path +
        " is read-only: nothing can be stored until it can be written again";
    EXPECT_NE(server.err().find(warning), std::string::npos) << server.err();
    // Reads are served; a change is refused as a whole and the file stays as it was.
    EXPECT_EQ(
        json_at(http_request(port, "GET", "/api/config", "alice:wonder").body, "max-data-age"),
        "7200");
    // The same user and password read the setting just before, so the 500 comes from the failed
    // write and not from the login. The GET after it checks that the refused value 100 is not
    // reported as the current one.
    HttpReply patch =
        http_request(port, "PATCH", "/api/config", "alice:wonder", R"({"max-data-age":100})");
    EXPECT_EQ(patch.status, 500);
    EXPECT_EQ(
        json_at(http_request(port, "GET", "/api/config", "alice:wonder").body, "max-data-age"),
        "7200");
    EXPECT_TRUE(read_file(path) == before) << "the file changed";
    // The lines the server could not store were printed instead.
    EXPECT_NE(server.err().find("{\"max-data-age\":100}\nSQL error 8: "), std::string::npos)
        << server.err();
    if (c.recovers) {
      // The file mode allowed writing all along, so opening the directory is enough, and the
      // running process must manage without a restart.
      ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
      patch = http_request(port, "PATCH", "/api/config", "alice:wonder", R"({"max-data-age":100})");
      EXPECT_EQ(patch.status, 200) << patch.body;
      // The warning went into the table with the first line that could be stored.
      HttpReply logs = http_request(port, "GET", "/api/logs?levelmask=16&last=50", "alice:wonder");
      EXPECT_NE(logs.body.find(warning), std::string::npos) << logs.body;
    }
    // A directory left at 0555 would keep its owner from deleting the file in it when the test
    // cleans up.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  }
}

TEST_F(StartupTest, StoredPortAppliesWhenTheOptionIsAbsentOrZero) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  int port = free_port();
  fixture_db_exec(db_, "INSERT INTO config VALUES ('rest-port', " + std::to_string(port) + ")");
  // Port 0 counts as not given, in the long and the short form, so all three starts must fall back
  // to the stored port.
  for (std::vector<std::string> extra :
       std::vector<std::vector<std::string>>{{}, {"--port", "0"}, {"-p", "0"}}) {
    std::vector<std::string> argv = {bin_path("tervoland"), "-d", db_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Goes out of scope with each round, as the next start needs the same port.
    ChildProcess server(argv);
    ASSERT_TRUE(server.wait_for_output("listening on port " + std::to_string(port)))
        << server.out() << server.err();
    EXPECT_EQ(http_request(port, "GET", "/api/helo").status, 200);
  }
}

TEST_F(StartupTest, SaveConfigStoresTheMergedSettings) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  fixture_db_exec(db_,
                  "INSERT INTO config VALUES ('max-data-age', 500), ('verbose', 'true'), "
                  "('smtp-server', 'mail.example')");
  int port = free_port();
  {
    // The block ends the first server before the table is read and before the second start needs
    // the same port.
    ChildProcess server({bin_path("tervoland"), "-d", db_, "-p", std::to_string(port), "-x", "0",
                         "-c", "120", "-S"});
    ASSERT_TRUE(server.wait_for_output("listening on port")) << server.err();
  }
  // Zero for -x counts as not given, so the stored 500 stays, while 120 and the port come from the
  // options. The verbose and smtp-server rows are kept. Settings found in neither place get a row
  // too: NULL for email-from and email-to, www for the static root. The schema version shares the
  // table and is left out.
  EXPECT_EQ(query("SELECT key, value FROM config WHERE key != 'db-schema-version' ORDER BY key"),
            "cron-interval|120\nemail-from|NULL\nemail-to|NULL\nmax-data-age|500\n"
            "rest-port|" +
                std::to_string(port) +
                "\nrest-static-root|www\nsmtp-server|mail.example\nverbose|true");
  // The next start without options listens on the stored port.
  ChildProcess again({bin_path("tervoland"), "-d", db_});
  EXPECT_TRUE(again.wait_for_output("listening on port " + std::to_string(port)));
  EXPECT_EQ(http_request(port, "GET", "/api/helo").status, 200);
}

TEST_F(StartupTest, InfoLinesAreStoredOnlyWhenVerbose) {
  // An info line is stored when either the option or the stored setting turns verbose on. The
  // stored text must match in case: TRUE counts as off.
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
    fixture_db_create(path, kTervolanDbSchemaVersion);
    if (c.stored_verbose)
      fixture_db_exec(
          path, std::string("INSERT INTO config VALUES ('verbose', '") + c.stored_verbose + "')");
    ServerProcess server(path, c.options);
    ASSERT_TRUE(server.ready()) << server.process().err();
    // The password contains a colon and a space. The name ends at the first colon, so the expected
    // user is eve and nothing of the rest may show up in the log.
    EXPECT_EQ(http_request(server.port(), "GET", "/api/data", "eve:s3cret: x").status, 401);
    // The position is stripped and the password never stored.
    EXPECT_EQ(fixture_db_query(path,
                               "SELECT level, message FROM server_logs "
                               "WHERE message LIKE 'Authorization%'"),
              c.expect_line ? "64|Authorization failed: user=eve" : "")
        << (c.stored_verbose ? c.stored_verbose : "-");
    EXPECT_EQ(fixture_db_query(path,
                               "SELECT count(*) FROM server_logs "
                               "WHERE message LIKE '%s3cret%'"),
              "0");
  }
}

TEST_F(StartupTest, PortInUseIsReported) {
  fixture_db_create(db_, kTervolanDbSchemaVersion);
  ServerProcess first(db_);
  ASSERT_TRUE(first.ready());
  // The first server still runs and holds the port. Both use the same intact database, so the port
  // is what stops the second.
  RunResult r = run({"-d", db_, "-p", std::to_string(first.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error starting REST server: ", 0), 0u) << r.err;
}

}  // namespace
