#include "server/api/history.h"

#include <memory>

#include "server/api/reply_stream.h"
#include "server/core/server.h"

TervolanPieceLimits& tervolan_piece_limits() {
  static TervolanPieceLimits limits;
  return limits;
}

ApiReply sql_error_reply(TervolanServer& server) {
  return ApiReply::error(SOUP_STATUS_OK, sqlite3_errmsg(server.db()));
}

std::string PiecedList::end(int entries, bool last) {
  std::string text = writer_.take();
  // Entries of a later piece follow those before them.
  if (started_ && entries > 0 && entries_ > 0) text.insert(0, 1, ',');
  started_ = true;
  entries_ += entries;
  if (last) text += "]}";
  return text;
}

namespace {

// The rows of one history reply, a piece at a time. A piece reads the rows after the last one
// sent, in the reply's order, up to the piece's limits.
class HistoryPieces {
 public:
  HistoryPieces(TervolanServer& server, const HistorySource& source, const TimeWindow& window,
                gint64 now, HistoryMeta meta, bool read)
      : server_(server),
        source_(source),
        window_(window),
        now_(now),
        meta_(std::move(meta)),
        done_(!read),
        remaining_(window.range || window.last < 0 ? -1 : window.last) {
    std::string select = std::string("SELECT timestamp, ") + source.columns + ", rowid FROM " +
                         source.table + " WHERE " + source.filter + " AND rowid <= ?4";
    // ?2 is the window's start for the first piece and the last row's time for the others; ?6
    // the last row's rowid.
    if (window.range) {
      const char* order = " ORDER BY timestamp ASC, rowid ASC LIMIT ?5";
      first_sql_ = select + " AND timestamp >= ?2 AND timestamp <= ?3" + order;
      next_sql_ = select + " AND (timestamp, rowid) > (?2, ?6) AND timestamp <= ?3" + order;
    } else {
      const char* order = " ORDER BY timestamp DESC, rowid DESC LIMIT ?5";
      first_sql_ = select + order;
      next_sql_ = select + " AND (timestamp, rowid) < (?2, ?6)" + order;
    }
  }

  // Prepares the statements (they are cached); false when one cannot be.
  bool prepare() {
    if (done_) return true;
    if (!server_.cached_statement(first_sql_) || !server_.cached_statement(next_sql_)) return false;
    sqlite3_stmt* newest =
        server_.cached_statement(std::string("SELECT max(rowid) FROM ") + source_.table);
    if (!newest) return false;
    if (sqlite3_step(newest) == SQLITE_ROW) newest_ = sqlite3_column_int64(newest, 0);
    sqlite3_reset(newest);
    return true;
  }

  bool next(std::string& out) {
    JsonWriter& writer = list_.begin([this](JsonWriter& w) {
      for (const auto& [name, value] : meta_) w.key(name).value(value);
    });
    int rows = done_ ? 0 : read_piece(writer);
    out = list_.end(rows, done_);
    return !done_;
  }

 private:
  int read_piece(JsonWriter& writer) {
    const TervolanPieceLimits& limits = tervolan_piece_limits();
    gint64 limit = remaining_ < 0 ? limits.rows : std::min<gint64>(remaining_, limits.rows);
    sqlite3_stmt* stmt = server_.cached_statement(started_ ? next_sql_ : first_sql_);
    if (!stmt) {
      done_ = true;
      return 0;
    }
    sqlite3_bind_int64(stmt, 1, source_.filter_value);
    sqlite3_bind_int64(stmt, 2, started_ ? last_time_ : window_.from);
    sqlite3_bind_int64(stmt, 3, window_.to);
    sqlite3_bind_int64(stmt, 4, newest_);
    sqlite3_bind_int64(stmt, 5, limit);
    if (started_) sqlite3_bind_int64(stmt, 6, last_rowid_);
    int rows = 0, rc = SQLITE_DONE;
    std::size_t bytes = 0;
    int rowid_column = sqlite3_column_count(stmt) - 1;
    bool full = false;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      last_time_ = sqlite3_column_int64(stmt, 0);
      last_rowid_ = sqlite3_column_int64(stmt, rowid_column);
      writer.begin_object().key("age").value(now_ - last_time_);
      source_.row(writer, stmt);
      writer.end_object();
      ++rows;
      // About what the entry takes: its numbers, and its text as stored.
      bytes += 64;
      if (source_.text_column) bytes += sqlite3_column_bytes(stmt, source_.text_column);
      if (bytes >= limits.bytes && rows < limit) {
        full = true;
        break;
      }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) server_.warn_sql_error();
    sqlite3_reset(stmt);
    started_ = true;
    tervolan_stream_count_rows(rows);
    if (remaining_ > 0) remaining_ -= rows;
    // Fewer rows than asked for: there are no more (a failed step ends the reply as well).
    if (remaining_ == 0 || (!full && rows < limit)) done_ = true;
    return rows;
  }

  TervolanServer& server_;
  HistorySource source_;
  TimeWindow window_;
  gint64 now_;
  HistoryMeta meta_;
  std::string first_sql_, next_sql_;
  PiecedList list_;
  bool done_;
  bool started_ = false;
  gint64 remaining_;  // rows the window still takes; -1: all there are
  gint64 newest_ = 0;
  gint64 last_time_ = 0, last_rowid_ = 0;
};

}  // namespace

ApiReply history_reply(TervolanServer& server, const HistorySource& source,
                       const TimeWindow& window, gint64 now, HistoryMeta meta, bool read) {
  auto pieces = std::make_shared<HistoryPieces>(server, source, window, now, std::move(meta), read);
  if (!pieces->prepare()) return sql_error_reply(server);
  return tervolan_reply_in_pieces([pieces](std::string& out) { return pieces->next(out); });
}

ApiReply device_history(TervolanServer& server, const ApiRequest& request, const char* table,
                        const char* columns, void (*row)(JsonWriter&, sqlite3_stmt*)) {
  gint64 now = tervolan_now();
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  TimeWindow window = time_window_from_query(request.query, now);
  return history_reply(server, HistorySource{table, columns, "device_id = ?1", device.id, 0, row},
                       window, now, {{"device", device.requested}, {"timestamp", now}},
                       device.id > 0);
}
