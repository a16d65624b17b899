#include "client/core/history.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "client/core/export.h"
#include "common/log.h"

namespace {

using Json = nlohmann::json;

// One reading as the reply gives it; members that are missing stay 0.
struct Reading {
  gint64 age = 0;
  double t = 0, p = 0, h = 0;
};

// Adds readings to a history with the same rules the data export applies to its rows, so the
// plot and an exported file of the same reply hold the same readings.
class Zapper {
 public:
  Zapper(TervolanHistory& history, bool dont_zap) : history_(history), dont_zap_(dont_zap) {}

  void add(Reading r) {
    bool bad = false;
    if (r.h > 100 && r.h < 110)
      r.h = 100;
    else if (r.h > 100 || r.h < 0)
      bad = true;
    bad = bad || tervolan_is_outlier(prev_t_, r.t) || tervolan_is_outlier(prev_p_, r.p) ||
          tervolan_is_outlier(prev_h_, r.h);
    // The next reading is compared with this one even when this one is dropped.
    prev_t_ = r.t;
    prev_p_ = r.p;
    prev_h_ = r.h;
    if (bad && !dont_zap_) return;
    history_.age.push_back(static_cast<double>(r.age));
    history_.temperature.push_back(r.t);
    history_.pressure_kpa.push_back(r.p / 1000);
    history_.humidity.push_back(r.h);
  }

 private:
  TervolanHistory& history_;
  bool dont_zap_;
  std::optional<double> prev_t_, prev_p_, prev_h_;
};

// Reads the reply as a stream of parse events, as the export does, so a week of readings costs
// no tree of nodes: the root object's "meta" gives the timestamp, each object in its "data" array
// is one reading. Anything else (other members, nested values, elements that are not objects, a
// root that is not an object) is skipped.
class ReplyReader : public nlohmann::json_sax<Json> {
 public:
  ReplyReader(TervolanHistory& history, bool dont_zap)
      : history_(history), zapper_(history, dont_zap) {}

  const std::string& error() const { return error_; }

  bool null() override { return true; }
  bool boolean(bool value) override { return scalar(value ? 1 : 0, std::nullopt); }
  bool number_integer(number_integer_t value) override {
    return scalar(value, static_cast<double>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(static_cast<gint64>(value), static_cast<double>(value));
  }
  bool number_float(number_float_t value, const string_t&) override {
    std::optional<gint64> integer;
    if (std::isfinite(value) && std::fabs(value) < 9.2e18) integer = static_cast<gint64>(value);
    return scalar(integer, value);
  }
  bool string(string_t&) override { return scalar(std::nullopt, std::nullopt); }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 1) root_object_ = true;
    if (depth_ == 2 && root_object_ && keys_[1] == "meta") in_meta_ = true;
    if (depth_ == 3 && in_data_) {
      in_reading_ = true;
      reading_ = Reading{};
    }
    return true;
  }
  bool end_object() override {
    if (depth_ == 2) in_meta_ = false;
    if (depth_ == 3 && in_reading_) {
      zapper_.add(reading_);
      in_reading_ = false;
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 2 && root_object_ && keys_[1] == "data") in_data_ = true;
    return true;
  }
  bool end_array() override {
    if (depth_ == 2) in_data_ = false;
    --depth_;
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ < kKeyDepths) keys_[depth_] = value;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

 private:
  static constexpr int kKeyDepths = 4;

  bool scalar(std::optional<gint64> integer, std::optional<double> number) {
    if (depth_ == 2 && in_meta_ && keys_[2] == "timestamp") {
      // A timestamp that is not a number reads as 0, as a missing one does.
      history_.timestamp = integer.value_or(0);
    } else if (depth_ == 3 && in_reading_) {
      const std::string& key = keys_[3];
      if (key == "age") {
        if (integer) reading_.age = *integer;
      } else if (key.size() == 1 && number) {
        if (key[0] == 'T') reading_.t = *number;
        if (key[0] == 'P') reading_.p = *number;
        if (key[0] == 'H') reading_.h = *number;
      }
    }
    return true;
  }

  TervolanHistory& history_;
  Zapper zapper_;
  int depth_ = 0;
  std::string keys_[kKeyDepths];  // the current member name at each depth
  bool root_object_ = false;
  bool in_meta_ = false;
  bool in_data_ = false;
  bool in_reading_ = false;
  Reading reading_;
  std::string error_;
};

// The age axis for a span: seconds per unit and the unit's name.
struct AgeUnit {
  int max_span;
  double divisor;
  const char* unit;
};

// The clock-time axis for a span.
struct ClockUnit {
  int max_span;
  const char* time_format;
  double spacing;
  const char* title;
};

}  // namespace

std::optional<TervolanHistory> tervolan_history_read(std::string_view body, bool dont_zap) {
  TervolanHistory history;
  ReplyReader reader(history, dont_zap);
  if (!Json::sax_parse(body.begin(), body.end(), &reader)) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to parse data: %s\n", reader.error().c_str());
    return std::nullopt;
  }
  return history;
}

TervolanHistoryAxis tervolan_history_axis(int span, bool show_age, gint64 timestamp) {
  TervolanHistoryAxis axis;
  if (show_age) {
    static constexpr AgeUnit kUnits[] = {
        {3600, 60, "min"}, {86400, 3600, "hours"}, {604800, 86400, "days"}};
    AgeUnit chosen{0, 1, "s"};
    for (const AgeUnit& u : kUnits) {
      if (span <= u.max_span) {
        chosen = u;
        break;
      }
    }
    axis.divisor = chosen.divisor;
    axis.unit = chosen.unit;
    axis.scale = 1 / chosen.divisor;
    axis.offset = 0;
    axis.world_min = 0;
    axis.world_max = span / chosen.divisor;
    axis.datetime = false;
    axis.spacing = 0;
    axis.title = std::string("Age (") + chosen.unit + ")";
    return axis;
  }
  static constexpr ClockUnit kUnits[] = {{3600, "%H:%M", 600, "Time"},
                                         {86400, "%H:%M", 14400, "Time"},
                                         {604800, "%b-%d", 86400, "Date"}};
  ClockUnit chosen{0, "%Y-%m-%d", 0, "Date"};
  for (const ClockUnit& u : kUnits) {
    if (span <= u.max_span) {
      chosen = u;
      break;
    }
  }
  axis.divisor = 1;
  axis.scale = -1;
  // In floating point, so that no timestamp a server sends can overflow the subtraction.
  axis.offset = static_cast<double>(timestamp);
  axis.world_min = axis.offset - span;
  axis.world_max = axis.offset;
  axis.datetime = true;
  axis.time_format = chosen.time_format;
  axis.spacing = chosen.spacing;
  axis.title = chosen.title;
  return axis;
}
