#include "server/api/history.h"

#include <memory>

#include "server/api/reply_stream.h"

TervolanPieceLimits& tervolan_piece_limits() {
  static TervolanPieceLimits limits;
  return limits;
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
  HistoryPieces(HistoryReader read, const TimeWindow& window, gint64 newest, HistoryMeta meta,
                bool any)
      : read_(std::move(read)),
        meta_(std::move(meta)),
        done_(!any),
        remaining_(window.range || window.last < 0 ? -1 : window.last) {
    piece_.newest_first = !window.range;
    piece_.from = window.from;
    piece_.to = window.to;
    piece_.newest = newest;
  }

  bool next(std::string& out) {
    JsonWriter& writer = list_.begin([this](JsonWriter& w) {
      for (const auto& [name, value] : meta_) w.key(name).value(value);
    });
    int rows = done_ ? 0 : read_piece(writer);
    out = list_.end(rows, done_);
    return !done_;
  }

  // The failure of the first piece's read, if it failed.
  const std::string* first_failure() const { return first_failure_ ? &*first_failure_ : nullptr; }

 private:
  int read_piece(JsonWriter& writer) {
    const TervolanPieceLimits& limits = tervolan_piece_limits();
    gint64 limit = remaining_ < 0 ? limits.rows : std::min<gint64>(remaining_, limits.rows);
    piece_.limit = limit;
    TervolanStored<HistoryPieceRead> read = read_(piece_, writer);
    if (!read) {
      // The storage has logged it; a reply under way ends with the rows sent.
      if (!piece_.after) first_failure_ = read.error();
      done_ = true;
      return 0;
    }
    int rows = read->rows;
    if (rows > 0) piece_.after = read->last;
    tervolan_stream_count_rows(rows);
    if (remaining_ > 0) remaining_ -= rows;
    // Fewer rows than asked for: there are no more.
    if (remaining_ == 0 || (!read->full && rows < limit)) done_ = true;
    return rows;
  }

  HistoryReader read_;
  HistoryMeta meta_;
  TervolanHistoryPiece piece_;
  PiecedList list_;
  bool done_;
  gint64 remaining_;  // rows the window still takes; -1: all there are
  std::optional<std::string> first_failure_;
};

}  // namespace

ApiReply history_reply(TervolanServer& server, TervolanHistorySeries series, HistoryReader read,
                       const TimeWindow& window, HistoryMeta meta, bool any) {
  gint64 newest = 0;
  if (any) {
    TervolanStored<gint64> seq = server.storage().newest_history_seq(series);
    if (!seq) return storage_error_reply(seq.error());
    newest = *seq;
  }
  auto pieces =
      std::make_shared<HistoryPieces>(std::move(read), window, newest, std::move(meta), any);
  ApiReply reply =
      tervolan_reply_in_pieces([pieces](std::string& out) { return pieces->next(out); });
  if (const std::string* failure = pieces->first_failure()) return storage_error_reply(*failure);
  return reply;
}

DeviceHistoryRequest device_history_request(TervolanServer& server, const ApiRequest& request) {
  gint64 now = tervolan_now();
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  return {now, device, time_window_from_query(request.query, now)};
}
