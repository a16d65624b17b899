#include "client/core/export.h"

#include <charconv>
#include <cmath>

#include "client/core/connection.h"
#include "client/core/reply_reader.h"
#include "client/core/text.h"
#include "common/c_ptr.h"
#include "common/log.h"

namespace {

using DateTimePtr = CPtr<GDateTime, g_date_time_unref>;

// A number as printf's "%g" prints it in the C locale.
void append_number(std::string& out, double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  out.append(buffer, result.ptr);
}

void append_int(std::string& out, gint64 value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The members of one reply record that the tables use; missing ones stay 0 (or none).
struct Record {
  gint64 age = 0;
  double values[3] = {0, 0, 0};  // T, P, H or V, p
  gint64 flag = 0;               // battery alert or log level
  std::optional<std::string> message;
};

// Builds the table line by line while the reply is parsed; `sep_` is "," for CSV and " " for
// plain text.
class TableBuilder : public TervolanReplySink {
 public:
  TableBuilder(TervolanExportKind kind, const TervolanExportStyle& style)
      : kind_(kind),
        style_(style),
        sep_(style.format == "csv" ? ',' : ' '),
        unix_time_(style.timestamp != "local" && style.timestamp != "utc") {
    header();
  }

  void meta_timestamp(gint64 time) override { meta_time_ = time; }

  void field(const std::string& key, const TervolanReplyScalar& value) override {
    if (key == "age") {
      if (value.integer) record_.age = *value.integer;
      return;
    }
    switch (kind_) {
      case TervolanExportKind::kData:
        if (key.size() == 1 && value.number) {
          if (key[0] == 'T') record_.values[0] = *value.number;
          if (key[0] == 'P') record_.values[1] = *value.number;
          if (key[0] == 'H') record_.values[2] = *value.number;
        }
        break;
      case TervolanExportKind::kBattery:
        if (key == "V" && value.number) record_.values[0] = *value.number;
        if (key == "p" && value.number) record_.values[1] = *value.number;
        if (key == "A" && value.integer) record_.flag = *value.integer;
        break;
      case TervolanExportKind::kLogs:
        if (key == "level" && value.integer) record_.flag = *value.integer;
        if (key == "message" && value.text) record_.message = *value.text;
        break;
    }
  }

  // The record's time is the reply's time less its age; a "meta" that comes after "data" is read
  // too late for the records before it.
  void end_record() override {
    gint64 time = tervolan_record_time(meta_time_, record_.age);
    switch (kind_) {
      case TervolanExportKind::kData:
        data_record(time);
        break;
      case TervolanExportKind::kBattery:
        battery_record(time);
        break;
      case TervolanExportKind::kLogs:
        line_start(time);
        append_int(out_, record_.flag);
        out_ += sep_;
        // A message may hold anything; as text it must not fake lines or drive a terminal.
        out_ += tervolan_printable(record_.message.value_or(""));
        out_ += '\n';
        break;
    }
    record_ = Record{};
  }

  void reserve(size_t size) { out_.reserve(size); }
  std::string take() { return std::move(out_); }

 private:
  void header() {
    bool csv = sep_ == ',';
    switch (kind_) {
      case TervolanExportKind::kData:
        out_ += csv ? "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"
                    : "#Timestamp (s) Temperature (C) Pressure (Pa) Humidity (%)\n";
        break;
      case TervolanExportKind::kBattery:
        out_ += csv ? "Timestamp (s),Voltage (mV),Level (%),Alert\n"
                    : "#Timestamp (s) Voltage (mV) Level (%) Alert\n";
        break;
      case TervolanExportKind::kLogs:
        out_ += csv ? "Timestamp (s),Level,Message\n" : "#Timestamp (s) Level Message\n";
        break;
    }
  }

  void line_start(gint64 time) {
    if (unix_time_)
      append_int(out_, time);
    else
      out_ += tstamp_to_string(time, style_.timestamp);
    out_ += sep_;
  }

  void data_record(gint64 time) {
    double t = record_.values[0], p = record_.values[1], h = record_.values[2];
    if (!filter_.plausible(t, p, h) && !style_.dont_zap) return;
    line_start(time);
    append_number(out_, t);
    out_ += sep_;
    append_number(out_, p);
    out_ += sep_;
    append_number(out_, h);
    out_ += '\n';
  }

  void battery_record(gint64 time) {
    double v = record_.values[0], p = record_.values[1];
    if (p > 100 && p < 110)
      p = 100;
    else if (p < 0)
      p = 0;
    if (p > 100 && !style_.dont_zap) return;
    line_start(time);
    append_number(out_, v);
    out_ += sep_;
    append_number(out_, p);
    out_ += sep_;
    append_int(out_, record_.flag);
    out_ += '\n';
  }

  TervolanExportKind kind_;
  const TervolanExportStyle& style_;
  char sep_;
  bool unix_time_;
  std::string out_;
  Record record_;
  gint64 meta_time_ = 0;
  TervolanReadingFilter filter_;
};

}  // namespace

std::string tstamp_to_string(gint64 seconds, std::string_view mode) {
  bool local = mode == "local";
  if (!local && mode != "utc") {
    std::string text;
    append_int(text, seconds);
    return text;
  }
  DateTimePtr time(local ? g_date_time_new_from_unix_local(seconds)
                         : g_date_time_new_from_unix_utc(seconds));
  if (!time) return "";
  GCharPtr text(g_date_time_format(time.get(), "%FT%H:%M:%S%z"));
  return text ? text.get() : "";
}

gint64 tervolan_record_time(gint64 reply_time, gint64 age) {
  gint64 time = 0;
  if (__builtin_sub_overflow(reply_time, age, &time)) return age < 0 ? G_MAXINT64 : G_MININT64;
  return time;
}

bool tervolan_is_outlier(std::optional<double> previous, double current) {
  if (!previous) return false;
  return std::fabs(current - *previous) > (std::fabs(*previous) + std::fabs(current)) / 2;
}

std::optional<std::string> tervolan_export_table(TervolanExportKind kind, std::string_view body,
                                                 const TervolanExportStyle& style) {
  TableBuilder table(kind, style);
  // A table is shorter than the reply it comes from: one allocation holds it.
  table.reserve(body.size());
  std::string error;
  if (!tervolan_reply_read(body, table, &error)) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to parse data: %s\n", error.c_str());
    return std::nullopt;
  }
  return table.take();
}

std::string tervolan_export_path(TervolanExportKind kind, const std::string& device_id,
                                 int level_mask, int min_age, int max_age, int last,
                                 gint64 from_time, gint64 to_time) {
  GCharPtr first(kind == TervolanExportKind::kLogs
                     ? g_strdup_printf("/api/logs?levelmask=%d", level_mask)
                     : g_strdup_printf("/api/%s?device=%s",
                                       kind == TervolanExportKind::kData ? "data" : "power",
                                       device_id.c_str()));
  GCharPtr rest(g_strdup_printf("&minage=%d&maxage=%d&last=%d&from=%" G_GINT64_FORMAT
                                "&to=%" G_GINT64_FORMAT,
                                min_age, max_age, last, from_time, to_time));
  return std::string(first.get()) + rest.get();
}

namespace {

// Writes all of `text`; the error text on failure.
std::optional<std::string> write_all(GOutputStream* stream, const std::string& text) {
  GError* raw = nullptr;
  if (g_output_stream_write_all(stream, text.data(), text.size(), nullptr, nullptr, &raw))
    return std::nullopt;
  GErrorPtr error(raw);
  return std::string(error_text(raw));
}

// An export file being written: GIO writes a replaced file to a temporary one beside it and
// renames it over the old one only when the stream is closed normally.
class ExportFile {
 public:
  ExportFile(GFile* file, GOutputStream* stream, bool created)
      : file_(file), stream_(stream), created_(created) {}
  ~ExportFile() {
    if (stream_) abandon();
  }

  GOutputStream* stream() const { return stream_.get(); }

  // Replaces the old file; the error text on failure (the old file is then kept).
  std::optional<std::string> commit() {
    GError* raw = nullptr;
    bool ok = g_output_stream_close(stream_.get(), nullptr, &raw);
    GErrorPtr error(raw);
    stream_.reset();
    if (ok) return std::nullopt;
    if (created_) g_file_delete(file_.get(), nullptr, nullptr);
    return std::string(error_text(raw));
  }

  // Drops what was written: an existing file keeps its old content, a new one is removed.
  void abandon() {
    GObjectPtr<GCancellable> cancelled(g_cancellable_new());
    g_cancellable_cancel(cancelled.get());
    g_output_stream_close(stream_.get(), cancelled.get(), nullptr);
    stream_.reset();
    if (created_) g_file_delete(file_.get(), nullptr, nullptr);
  }

 private:
  GObjectPtr<GFile> file_;
  GObjectPtr<GOutputStream> stream_;
  bool created_;
};

}  // namespace

void TervolanExports::save_data(const std::string& file, const TervolanExportStyle& style,
                                const std::string& device_id, int min_age, int max_age, int last,
                                gint64 from_time, gint64 to_time,
                                std::function<void(bool ok)> done) {
  save(TervolanExportKind::kData, file, style,
       tervolan_export_path(TervolanExportKind::kData, device_id, 0, min_age, max_age, last,
                            from_time, to_time),
       std::move(done));
}

void TervolanExports::save_battery(const std::string& file, const TervolanExportStyle& style,
                                   const std::string& device_id, int min_age, int max_age, int last,
                                   gint64 from_time, gint64 to_time,
                                   std::function<void(bool ok)> done) {
  save(TervolanExportKind::kBattery, file, style,
       tervolan_export_path(TervolanExportKind::kBattery, device_id, 0, min_age, max_age, last,
                            from_time, to_time),
       std::move(done));
}

void TervolanExports::save_logs(const std::string& file, const TervolanExportStyle& style,
                                int min_age, int max_age, int last, gint64 from_time,
                                gint64 to_time, int level_mask, std::function<void(bool ok)> done) {
  save(TervolanExportKind::kLogs, file, style,
       tervolan_export_path(TervolanExportKind::kLogs, "", level_mask, min_age, max_age, last,
                            from_time, to_time),
       std::move(done));
}

void TervolanExports::save(TervolanExportKind kind, const std::string& file,
                           const TervolanExportStyle& style, const std::string& path,
                           std::function<void(bool ok)> done) {
  if (!connection_.connected()) {
    done(false);
    return;
  }
  // The file is opened before the request, so that a path that cannot be written costs no
  // transfer.
  GFile* target = g_file_new_for_path(file.c_str());
  bool existed = g_file_query_exists(target, nullptr);
  GError* raw = nullptr;
  GFileOutputStream* opened =
      g_file_replace(target, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &raw);
  if (!opened) {
    GErrorPtr error(raw);
    g_object_unref(target);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", error_text(raw));
    done(false);
    return;
  }
  auto out = std::make_shared<ExportFile>(target, G_OUTPUT_STREAM(opened), !existed);
  connection_.request(
      "GET", path, std::nullopt, kTervolanReplyExport,
      [kind, style, out, done = std::move(done)](const TervolanResult& result) {
        if (!result.ok()) {
          out->abandon();
          done(false);
          return;
        }
        std::optional<std::string> problem;
        if (style.format == "json") {
          if ((problem = write_all(out->stream(), result.body)))
            TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", problem->c_str());
        } else {
          std::optional<std::string> table = tervolan_export_table(kind, result.body, style);
          if (!table) {
            out->abandon();
            done(false);
            return;
          }
          if ((problem = write_all(out->stream(), *table)))
            TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to write data: %s\n", problem->c_str());
        }
        if (problem) {
          out->abandon();
          done(false);
          return;
        }
        if ((problem = out->commit())) {
          TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to write data: %s\n", problem->c_str());
          done(false);
          return;
        }
        done(true);
      },
      TervolanConnection::kExportDeadlineMs);
}
