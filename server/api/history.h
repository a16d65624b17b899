// The windowed history replies of data, battery and log queries:
// {"meta": {...}, "data": [{"age": .., ...}, ...]}, made in pieces of a bounded number of rows.
// Each piece reads on from the last row of the one before (its time and rowid), so no statement
// or read transaction stays open between two turns of the loop, and the reply holds the rows that
// were stored when it began: later rows (higher rowids) are left out.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "server/api/endpoints.h"

// How much one piece of a reply holds at most; tests make them small.
struct TervolanPieceLimits {
  int rows = 1024;             // rows of a history reply
  std::size_t bytes = 262144;  // bytes of a history reply (texts of log lines can be long)
  int scan_rows = 4096;        // rows a downsampled reply reads per piece
};
TervolanPieceLimits& tervolan_piece_limits();

// The members of "meta", in order; all of them integers.
using HistoryMeta = std::vector<std::pair<const char*, gint64>>;

// What a history reply reads: "SELECT timestamp, <columns> FROM <table> WHERE <filter>".
struct HistorySource {
  const char* table;
  const char* columns;  // after the timestamp; the row writer reads them from column 1 on
  const char* filter;   // a condition on ?1
  gint64 filter_value;  // bound to ?1
  int text_column;      // a column of long texts (counted against the piece's bytes), or 0
  // Writes the members of one entry after "age".
  void (*row)(JsonWriter& out, sqlite3_stmt* row);
};

// The reply of `source` narrowed to `window` (a closed range oldest first, or the newest `last`
// rows newest first; rowid keeps rows of the same second in the order they were stored), ages
// counted from `now`. With `read` false the reply has no rows (a missing device).
ApiReply history_reply(TervolanServer& server, const HistorySource& source,
                       const TimeWindow& window, gint64 now, HistoryMeta meta, bool read = true);

// A device's history for GET /api/data and /api/power from `table`'s rows of "device_id = ?1".
// Another user's device reads as a missing one.
ApiReply device_history(TervolanServer& server, const ApiRequest& request, const char* table,
                        const char* columns, void (*row)(JsonWriter&, sqlite3_stmt*));

// The reply of a read endpoint whose statement could not be prepared.
ApiReply sql_error_reply(TervolanServer& server);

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
