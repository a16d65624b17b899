// The hourly summaries on a real database file, with the clock given to each run.
#include "server/jobs/summaries.h"

#include <gtest/gtest.h>

#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/jobs/cleanup.h"
#include "server/jobs/slices.h"
#include "tests/support/fixture_db.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr gint64 kHour = 3600;
constexpr gint64 kT0 = 1700000000 / kHour * kHour;  // an hour boundary in November 2023

class SummaryTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    exec(
        "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
        "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa'), "
        "(2, 1, 'bbbbbbbbbbbb')");
    settings_.db_path = db_;
    settings_.max_data_age = 14 * 24 * kHour;
    open();
  }
  void open() {
    server_ = std::make_unique<TervolanServer>(settings_);
    ASSERT_TRUE(server_->open_db());
  }
  void exec(const std::string& sql) { fixture_db_exec(db_, sql); }
  std::string query(const std::string& sql) { return fixture_db_query(db_, sql); }
  // A reading of device `id` at `t`, with temperature `temp`, pressure 1000 * temp, humidity 40.
  void reading(int id, gint64 t, double temp) {
    exec("INSERT INTO data VALUES (" + std::to_string(id) + ", " + std::to_string(t) + ", " +
         std::to_string(temp) + ", " + std::to_string(temp * 1000) + ", 40)");
  }
  // Readings of device `id` every `step` seconds in [from, to), temperature the row's number.
  void readings(int id, gint64 from, gint64 to, gint64 step) {
    exec("WITH RECURSIVE t(v) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT v + " +
         std::to_string(step) + " FROM t WHERE v + " + std::to_string(step) + " < " +
         std::to_string(to) + ") INSERT INTO data SELECT " + std::to_string(id) + ", v, (v - " +
         std::to_string(from) + ") / " + std::to_string(step) + ", 1000, 40 FROM t");
  }
  std::string hours() {
    return query(
        "SELECT device_id, hour - " + std::to_string(kT0) +
        ", n, temperature_min, temperature_mean, temperature_max, pressure_max, humidity_mean "
        "FROM data_hourly ORDER BY device_id, hour");
  }

  TempDir dir_;
  std::string db_ = dir_.file("s.db");
  TervolanSettings settings_;
  std::unique_ptr<TervolanServer> server_;
};

TEST(SummaryLimit, ClosesSettledHoursAndThoseTheCleanupCutsInto) {
  struct Case {
    gint64 now, max_data_age, limit;
  } cases[] = {
      {kT0 + 30 * 60, 14 * 24 * kHour, kT0 - kHour},  // the previous hour is not settled yet
      {kT0 + 2 * kHour, 14 * 24 * kHour, kT0 + kHour},
      {kT0 + kHour - 1, 14 * 24 * kHour, kT0 - kHour},
      // Raw rows kept for ten minutes: the hour they are cut from is closed at once.
      {kT0 + 30 * 60, 600, kT0 + kHour - kHour},
      {kT0 + 50 * 60, 600, kT0},
      {kT0 + 30 * 60, 1, kT0},  // never an hour that is not over
  };
  for (const Case& c : cases)
    EXPECT_EQ(tervolan_summary_limit(c.now, c.max_data_age) - kT0, c.limit - kT0)
        << c.now - kT0 << " " << c.max_data_age;
}

TEST_F(SummaryTest, EachCompleteHourOnceWithCountMinimumMeanAndMaximum) {
  for (double temp : {10.0, 20.0, 30.0}) reading(1, kT0 + static_cast<gint64>(temp), temp);
  reading(1, kT0 + kHour - 1, 60);  // last second of the hour
  reading(1, kT0 + kHour, 5);       // first second of the next
  reading(2, kT0 + 100, -7.5);

  ASSERT_TRUE(summarize_hours(*server_, kT0 + kHour + 30 * 60));
  EXPECT_EQ(hours(), "");  // the hour is over but not settled
  ASSERT_TRUE(summarize_hours(*server_, kT0 + 2 * kHour));
  EXPECT_EQ(hours(),
            "1|0|4|10.0|30.0|60.0|60000.0|40.0\n"
            "2|0|1|-7.5|-7.5|-7.5|-7500.0|40.0");
  // Again, and after a restart: nothing twice; the next hour once it has settled.
  ASSERT_TRUE(summarize_hours(*server_, kT0 + 2 * kHour + 10));
  open();
  ASSERT_TRUE(summarize_hours(*server_, kT0 + 3 * kHour));
  EXPECT_EQ(hours(),
            "1|0|4|10.0|30.0|60.0|60000.0|40.0\n"
            "1|3600|1|5.0|5.0|5.0|5000.0|40.0\n"
            "2|0|1|-7.5|-7.5|-7.5|-7500.0|40.0");
}

TEST_F(SummaryTest, ARunStoppedHalfWayIsCompletedByTheNext) {
  // Three days of readings, one every ten minutes, for both devices.
  std::string rows;
  for (int i = 0; i < 3 * 24 * 6; ++i)
    for (int id : {1, 2})
      rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(id) + ", " +
              std::to_string(kT0 + i * 600) + ", " + std::to_string(i % 7) + ", 1, 2)";
  exec("INSERT INTO data VALUES " + rows);
  gint64 now = kT0 + 4 * 24 * kHour;
  ASSERT_TRUE(summarize_hours(*server_, now));
  std::string complete = hours();
  EXPECT_EQ(query("SELECT count(*), sum(n) FROM data_hourly"), "144|864");
  // As if the run had stopped after device 1's first day: the rest is made the next time.
  exec("DELETE FROM data_hourly WHERE device_id = 2 OR hour >= " +
       std::to_string(kT0 + 24 * kHour));
  open();
  ASSERT_TRUE(summarize_hours(*server_, now));
  EXPECT_EQ(hours(), complete);
}

// A run goes in slices, each its own transaction and each statement over a bounded number of
// rows (an hour with more is summarised whole). A slice that is lost (rolled back, as when the
// server dies in its middle) ends the run; the next run starts from what the summaries hold and
// the result is that of a run in one go.
TEST_F(SummaryTest, SlicesAndASliceLostHalfWay) {
  readings(1, kT0, kT0 + 3 * 24 * kHour, 60);
  readings(2, kT0, kT0 + 3 * 24 * kHour, 120);
  readings(2, kT0 + 30 * kHour, kT0 + 31 * kHour, 1);  // 3600 more in one hour
  gint64 now = kT0 + 4 * 24 * kHour;
  ASSERT_TRUE(summarize_hours(*server_, now));
  std::string complete = hours();
  EXPECT_EQ(query("SELECT n FROM data_hourly WHERE device_id = 2 AND hour = " +
                  std::to_string(kT0 + 30 * kHour)),
            "3630");
  exec("DELETE FROM data_hourly");

  // A deadline already past: one statement per slice.
  TervolanSummarizer first(*server_, now);
  int slices = 0;
  for (bool more = true; more; ++slices) {
    TervolanSliceTransaction transaction(*server_);
    more = first.run(0);
    if (slices == 4) break;  // lost: the transaction is rolled back
    ASSERT_TRUE(transaction.commit());
  }
  int kept = std::stoi(query("SELECT count(*) FROM data_hourly"));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 144);
  open();
  TervolanSummarizer second(*server_, now);
  for (bool more = true; more; ++slices) {
    TervolanSliceTransaction transaction(*server_);
    more = second.run(0);
    ASSERT_TRUE(transaction.commit());
  }
  EXPECT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(hours(), complete);
  // 4320 and 5760 rows: at most kTervolanSummaryRows a statement, the busy hour whole.
  EXPECT_GE(first.statements() + second.statements(), 4320 / kTervolanSummaryRows + 5760 / 3600);
  EXPECT_GE(slices, 6);
}

// SQLite's virtual machine steps while it lives: the work a run did, whatever the machine's speed.
class VmSteps {
 public:
  explicit VmSteps(sqlite3* db) : db_(db) {
    sqlite3_progress_handler(
        db, kEvery,
        [](void* count) {
          ++*static_cast<long*>(count);
          return 0;
        },
        &count_);
  }
  ~VmSteps() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  long steps() const { return count_ * kEvery; }

 private:
  static constexpr int kEvery = 16;
  sqlite3* db_;
  long count_ = 0;
};

// A reading stored at time 0 (posted with an "age" of the current time) is far older than any
// other: the run neither walks the hours since 1970 nor lets the stretch up to the next reading
// cost more than a seek, whether the summaries' retention excludes 1970 or keeps them forever.
TEST_F(SummaryTest, AReadingFrom1970CostsNothingSpecial) {
  struct Case {
    const char* name;
    int retention;
    const char* hour_zero;  // summaries of the hour at 0
  } cases[] = {
      {"ten years kept: 1970 is older", 10 * 365 * 24 * kHour, "0"},
      {"kept forever: the empty decades are jumped over", 0, "2"},
  };
  gint64 now = kT0 + 2 * 24 * kHour;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->settings().max_summary_age = c.retention;
    exec("DELETE FROM data; DELETE FROM data_hourly");
    readings(1, kT0, kT0 + 24 * kHour, 600);
    long plain = 0, stray = 0;
    {
      VmSteps steps(server_->database().db());
      ASSERT_TRUE(summarize_hours(*server_, now));
      plain = steps.steps();
    }
    exec("DELETE FROM data_hourly");
    // Device 1 with its day, device 2 with nothing else.
    reading(1, 0, 5);
    reading(2, 0, 5);
    {
      VmSteps steps(server_->database().db());
      ASSERT_TRUE(summarize_hours(*server_, now));
      stray = steps.steps();
    }
    EXPECT_LT(stray, plain * 3 / 2) << plain;
    EXPECT_EQ(query("SELECT count(*) FROM data_hourly WHERE hour = 0"), c.hour_zero);
    EXPECT_EQ(query("SELECT count(*) FROM data_hourly WHERE hour >= " + std::to_string(kT0)), "24");
  }
}

TEST_F(SummaryTest, PowerSummariesKeepTheAlert) {
  exec("INSERT INTO power VALUES (1, " + std::to_string(kT0 + 10) + ", 3700, 80, 0), (1, " +
       std::to_string(kT0 + 20) + ", 3300, 9, 1), (1, " + std::to_string(kT0 + kHour + 5) +
       ", 3650, 70, 0)");
  ASSERT_TRUE(summarize_hours(*server_, kT0 + 3 * kHour));
  EXPECT_EQ(query("SELECT hour - " + std::to_string(kT0) +
                  ", n, voltage_min, voltage_mean, voltage_max, percent_min, alert "
                  "FROM power_hourly ORDER BY hour"),
            "0|2|3300.0|3500.0|3700.0|9.0|1\n3600|1|3650.0|3650.0|3650.0|70.0|0");
}

TEST_F(SummaryTest, CleanupSummarisesBeforeItDeletesAndDropsOldSummaries) {
  gint64 now = tervolan_now();
  server_->settings().max_data_age = 3 * kHour;
  server_->settings().max_summary_age = 30 * 24 * kHour;
  for (gint64 age : {10 * kHour, 5 * kHour, 1 * kHour}) reading(1, now - age, 20);
  // A summary from before the summaries' retention, and a deleted device's.
  exec("INSERT INTO data_hourly (device_id, hour, n) VALUES (1, " +
       std::to_string(now - 40 * 24 * kHour) + ", 1)");
  ASSERT_TRUE(cleanup_db(*server_));
  EXPECT_EQ(query("SELECT count(*) FROM data"), "1");
  EXPECT_EQ(query("SELECT count(*), sum(n) FROM data_hourly"), "2|2");

  exec("PRAGMA foreign_keys = 1; DELETE FROM devices WHERE id = 1");
  EXPECT_EQ(query("SELECT count(*) FROM data_hourly"), "0");

  // Retention 0 keeps summaries for ever.
  server_->settings().max_summary_age = 0;
  exec("INSERT INTO data_hourly (device_id, hour, n) VALUES (2, 7200, 1)");
  ASSERT_TRUE(cleanup_db(*server_));
  EXPECT_EQ(query("SELECT count(*) FROM data_hourly"), "1");
}

TEST(SummaryUpgrade, AnUpgradedDatabaseHasItsReadingsSummarisedByTheFirstRun) {
  for (int version = 1; version < kTervolanDbSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    std::string db = dir.file("old.db");
    fixture_db_create(db, version);
    fixture_db_exec(db,
                    "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
                    "INSERT INTO devices (id, user_id, mac) VALUES (3, 1, 'cccccccccccc');"
                    "INSERT INTO data VALUES (3, " +
                        std::to_string(kT0 + 10) + ", 20, 1000, 40), (3, " +
                        std::to_string(kT0 + 20) +
                        ", 22, 1000, 40);"
                        "INSERT INTO power (device_id, timestamp, voltage, percent, alert) "
                        "VALUES (3, " +
                        std::to_string(kT0 + 30) + ", 3700, 80, 0)");
    TervolanSettings settings;
    settings.db_path = db;
    settings.max_data_age = 14 * 24 * kHour;
    TervolanServer server(settings);
    ASSERT_TRUE(server.open_db());
    ASSERT_TRUE(summarize_hours(server, kT0 + 3 * kHour));
    EXPECT_EQ(fixture_db_query(db, "SELECT device_id, n, temperature_mean FROM data_hourly"),
              "3|2|21.0");
    EXPECT_EQ(fixture_db_query(db, "SELECT device_id, n, percent_mean FROM power_hourly"),
              "3|1|80.0");
  }
}

}  // namespace
