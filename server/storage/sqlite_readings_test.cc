// The SQLite storage of the sensors' posts where the black-box suites do not reach: a read that
// fails is told apart from one that finds nothing (a login is not checked against part of its
// rows, a device is not registered a second time because its lookup failed), and a refused write
// is a failure that says why, on the server's connection as on a program's own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/c_ptr.h"
#include "server/core/server.h"
#include "server/storage/sqlite_storage.h"
#include "tests/support/fixture_db.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// alice (1) owns device 1; bob (2) owns device 2, stored by an old version under the same MAC in
// another case.
constexpr const char* kRowsSql =
    "INSERT INTO users (id, name, pass, role, owner_id) VALUES (1, 'alice', 'hash-a', 'user', "
    "NULL), (2, 'bob', 'hash-b', 'user', NULL);"
    "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, '0000000000ab'), (2, 2, '0000000000AB');";

class SqliteReadingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("readings.db");
    fixture_db_create(path_, kTervolanDbSchemaVersion);
    fixture_db_exec(path_, kRowsSql);
    TervolanSettings settings;
    settings.db_path = path_;
    server_ = std::make_unique<TervolanServer>(settings);
    ASSERT_TRUE(server_->open_db());
  }

  TervolanStorage& storage() { return server_->storage(); }
  std::string query(const std::string& sql) { return fixture_db_query(path_, sql); }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<TervolanServer> server_;
};

// Which device a MAC finds, and when one is registered for it.
TEST_F(SqliteReadingsTest, AMacFindsItsDeviceOrRegistersOne) {
  struct Case {
    const char* mac;
    bool register_new;
    int id;     // 0: none
    int owner;  // the caller is user 1
  } cases[] = {
      {"0000000000ab", false, 1, 1},  // of two spellings the exact one wins
      {"0000000000AB", true, 2, 2},   // another's device is found, not registered again
      {"0000000000Ab", false, 1, 1},  // otherwise any case, the oldest first
      {"0000000000cd", false, 0, 0},  // unknown
      {"0000000000cd", true, 3, 1},   // registered for the caller
      {"0000000000CD", false, 3, 1},  // and found after that
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mac) + (c.register_new ? " registering" : ""));
    std::optional<TervolanMacDevice> device = storage().device_for_mac(1, c.mac, c.register_new);
    ASSERT_EQ(device.has_value(), c.id != 0);
    if (!device) continue;
    EXPECT_EQ(device->id, c.id);
    EXPECT_EQ(device->owner_id, c.owner);
  }
  EXPECT_EQ(query("SELECT id, user_id, mac FROM devices WHERE id > 2"), "3|1|0000000000cd");
}

// A lookup that fails is a failure, logged, and never taken for a device that is not there yet:
// registering one then would give the MAC a second device.
TEST_F(SqliteReadingsTest, ALookupThatFailsRegistersNothing) {
  ASSERT_TRUE(storage().device_for_mac(1, "0000000000ab", true));  // the lookup is prepared
  // The next statement the connection runs is interrupted, once.
  int interrupts = 1;
  sqlite3_progress_handler(
      server_->database().db(), 1,
      [](void* left) { return (*static_cast<int*>(left))-- > 0 ? 1 : 0; }, &interrupts);
  TervolanLogCapture log;
  EXPECT_EQ(storage().device_for_mac(1, "0000000000cd", true), std::nullopt);
  sqlite3_progress_handler(server_->database().db(), 0, nullptr, nullptr);
  EXPECT_TRUE(log.contains("SQL error 9: interrupted")) << log.text();
  EXPECT_EQ(query("SELECT count(*) FROM devices"), "2");
  // Once reads work again the MAC is registered, once.
  ASSERT_TRUE(storage().device_for_mac(1, "0000000000cd", true));
  ASSERT_TRUE(storage().device_for_mac(1, "0000000000cd", true));
  EXPECT_EQ(query("SELECT count(*) FROM devices WHERE mac = '0000000000cd'"), "1");
}

// The stored passwords of a name are all of them or nothing: a read that fails after its first
// row does not leave a login to be checked against that row alone.
TEST_F(SqliteReadingsTest, StoredPasswordsThatFailPartWayAreNothing) {
  auto passwords = storage().stored_passwords("alice");
  ASSERT_TRUE(passwords);
  ASSERT_EQ(passwords->size(), 1u);
  EXPECT_EQ((*passwords)[0].login_id, 1);
  EXPECT_EQ((*passwords)[0].stored, "hash-a");
  auto nobody = storage().stored_passwords("nobody");
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());

  // A second row for alice, which fails as it is read (the server's statement is prepared
  // again for the new schema).
  fixture_db_exec(path_,
                  "ALTER TABLE users RENAME TO users_kept; CREATE VIEW users AS SELECT id, name, "
                  "pass FROM users_kept UNION ALL SELECT id + 10, name, json('broken') FROM "
                  "users_kept WHERE name = 'alice'");
  TervolanLogCapture log;
  EXPECT_FALSE(storage().stored_passwords("alice"));
  EXPECT_TRUE(log.contains("SQL error 1: malformed JSON")) << log.text();
}

// A refused write is a failure; the server logs why (the registration with SQLite's text alone,
// as it always has), a program's own connection gets no line. Nothing is left half-written.
TEST_F(SqliteReadingsTest, RefusedWritesFailAndSayWhy) {
  fixture_db_exec(path_,
                  "CREATE TRIGGER refuse_data BEFORE INSERT ON data BEGIN SELECT RAISE(ABORT, "
                  "'no readings'); END;"
                  "CREATE TRIGGER refuse_power BEFORE INSERT ON power BEGIN SELECT RAISE(ABORT, "
                  "'no battery'); END;"
                  "CREATE TRIGGER refuse_devices BEFORE INSERT ON devices BEGIN SELECT "
                  "RAISE(ABORT, 'no devices'); END");
  struct Case {
    const char* what;
    std::function<bool(TervolanStorage&)> write;
    const char* logged;
  } cases[] = {
      {"a reading",
       [](TervolanStorage& s) {
         return s.store_reading(1, {1700000000, 20.5, 101325, 45});
       },
       "SQL error 19: no readings"},
      {"a battery report",
       [](TervolanStorage& s) {
         return s.store_battery(1, {3700, 80, false});
       },
       "SQL error 19: no battery"},
      {"a new device",
       [](TervolanStorage& s) { return s.device_for_mac(1, "0000000000cd", true).has_value(); },
       "no devices"},
  };
  sqlite3* own = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &own, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  SqlitePtr own_db(own);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      TervolanLogCapture log;
      EXPECT_FALSE(c.write(storage()));
      ASSERT_EQ(log.messages().size(), 1u) << log.text();
      EXPECT_NE(log.messages()[0].find(c.logged), std::string::npos) << log.text();
    }
    {
      TervolanSqliteStorage storage(own);
      TervolanLogCapture log;
      EXPECT_FALSE(c.write(storage));
      EXPECT_EQ(log.text(), "");
    }
  }
  EXPECT_EQ(query("SELECT (SELECT count(*) FROM data), (SELECT count(*) FROM power), "
                  "(SELECT count(*) FROM devices)"),
            "0|0|2");
}

}  // namespace
