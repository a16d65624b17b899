// The SQLite storage's history reads where the black-box suites do not reach: a read that fails
// part-way or cannot start is a failure with SQLite's text, never a shorter piece (a reply would
// take a short piece for its end), and what a reply makes of one; a piece of log lines ends at the
// line that fills its bytes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/c_ptr.h"
#include "server/api/history.h"
#include "server/core/schema.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/storage/sqlite_storage.h"
#include "tests/support/fixture_db.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Device 1 has four readings, three of them in one second, and four battery reports; two hours
// of each are summarised before them; the server log has four lines, two to a second.
constexpr const char* kRowsSql =
    "INSERT INTO users (id, name, pass) VALUES (1, 'alice', 'x');"
    "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, '0000000000a1');"
    "INSERT INTO data VALUES (1, 7300, 1, 2, 3), (1, 7300, 4, 5, NULL), (1, 7300, 7, 8, 9), "
    "(1, 7310, 10, 11, 12);"
    "INSERT INTO power VALUES (1, 7300, 3000, 90, 0), (1, 7305, 2990, 89, 1), "
    "(1, 7305, 2980, 88, 0), (1, 7310, 2970, 87, 1);"
    "INSERT INTO data_hourly (device_id, hour, n, temperature_mean) VALUES (1, 0, 360, 1), "
    "(1, 3600, 360, 2);"
    "INSERT INTO power_hourly (device_id, hour, n, voltage_mean, alert) VALUES (1, 0, 60, 3000, "
    "0), (1, 3600, 60, 2990, 1);"
    "INSERT INTO server_logs (timestamp, level, message) VALUES (7300, 16, 'one'), "
    "(7300, 16, 'two'), (7301, 32, 'three'), (7301, 16, 'four');";

// Views in the place of a table that fail on one row's value (where `%` holds), so that reads
// that do not take the value (the newest row, where a history begins) pass.
constexpr const char* kDataView =
    "rowid AS rowid, device_id, timestamp, CASE WHEN % THEN json('broken') ELSE temperature END "
    "AS temperature, pressure, humidity";
constexpr const char* kPowerView =
    "rowid AS rowid, device_id, timestamp, CASE WHEN % THEN json('broken') ELSE voltage END AS "
    "voltage, percent, alert";
constexpr const char* kDataHoursView =
    "device_id, hour, n, temperature_min, CASE WHEN % THEN json('broken') ELSE temperature_mean "
    "END AS temperature_mean, temperature_max, pressure_min, pressure_mean, pressure_max, "
    "humidity_min, humidity_mean, humidity_max";

class SqliteHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_file(); }

  // Moves to a new file with the rows above, on a connection of the test's own.
  void fresh_file() {
    storage_.reset();
    path_ = dir_.file("history-" + std::to_string(++files_) + ".db");
    fixture_db_create(path_, kTervolanDbSchemaVersion);
    fixture_db_exec(path_, kRowsSql);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    db_.reset(db);
    storage_.emplace(db);
  }

  // The first piece of a whole window, oldest first, of at most `limit` rows.
  static TervolanHistoryPiece window(gint64 limit) {
    TervolanHistoryPiece piece;
    piece.from = 0;
    piece.to = 1000000;
    piece.newest = G_MAXINT64;
    piece.limit = limit;
    return piece;
  }

  TempDir dir_;
  int files_ = 0;
  std::string path_;
  SqlitePtr db_;
  std::optional<TervolanSqliteStorage> storage_;
};

// Each read: its rows (or hours) while the table is whole, or nothing when it failed, with the
// failure's text in `error`.
struct Read {
  const char* what;
  const char* table;
  const char* last_row;  // a condition true of the row the read meets last
  size_t rows;
  std::function<std::optional<size_t>(TervolanStorage&, std::string& error)> read;
};

template <typename T>
std::optional<size_t> count_of(const TervolanStored<std::vector<T>>& rows, std::string& error) {
  error = rows.error();
  return rows ? std::optional(rows->size()) : std::nullopt;
}

TEST_F(SqliteHistoryTest, AReadThatFailsIsAFailureNotAShorterPiece) {
  const Read reads[] = {
      {"readings", "data", "rowid = 4", 4,
       [](TervolanStorage& s, std::string& error) {
         return count_of(s.readings(1, window(100)), error);
       }},
      {"readings, newest first after a cursor", "data", "rowid = 1", 3,
       [](TervolanStorage& s, std::string& error) {
         TervolanHistoryPiece piece = window(100);
         piece.newest_first = true;
         piece.after = TervolanHistoryCursor{7310, 4};
         return count_of(s.readings(1, piece), error);
       }},
      {"battery reports", "power", "rowid = 4", 4,
       [](TervolanStorage& s, std::string& error) {
         return count_of(s.battery_reports(1, window(100)), error);
       }},
      {"log lines", "server_logs", "rowid = 4", 4,
       [](TervolanStorage& s, std::string& error) {
         return count_of(s.log_lines(-1, window(100), 1 << 20), error);
       }},
      {"summarised hours of readings", "data_hourly", "hour = 3600", 2,
       [](TervolanStorage& s, std::string& error) {
         return count_of(s.readings_hours(1, -3600, 7200, 100), error);
       }},
      {"summarised hours of battery reports", "power_hourly", "hour = 3600", 2,
       [](TervolanStorage& s, std::string& error) {
         return count_of(s.battery_hours(1, -3600, 7200, 100), error);
       }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    fresh_file();
    std::string error;
    EXPECT_EQ(r.read(*storage_, error), r.rows);
    EXPECT_EQ(error, "");

    // The table becomes a view that fails on the row the read meets last.
    std::string table = r.table;
    std::string kept = table + "_kept";
    fixture_db_exec(path_, "ALTER TABLE " + table + " RENAME TO " + kept + "; CREATE VIEW " +
                               table + " AS SELECT " +
                               (table.ends_with("_hourly") ? "" : "rowid AS rowid, ") + "* FROM " +
                               kept + " WHERE CASE WHEN " + r.last_row +
                               " THEN json('broken') ELSE 1 END");
    EXPECT_EQ(r.read(*storage_, error), std::nullopt);
    EXPECT_EQ(error, "malformed JSON");

    // Without the table the read cannot start: a failure too.
    fixture_db_exec(path_, "DROP VIEW " + table);
    EXPECT_EQ(r.read(*storage_, error), std::nullopt);
    EXPECT_EQ(error, "no such table: " + table);
  }
}

// The reads that make a reply's frame (where a history begins, its newest row) fail alike.
TEST_F(SqliteHistoryTest, TheBoundsOfAHistoryFailWithTheirText) {
  TervolanStored<TervolanHistoryBounds> bounds = storage_->readings_bounds(1);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->oldest_raw, 7300);
  EXPECT_FALSE(bounds->oldest_raw_hour_summarised);
  EXPECT_EQ(bounds->oldest_hour, 0);
  EXPECT_EQ(bounds->newest_hour, 3600);
  EXPECT_EQ(storage_->newest_history_seq(TervolanHistorySeries::kBattery).error(), "");
  EXPECT_EQ(*storage_->newest_history_seq(TervolanHistorySeries::kBattery), 4);

  fixture_db_exec(path_, "DROP TABLE power_hourly; DROP TABLE server_logs");
  EXPECT_EQ(storage_->battery_bounds(1).error(), "no such table: power_hourly");
  EXPECT_EQ(storage_->newest_history_seq(TervolanHistorySeries::kServerLog).error(),
            "no such table: server_logs");
}

// A piece of log lines ends with the line at which the lines' bytes reach the piece's: a long
// text makes a short piece, and the next piece goes on after it.
TEST_F(SqliteHistoryTest, LogLinesEndAPieceAtItsBytes) {
  struct Case {
    size_t max_bytes;
    std::vector<std::string> first_piece;
  } cases[] = {
      {1, {"one"}},
      {64 + 3 + 64 + 3, {"one", "two"}},
      {1 << 20, {"one", "two", "three"}},  // the row limit
  };
  for (const Case& c : cases) {
    TervolanStored<std::vector<TervolanLogLine>> lines =
        storage_->log_lines(-1, window(3), c.max_bytes);
    ASSERT_TRUE(lines) << lines.error();
    std::vector<std::string> messages;
    for (const TervolanLogLine& line : *lines) messages.push_back(line.message);
    EXPECT_EQ(messages, c.first_piece) << c.max_bytes << " bytes";
    // The rest, after the last line read, in the levels of the mask.
    TervolanHistoryPiece next = window(100);
    next.after = lines->back().at;
    TervolanStored<std::vector<TervolanLogLine>> rest = storage_->log_lines(16, next, 1 << 20);
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(rest->back().message, "four");
    EXPECT_EQ(rest->size(), messages.size() == 1 ? 2u : 1u);
  }
}

// A reply whose first read fails is the failure's text, as the clients have always been told of
// a failed read; one that fails after rows were read ends its list, whole, with what it read.
TEST_F(SqliteHistoryTest, AReplyTellsAFailedFirstReadAndEndsOnALaterOne) {
  const std::string message = "{\"message\":\"malformed JSON\"}";
  struct Case {
    const char* what;
    const char* target;
    const char* table;
    // The view that takes the table's place: `%` stands for the failing row's condition; none
    // for a table that is gone.
    const char* view;
    const char* failing_row;
    std::string body;  // the whole reply; "" for a list
    int entries;       // of a list
  } cases[] = {
      {"readings, the first piece", "/api/data?device=1&from=1", "data", kDataView, "rowid = 1",
       message, 0},
      {"readings, the second piece", "/api/data?device=1&from=1", "data", kDataView, "rowid = 4",
       "", 2},
      {"readings, newest first", "/api/data?device=1&last=-1", "data", kDataView, "rowid = 4",
       message, 0},
      {"battery reports, the second piece", "/api/power?device=1&last=-1", "power", kPowerView,
       "rowid = 1", "", 2},
      {"buckets, a summarised hour", "/api/data?device=1&from=1&to=7400&points=3", "data_hourly",
       kDataHoursView, "hour = 0", message, 0},
      {"buckets, the first raw row", "/api/power?device=1&from=7200&to=7400&points=3", "power",
       kPowerView, "rowid = 1", message, 0},
      {"buckets, a raw row after the hours", "/api/power?device=1&from=1&to=7400&points=3", "power",
       kPowerView, "rowid = 1", "", 2},
      {"the newest row", "/api/data?device=1&from=1", "data", nullptr, nullptr,
       "{\"message\":\"no such table: data\"}", 0},
      {"where the history begins", "/api/power?device=1&points=3", "power_hourly", nullptr, nullptr,
       "{\"message\":\"no such table: power_hourly\"}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_file();
    TervolanSettings settings;
    settings.db_path = path_;
    TervolanServer server(settings);
    ASSERT_TRUE(server.open_db());
    // Behind the server's back, after it has checked its schema.
    std::string table = c.table;
    if (c.view) {
      std::string view = c.view;
      view.replace(view.find('%'), 1, c.failing_row);
      fixture_db_exec(path_, "ALTER TABLE " + table + " RENAME TO " + table + "_kept; " +
                                 "CREATE VIEW " + table + " AS SELECT " + view + " FROM " + table +
                                 "_kept");
    } else {
      fixture_db_exec(path_, "DROP TABLE " + table);
    }
    tervolan_piece_limits().rows = 2;

    std::string target = c.target;
    size_t mark = target.find('?');
    GHashTablePtr query(soup_form_decode(target.substr(mark + 1).c_str()));
    std::string path = target.substr(0, mark);  // the request only points at it
    ApiRequest request{"GET", path, query.get(), "", 1};
    TervolanLogCapture log;
    ApiReply reply = tervolan_api_dispatch(server, request);
    EXPECT_EQ(reply.status, SOUP_STATUS_OK);
    std::string body = reply.body.value_or("");
    for (bool going = static_cast<bool>(reply.more); going;) {
      std::string piece;
      going = reply.more(piece);
      body += piece;
    }
    tervolan_piece_limits() = TervolanPieceLimits();
    if (c.view) {
      EXPECT_TRUE(log.contains("SQL error 1: malformed JSON")) << log.text();
    }
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
      continue;
    }
    EXPECT_TRUE(body.starts_with("{\"meta\":") && body.ends_with("]}")) << body;
    int entries = 0;
    for (size_t at = body.find("{\"age\":"); at != std::string::npos;
         at = body.find("{\"age\":", at + 1))
      ++entries;
    EXPECT_EQ(entries, c.entries) << body;
  }
}

}  // namespace
