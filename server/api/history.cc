#include "server/api/history.h"

#include "server/core/server.h"

ApiReply sql_error_reply(TervolanServer& server) {
  return ApiReply::error(SOUP_STATUS_OK, sqlite3_errmsg(server.db()));
}

ApiReply history_reply(sqlite3_stmt* stmt, gint64 now, const std::function<void(JsonWriter&)>& meta,
                       const std::function<void(JsonWriter&, sqlite3_stmt*)>& row) {
  JsonWriter out;
  out.begin_object().key("meta").begin_object();
  meta(out);
  out.end_object().key("data").begin_array();
  if (stmt) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.begin_object().key("age").value(now - sqlite3_column_int64(stmt, 0));
      row(out, stmt);
      out.end_object();
    }
    sqlite3_reset(stmt);
  }
  out.end_array().end_object();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

sqlite3_stmt* window_statement(TervolanServer& server, const std::string& select,
                               const TimeWindow& window, int index) {
  // rowid keeps rows of the same second in the order they were stored.
  sqlite3_stmt* stmt = server.cached_statement(
      select + (window.range
                    ? " AND timestamp >= ? AND timestamp <= ? ORDER BY timestamp ASC, rowid ASC"
                    : " ORDER BY timestamp DESC, rowid DESC LIMIT ?"));
  if (stmt) bind_time_window(stmt, index, window);
  return stmt;
}

ApiReply device_history(TervolanServer& server, const ApiRequest& request,
                        const std::string& select,
                        const std::function<void(JsonWriter&, sqlite3_stmt*)>& row) {
  gint64 now = tervolan_now();
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  TimeWindow window = time_window_from_query(request.query, now);
  sqlite3_stmt* stmt = nullptr;
  if (device.id > 0) {
    stmt = window_statement(server, select, window, 2);
    if (!stmt) return sql_error_reply(server);
    sqlite3_bind_int(stmt, 1, device.id);
  }
  return history_reply(
      stmt, now,
      [&](JsonWriter& out) {
        out.key("device").value(device.requested).key("timestamp").value(now);
      },
      row);
}
