// The SQLite storage of the long jobs where the black-box suites do not reach: a read that fails
// part-way is a failure (never "no more rows", after which the cleanup would delete readings that
// were never summarised), a slice is a transaction of its own, and the vacuum gives back no more
// pages than it was asked for.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/c_ptr.h"
#include "server/core/server.h"
#include "server/jobs/cleanup.h"
#include "server/storage/sqlite_storage.h"
#include "tests/support/fixture_db.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr gint64 kDay = 24 * 3600;

class SqliteLongJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_file(); }

  // A new file: devices 1 and 2, each with a reading every ten minutes over the last three days.
  void fresh_file() {
    path_ = dir_.file("jobs-" + std::to_string(++files_) + ".db");
    fixture_db_create(path_, kTervolanDbSchemaVersion);
    std::string from = std::to_string(now_ - 3 * kDay), to = std::to_string(now_);
    fixture_db_exec(path_,
                    "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
                    "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, '0000000000a1'), "
                    "(2, 1, '0000000000a2');");
    for (const char* device : {"1", "2"})
      fixture_db_exec(path_, "WITH RECURSIVE t(v) AS (SELECT " + from +
                                 " UNION ALL SELECT v + 600 FROM t WHERE v + 600 < " + to +
                                 ") INSERT INTO data SELECT " + device +
                                 ", v, 20, 1000, 40 FROM t");
  }

  // Replaces `table` by a view that fails on its row with the highest rowid, or on the row
  // `which` (a query for its rowid in `table`_kept).
  void break_row(const std::string& table, const std::string& which = "") {
    std::string kept = table + "_kept";
    std::string row = which.empty() ? "SELECT max(rowid) FROM " + kept : which;
    fixture_db_exec(path_, "ALTER TABLE " + table + " RENAME TO " + kept + "; CREATE VIEW " +
                               table + " AS SELECT * FROM " + kept + " WHERE CASE WHEN rowid = (" +
                               row + ") THEN json('broken') ELSE 1 END");
  }

  std::unique_ptr<TervolanServer> open_server(gint64 max_data_age = kDay) {
    TervolanSettings settings;
    settings.db_path = path_;
    settings.max_data_age = max_data_age;
    auto server = std::make_unique<TervolanServer>(settings);
    EXPECT_TRUE(server->open_db());
    return server;
  }

  std::string query(const std::string& sql) { return fixture_db_query(path_, sql); }

  gint64 now_ = g_get_real_time() / G_USEC_PER_SEC;
  TempDir dir_;
  int files_ = 0;
  std::string path_;
};

// Each read the summaries and deletes rely on: whole, it finds rows; failing on its last row, it
// is a failure, logged as the server logs its SQL errors.
TEST_F(SqliteLongJobsTest, AReadThatFailsPartWayIsAFailureNotTheEndOfTheRows) {
  struct Case {
    const char* what;
    const char* table;
    const char* row;  // the row that fails (a query for its rowid); "": the last one
    // What the read found ("" when it found nothing), or nothing when it failed.
    std::function<std::optional<std::string>(TervolanStorage&)> read;
    const char* whole;
  } cases[] = {
      {"the devices to summarise", "devices", "",
       [](TervolanStorage& s) -> std::optional<std::string> {
         auto starts = s.summary_starts();
         if (!starts) return std::nullopt;
         std::string found;
         for (const TervolanSummaryStart& start : *starts)
           found += std::to_string(start.device_id) +
                    (start.series == TervolanSummarySeries::kReadings ? "r" : "b") +
                    (start.after_newest ? "+" : "") + " ";
         return found;
       },
       "1r 1b 2r 2b "},
      // The seek reads no further than the rows it skips: device 2's first row fails.
      {"a device's next readings", "data", "SELECT min(rowid) FROM data_kept WHERE device_id = 2",
       [this](TervolanStorage& s) -> std::optional<std::string> {
         auto time = s.series_time_after(TervolanSummarySeries::kReadings, 2, 0, 1);
         if (!time) return std::nullopt;
         return *time ? std::to_string(**time - (now_ - 3 * kDay)) : "";
       },
       "600"},
      {"old readings to delete", "data", "",
       [this](TervolanStorage& s) -> std::optional<std::string> {
         auto purge = s.purge_aged_rows(TervolanAgedRows::kReadings, now_ - kDay);
         int batches = 0;
         while (purge->delete_batch(100)) ++batches;
         if (purge->failed()) return std::nullopt;
         return std::to_string(batches);
       },
       // 288 old rows of each device, 100 a batch, after the rows without a device (none).
       "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_file();
    auto server = open_server();
    EXPECT_EQ(c.read(server->storage()), c.whole);
    fresh_file();
    server = open_server();
    break_row(c.table, c.row);
    TervolanLogCapture log;
    EXPECT_EQ(c.read(server->storage()), std::nullopt);
    EXPECT_TRUE(log.contains("SQL error")) << log.text();
  }
}

// The cleanup deletes raw readings only once their hours are summarised: when the devices to
// summarise cannot all be read, every device's readings stay, not only the ones it could read.
TEST_F(SqliteLongJobsTest, ACleanupThatCannotReadAllDevicesKeepsEveryonesReadings) {
  auto server = open_server();
  std::string before = query("SELECT device_id, count(*) FROM data GROUP BY device_id");
  break_row("devices");
  TervolanLogCapture log;
  ASSERT_TRUE(cleanup_db(*server));
  EXPECT_TRUE(log.contains("Old readings are kept until their hourly summaries can be stored"))
      << log.text();
  EXPECT_EQ(query("SELECT device_id, count(*) FROM data GROUP BY device_id"), before);
}

// A slice is a transaction of its own: what it wrote goes only with its commit, and none begins
// inside a transaction that is open already.
TEST_F(SqliteLongJobsTest, ASliceIsATransactionOfItsOwn) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  SqlitePtr db(raw);
  TervolanSqliteStorage storage(raw);
  auto write = [&](const char* key) {
    std::string sql = std::string("INSERT INTO config VALUES ('") + key + "', 1)";
    return sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  {
    std::unique_ptr<TervolanJobSlice> slice = storage.begin_job_slice();
    ASSERT_TRUE(slice);
    ASSERT_TRUE(write("dropped"));
  }
  EXPECT_TRUE(sqlite3_get_autocommit(raw));
  std::unique_ptr<TervolanJobSlice> slice = storage.begin_job_slice();
  ASSERT_TRUE(slice);
  ASSERT_TRUE(write("committed"));
  EXPECT_EQ(storage.begin_job_slice(), nullptr);
  EXPECT_TRUE(slice->commit());
  EXPECT_FALSE(slice->commit());
  EXPECT_EQ(query("SELECT group_concat(key) FROM config WHERE value = 1"), "committed");
}

// The vacuum gives back at most the pages asked for, and some, whatever the count asked.
TEST_F(SqliteLongJobsTest, GivingPagesBackTakesNoMoreThanAsked) {
  auto server = open_server();
  TervolanStorage& storage = server->storage();
  ASSERT_TRUE(storage.gives_space_back());
  server->database().exec(
      "WITH RECURSIVE t(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM t WHERE v < 500) "
      "INSERT INTO server_logs (level, message) SELECT 16, hex(randomblob(1000)) FROM t");
  server->database().exec("DELETE FROM data; DELETE FROM server_logs");
  std::optional<gint64> free = storage.free_pages();
  ASSERT_TRUE(free);
  ASSERT_GT(*free, 40);
  for (int asked : {1, 3, 8, 20}) {
    SCOPED_TRACE(asked);
    std::optional<gint64> left = storage.give_pages_back(asked);
    ASSERT_TRUE(left);
    EXPECT_LT(*left, *free);
    EXPECT_GE(*left, *free - asked);
    EXPECT_EQ(storage.free_pages(), left);
    free = left;
  }
}

}  // namespace
