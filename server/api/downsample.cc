#include "server/api/downsample.h"

#include <algorithm>
#include <string>

#include "server/api/history.h"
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
  // ?1 device, ?2 the buckets' origin, ?3 their width, ?4 the window's end, ?5 the first raw
  // time used (earlier hours come from the summaries). Columns: bucket, count, then mean, minimum
  // and maximum of each quantity, then (power) whether any report had the alert.
  const char* buckets;
  const char* const (*names)[3];  // per quantity: its mean, minimum and maximum member names
  int quantities;
  bool alert;
};

const char* const kDataNames[3][3] = {
    {"T", "T_min", "T_max"}, {"P", "P_min", "P_max"}, {"H", "H_min", "H_max"}};
const char* const kPowerNames[2][3] = {{"V", "V_min", "V_max"}, {"p", "p_min", "p_max"}};

// A summary row stands for n readings: its mean counts n times (a quantity it has no mean for
// counts none), its minimum and maximum as they are. Raw rows count once each.
const Series kData = {
    "SELECT min(timestamp) FROM data WHERE device_id = ?1",
    "SELECT 1 FROM data_hourly WHERE device_id = ?1 AND hour = ?2",
    "SELECT min(hour) FROM data_hourly WHERE device_id = ?1",
    "SELECT max(hour) FROM data_hourly WHERE device_id = ?1",
    "SELECT k, sum(n), sum(t_s) / sum(t_n), min(t_lo), max(t_hi), sum(p_s) / sum(p_n), "
    "min(p_lo), max(p_hi), sum(h_s) / sum(h_n), min(h_lo), max(h_hi) FROM ("
    "SELECT max(0, (hour - ?2) / ?3) AS k, n, "
    "temperature_mean * n AS t_s, iif(temperature_mean IS NULL, 0, n) AS t_n, "
    "temperature_min AS t_lo, temperature_max AS t_hi, "
    "pressure_mean * n AS p_s, iif(pressure_mean IS NULL, 0, n) AS p_n, "
    "pressure_min AS p_lo, pressure_max AS p_hi, "
    "humidity_mean * n AS h_s, iif(humidity_mean IS NULL, 0, n) AS h_n, "
    "humidity_min AS h_lo, humidity_max AS h_hi "
    "FROM data_hourly WHERE device_id = ?1 AND hour > ?2 - 3600 AND hour <= ?4 AND hour < ?5 "
    "UNION ALL "
    "SELECT (timestamp - ?2) / ?3, 1, temperature, temperature IS NOT NULL, temperature, "
    "temperature, pressure, pressure IS NOT NULL, pressure, pressure, humidity, "
    "humidity IS NOT NULL, humidity, humidity "
    "FROM data WHERE device_id = ?1 AND timestamp >= max(?2, ?5) AND timestamp <= ?4"
    ") GROUP BY k ORDER BY k",
    kDataNames,
    3,
    false,
};

const Series kPower = {
    "SELECT min(timestamp) FROM power WHERE device_id = ?1",
    "SELECT 1 FROM power_hourly WHERE device_id = ?1 AND hour = ?2",
    "SELECT min(hour) FROM power_hourly WHERE device_id = ?1",
    "SELECT max(hour) FROM power_hourly WHERE device_id = ?1",
    "SELECT k, sum(n), sum(v_s) / sum(v_n), min(v_lo), max(v_hi), sum(p_s) / sum(p_n), "
    "min(p_lo), max(p_hi), max(a) FROM ("
    "SELECT max(0, (hour - ?2) / ?3) AS k, n, "
    "voltage_mean * n AS v_s, iif(voltage_mean IS NULL, 0, n) AS v_n, "
    "voltage_min AS v_lo, voltage_max AS v_hi, "
    "percent_mean * n AS p_s, iif(percent_mean IS NULL, 0, n) AS p_n, "
    "percent_min AS p_lo, percent_max AS p_hi, alert AS a "
    "FROM power_hourly WHERE device_id = ?1 AND hour > ?2 - 3600 AND hour <= ?4 AND hour < ?5 "
    "UNION ALL "
    "SELECT (timestamp - ?2) / ?3, 1, voltage, voltage IS NOT NULL, voltage, voltage, percent, "
    "percent IS NOT NULL, percent, percent, alert "
    "FROM power WHERE device_id = ?1 AND timestamp >= max(?2, ?5) AND timestamp <= ?4"
    ") GROUP BY k ORDER BY k",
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

void write_number(JsonWriter& out, const char* name, sqlite3_stmt* row, int column) {
  out.key(name);
  if (sqlite3_column_type(row, column) == SQLITE_NULL)
    out.null();
  else
    out.value(sqlite3_column_double(row, column));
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
  sqlite3_stmt* stmt = nullptr;
  if (buckets) {
    stmt = server.cached_statement(series.buckets);
    if (!stmt) return sql_error_reply(server);
    sqlite3_bind_int(stmt, 1, device.id);
    sqlite3_bind_int64(stmt, 2, buckets->from);
    sqlite3_bind_int64(stmt, 3, buckets->width);
    sqlite3_bind_int64(stmt, 4, buckets->to);
    sqlite3_bind_int64(stmt, 5, cut);
  }
  JsonWriter out;
  out.begin_object().key("meta").begin_object();
  out.key("device").value(device.requested).key("timestamp").value(now);
  out.key("points").value(points).key("bucket").value(buckets ? buckets->width : gint64{0});
  if (buckets) out.key("from").value(buckets->from).key("to").value(buckets->to);
  out.end_object().key("data").begin_array();
  if (stmt) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.begin_object();
      out.key("age").value(now - buckets->start_of(sqlite3_column_int64(stmt, 0)));
      out.key("n").value(sqlite3_column_int64(stmt, 1));
      for (int q = 0; q < series.quantities; ++q)
        for (int i = 0; i < 3; ++i) write_number(out, series.names[q][i], stmt, 2 + 3 * q + i);
      if (series.alert)
        out.key("A").value(sqlite3_column_int(stmt, 2 + 3 * series.quantities) != 0);
      out.end_object();
    }
    sqlite3_reset(stmt);
  }
  out.end_array().end_object();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}
