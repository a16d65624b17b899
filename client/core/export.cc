#include "client/core/export.h"

#include <cmath>

#include "client/core/application.h"
#include "client/core/json_reader.h"
#include "common/c_ptr.h"
#include "common/log.h"

namespace {

using TimeZonePtr = CPtr<GTimeZone, g_time_zone_unref>;
using DateTimePtr = CPtr<GDateTime, g_date_time_unref>;

// A number as printf's "%g" prints it in the C locale.
void append_number(std::string& out, double value) {
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  out += g_ascii_formatd(buffer, sizeof buffer, "%g", value);
}

void append_int(std::string& out, gint64 value) {
  char buffer[24];
  g_snprintf(buffer, sizeof buffer, "%" G_GINT64_FORMAT, value);
  out += buffer;
}

// Builds the table line by line; `sep` is "," for CSV and " " for plain text.
class TableBuilder {
 public:
  TableBuilder(TervolanExportKind kind, const TervolanExportStyle& style)
      : kind_(kind), style_(style), sep_(style.format == "csv" ? ',' : ' ') {}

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

  void record(JsonObject* element, gint64 meta_time) {
    gint64 time = meta_time - tervolan_json_int(element, "age");
    switch (kind_) {
      case TervolanExportKind::kData:
        data_record(element, time);
        break;
      case TervolanExportKind::kBattery:
        battery_record(element, time);
        break;
      case TervolanExportKind::kLogs:
        line_start(time);
        append_int(out_, tervolan_json_int(element, "level"));
        out_ += sep_;
        out_ += tervolan_json_string(element, "message").value_or("");
        out_ += '\n';
        break;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void line_start(gint64 time) {
    out_ += tstamp_to_string(time, style_.timestamp);
    out_ += sep_;
  }

  void data_record(JsonObject* element, gint64 time) {
    double t = tervolan_json_double(element, "T");
    double p = tervolan_json_double(element, "P");
    double h = tervolan_json_double(element, "H");
    bool outlier = false;
    if (h > 100 && h < 110)
      h = 100;
    else if (h > 100 || h < 0)
      outlier = true;
    outlier = outlier || tervolan_is_outlier(prev_t_, t) || tervolan_is_outlier(prev_p_, p) ||
              tervolan_is_outlier(prev_h_, h);
    // The next record is compared with this one even when this one is dropped.
    prev_t_ = t;
    prev_p_ = p;
    prev_h_ = h;
    if (outlier && !style_.dont_zap) return;
    line_start(time);
    append_number(out_, t);
    out_ += sep_;
    append_number(out_, p);
    out_ += sep_;
    append_number(out_, h);
    out_ += '\n';
  }

  void battery_record(JsonObject* element, gint64 time) {
    double v = tervolan_json_double(element, "V");
    double p = tervolan_json_double(element, "p");
    gint64 alert = tervolan_json_int(element, "A");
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
    append_int(out_, alert);
    out_ += '\n';
  }

  TervolanExportKind kind_;
  const TervolanExportStyle& style_;
  char sep_;
  std::string out_;
  std::optional<double> prev_t_, prev_p_, prev_h_;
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

bool tervolan_is_outlier(std::optional<double> previous, double current) {
  if (!previous) return false;
  return std::fabs(current - *previous) > (std::fabs(*previous) + std::fabs(current)) / 2;
}

std::optional<std::string> tervolan_export_table(TervolanExportKind kind, std::string_view body,
                                                 const TervolanExportStyle& style) {
  JsonNodePtr root = tervolan_json_parse(body);
  if (!root) return std::nullopt;
  TableBuilder table(kind, style);
  table.header();
  if (!JSON_NODE_HOLDS_OBJECT(root.get())) return table.take();
  // Members are read in reply order: a "meta" after "data" comes too late for the records.
  gint64 meta_time = 0;
  JsonObjectIter iter;
  const char* name;
  JsonNode* node;
  json_object_iter_init_ordered(&iter, json_node_get_object(root.get()));
  while (json_object_iter_next_ordered(&iter, &name, &node)) {
    if (g_str_equal(name, "meta") && JSON_NODE_HOLDS_OBJECT(node)) {
      meta_time = tervolan_json_int(json_node_get_object(node), "timestamp");
    } else if (g_str_equal(name, "data") && JSON_NODE_HOLDS_ARRAY(node)) {
      JsonArray* data = json_node_get_array(node);
      guint length = json_array_get_length(data);
      for (guint i = 0; i < length; ++i) {
        JsonNode* element = json_array_get_element(data, i);
        if (JSON_NODE_HOLDS_OBJECT(element))
          table.record(json_node_get_object(element), meta_time);
      }
    }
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

}  // namespace

void TervolanApplication::save_data(const std::string& file, const TervolanExportStyle& style,
                                    const std::string& device_id, int min_age, int max_age,
                                    int last, gint64 from_time, gint64 to_time) {
  save(TervolanExportKind::kData, file, style,
       tervolan_export_path(TervolanExportKind::kData, device_id, 0, min_age, max_age, last,
                            from_time, to_time));
}

void TervolanApplication::save_battery(const std::string& file, const TervolanExportStyle& style,
                                       const std::string& device_id, int min_age, int max_age,
                                       int last, gint64 from_time, gint64 to_time) {
  save(TervolanExportKind::kBattery, file, style,
       tervolan_export_path(TervolanExportKind::kBattery, device_id, 0, min_age, max_age, last,
                            from_time, to_time));
}

void TervolanApplication::save_logs(const std::string& file, const TervolanExportStyle& style,
                                    int min_age, int max_age, int last, gint64 from_time,
                                    gint64 to_time, int level_mask) {
  save(TervolanExportKind::kLogs, file, style,
       tervolan_export_path(TervolanExportKind::kLogs, "", level_mask, min_age, max_age, last,
                            from_time, to_time));
}

void TervolanApplication::save(TervolanExportKind kind, const std::string& file,
                               const TervolanExportStyle& style, const std::string& path) {
  if (!server_found_ || !server_address_) return;
  GObjectPtr<GFile> target(g_file_new_for_path(file.c_str()));
  GError* raw = nullptr;
  GFileOutputStream* opened =
      g_file_replace(target.get(), nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &raw);
  if (!opened) {
    GErrorPtr error(raw);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", error_text(raw));
    cli_fail();
    return;
  }
  // The stream is shared with the reply handler and closed when the last holder lets it go.
  std::shared_ptr<GOutputStream> stream(G_OUTPUT_STREAM(opened), [](GOutputStream* s) {
    g_output_stream_close(s, nullptr, nullptr);
    g_object_unref(s);
  });
  request("GET", path, std::nullopt, [this, kind, style, stream](const TervolanReply& reply) {
    // A failed export still closes its file (the command line leaves through exit()), so the
    // file holds what was written before the failure and no temporary file stays behind.
    auto fail = [this, &stream] {
      g_output_stream_close(stream.get(), nullptr, nullptr);
      cli_fail();
    };
    if (!reply.ok()) {
      fail();
      return;
    }
    if (style.format == "json") {
      if (std::optional<std::string> problem = write_all(stream.get(), reply.body)) {
        TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", problem->c_str());
        fail();
        return;
      }
    } else {
      std::optional<std::string> table = tervolan_export_table(kind, reply.body, style);
      if (!table) {
        fail();
        return;
      }
      if (std::optional<std::string> problem = write_all(stream.get(), *table)) {
        TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to write data: %s\n", problem->c_str());
        fail();
        return;
      }
    }
    GError* raw = nullptr;
    if (!g_output_stream_close(stream.get(), nullptr, &raw)) {
      GErrorPtr error(raw);
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to write data: %s\n", error_text(raw));
      cli_fail();
      return;
    }
    if (!get_in_gui_mode()) cli_exit(0);
  });
}
