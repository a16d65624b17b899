// GET /api/logs: the server's stored log lines in a time window, of the levels a mask selects.
#include "server/api/history.h"
#include "server/core/server.h"

ApiReply get_logs(TervolanServer& server, const ApiRequest& request) {
  gint64 now = tervolan_now();
  gint64 levelmask = query_int(request.query, "levelmask", -1);
  TimeWindow window = time_window_from_query(request.query, now);
  TervolanStorage& storage = server.storage();
  HistoryReader read = [&storage, levelmask, now](
                           const TervolanHistoryPiece& piece,
                           JsonWriter& out) -> TervolanStored<HistoryPieceRead> {
    // Long texts fill a piece before its rows do.
    std::size_t max_bytes = tervolan_piece_limits().bytes;
    TervolanStored<std::vector<TervolanLogLine>> lines =
        storage.log_lines(levelmask, piece, max_bytes);
    if (!lines) return TervolanStored<HistoryPieceRead>::failure(lines.error());
    HistoryPieceRead read =
        write_history_rows(out, now, *lines, [](JsonWriter& w, const TervolanLogLine& line) {
          w.key("level").value(line.level);
          w.key("message").value(line.message);
        });
    std::size_t bytes = 0;
    for (const TervolanLogLine& line : *lines) bytes += tervolan_log_line_bytes(line);
    read.full = bytes >= max_bytes;
    return read;
  };
  return history_reply(server, TervolanHistorySeries::kServerLog, std::move(read), window,
                       {{"timestamp", now}});
}
