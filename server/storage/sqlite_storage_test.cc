// The SQLite storage where the black-box suites do not reach: reads that fail part-way, the
// all-or-nothing writes inside and outside an open transaction, a taken name told apart from
// other failures, and a program's own connection left free to close.
#include "server/storage/sqlite_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/c_ptr.h"
#include "server/core/server.h"
#include "tests/support/fixture_db.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// alice (1) owns devices 1 and 2 and two sensor logins; bob (2) is the administrator. Device 1
// has two readings out of its thresholds, so both devices are due for an alert mail, and two
// queued messages.
constexpr const char* kRowsSql =
    "INSERT INTO users (id, name, pass, role, owner_id) VALUES (1, 'alice', 'x', 'user', NULL), "
    "(2, 'bob', 'x', 'admin', NULL), (3, 'alice-sensor-1', 'x', 'sensor', 1), "
    "(4, 'alice-sensor-2', 'x', 'sensor', 1);"
    "INSERT INTO devices (id, user_id, mac, email_alerts) VALUES (1, 1, '0000000000a1', TRUE), "
    "(2, 1, '0000000000a2', TRUE);"
    "INSERT INTO data (device_id, timestamp, temperature) VALUES (1, 100, 150), (2, 200, 151);"
    "INSERT INTO device_msgs (device_id, message) VALUES (1, '\"first\"'), (1, '\"second\"');";

// Rows of every table the writes below touch: data, devices, users, device_msgs.
constexpr const char* kCountsSql =
    "SELECT (SELECT count(*) FROM data), (SELECT count(*) FROM devices), "
    "(SELECT count(*) FROM users), (SELECT count(*) FROM device_msgs)";
constexpr const char* kAllRows = "2|2|4|2";

class SqliteStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_file(); }

  // Moves to a new file with the rows above.
  void fresh_file() {
    path_ = dir_.file("storage-" + std::to_string(++files_) + ".db");
    fixture_db_create(path_, kTervolanDbSchemaVersion);
    fixture_db_exec(path_, kRowsSql);
  }

  // A connection of the test's own, as the admin tool opens one.
  SqlitePtr open() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    SqlitePtr owner(db);
    sqlite3_exec(db, "PRAGMA foreign_keys = 1", nullptr, nullptr, nullptr);
    return owner;
  }

  std::string query(const std::string& sql) { return fixture_db_query(path_, sql); }

  TempDir dir_;
  int files_ = 0;
  std::string path_;
};

// A read whose statement fails after it has started (here on its last row) is a failure with
// SQLite's text, logged as the server logs its SQL errors, never a shorter list.
TEST_F(SqliteStorageTest, AReadThatFailsPartWayIsAFailureNotAShorterList) {
  struct Case {
    const char* what;
    const char* table;
    size_t rows;        // what the read gives while the table is whole
    const char* error;  // the text a failure carries (the alert check's only logs it)
    // The number of rows read, or nothing when the read failed; its text goes to `error`.
    std::function<std::optional<size_t>(TervolanStorage&, std::string& error)> read;
  } cases[] = {
      {"a user's devices", "devices", 2, "malformed JSON",
       [](TervolanStorage& s, std::string& error) -> std::optional<size_t> {
         auto devices = s.devices_of(1);
         error = devices.error();
         return devices ? std::optional(devices->size()) : std::nullopt;
       }},
      {"a device's pending messages", "device_msgs", 2, "malformed JSON",
       [](TervolanStorage& s, std::string& error) -> std::optional<size_t> {
         auto messages = s.pending_messages(1, 0);
         error = messages.error();
         return messages ? std::optional(messages->size()) : std::nullopt;
       }},
      {"a user's sensor logins", "users", 2, "malformed JSON",
       [](TervolanStorage& s, std::string& error) -> std::optional<size_t> {
         auto names = s.sensor_logins(1);
         error = names.error();
         return names ? std::optional(names->size()) : std::nullopt;
       }},
      {"every login", "users", 4, "malformed JSON",
       [](TervolanStorage& s, std::string& error) -> std::optional<size_t> {
         auto logins = s.logins();
         error = logins.error();
         return logins ? std::optional(logins->size()) : std::nullopt;
       }},
      {"the devices due for alert mail", "devices", 2, "",
       [](TervolanStorage& s, std::string&) -> std::optional<size_t> {
         auto due = s.due_alerts(10000);
         return due ? std::optional(due->size()) : std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_file();
    TervolanSettings settings;
    settings.db_path = path_;
    TervolanServer server(settings);
    ASSERT_TRUE(server.open_db());
    std::string error;
    EXPECT_EQ(c.read(server.storage(), error), c.rows);
    EXPECT_EQ(error, "");

    // The table becomes a view that fails on its row with the highest rowid.
    std::string table = c.table;
    fixture_db_exec(path_, "ALTER TABLE " + table + " RENAME TO " + table + "_kept; CREATE VIEW " +
                               table + " AS SELECT * FROM " + table + "_kept WHERE CASE WHEN " +
                               "rowid = (SELECT max(rowid) FROM " + table +
                               "_kept) THEN json('broken') ELSE 1 END");
    TervolanLogCapture log;
    EXPECT_EQ(c.read(server.storage(), error), std::nullopt);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(log.contains("SQL error 1: malformed JSON")) << log.text();
  }
}

// The writes that must happen whole undo themselves on failure and leave the caller's
// transaction (the server's write batch) as it was: still open with its earlier writes, or, when
// there was none, none at all. A write that succeeds inside a transaction stays part of it.
TEST_F(SqliteStorageTest, AllOrNothingWritesKeepToTheCallersTransaction) {
  struct Case {
    const char* what;
    const char* refusal;  // a trigger that makes the write fail part-way
    std::function<std::string(TervolanStorage&)> write;  // "" when it succeeded, else the text
  } cases[] = {
      {"deleting a device after its readings went",
       "CREATE TRIGGER refuse BEFORE DELETE ON devices BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [](TervolanStorage& s) {
         auto deleted = s.delete_device(1);
         return deleted ? std::string() : deleted.error();
       }},
      {"queueing messages after some were stored",
       "CREATE TRIGGER refuse BEFORE INSERT ON device_msgs WHEN NEW.message = '\"poison\"' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [](TervolanStorage& s) {
         auto queued = s.queue_messages(1, {"1", "2", "\"poison\"", "4"});
         return queued ? std::string() : queued.error();
       }},
      {"deleting a login after its devices went",
       "CREATE TRIGGER refuse BEFORE DELETE ON users WHEN OLD.id = 1 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [](TervolanStorage& s) {
         auto deleted = s.delete_login(1);
         return deleted ? std::string() : deleted.error();
       }},
  };
  for (const Case& c : cases) {
    for (bool in_transaction : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (in_transaction ? ", in a transaction" : ""));
      fresh_file();
      fixture_db_exec(path_, c.refusal);
      SqlitePtr db = open();
      TervolanSqliteStorage storage(db.get());
      if (in_transaction)
        ASSERT_EQ(sqlite3_exec(db.get(), "BEGIN; INSERT INTO config VALUES ('earlier', 1)", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
      EXPECT_EQ(c.write(storage), "refused");
      EXPECT_EQ(sqlite3_get_autocommit(db.get()), in_transaction ? 0 : 1);
      if (in_transaction)
        ASSERT_EQ(sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      EXPECT_EQ(query(kCountsSql), kAllRows);
      EXPECT_EQ(query("SELECT count(*) FROM config WHERE key = 'earlier'"),
                in_transaction ? "1" : "0");

      // Without the refusal the write succeeds, and goes with the transaction it joined.
      sqlite3_exec(db.get(), "DROP TRIGGER refuse; BEGIN", nullptr, nullptr, nullptr);
      EXPECT_EQ(c.write(storage), "");
      EXPECT_EQ(sqlite3_get_autocommit(db.get()), 0);
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      EXPECT_EQ(query(kCountsSql), kAllRows);
    }
  }
}

// Only a name that is taken is a conflict (the caller's answer to give, not logged); any other
// refusal is a failure like the rest.
TEST_F(SqliteStorageTest, AddingALoginTellsATakenNameFromOtherFailures) {
  struct Case {
    const char* what;
    TervolanNewLogin login;
    bool added;
    bool conflict;
    const char* error;
  } cases[] = {
      {"a new user", {"carol", "hash", TervolanRole::kUser, 0}, true, false, ""},
      {"a new sensor login", {"carol-1", "hash", TervolanRole::kSensor, 1}, true, false, ""},
      {"a taken name",
       {"alice", "hash", TervolanRole::kUser, 0},
       false,
       true,
       "UNIQUE constraint failed: users.name"},
      {"an owner that is gone",
       {"dave", "hash", TervolanRole::kSensor, 99},
       false,
       false,
       "FOREIGN KEY constraint failed"},
  };
  SqlitePtr db = open();
  TervolanSqliteStorage storage(db.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TervolanStored<> added = storage.add_login(c.login);
    EXPECT_EQ(static_cast<bool>(added), c.added);
    EXPECT_EQ(added.conflict(), c.conflict);
    EXPECT_EQ(added.error(), c.error);
  }
  EXPECT_EQ(query("SELECT name, role, ifnull(owner_id, '-') FROM users WHERE id > 4"),
            "carol|user|-\ncarol-1|sensor|1");
}

// A program's own connection is left without statements of the storage once the storage is
// gone, so that it closes (sqlite3_close refuses a connection with statements left).
TEST_F(SqliteStorageTest, AProgramsOwnConnectionClosesAfterTheStorage) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  {
    TervolanSqliteStorage storage(db);
    EXPECT_EQ(storage.schema_version(), kTervolanDbSchemaVersion);
    ASSERT_TRUE(storage.logins());
    EXPECT_TRUE(storage.set_password_hash(1, "new"));
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  EXPECT_EQ(query("SELECT pass FROM users WHERE id = 1"), "new");
}

}  // namespace
