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

// What a bucket reports of one series and where it reads it: per quantity its member names and
// where a raw row and a summarised hour keep it, and the storage's reads.
struct DataSeries {
  using Row = TervolanReading;
  using Hour = TervolanReadingsHour;
  static constexpr int kQuantities = 3;
  static constexpr const char* kNames[kQuantities][3] = {
      {"T", "T_min", "T_max"}, {"P", "P_min", "P_max"}, {"H", "H_min", "H_max"}};
  static constexpr std::optional<double> Row::*kValues[kQuantities] = {
      &Row::temperature, &Row::pressure, &Row::humidity};
  static constexpr TervolanHourSpread Hour::*kSpreads[kQuantities] = {
      &Hour::temperature, &Hour::pressure, &Hour::humidity};
  static constexpr bool kAlert = false;
  static constexpr TervolanHistorySeries kHistory = TervolanHistorySeries::kReadings;

  static bool alert(const Row&) { return false; }
  static bool alert(const Hour&) { return false; }
  static TervolanStored<TervolanHistoryBounds> bounds(TervolanStorage& storage, int device) {
    return storage.readings_bounds(device);
  }
  static TervolanStored<std::vector<Hour>> hours(TervolanStorage& storage, int device, gint64 after,
                                                 gint64 until, gint64 limit) {
    return storage.readings_hours(device, after, until, limit);
  }
  static TervolanStored<std::vector<Row>> rows(TervolanStorage& storage, int device,
                                               const TervolanHistoryPiece& piece) {
    return storage.readings(device, piece);
  }
};

struct PowerSeries {
  using Row = TervolanBatteryReport;
  using Hour = TervolanBatteryHour;
  static constexpr int kQuantities = 2;
  static constexpr const char* kNames[kQuantities][3] = {{"V", "V_min", "V_max"},
                                                         {"p", "p_min", "p_max"}};
  static constexpr std::optional<double> Row::*kValues[kQuantities] = {&Row::voltage,
                                                                       &Row::percent};
  static constexpr TervolanHourSpread Hour::*kSpreads[kQuantities] = {&Hour::voltage,
                                                                      &Hour::percent};
  static constexpr bool kAlert = true;
  static constexpr TervolanHistorySeries kHistory = TervolanHistorySeries::kBattery;

  static bool alert(const Row& row) { return row.alert; }
  static bool alert(const Hour& hour) { return hour.alert; }
  static TervolanStored<TervolanHistoryBounds> bounds(TervolanStorage& storage, int device) {
    return storage.battery_bounds(device);
  }
  static TervolanStored<std::vector<Hour>> hours(TervolanStorage& storage, int device, gint64 after,
                                                 gint64 until, gint64 limit) {
    return storage.battery_hours(device, after, until, limit);
  }
  static TervolanStored<std::vector<Row>> rows(TervolanStorage& storage, int device,
                                               const TervolanHistoryPiece& piece) {
    return storage.battery_reports(device, piece);
  }
};

// The first time the raw rows answer for. Before the raw rows the summaries answer: from the hour
// after the oldest raw row's when that hour is summarised (its raw rows may be cut short by the
// cleanup), else from that hour's start. Buckets of whole hours take every summarised hour from
// the summaries, and only the hours after them from raw rows.
gint64 raw_cut(const TervolanHistoryBounds& bounds, bool whole_hours) {
  gint64 cut = G_MAXINT64;
  if (bounds.oldest_raw) {
    gint64 hour = *bounds.oldest_raw / kHour * kHour;
    cut = bounds.oldest_raw_hour_summarised ? hour + kHour : hour;
  }
  if (whole_hours && cut != G_MAXINT64 && bounds.newest_hour)
    cut = std::max(cut, *bounds.newest_hour + kHour);
  return cut;
}

// One quantity of a bucket as SQL's aggregates would give it: the mean of what has one
// (sum(x) / count, none without values or count), the minimum and maximum of what has a value.
// A summarised hour stands for n readings: its mean counts n times (a quantity it has no mean
// for counts none), its minimum and maximum as they are. Raw rows count once each.
struct Quantity {
  double sum = 0;
  gint64 count = 0;
  double lo = 0, hi = 0;
  bool has_sum = false, has_lo = false, has_hi = false;

  // An hour's spread that stands for `n` readings.
  void add_hour(const TervolanHourSpread& spread, gint64 n) {
    if (spread.mean) {
      sum += *spread.mean * static_cast<double>(n);
      count += n;
      has_sum = true;
    }
    if (spread.min && (!has_lo || *spread.min < lo)) lo = *spread.min;
    has_lo = has_lo || spread.min;
    if (spread.max && (!has_hi || *spread.max > hi)) hi = *spread.max;
    has_hi = has_hi || spread.max;
  }
  // One reading: it counts once.
  void add_reading(const std::optional<double>& reading) {
    if (!reading) return;
    double v = *reading;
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
template <typename Series>
class BucketPieces {
 public:
  BucketPieces(TervolanStorage& storage, int device, HistoryMeta meta,
               std::optional<TervolanBuckets> buckets, gint64 cut, gint64 newest, gint64 now)
      : storage_(storage),
        device_(device),
        meta_(std::move(meta)),
        buckets_(buckets),
        cut_(cut),
        now_(now),
        phase_(buckets ? Phase::kSummaries : Phase::kDone) {
    if (buckets_) {
      after_hour_ = buckets_->from - kHour;
      // The summarised hours up to the window's end and before the raw rows' cut.
      until_hour_ = std::min(buckets_->to, cut_ - 1);
      // The raw rows from the first time they answer for, with any seq.
      raw_.after = TervolanHistoryCursor{std::max(buckets_->from, cut_) - 1, G_MAXINT64};
      raw_.to = buckets_->to;
      raw_.newest = newest;
    }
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

  // The failure of a read that failed before any row was read.
  const std::string* first_failure() const { return first_failure_ ? &*first_failure_ : nullptr; }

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
    alert_ = false;
    for (Quantity& q : quantities_) q = Quantity();
  }

  int read_summaries(JsonWriter& writer, int budget, int& entries) {
    auto hours = Series::hours(storage_, device_, after_hour_, until_hour_, budget);
    if (!hours) return stop(hours.error());
    for (const typename Series::Hour& hour : *hours) {
      after_hour_ = hour.hour;
      // The hour that begins before the first bucket and reaches into it belongs to it.
      enter(writer, std::max<gint64>(0, (hour.hour - buckets_->from) / buckets_->width), entries);
      n_ += hour.count;
      for (int q = 0; q < Series::kQuantities; ++q)
        quantities_[q].add_hour(hour.*Series::kSpreads[q], hour.count);
      if (Series::kAlert) alert_ = alert_ || Series::alert(hour);
    }
    int rows = static_cast<int>(hours->size());
    if (rows < budget) phase_ = cut_ == G_MAXINT64 ? Phase::kDone : Phase::kRaw;
    return rows;
  }

  int read_raw(JsonWriter& writer, int budget, int& entries) {
    raw_.limit = budget;
    auto rows = Series::rows(storage_, device_, raw_);
    if (!rows) return stop(rows.error());
    for (const typename Series::Row& row : *rows) {
      enter(writer, (row.at.time - buckets_->from) / buckets_->width, entries);
      ++n_;
      for (int q = 0; q < Series::kQuantities; ++q)
        quantities_[q].add_reading(row.*Series::kValues[q]);
      if (Series::kAlert) alert_ = alert_ || Series::alert(row);
    }
    if (!rows->empty()) raw_.after = rows->back().at;
    int count = static_cast<int>(rows->size());
    if (count < budget) phase_ = Phase::kDone;
    return count;
  }

  // A failed read ends the reply with the buckets read so far (the storage has logged it); before
  // any, it is the reply.
  int stop(const std::string& error) {
    if (!open_) first_failure_ = error;
    phase_ = Phase::kDone;
    return 0;
  }

  void write_bucket(JsonWriter& out) {
    out.begin_object();
    out.key("age").value(now_ - buckets_->start_of(k_));
    out.key("n").value(n_);
    for (int q = 0; q < Series::kQuantities; ++q) {
      const Quantity& v = quantities_[q];
      bool mean = v.has_sum && v.count != 0;
      write_number(out, Series::kNames[q][0], mean,
                   mean ? v.sum / static_cast<double>(v.count) : 0);
      write_number(out, Series::kNames[q][1], v.has_lo, v.lo);
      write_number(out, Series::kNames[q][2], v.has_hi, v.hi);
    }
    if (Series::kAlert) out.key("A").value(alert_);
    out.end_object();
  }

  TervolanStorage& storage_;
  int device_;
  HistoryMeta meta_;
  std::optional<TervolanBuckets> buckets_;
  gint64 cut_;
  gint64 now_;
  Phase phase_;
  PiecedList list_;
  // Where the next piece reads on: after this summarised hour (up to until_hour_), after the
  // last raw row of raw_.
  gint64 after_hour_ = 0;
  gint64 until_hour_ = 0;
  TervolanHistoryPiece raw_;
  std::optional<std::string> first_failure_;
  // The open bucket.
  bool open_ = false;
  gint64 k_ = 0;
  gint64 n_ = 0;
  Quantity quantities_[Series::kQuantities];
  bool alert_ = false;
};

// The downsampled reply of `Series` for `request`, with `points` buckets at most.
template <typename Series>
ApiReply bucket_reply(TervolanServer& server, const ApiRequest& request, gint64 points) {
  TervolanStorage& storage = server.storage();
  gint64 now = tervolan_now();
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  TimeWindow window = time_window_from_query(request.query, now);
  std::optional<TervolanBuckets> buckets;
  gint64 cut = G_MAXINT64, newest = 0;
  if (device.id > 0) {
    TervolanStored<TervolanHistoryBounds> bounds = Series::bounds(storage, device.id);
    if (!bounds) return storage_error_reply(bounds.error());
    if (!window.range) {
      // No time bounds: everything the device has, up to now.
      gint64 oldest =
          std::min({now, bounds->oldest_hour.value_or(now), bounds->oldest_raw.value_or(now)});
      window = TimeWindow{true, oldest, now, 0};
    }
    buckets = tervolan_buckets(window.from, window.to, points);
    if (buckets) {
      cut = raw_cut(*bounds, buckets->width % kHour == 0);
      TervolanStored<gint64> seq = storage.newest_history_seq(Series::kHistory);
      if (!seq) return storage_error_reply(seq.error());
      newest = *seq;
    }
  }
  HistoryMeta meta = {{"device", device.requested},
                      {"timestamp", now},
                      {"points", points},
                      {"bucket", buckets ? buckets->width : gint64{0}}};
  if (buckets) {
    meta.emplace_back("from", buckets->from);
    meta.emplace_back("to", buckets->to);
  }
  auto pieces = std::make_shared<BucketPieces<Series>>(storage, device.id, std::move(meta), buckets,
                                                       cut, newest, now);
  ApiReply reply =
      tervolan_reply_in_pieces([pieces](std::string& out) { return pieces->next(out); });
  if (const std::string* failure = pieces->first_failure()) return storage_error_reply(*failure);
  return reply;
}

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
                             TervolanSeries series) {
  gint64 points = tervolan_points_from_query(request.query).value_or(0);
  if (points == 0) {
    std::string message =
        "points must be a whole number from 1 to " + std::to_string(kTervolanMaxPoints);
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, message.c_str());
  }
  return series == TervolanSeries::kData ? bucket_reply<DataSeries>(server, request, points)
                                         : bucket_reply<PowerSeries>(server, request, points);
}
