// Export files: the server's JSON reply unchanged, or a CSV or plain-text table built from it, with
// implausible measurements dropped (zapped) on the way. TervolanExports asks the server and
// writes the file as the reply arrives, so an export of any size holds only a piece of it in
// memory; a compressed reply that unpacks far beyond its size is refused (http.h). The file is
// written beside its target and put in its place only once everything was written
// (export_file.h): an existing file keeps its old content, and a failed export leaves nothing.
#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What an export asks the server for.
enum class TervolanExportKind { kData, kBattery, kLogs };

// How an export writes its records.
struct TervolanExportStyle {
  std::string format = "json";      // "json", "csv", anything else: plain text
  std::string timestamp = "utime";  // "utime", "utc" or "local"
  bool dont_zap = false;
};

// Unix seconds as text: "local" and "utc" give ISO 8601 with the zone offset, anything else the
// decimal number.
std::string tstamp_to_string(gint64 seconds, std::string_view mode);

// The time of a reply record: the reply's time less the record's age, held at the ends of the
// range when a reply's values would take it beyond 64 bits.
gint64 tervolan_record_time(gint64 reply_time, gint64 age);

// True when `current` jumps from `previous` by more than the mean of their magnitudes; never for
// the first record (no previous one) or when NaN is involved.
bool tervolan_is_outlier(std::optional<double> previous, double current);

// The CSV or plain-text table of a parsed reply; nothing after a logged parse failure.
std::optional<std::string> tervolan_export_table(TervolanExportKind kind, std::string_view body,
                                                 const TervolanExportStyle& style);

// The request path and query of an export (all seven window parameters, always).
std::string tervolan_export_path(TervolanExportKind kind, const std::string& device_id,
                                 int level_mask, int min_age, int max_age, int last,
                                 gint64 from_time, gint64 to_time);

class TervolanConnection;

class TervolanExports {
 public:
  explicit TervolanExports(TervolanConnection& connection) : connection_(connection) {}

  // Exports a device's measurements, a device's battery records or the server log to `file`;
  // `done` tells whether the whole file was written. On any failure an existing file keeps its
  // old content and a new one is not left behind.
  void save_data(const std::string& file, const TervolanExportStyle& style,
                 const std::string& device_id, int min_age, int max_age, int last, gint64 from_time,
                 gint64 to_time, std::function<void(bool ok)> done);
  void save_battery(const std::string& file, const TervolanExportStyle& style,
                    const std::string& device_id, int min_age, int max_age, int last,
                    gint64 from_time, gint64 to_time, std::function<void(bool ok)> done);
  void save_logs(const std::string& file, const TervolanExportStyle& style, int min_age,
                 int max_age, int last, gint64 from_time, gint64 to_time, int level_mask,
                 std::function<void(bool ok)> done);

 private:
  void save(TervolanExportKind kind, const std::string& file, const TervolanExportStyle& style,
            const std::string& path, std::function<void(bool ok)> done);
  TervolanConnection& connection_;
};
