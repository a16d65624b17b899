#include "client/core/export.h"

#include <charconv>
#include <cmath>

#include "client/core/connection.h"
#include "client/core/export_file.h"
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
  // The lines made so far that are not yet written out.
  std::string& pending() { return out_; }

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

namespace {

// One export under way: the file and, for a table, the parse of the reply as it arrives.
struct ExportJob {
  ExportJob(TervolanExportKind kind, const TervolanExportStyle& style,
            std::unique_ptr<TervolanExportFile> file)
      : style(style), out(std::move(file)) {
    if (style.format != "json") {
      table = std::make_unique<TableBuilder>(kind, this->style);
      parse = std::make_unique<TervolanReplyStream>(*table);
    }
  }

  // One piece of the reply: the JSON is written as it is, a table is parsed and written line by
  // line. Why the export must stop, or none.
  std::optional<std::string> take(std::string_view piece) {
    if (!table) {
      if (!out->write(piece)) return out->error();
      return std::nullopt;
    }
    if (!parse) return "The export has ended";
    if (!parse->feed(piece)) return "Unable to parse data: " + parse->error();
    return write_table();
  }

  // The request ended: when it succeeded, the rest of the table, then the file in the target's
  // place. Whether the whole file was written; anything else leaves nothing behind.
  bool complete(bool ok) {
    if (ok && parse && !parse->finish()) {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to parse data: %s\n", parse->error().c_str());
      ok = false;
    }
    parse.reset();
    std::optional<std::string> problem;
    if (ok && !(problem = write_table()) && !out->commit()) problem = out->error();
    if (problem) TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", problem->c_str());
    out->abandon();
    return ok && !problem;
  }

  std::optional<std::string> write_table() {
    if (!table) return std::nullopt;
    bool ok = out->write(table->pending());
    table->pending().clear();
    if (!ok) return out->error();
    return std::nullopt;
  }

  TervolanExportStyle style;
  std::unique_ptr<TervolanExportFile> out;
  std::unique_ptr<TableBuilder> table;
  std::unique_ptr<TervolanReplyStream> parse;  // ends first: its parser writes into the table
};

}  // namespace

void TervolanExports::save(TervolanExportKind kind, const std::string& file,
                           const TervolanExportStyle& style, const std::string& path,
                           std::function<void(bool ok)> done) {
  if (!connection_.connected()) {
    done(false);
    return;
  }
  // The file is opened before the request, so that a path that cannot be written costs no
  // transfer.
  std::unique_ptr<TervolanExportFile> out = TervolanExportFile::open(file);
  if (!out) {
    done(false);
    return;
  }
  // The reply is written as it arrives: an export holds no more than a piece of it in memory.
  auto job = std::make_shared<ExportJob>(kind, style, std::move(out));
  connection_.request_to_sink(
      path, kTervolanReplyExport, [job](std::string_view piece) { return job->take(piece); },
      [job, done = std::move(done)](const TervolanResult& result) {
        done(job->complete(result.ok()));
      },
      TervolanConnection::kExportDeadlineMs);
}
