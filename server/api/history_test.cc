// History replies made in pieces, against the reply of one statement read in one go (the way
// these replies were made before they came in pieces), on a real database file.
#include "server/api/history.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/c_ptr.h"
#include "server/api/downsample.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/temp_dir.h"

namespace {

// Integer division drops the 800 seconds past the hour: 1700000000 becomes 1699999200. The
// summarised rows of device 3 are placed whole hours before it, so it has to be an hour boundary.
constexpr gint64 kT0 = 1700000000 / 3600 * 3600;  // an hour boundary in November 2023

// Each test gets its own database file and a server on it, and asks the dispatcher directly, with
// no socket in between. The piece limits are the only state that outlives a test.
class PiecesTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    // Device 1 ends up with 107 readings. The seven at +495 are inserted last, so they lie between
    // +490 and +500 in time but have the highest rowids, and their temperatures run 0, 5, 3, 1, 6,
    // 4, 2. A reply sorted by rowid alone, or by value within the second, would differ from the
    // expected one.
    std::string sql =
        "INSERT INTO users (id, name, pass) VALUES (1, 'alice', 'x'), (2, 'bob', 'x');"
        "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa'), "
        "(2, 2, 'bbbbbbbbbbbb'), (3, 1, 'cccccccccccc');"
        // A reading every 10 s for 100 of them, with NULLs now and then; then seven readings of
        // the same second, stored in an order that is not their values' order.
        "WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x < 99) "
        "INSERT INTO data SELECT 1, " +
        std::to_string(kT0) +
        " + 10 * x, 20 + x / 4.0, 1000 + x, iif(x % 7 = 3, NULL, 40 - x / 8.0) FROM i;"
        "WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x < 6) "
        "INSERT INTO data SELECT 1, " +
        std::to_string(kT0 + 495) +
        ", (x * 5) % 7, 1, 2 FROM i;"
        "INSERT INTO data VALUES (2, " +
        std::to_string(kT0 + 5) +
        ", 1, 2, 3);"
        "WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x < 59) "
        "INSERT INTO power SELECT 1, " +
        std::to_string(kT0) + " + 60 * (x / 2), 3000 + x, x, x % 5 = 0 FROM i;" +
        // Log lines of every level, some with texts that need escaping, two to a second.
        "WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x < 79) "
        "INSERT INTO server_logs (timestamp, level, message) SELECT " +
        std::to_string(kT0) +
        " + x / 2, 1 << (2 + x % 6), 'line ' || x || ' \"q\" ' || char(10) || ' ü' FROM i;"
        // Summarised hours before the raw rows of device 3, and raw rows after.
        "WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x < 9) "
        "INSERT INTO data_hourly SELECT 3, " +
        std::to_string(kT0) +
        " - 3600 * (10 - x), 6 + x, x, x + 0.5, x + 1, 900, 950 + x, 1000, NULL, NULL, NULL "
        "FROM i;"
        "WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x < 199) "
        "INSERT INTO data SELECT 3, " +
        std::to_string(kT0) +
        " + 37 * x, x % 11 - 2.5, 990 + x % 3, iif(x % 5 = 0, NULL, x) FROM i;";
    fixture_db_exec(db_, sql);
    // The path has to be set before open_db(), which opens the file filled above.
    server_.settings().db_path = db_;
    ASSERT_TRUE(server_.open_db());
  }
  // The limits are one static object for the whole process. Tests change them without putting them
  // back, so the defaults return here even after a failed assertion.
  void TearDown() override { tervolan_piece_limits() = TervolanPieceLimits(); }

  // The reply to GET `target` as user 1 (an administrator), every piece drawn; `pieces` counts
  // them.
  std::string get(const std::string& target, int* pieces = nullptr) {
    // `target` must hold a '?': the part before it is the path, the part after it the decoded
    // query.
    size_t mark = target.find('?');
    std::string path = target.substr(0, mark);
    GHashTablePtr query(soup_form_decode(target.substr(mark + 1).c_str()));
    // The request only borrows the query table, so `query` stays in scope until the last piece is
    // drawn. User and role are filled in by hand because no login is looked up on this way in.
    ApiRequest request{"GET", path, query.get(), "", 1};
    request.role = TervolanRole::kAdmin;
    ApiReply reply = tervolan_api_dispatch(server_, request);
    EXPECT_EQ(reply.status, SOUP_STATUS_OK) << target;
    std::string body = reply.body.value_or("");
    // Starts at one because the dispatcher's reply already carries the first piece in its body.
    int count = 1;
    // A bound on the pieces, so that a reply that never ends fails instead of hanging.
    while (reply.more && count < 100000) {
      std::string piece;
      bool going = reply.more(piece);
      body += piece;
      ++count;
      // The call that returns false has still delivered text, the frame's end at least, so the
      // piece is appended before this check.
      if (!going) break;
    }
    if (pieces) *pieces = count;
    return body;
  }

  // Order matters: `db_` is built from `dir_`, and members are destroyed in reverse, so the server
  // goes before the directory its database lies in.
  TempDir dir_;
  std::string db_ = dir_.file("h.db");
  TervolanServer server_;
};

// The "timestamp" of a reply's meta: its ages count from it.
gint64 now_of(const std::string& body) {
  size_t at = body.find("\"timestamp\":");
  // 12 is the length of the searched text with its quotes and colon. "meta" comes before "data",
  // so the first match is the frame's own timestamp, and the conversion stops at the first
  // character that is no digit.
  return at == std::string::npos ? 0 : g_ascii_strtoll(body.c_str() + at + 12, nullptr, 10);
}

// The reply as one statement gives it in one go: `sql` (the row's time first) read whole.
std::string one_piece(const std::string& db_path, const std::string& sql, gint64 now,
                      const std::function<void(JsonWriter&)>& meta,
                      const std::function<void(JsonWriter&, sqlite3_stmt*)>& row) {
  // A connection of its own, read-only, keeps the expected text independent of the server's
  // storage and its cursors.
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SqlitePtr db(raw);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  // Declared after `db`, so the statement is finalized before its connection closes.
  SqliteStmtPtr owner(stmt);
  JsonWriter out;
  out.begin_object().key("meta").begin_object();
  meta(out);
  out.end_object().key("data").begin_array();
  // A failed prepare leaves `stmt` null and is only an EXPECT, so the loop checks it and the
  // result is then a frame without entries.
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    out.begin_object().key("age").value(now - sqlite3_column_int64(stmt, 0));
    row(out, stmt);
    out.end_object();
  }
  out.end_array().end_object();
  return out.take();
}

// SQLite reads a NULL column as 0.0, so a reading without humidity (x = 3, 10, 17 and so on) is
// expected with H as zero, not left out.
void data_row(JsonWriter& out, sqlite3_stmt* row) {
  out.key("T").value(sqlite3_column_double(row, 1));
  out.key("P").value(sqlite3_column_double(row, 2));
  out.key("H").value(sqlite3_column_double(row, 3));
}

TEST_F(PiecesTest, HistoryInPiecesEqualsTheOnePieceReply) {
  const std::string t0 = std::to_string(kT0);
  // The rowid settles the order within one second, in the same direction as the time; without it
  // the seven readings at +495 could come in any order.
  const std::string asc = " ORDER BY timestamp ASC, rowid ASC";
  const std::string desc = " ORDER BY timestamp DESC, rowid DESC";
  struct Case {
    const char* what;
    // Goes straight into the URL, so it starts with the device id and may go on with further
    // parameters.
    std::string query;  // after "device="
    // The rows (time first) of device D, given now.
    std::function<std::string(gint64 now)> rows;
    // The id "meta" has to name: the one asked for, even where the device is missing or another
    // user's and no rows follow.
    int device;
  } cases[] = {
      {"first rows of a range", "1&from=" + t0 + "&to=" + std::to_string(kT0 + 60),
       [&](gint64) {
         // Both ends count, so +0 to +60 gives seven rows. At seven rows a piece the first read is
         // exactly full, and a second, empty one has to find the end.
         return "timestamp >= " + t0 + " AND timestamp <= " + std::to_string(kT0 + 60) + asc;
       },
       1},
      {"a range across the readings of one second",
       "1&from=" + std::to_string(kT0 + 480) + "&to=" + std::to_string(kT0 + 520),
       [&](gint64) {
         // Twelve rows: two before the shared second, seven in it, three after. Three a piece
         // stops after the first of the seven, seven a piece after the fifth, so going on by time
         // alone would skip or repeat readings.
         return "timestamp >= " + std::to_string(kT0 + 480) +
                " AND timestamp <= " + std::to_string(kT0 + 520) + asc;
       },
       1},
      {"from on, to now", "1&from=" + std::to_string(kT0 + 333),
       [&](gint64 now) {
         return "timestamp >= " + std::to_string(kT0 + 333) +
                " AND timestamp <= " + std::to_string(now) + asc;
       },
       1},
      {"the newest", "1", [&](gint64) { return "1" + desc + " LIMIT 1"; }, 1},
      {"the newest nine", "1&last=9", [&](gint64) { return "1" + desc + " LIMIT 9"; }, 1},
      {"all", "1&last=-1", [&](gint64) { return "1" + desc; }, 1},
      {"all, any negative count", "1&last=-20", [&](gint64) { return "1" + desc; }, 1},
      {"more than there are", "1&last=1000", [&](gint64) { return "1" + desc; }, 1},
      {"an empty range", "1&from=" + std::to_string(kT0 - 100) + "&to=" + std::to_string(kT0 - 1),
       [&](gint64) { return "0"; }, 1},
      {"a range the wrong way round", "1&from=" + std::to_string(kT0 + 50) + "&to=" + t0,
       [&](gint64) { return "0"; }, 1},
      {"another user's device", "2&last=-1", [&](gint64) { return "0"; }, 2},
      {"a missing device", "99&last=-1", [&](gint64) { return "0"; }, 99},
  };
  // The small limits split the replies at different rows; 2048 is more than the table holds for
  // the device, so nothing is split.
  for (int rows : {1, 3, 7, 2048}) {
    tervolan_piece_limits().rows = rows;
    for (const Case& c : cases) {
      int pieces = 0;
      std::string body = get("/api/data?device=" + c.query, &pieces);
      // The reply's own time is used for the expected ages and for an open window end, so a clock
      // that moves on meanwhile does no harm.
      gint64 now = now_of(body);
      std::string expected = one_piece(
          db_,
          "SELECT timestamp, temperature, pressure, humidity FROM data WHERE device_id = 1 AND " +
              c.rows(now),
          now,
          [&](JsonWriter& out) { out.key("device").value(c.device).key("timestamp").value(now); },
          data_row);
      EXPECT_EQ(body, expected) << c.what << ", " << rows << " rows a piece";
      // One row a piece: 107 pieces of a row, and the end.
      if (rows == 1 && c.query == "1&last=-1") {
        // A negative `last` leaves no count to run down, so only a read that comes back short ends
        // the reply: the last piece holds no row, just the closing brackets.
        EXPECT_EQ(pieces, 108) << c.what;
      }
      if (rows == 2048) {
        EXPECT_EQ(pieces, 1) << c.what;
      }
    }
  }
}

TEST_F(PiecesTest, BatteryAndLogRepliesInPiecesEqualTheOnePieceReply) {
  // Battery rows come in pairs of the same time. One row a piece parts each pair; four a piece
  // divides the 60 rows evenly and leaves the end to an empty read.
  for (int rows : {1, 4, 2048}) {
    tervolan_piece_limits().rows = rows;
    std::string power = get("/api/power?device=1&last=-1");
    gint64 now = now_of(power);
    EXPECT_EQ(
        power,
        one_piece(
            db_,
            "SELECT timestamp, voltage, percent, alert FROM power WHERE device_id = 1 "
            "ORDER BY timestamp DESC, rowid DESC",
            now, [&](JsonWriter& out) { out.key("device").value(1).key("timestamp").value(now); },
            [](JsonWriter& out, sqlite3_stmt* row) {
              out.key("V").value(sqlite3_column_double(row, 1));
              out.key("p").value(sqlite3_column_double(row, 2));
              out.key("A").value(sqlite3_column_int(row, 3) != 0);
            }))
        << rows;
  }
  // Log lines by rows and, for long texts, by bytes.
  struct Logs {
    const char* query;
    // Put into the SQL as text and tested bit by bit: 12 takes levels 4 and 8, and -1 has every
    // bit set, so it takes all levels.
    const char* mask;
    std::function<std::string(gint64 now)> window;
  } logs_cases[] = {
      {"levelmask=12&last=-1", "12", [](gint64) { return " ORDER BY timestamp DESC, rowid DESC"; }},
      {"from=1&levelmask=48", "48",
       [](gint64 now) {
         return " AND timestamp >= 1 AND timestamp <= " + std::to_string(now) +
                " ORDER BY timestamp ASC, rowid ASC";
       }},
      {"last=5", "-1", [](gint64) { return " ORDER BY timestamp DESC, rowid DESC LIMIT 5"; }},
  };
  struct Limits {
    int rows;
    // With 2048 rows but 1 or 200 bytes, a piece ends on its bytes first. Its reader must then
    // report `full`, or the short row count would be taken for the end of the log.
    size_t bytes;
  } limits[] = {{1, 1 << 20}, {3, 1 << 20}, {2048, 1}, {2048, 200}};
  for (const Limits& l : limits) {
    tervolan_piece_limits().rows = l.rows;
    tervolan_piece_limits().bytes = l.bytes;
    for (const Logs& c : logs_cases) {
      std::string logs = get(std::string("/api/logs?") + c.query);
      gint64 now = now_of(logs);
      EXPECT_EQ(logs, one_piece(
                          db_,
                          std::string("SELECT timestamp, level, message FROM server_logs WHERE "
                                      "level & ") +
                              c.mask + c.window(now),
                          now, [&](JsonWriter& out) { out.key("timestamp").value(now); },
                          [](JsonWriter& out, sqlite3_stmt* row) {
                            out.key("level").value(sqlite3_column_int(row, 1));
                            out.key("message").value(
                                reinterpret_cast<const char*>(sqlite3_column_text(row, 2)));
                          }))
          << c.query << ", " << l.rows << " rows, " << l.bytes << " bytes a piece";
    }
  }
}

TEST_F(PiecesTest, RowsStoredAfterTheReplyBeganAreLeftOut) {
  // Ten of 107 rows leave most of the reply still to be read when the new rows are stored. Both
  // new rows are later than the first piece's last row, at +90, so the cursor alone would not keep
  // them out.
  tervolan_piece_limits().rows = 10;
  GHashTablePtr query(soup_form_decode(("device=1&from=" + std::to_string(kT0)).c_str()));
  ApiRequest request{"GET", "/api/data", query.get(), "", 1};
  ApiReply reply = tervolan_api_dispatch(server_, request);
  // Without further pieces the loop below would call an empty function, so the test stops here.
  ASSERT_TRUE(reply.more);
  // A reading for the window's end and one inside what is still to come.
  ASSERT_EQ(server_.database().exec(("INSERT INTO data VALUES (1, " + std::to_string(kT0 + 900) +
                                     ", 99, 99, 99), (1, " + std::to_string(tervolan_now()) +
                                     ", 98, 98, 98)")
                                        .c_str()),
            SQLITE_OK);
  std::string body = *reply.body;
  for (bool going = true; going;) {
    std::string piece;
    going = reply.more(piece);
    body += piece;
  }
  // The stored temperatures are 0 to 6 and 20 to 44.75, so a value starting with 9 can only come
  // from the two late rows.
  EXPECT_EQ(body.find("\"T\":9"), std::string::npos) << body;
  int entries = 0;
  for (size_t at = body.find("{\"age\":"); at != std::string::npos;
       at = body.find("{\"age\":", at + 1))
    ++entries;
  // The 100 spaced readings and the seven of one second: nothing stored before the reply began is
  // missing.
  EXPECT_EQ(entries, 107);
}

TEST_F(PiecesTest, BucketsInPiecesEqualTheOnePieceReply) {
  const std::string t0 = std::to_string(kT0);
  // The first query cuts 1000 seconds into 17 buckets of 59 seconds, about six readings each, so
  // scans of one to three rows end inside a bucket and its values have to carry over to the next
  // piece.
  const std::string queries[] = {
      // Raw rows only, minute buckets and one bucket.
      "/api/data?device=1&from=" + t0 + "&to=" + std::to_string(kT0 + 999) + "&points=17",
      "/api/data?device=1&from=" + t0 + "&to=" + std::to_string(kT0 + 999) + "&points=1",
      "/api/data?device=1&points=1000",
      // Summarised hours, then raw rows, in hour and in shorter buckets.
      "/api/data?device=3&from=" + std::to_string(kT0 - 36000) +
          "&to=" + std::to_string(kT0 + 7200) + "&points=6",
      "/api/data?device=3&from=" + std::to_string(kT0 - 36000) +
          "&to=" + std::to_string(kT0 + 7200) + "&points=500",
      "/api/data?device=3&points=12",
      "/api/power?device=1&points=7",
      "/api/data?device=2&points=5",
      "/api/data?device=99&points=5",
  };
  for (const std::string& target : queries) {
    // More rows than the fixture holds, so the reply is read in one scan and serves as the
    // expected text.
    tervolan_piece_limits().scan_rows = 1000000;
    int pieces = 0;
    std::string whole = get(target, &pieces);
    EXPECT_EQ(pieces, 1) << target;
    for (int scan : {1, 2, 3, 10}) {
      tervolan_piece_limits().scan_rows = scan;
      std::string in_pieces = get(target, &pieces);
      // The same second, else the ages differ: try again.
      if (now_of(in_pieces) != now_of(whole)) {
        // Both replies are made again, each under its own limit, so the small limit has to be back
        // in place before the second request.
        tervolan_piece_limits().scan_rows = 1000000;
        whole = get(target);
        tervolan_piece_limits().scan_rows = scan;
        in_pieces = get(target, &pieces);
      }
      EXPECT_EQ(in_pieces, whole) << target << ", " << scan << " rows a piece";
    }
  }
}

}  // namespace
