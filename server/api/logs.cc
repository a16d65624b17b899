// GET /api/logs: the server's stored log lines in a time window, of the levels a mask selects.
#include "server/api/history.h"
#include "server/core/server.h"

ApiReply get_logs(TervolanServer& server, const ApiRequest& request) {
  gint64 now = tervolan_now();
  gint64 levelmask = query_int(request.query, "levelmask", -1);
  TimeWindow window = time_window_from_query(request.query, now);
  return history_reply(server,
                       HistorySource{"server_logs", "level, message", "level & ?1", levelmask, 2,
                                     [](JsonWriter& out, sqlite3_stmt* row) {
                                       out.key("level").value(sqlite3_column_int(row, 1));
                                       out.key("message").value(reinterpret_cast<const char*>(
                                           sqlite3_column_text(row, 2)));
                                     }},
                       window, now, {{"timestamp", now}});
}
