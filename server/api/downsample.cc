#include "server/api/downsample.h"

#include <algorithm>
#include <memory>
#include <string>

#include "server/api/history.h"
#include "server/api/reply_stream.h"
#include "server/core/server.h"

namespace {

constexpr gint64 kHour = 3600;
// Windows end by year 36812 at the latest, so that their length cannot overflow.
constexpr gint64 kLatest = gint64{1} << 40;

// A raw table, its hourly summary and the quantities a bucket reports.
struct Series {
  const char* raw_oldest;      // ?1 device: the time of its oldest raw row, or NULL
  const char* hour_summary;    // ?1 device, ?2 hour: 1 when that hour is summarised
  const char* summary_oldest;  // ?1 device: its oldest summarised hour, or NULL
  const char* summary_newest;  // ?1 device: its newest summarised hour, or NULL
  const char* newest_rowid;    // the raw table's newest rowid, or NULL
  // ?1 device, the hours after ?2 up to ?3, before ?4, the first ?5 of them in order. Columns:
  // hour, count, then mean, minimum and maximum of each quantity, then (power) the alert.
  const char* summaries;
  // ?1 device, the rows after (?2 time, ?3 rowid) up to ?4 time and ?5 rowid, the first ?6 of
  // them in order. Columns: time, rowid, each quantity, then (power) the alert.
  const char* raw;
  const char* const (*names)[3];  // per quantity: its mean, minimum and maximum member names
  int quantities;
  bool alert;
};

const char* const kDataNames[3][3] = {
    {"T", "T_min", "T_max"}, {"P", "P_min", "P_max"}, {"H", "H_min", "H_max"}};
const char* const kPowerNames[2][3] = {{"V", "V_min", "V_max"}, {"p", "p_min", "p_max"}};

const Series kData = {
    "SELECT min(timestamp) FROM data WHERE device_id = ?1",
    "SELECT 1 FROM data_hourly WHERE device_id = ?1 AND hour = ?2",
    "SELECT min(hour) FROM data_hourly WHERE device_id = ?1",
    "SELECT max(hour) FROM data_hourly WHERE device_id = ?1",
    "SELECT max(rowid) FROM data",
    "SELECT hour, n, temperature_mean, temperature_min, temperature_max, pressure_mean, "
    "pressure_min, pressure_max, humidity_mean, humidity_min, humidity_max FROM data_hourly "
    "WHERE device_id = ?1 AND hour > ?2 AND hour <= ?3 AND hour < ?4 ORDER BY hour LIMIT ?5",
    "SELECT timestamp, rowid, temperature, pressure, humidity FROM data WHERE device_id = ?1 "
    "AND (timestamp, rowid) > (?2, ?3) AND timestamp <= ?4 AND rowid <= ?5 "
    "ORDER BY timestamp, rowid LIMIT ?6",
    kDataNames,
    3,
    false,
};

const Series kPower = {
    "SELECT min(timestamp) FROM power WHERE device_id = ?1",
    "SELECT 1 FROM power_hourly WHERE device_id = ?1 AND hour = ?2",
    "SELECT min(hour) FROM power_hourly WHERE device_id = ?1",
    "SELECT max(hour) FROM power_hourly WHERE device_id = ?1",
    "SELECT max(rowid) FROM power",
    "SELECT hour, n, voltage_mean, voltage_min, voltage_max, percent_mean, percent_min, "
    "percent_max, alert FROM power_hourly "
    "WHERE device_id = ?1 AND hour > ?2 AND hour <= ?3 AND hour < ?4 ORDER BY hour LIMIT ?5",
    "SELECT timestamp, rowid, voltage, percent, alert FROM power WHERE device_id = ?1 "
    "AND (timestamp, rowid) > (?2, ?3) AND timestamp <= ?4 AND rowid <= ?5 "
    "ORDER BY timestamp, rowid LIMIT ?6",
    kPowerNames,
    2,
    true,
};

// One integer from a statement of one row and column (bindings: ?1 `id`, ?2 `hour`); nullopt
// for NULL, no row or an error.
std::optional<gint64> single(TervolanServer& server, const char* sql, int id, gint64 hour = 0) {
  sqlite3_stmt* stmt = server.cached_statement(sql);
  if (!stmt) return std::nullopt;
  sqlite3_bind_int(stmt, 1, id);
  if (sqlite3_bind_parameter_count(stmt) >= 2) sqlite3_bind_int64(stmt, 2, hour);
  std::optional<gint64> value;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
    value = sqlite3_column_int64(stmt, 0);
  sqlite3_reset(stmt);
  return value;
}

// The first time the raw rows answer for. Before the raw rows the summaries answer: from the hour
// after the oldest raw row's when that hour is summarised (its raw rows may be cut short by the
// cleanup), else from that hour's start. Buckets of whole hours take every summarised hour from
// the summaries, and only the hours after them from raw rows.
gint64 raw_cut(TervolanServer& server, const Series& series, int id, bool whole_hours) {
  gint64 cut = G_MAXINT64;
  if (std::optional<gint64> oldest = single(server, series.raw_oldest, id)) {
    gint64 hour = *oldest / kHour * kHour;
    cut = single(server, series.hour_summary, id, hour) ? hour + kHour : hour;
  }
  if (whole_hours && cut != G_MAXINT64) {
    if (std::optional<gint64> newest = single(server, series.summary_newest, id))
      cut = std::max(cut, *newest + kHour);
  }
  return cut;
}

// One quantity of a bucket as SQLite's aggregates would give it: the mean of what has one
// (sum(x) / count, NULL without values or count), the minimum and maximum of what is not NULL.
// A summary row stands for n readings: its mean counts n times (a quantity it has no mean for
// counts none), its minimum and maximum as they are. Raw rows count once each.
// Values are read through sqlite3_column_value: each sqlite3_column_* call takes the
// connection's mutex, the value's accessors do not.
struct Quantity {
  double sum = 0;
  gint64 count = 0;
  double lo = 0, hi = 0;
  bool has_sum = false, has_lo = false, has_hi = false;

  // A mean that stands for `n` readings.
  void add_mean(sqlite3_value* mean, gint64 n) {
    if (sqlite3_value_type(mean) == SQLITE_NULL) return;
    sum += sqlite3_value_double(mean) * static_cast<double>(n);
    count += n;
    has_sum = true;
  }
  void add_low(sqlite3_value* low) {
    if (sqlite3_value_type(low) == SQLITE_NULL) return;
    double v = sqlite3_value_double(low);
    if (!has_lo || v < lo) lo = v;
    has_lo = true;
  }
  void add_high(sqlite3_value* high) {
    if (sqlite3_value_type(high) == SQLITE_NULL) return;
    double v = sqlite3_value_double(high);
    if (!has_hi || v > hi) hi = v;
    has_hi = true;
  }
  // One reading: it counts once.
  void add_reading(sqlite3_value* reading) {
    if (sqlite3_value_type(reading) == SQLITE_NULL) return;
    double v = sqlite3_value_double(reading);
    sum += v;
    ++count;
    has_sum = true;
    if (!has_lo || v < lo) lo = v;
    if (!has_hi || v > hi) hi = v;
    has_lo = has_hi = true;
  }
};

void write_number(JsonWriter& out, const char* name, bool present, double value) {
  out.key(name);
  if (present)
    out.value(value);
  else
    out.null();
}

// The buckets of one downsampled reply, a piece at a time. Summarised hours come first (they
// are older than every raw row used), then the raw rows, both in time order, so each bucket is
// complete once a row of a later one arrives. A piece reads at most scan_rows rows, from where
// the one before stopped; it writes the buckets completed by then.
class BucketPieces {
 public:
  BucketPieces(TervolanServer& server, const Series& series, int device, HistoryMeta meta,
               std::optional<TervolanBuckets> buckets, gint64 cut, gint64 now)
      : server_(server),
        series_(series),
        device_(device),
        meta_(std::move(meta)),
        buckets_(buckets),
        cut_(cut),
        now_(now),
        phase_(buckets ? Phase::kSummaries : Phase::kDone) {
    if (buckets_) {
      after_hour_ = buckets_->from - kHour;
      after_time_ = std::max(buckets_->from, cut_) - 1;
    }
  }

  // Prepares the statements (they are cached) and notes the newest raw row; false on failure.
  bool prepare() {
    if (phase_ == Phase::kDone) return true;
    if (!server_.cached_statement(series_.summaries) || !server_.cached_statement(series_.raw))
      return false;
    newest_ = single(server_, series_.newest_rowid, 0).value_or(0);
    return true;
  }

  bool next(std::string& out) {
    JsonWriter& writer = list_.begin([this](JsonWriter& w) {
      for (const auto& [name, value] : meta_) w.key(name).value(value);
    });
    int entries = 0;
    int budget = std::max(1, tervolan_piece_limits().scan_rows);
    while (budget > 0 && phase_ != Phase::kDone) {
      int rows = phase_ == Phase::kSummaries ? read_summaries(writer, budget, entries)
                                             : read_raw(writer, budget, entries);
      budget -= rows;
    }
    if (phase_ == Phase::kDone && open_) {
      write_bucket(writer);
      ++entries;
    }
    tervolan_stream_count_rows(entries);
    out = list_.end(entries, phase_ == Phase::kDone);
    return phase_ != Phase::kDone;
  }

 private:
  enum class Phase { kSummaries, kRaw, kDone };

  // Makes bucket `k` the open one, writing the one before.
  void enter(JsonWriter& writer, gint64 k, int& entries) {
    if (open_ && k == k_) return;
    if (open_) {
      write_bucket(writer);
      ++entries;
    }
    open_ = true;
    k_ = k;
    n_ = 0;
    alert_ = 0;
    has_alert_ = false;
    for (Quantity& q : quantities_) q = Quantity();
  }

  void add_alert(sqlite3_value* alert) {
    if (sqlite3_value_type(alert) == SQLITE_NULL) return;
    double v = sqlite3_value_double(alert);
    if (!has_alert_ || v > alert_) alert_ = v;
    has_alert_ = true;
  }

  int read_summaries(JsonWriter& writer, int budget, int& entries) {
    sqlite3_stmt* stmt = server_.cached_statement(series_.summaries);
    if (!stmt) return stop();
    sqlite3_bind_int(stmt, 1, device_);
    sqlite3_bind_int64(stmt, 2, after_hour_);
    sqlite3_bind_int64(stmt, 3, buckets_->to);
    sqlite3_bind_int64(stmt, 4, cut_);
    sqlite3_bind_int64(stmt, 5, budget);
    int rows = 0, rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++rows;
      after_hour_ = sqlite3_column_int64(stmt, 0);
      // The hour that begins before the first bucket and reaches into it belongs to it.
      enter(writer, std::max<gint64>(0, (after_hour_ - buckets_->from) / buckets_->width), entries);
      gint64 n = sqlite3_column_int64(stmt, 1);
      n_ += n;
      for (int q = 0; q < series_.quantities; ++q) {
        quantities_[q].add_mean(sqlite3_column_value(stmt, 2 + 3 * q), n);
        quantities_[q].add_low(sqlite3_column_value(stmt, 3 + 3 * q));
        quantities_[q].add_high(sqlite3_column_value(stmt, 4 + 3 * q));
      }
      if (series_.alert) add_alert(sqlite3_column_value(stmt, 2 + 3 * series_.quantities));
    }
    finish(stmt, rc);
    if (rows < budget) phase_ = cut_ == G_MAXINT64 ? Phase::kDone : Phase::kRaw;
    return rows;
  }

  int read_raw(JsonWriter& writer, int budget, int& entries) {
    sqlite3_stmt* stmt = server_.cached_statement(series_.raw);
    if (!stmt) return stop();
    sqlite3_bind_int(stmt, 1, device_);
    sqlite3_bind_int64(stmt, 2, after_time_);
    sqlite3_bind_int64(stmt, 3, after_rowid_);
    sqlite3_bind_int64(stmt, 4, buckets_->to);
    sqlite3_bind_int64(stmt, 5, newest_);
    sqlite3_bind_int64(stmt, 6, budget);
    int rows = 0, rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++rows;
      after_time_ = sqlite3_column_int64(stmt, 0);
      after_rowid_ = sqlite3_column_int64(stmt, 1);
      enter(writer, (after_time_ - buckets_->from) / buckets_->width, entries);
      ++n_;
      for (int q = 0; q < series_.quantities; ++q)
        quantities_[q].add_reading(sqlite3_column_value(stmt, 2 + q));
      if (series_.alert) add_alert(sqlite3_column_value(stmt, 2 + series_.quantities));
    }
    finish(stmt, rc);
    if (rows < budget) phase_ = Phase::kDone;
    return rows;
  }

  void finish(sqlite3_stmt* stmt, int rc) {
    // A failed step ends the reply with the buckets read so far.
    if (rc != SQLITE_DONE) {
      server_.warn_sql_error();
      phase_ = Phase::kDone;
    }
    sqlite3_reset(stmt);
  }

  int stop() {
    phase_ = Phase::kDone;
    return 0;
  }

  void write_bucket(JsonWriter& out) {
    out.begin_object();
    out.key("age").value(now_ - buckets_->start_of(k_));
    out.key("n").value(n_);
    for (int q = 0; q < series_.quantities; ++q) {
      const Quantity& v = quantities_[q];
      bool mean = v.has_sum && v.count != 0;
      write_number(out, series_.names[q][0], mean, mean ? v.sum / static_cast<double>(v.count) : 0);
      write_number(out, series_.names[q][1], v.has_lo, v.lo);
      write_number(out, series_.names[q][2], v.has_hi, v.hi);
    }
    // max(alert) read as an integer: true from 1 on (or -1 down).
    if (series_.alert) out.key("A").value(has_alert_ && (alert_ >= 1 || alert_ <= -1));
    out.end_object();
  }

  TervolanServer& server_;
  const Series& series_;
  int device_;
  HistoryMeta meta_;
  std::optional<TervolanBuckets> buckets_;
  gint64 cut_;
  gint64 now_;
  Phase phase_;
  PiecedList list_;
  gint64 newest_ = 0;
  // Where the next piece reads on: after this summarised hour, after this raw row (the first
  // raw time used, less one, with any rowid before the first piece).
  gint64 after_hour_ = 0;
  gint64 after_time_ = 0, after_rowid_ = G_MAXINT64;
  // The open bucket.
  bool open_ = false;
  gint64 k_ = 0;
  gint64 n_ = 0;
  Quantity quantities_[3];
  double alert_ = 0;
  bool has_alert_ = false;
};

}  // namespace

std::optional<TervolanBuckets> tervolan_buckets(gint64 from, gint64 to, gint64 points) {
  from = std::max<gint64>(from, 0);
  to = std::min(to, kLatest);
  if (to < from || points < 1) return std::nullopt;
  gint64 width = std::max<gint64>(1, (to - from + points) / points);
  if (width >= kHour) {
    // Whole hours from a whole hour on, so that each bucket is a set of summarised hours.
    from = from / kHour * kHour;
    width = (width + kHour - 1) / kHour * kHour;
    while ((to - from + width) / width > points) width += kHour;
  }
  return TervolanBuckets{from, to, width, (to - from + width) / width};
}

std::optional<gint64> tervolan_points_from_query(GHashTable* query) {
  const char* text =
      query ? static_cast<const char*>(g_hash_table_lookup(query, "points")) : nullptr;
  if (!text) return std::nullopt;
  guint64 points = 0;
  if (!g_ascii_string_to_unsigned(text, 10, 1, kTervolanMaxPoints, &points, nullptr)) return 0;
  return static_cast<gint64>(points);
}

ApiReply downsampled_history(TervolanServer& server, const ApiRequest& request,
                             TervolanSeries which) {
  const Series& series = which == TervolanSeries::kData ? kData : kPower;
  gint64 points = tervolan_points_from_query(request.query).value_or(0);
  if (points == 0) {
    std::string message =
        "points must be a whole number from 1 to " + std::to_string(kTervolanMaxPoints);
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, message.c_str());
  }
  gint64 now = tervolan_now();
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  TimeWindow window = time_window_from_query(request.query, now);
  std::optional<TervolanBuckets> buckets;
  gint64 cut = G_MAXINT64;
  if (device.id > 0) {
    if (!window.range) {
      // No time bounds: everything the device has, up to now.
      gint64 oldest = now;
      for (const char* sql : {series.summary_oldest, series.raw_oldest})
        oldest = std::min(oldest, single(server, sql, device.id).value_or(now));
      window = TimeWindow{true, oldest, now, 0};
    }
    buckets = tervolan_buckets(window.from, window.to, points);
    if (buckets) cut = raw_cut(server, series, device.id, buckets->width % kHour == 0);
  }
  HistoryMeta meta = {{"device", device.requested},
                      {"timestamp", now},
                      {"points", points},
                      {"bucket", buckets ? buckets->width : gint64{0}}};
  if (buckets) {
    meta.emplace_back("from", buckets->from);
    meta.emplace_back("to", buckets->to);
  }
  auto pieces =
      std::make_shared<BucketPieces>(server, series, device.id, std::move(meta), buckets, cut, now);
  if (!pieces->prepare()) return sql_error_reply(server);
  return tervolan_reply_in_pieces([pieces](std::string& out) { return pieces->next(out); });
}
