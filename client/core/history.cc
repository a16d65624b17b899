#include "client/core/history.h"

#include "client/core/reply_reader.h"
#include "common/log.h"

namespace {

// Collects the readings of a reply into a History, dropping implausible ones as the data export
// drops its rows. The reply's time is taken wherever "meta" stands: only the axis needs it.
class HistorySink : public TervolanReplySink {
 public:
  HistorySink(TervolanHistory& history, bool dont_zap) : history_(history), dont_zap_(dont_zap) {}

  void meta_timestamp(gint64 time) override { history_.timestamp = time; }

  void field(const std::string& key, const TervolanReplyScalar& value) override {
    if (key == "age") {
      if (value.integer) age_ = *value.integer;
    } else if (key.size() == 1 && value.number) {
      if (key[0] == 'T') t_ = *value.number;
      if (key[0] == 'P') p_ = *value.number;
      if (key[0] == 'H') h_ = *value.number;
    }
  }

  void end_record() override {
    double h = h_;
    if (filter_.plausible(t_, p_, h) || dont_zap_) {
      history_.age.push_back(static_cast<double>(age_));
      history_.temperature.push_back(t_);
      history_.pressure_kpa.push_back(p_ / 1000);
      history_.humidity.push_back(h);
    }
    age_ = 0;
    t_ = p_ = h_ = 0;
  }

 private:
  TervolanHistory& history_;
  bool dont_zap_;
  TervolanReadingFilter filter_;
  gint64 age_ = 0;
  double t_ = 0, p_ = 0, h_ = 0;  // members that are missing stay 0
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
  HistorySink sink(history, dont_zap);
  std::string error;
  if (!tervolan_reply_read(body, sink, &error)) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to parse data: %s\n", error.c_str());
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
