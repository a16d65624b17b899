// The windowed history replies of data, battery and log queries:
// {"meta": {...}, "data": [{"age": .., ...}, ...]}, made in pieces of a bounded number of rows.
// Each piece is one storage read going on from the last row of the one before (its time and seq),
// so nothing stays open between two turns of the loop, and the reply holds the rows that were
// stored when it began: later rows (a higher seq than the newest then) are left out.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/api/endpoints.h"
#include "server/core/server.h"
#include "server/storage/storage.h"

// How much one piece of a reply holds at most; tests make them small.
struct TervolanPieceLimits {
  int rows = 1024;             // rows of a history reply
  std::size_t bytes = 262144;  // bytes of a history reply (texts of log lines can be long)
  int scan_rows = 4096;        // rows a downsampled reply reads per piece
};
TervolanPieceLimits& tervolan_piece_limits();

// The members of "meta", in order; all of them integers.
using HistoryMeta = std::vector<std::pair<const char*, gint64>>;

// What one piece of a history reply read and wrote.
struct HistoryPieceRead {
  int rows = 0;                // the entries written
  TervolanHistoryCursor last;  // the last of them
  bool full = false;           // it ended early on its bytes, before its rows
};

// Reads the rows of `piece` from the storage and writes them as entries.
using HistoryReader = std::function<TervolanStored<HistoryPieceRead>(
    const TervolanHistoryPiece& piece, JsonWriter& out)>;

// Writes `rows` as entries {"age": .., <members>} (ages counted from `now`), oldest or newest
// first as they come; `members` writes what follows "age".
template <typename Row, typename Members>
HistoryPieceRead write_history_rows(JsonWriter& out, gint64 now, const std::vector<Row>& rows,
                                    const Members& members) {
  for (const Row& row : rows) {
    out.begin_object().key("age").value(now - row.at.time);
    members(out, row);
    out.end_object();
  }
  HistoryPieceRead read;
  read.rows = static_cast<int>(rows.size());
  if (!rows.empty()) read.last = rows.back().at;
  return read;
}

// The reply of `series` narrowed to `window` (a closed range oldest first, or the newest `last`
// rows newest first; rows of the same second in the order they were stored), each piece read by
// `read`. With `any` false the reply has no rows (a missing device). A failure to read the first
// piece is the reply; a later one ends the rows.
ApiReply history_reply(TervolanServer& server, TervolanHistorySeries series, HistoryReader read,
                       const TimeWindow& window, HistoryMeta meta, bool any = true);

// One piece of a device's rows of one series, as the storage reads them.
template <typename Row>
using DeviceRows = TervolanStored<std::vector<Row>> (TervolanStorage::*)(
    int device_id, const TervolanHistoryPiece& piece);

// The time of a device's history request, the device its query names (another user's device
// reads as a missing one) and the window it asks for.
struct DeviceHistoryRequest {
  gint64 now;
  DeviceRef device;
  TimeWindow window;
};
DeviceHistoryRequest device_history_request(TervolanServer& server, const ApiRequest& request);

// A device's history for GET /api/data and /api/power: its rows of `series` read by `rows`,
// `members(out, row)` writing each entry's members after "age".
template <typename Row, typename Members>
ApiReply device_history(TervolanServer& server, const ApiRequest& request,
                        TervolanHistorySeries series, DeviceRows<Row> rows, Members members) {
  DeviceHistoryRequest asked = device_history_request(server, request);
  TervolanStorage& storage = server.storage();
  int device = asked.device.id;
  gint64 now = asked.now;
  HistoryReader read = [&storage, device, now, rows, members](
                           const TervolanHistoryPiece& piece,
                           JsonWriter& out) -> TervolanStored<HistoryPieceRead> {
    TervolanStored<std::vector<Row>> read = (storage.*rows)(device, piece);
    if (!read) return TervolanStored<HistoryPieceRead>::failure(read.error());
    return write_history_rows(out, now, *read, members);
  };
  return history_reply(server, series, std::move(read), asked.window,
                       {{"device", asked.device.requested}, {"timestamp", now}}, device > 0);
}

// The frame {"meta": {...}, "data": [...]} of a reply whose entries come a few at a time.
class PiecedList {
 public:
  // The writer of the next piece; the first piece begins with the frame up to the entries, with
  // `meta` written into "meta" (a function writing its members).
  template <typename Meta>
  JsonWriter& begin(const Meta& meta) {
    writer_ = JsonWriter();
    if (!started_) {
      writer_.begin_object().key("meta").begin_object();
      meta(writer_);
      writer_.end_object().key("data").begin_array();
    }
    return writer_;
  }
  // The text of the piece begun last, which holds `entries` entries; with `last`, the frame's
  // end follows them.
  std::string end(int entries, bool last);

 private:
  JsonWriter writer_;
  bool started_ = false;
  long long entries_ = 0;
};
