// The SQLite storage's history reads: readings, battery reports and log lines a piece at a time
// by (timestamp, rowid), the rowid standing for a row's seq; a device's hourly summaries and
// where its history begins.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "server/storage/sqlite_storage.h"

namespace {

// The four statements of a piece of one series, from "SELECT <columns> FROM <table> WHERE
// <filter on ?1>" (timestamp and rowid first). Parameters: ?2 the window's start or the last
// row's time, ?3 the window's end, ?4 the newest rowid, ?5 the limit, ?6 the last row's rowid.
struct PieceSql {
  // `select` must already end in a WHERE condition, since more are joined on with AND. The cap on
  // rowid keeps rows numbered above the piece's `newest` out of all four statements.
  explicit PieceSql(const std::string& select) {
    std::string base = select + " AND rowid <= ?4";
    // Rows may share a timestamp, so rowid settles their order. Without it the last row of a piece
    // would not mark an exact place to go on from.
    const char* ascending = " ORDER BY timestamp ASC, rowid ASC LIMIT ?5";
    const char* descending = " ORDER BY timestamp DESC, rowid DESC LIMIT ?5";
    oldest_first = base + " AND timestamp >= ?2 AND timestamp <= ?3" + ascending;
    // The pair is compared by timestamp first, then by rowid. After a last row of (100, 7), the
    // rows (100, 8) and (101, 3) follow and (100, 6) does not, so rows of the same second are
    // neither lost nor repeated between pieces.
    oldest_next = base + " AND (timestamp, rowid) > (?2, ?6) AND timestamp <= ?3" + ascending;
    // Newest first has no time window: it starts at the latest timestamp and goes back until the
    // limit, so `from` and `to` play no part.
    newest_first = base + descending;
    newest_next = base + " AND (timestamp, rowid) < (?2, ?6)" + descending;
  }

  // The statement's text for `piece`.
  const char* text(const TervolanHistoryPiece& piece) const {
    // The pointer leads into this object's own strings, so they must outlive its use. The static
    // instances below keep them for the rest of the run.
    const std::string& sql = piece.newest_first ? (piece.after ? newest_next : newest_first)
                                                : (piece.after ? oldest_next : oldest_first);
    return sql.c_str();
  }

  std::string oldest_first, oldest_next, newest_first, newest_next;
};

// Built on the first call and shared from then on. The columns after timestamp and rowid are read
// by number in readings(), so their order matters there.
const PieceSql& readings_sql() {
  static const PieceSql sql(
      "SELECT timestamp, rowid, temperature, pressure, humidity FROM data WHERE device_id = ?1");
  return sql;
}

const PieceSql& battery_sql() {
  static const PieceSql sql(
      "SELECT timestamp, rowid, voltage, percent, alert FROM power WHERE device_id = ?1");
  return sql;
}

// Here the filter is a mask and not a device: a mask of 6 keeps levels 2 and 4 but not 1, and a
// mask of 0 keeps nothing.
const PieceSql& log_sql() {
  static const PieceSql sql(
      "SELECT timestamp, rowid, level, message FROM server_logs WHERE level & ?1");
  return sql;
}

// Binds `filter` and where `piece` lies to a statement of PieceSql.
void bind_piece(sqlite3_stmt* stmt, gint64 filter, const TervolanHistoryPiece& piece) {
  // The branches below have to agree with the choice made in text(). A parameter left unbound is
  // NULL, and a comparison with NULL keeps no row.
  sqlite3_bind_int64(stmt, 1, filter);
  if (piece.after) {
    sqlite3_bind_int64(stmt, 2, piece.after->time);
    sqlite3_bind_int64(stmt, 6, piece.after->seq);
  } else if (!piece.newest_first) {
    // The window's start matters for the first piece alone; later ones take ?2 from the last row,
    // which already lies inside the window.
    sqlite3_bind_int64(stmt, 2, piece.from);
  }
  if (!piece.newest_first) sqlite3_bind_int64(stmt, 3, piece.to);
  sqlite3_bind_int64(stmt, 4, piece.newest);
  sqlite3_bind_int64(stmt, 5, piece.limit);
}

// Room for the rows a piece may hold, within reason: a short window asks for few.
std::size_t room_for(gint64 limit) {
  // Limits the room, not the rows, which the SQL does. A limit of 100 gives 100 and 1000000 gives
  // 4096; a negative one gives 0, where the bare cast would wrap to a huge size.
  return static_cast<std::size_t>(std::clamp<gint64>(limit, 0, 4096));
}

// Values are read through sqlite3_column_value: each sqlite3_column_* call takes the
// connection's mutex, the value's accessors do not.
std::optional<double> optional_double(sqlite3_stmt* stmt, int column) {
  // The value belongs to the current row and must be read before the next step. NULL stays empty,
  // so a missing measurement isn't taken for 0.
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  return sqlite3_value_double(value);
}

// Also serves min() and max(), which give NULL over no rows.
std::optional<gint64> optional_int(sqlite3_stmt* stmt, int column) {
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  return sqlite3_value_int64(value);
}

// Relies on timestamp and rowid being columns 0 and 1, as PieceSql asks of its statements. Such a
// pair, given back as `after`, continues the series behind this row.
TervolanHistoryCursor cursor_of(sqlite3_stmt* stmt) {
  return {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
}

// The mean, minimum and maximum from column `column` on.
TervolanHourSpread spread_of(sqlite3_stmt* stmt, int column) {
  // Each of the three may be NULL on its own. Starting at column 5 of the readings hours, it takes
  // pressure_mean, pressure_min and pressure_max from 5, 6 and 7.
  return {optional_double(stmt, column), optional_double(stmt, column + 1),
          optional_double(stmt, column + 2)};
}

// The bounds statement of a raw table and its hourly summary: the oldest raw row's time, 1 when
// its hour is summarised, the oldest and newest summarised hours (?1 the device).
#define TERVOLAN_BOUNDS_SQL(raw, hourly)                                                           \
  "SELECT oldest, (SELECT 1 FROM " hourly                                                          \
  " WHERE device_id = ?1 AND hour = oldest / 3600 * "                                              \
  "3600), (SELECT min(hour) FROM " hourly " WHERE device_id = ?1), (SELECT max(hour) FROM " hourly \
  " WHERE device_id = ?1) FROM (SELECT min(timestamp) AS oldest FROM " raw                         \
  " WHERE device_id = ?1)"

// A device without raw rows still gives one row here, with `oldest` NULL; its summarised hours may
// be set all the same.
TervolanHistoryBounds bounds_of(sqlite3_stmt* stmt) {
  TervolanHistoryBounds bounds;
  bounds.oldest_raw = optional_int(stmt, 0);
  // The integer division cuts the time down to its hour: 7300 / 3600 * 3600 is 7200, and a summary
  // of hour 7200 gives 1. Without one the subquery is NULL, hence the test of the type.
  bounds.oldest_raw_hour_summarised = sqlite3_column_type(stmt, 1) != SQLITE_NULL;
  bounds.oldest_hour = optional_int(stmt, 2);
  bounds.newest_hour = optional_int(stmt, 3);
  return bounds;
}

}  // namespace

// The number is that of the whole table, not of one device, and fits a piece's `newest`. A series
// that is neither readings nor battery is taken as the log.
TervolanStored<gint64> TervolanSqliteStorage::newest_history_seq(TervolanHistorySeries series) {
  const char* sql = series == TervolanHistorySeries::kReadings ? "SELECT max(rowid) FROM data"
                    : series == TervolanHistorySeries::kBattery
                        ? "SELECT max(rowid) FROM power"
                        : "SELECT max(rowid) FROM server_logs";
  sqlite3_stmt* stmt = statement(sql);
  if (!stmt) return unprepared<gint64>();
  // max() over an empty table gives a row holding NULL, which the reader turns into 0. The
  // value_or at the end covers the case of no row at all.
  TervolanStored<std::optional<gint64>> newest =
      read_row<gint64>(stmt, [](sqlite3_stmt* s) { return optional_int(s, 0).value_or(0); });
  if (!newest) return TervolanStored<gint64>::failure(newest.error());
  return newest->value_or(0);
}

// The same `piece` must choose the text and fill its parameters, as the four statements differ in
// which ones they use.
TervolanStored<std::vector<TervolanReading>> TervolanSqliteStorage::readings(
    int device_id, const TervolanHistoryPiece& piece) {
  sqlite3_stmt* stmt = statement(readings_sql().text(piece));
  if (!stmt) return unprepared<std::vector<TervolanReading>>();
  bind_piece(stmt, device_id, piece);
  return read_rows<TervolanReading>(
      stmt,
      [](sqlite3_stmt* row) {
        return TervolanReading{cursor_of(row), optional_double(row, 2), optional_double(row, 3),
                               optional_double(row, 4)};
      },
      room_for(piece.limit));
}

TervolanStored<std::vector<TervolanBatteryReport>> TervolanSqliteStorage::battery_reports(
    int device_id, const TervolanHistoryPiece& piece) {
  sqlite3_stmt* stmt = statement(battery_sql().text(piece));
  if (!stmt) return unprepared<std::vector<TervolanBatteryReport>>();
  bind_piece(stmt, device_id, piece);
  return read_rows<TervolanBatteryReport>(
      stmt,
      [](sqlite3_stmt* row) {
        // A NULL alert reads as false, while a missing voltage or percent stays empty.
        return TervolanBatteryReport{cursor_of(row), optional_double(row, 2),
                                     optional_double(row, 3), sqlite3_column_int(row, 4) != 0};
      },
      room_for(piece.limit));
}

// Steps through the rows itself because a piece ends at either of two limits: the row count in the
// SQL or `max_bytes`, which depends on the messages read.
TervolanStored<std::vector<TervolanLogLine>> TervolanSqliteStorage::log_lines(
    gint64 level_mask, const TervolanHistoryPiece& piece, std::size_t max_bytes) {
  sqlite3_stmt* stmt = statement(log_sql().text(piece));
  if (!stmt) return unprepared<std::vector<TervolanLogLine>>();
  bind_piece(stmt, level_mask, piece);
  std::vector<TervolanLogLine> lines;
  std::size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    lines.push_back({cursor_of(stmt), sqlite3_column_int(stmt, 2), tervolan_sqlite_text(stmt, 3)});
    bytes += tervolan_log_line_bytes(lines.back());
    // Tested after the line is added, so a single line longer than the limit is still returned and
    // the reader can move on. With a limit of 1000 and lines of 600 bytes, two are returned, 1200
    // in all.
    if (bytes >= max_bytes) {
      rc = SQLITE_DONE;  // the piece is full; the rest are for the next one
      break;
    }
  }
  // When a step fails, the loop ends with its error code in `rc`, which is passed on here along
  // with the lines read so far.
  return finish(stmt, rc, std::move(lines));
}

// The table names are pasted in at compile time, since SQL can't take a table name as a parameter.
TervolanStored<TervolanHistoryBounds> TervolanSqliteStorage::readings_bounds(int device_id) {
  return history_bounds(TERVOLAN_BOUNDS_SQL("data", "data_hourly"), device_id);
}

TervolanStored<TervolanHistoryBounds> TervolanSqliteStorage::battery_bounds(int device_id) {
  return history_bounds(TERVOLAN_BOUNDS_SQL("power", "power_hourly"), device_id);
}

TervolanStored<TervolanHistoryBounds> TervolanSqliteStorage::history_bounds(const char* sql,
                                                                            int device_id) {
  sqlite3_stmt* stmt = statement(sql);
  if (!stmt) return unprepared<TervolanHistoryBounds>();
  // One bind is enough for the four places that use the device, as they all carry the number ?1.
  sqlite3_bind_int(stmt, 1, device_id);
  TervolanStored<std::optional<TervolanHistoryBounds>> bounds =
      read_row<TervolanHistoryBounds>(stmt, bounds_of);
  if (!bounds) return TervolanStored<TervolanHistoryBounds>::failure(bounds.error());
  return bounds->value_or(TervolanHistoryBounds());
}

// `after` is left out and `until` is included, so the last hour received can be passed as the next
// `after`. With hours 3600, 7200 and 10800, an `after` of 3600 and a limit of 1 give 7200, and the
// next call gives 10800.
TervolanStored<std::vector<TervolanReadingsHour>> TervolanSqliteStorage::readings_hours(
    int device_id, gint64 after, gint64 until, gint64 limit) {
  sqlite3_stmt* stmt = statement(
      "SELECT hour, n, temperature_mean, temperature_min, temperature_max, pressure_mean, "
      "pressure_min, pressure_max, humidity_mean, humidity_min, humidity_max FROM data_hourly "
      "WHERE device_id = ?1 AND hour > ?2 AND hour <= ?3 ORDER BY hour LIMIT ?4");
  if (!stmt) return unprepared<std::vector<TervolanReadingsHour>>();
  sqlite3_bind_int(stmt, 1, device_id);
  sqlite3_bind_int64(stmt, 2, after);
  sqlite3_bind_int64(stmt, 3, until);
  sqlite3_bind_int64(stmt, 4, limit);
  return read_rows<TervolanReadingsHour>(
      stmt,
      [](sqlite3_stmt* row) {
        // The three spreads start at 2, 5 and 8, three columns each, in the order of the SELECT.
        return TervolanReadingsHour{sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1),
                                    spread_of(row, 2), spread_of(row, 5), spread_of(row, 8)};
      },
      room_for(limit));
}

// Takes its window as readings_hours does, with `after` excluded and `until` included.
TervolanStored<std::vector<TervolanBatteryHour>> TervolanSqliteStorage::battery_hours(
    int device_id, gint64 after, gint64 until, gint64 limit) {
  sqlite3_stmt* stmt = statement(
      "SELECT hour, n, voltage_mean, voltage_min, voltage_max, percent_mean, percent_min, "
      "percent_max, alert FROM power_hourly "
      "WHERE device_id = ?1 AND hour > ?2 AND hour <= ?3 ORDER BY hour LIMIT ?4");
  if (!stmt) return unprepared<std::vector<TervolanBatteryHour>>();
  sqlite3_bind_int(stmt, 1, device_id);
  sqlite3_bind_int64(stmt, 2, after);
  sqlite3_bind_int64(stmt, 3, until);
  sqlite3_bind_int64(stmt, 4, limit);
  return read_rows<TervolanBatteryHour>(
      stmt,
      [](sqlite3_stmt* row) {
        // Two spreads fill columns 2 to 7, which puts the hour's alert at 8; NULL there reads as
        // false.
        return TervolanBatteryHour{sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1),
                                   spread_of(row, 2), spread_of(row, 5),
                                   sqlite3_column_int(row, 8) != 0};
      },
      room_for(limit));
}
