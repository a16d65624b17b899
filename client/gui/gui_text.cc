#include "client/gui/gui_text.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// printf-style text with the locale's decimal point replaced: once GTK runs, LC_NUMERIC follows
// the user's locale, and a reading must still read "21.5", as everywhere else in the program.
std::string number_text(const char* format, double value) {
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

TervolanBar tervolan_temperature_bar(double celsius) {
  return {(celsius + 60) / 120, number_text("%.1f", celsius) + " °C"};
}

TervolanBar tervolan_pressure_bar(double pascal) {
  return {(pascal - 90000) / 20000, number_text("%.1f", pascal / 1000) + " kPa"};
}

TervolanBar tervolan_humidity_bar(double percent) {
  return {percent / 100, number_text("%.1f", percent) + "%"};
}

TervolanBar tervolan_battery_bar(double percent) {
  double rounded = std::trunc(percent + 0.5);
  int shown = static_cast<int>(std::clamp(rounded, -2147483648.0, 100.0));
  return {percent / 100, std::to_string(shown) + "%"};
}

std::string tervolan_battery_tooltip(double millivolt) {
  return number_text("%.2f", millivolt / 1000) + " V";
}

const char* tervolan_battery_class(double percent) {
  if (percent >= 60) return "battery-ok";
  if (percent >= 30) return "battery-low";
  return "battery-crit";
}

std::string tervolan_age_text(int seconds) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "Data age:\n%02d:%02d:%02d", seconds / 3600, (seconds / 60) % 60,
           seconds % 60);
  return buffer;
}
