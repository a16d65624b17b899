// The texts and numbers the readings panel shows, as pure functions: bar fractions and texts, the
// data-age text and the battery class. Tested without a display.
#pragma once

#include <string>

// A bar's fraction and its text.
struct TervolanBar {
  double fraction;
  std::string text;
};

// Temperature in °C on a bar from -60 to 60: "21.5 °C".
TervolanBar tervolan_temperature_bar(double celsius);
// Pressure in Pa on a bar from 90 to 110 kPa: "101.3 kPa".
TervolanBar tervolan_pressure_bar(double pascal);
// Relative humidity on a bar from 0 to 100 %: "45.0%".
TervolanBar tervolan_humidity_bar(double percent);
// Battery level: the fraction and "60%" (rounded, at most 100).
TervolanBar tervolan_battery_bar(double percent);
// The battery's voltage as the bar's tooltip: 3706 mV is "3.71 V".
std::string tervolan_battery_tooltip(double millivolt);
// The style class for a battery level: "battery-ok" from 60 %, "battery-low" from 30 %, else
// "battery-crit" (the unrounded level decides).
const char* tervolan_battery_class(double percent);
// The data-age label: "Data age:\n100:00:00" (hours not wrapped at 24).
std::string tervolan_age_text(int seconds);
