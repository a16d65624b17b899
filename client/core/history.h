// The data of the History view without the drawing: a GET /api/data reply read into the columns
// the plot draws (with implausible readings dropped by the same rules as the exports), and the
// x axis that fits the chosen time span and mode.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The readings of one reply, oldest first as the server sends them; the columns have one entry
// per kept reading.
struct TervolanHistory {
  gint64 timestamp = 0;     // the reply's time ("meta"/"timestamp"); ages count back from it
  std::vector<double> age;  // seconds
  std::vector<double> temperature;   // °C
  std::vector<double> pressure_kpa;  // kilopascal (the reply has pascal)
  std::vector<double> humidity;      // %, clamped to 100 from just above
};

// Reads a GET /api/data reply. Humidity above 100 and below 110 counts as 100; 110 or more, or
// below 0, marks the reading bad, as does a jump judged by tervolan_is_outlier in T, P (pascal) or
// H; bad readings are dropped unless `dont_zap`. Nothing, after the warning "Unable to parse data",
// when the body is not JSON; a reply without "meta" or "data" gives a timestamp of 0 or no rows.
std::optional<TervolanHistory> tervolan_history_read(std::string_view body, bool dont_zap);

// How the x axis shows the "age" column for a span: x = age x scale + offset over the world
// world_min .. world_max.
struct TervolanHistoryAxis {
  double divisor = 1;       // seconds per unit of x when showing age; 1 for clock time
  std::string unit;         // "min", "hours", "days" or "s" when showing age; "" for clock time
  double scale = 1;         // 1 / divisor for age; -1 for clock time (newest at the right)
  double offset = 0;        // 0 for age; the reply's timestamp for clock time
  double world_min = 0;     // equal to or above world_max for a span of 0 or less, which the
  double world_max = 1;     // plot refuses, so the x range stays as it was
  bool datetime = false;    // labels as clock times or dates (time_format) instead of numbers
  std::string time_format;  // strftime format of the date-time labels
  double spacing = 0;       // seconds between major ticks; 0 lets the axis choose
  std::string title;        // "Age (<unit>)", "Time" or "Date"
};

// The x axis for `span` seconds, showing the readings' age or (with the reply's `timestamp`) their
// clock time.
TervolanHistoryAxis tervolan_history_axis(int span, bool show_age, gint64 timestamp);
