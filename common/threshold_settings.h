// TervolanThresholdSettings: one device's alert thresholds, shared by the server (filled from a
// PATCH body) and the client (which builds that body from it).
#pragma once

#include <memory>

struct TervolanThresholdSettings {
  double temperature_min = 0;  // °C
  double temperature_max = 0;
  double pressure_min = 0;  // Pa
  double pressure_max = 0;
  double humidity_min = 0;  // %
  double humidity_max = 0;
  double battery_min = 0;  // %
  bool email_alerts = false;
  int remind_interval = 0;  // seconds between repeated alert mails

  // A new record, every field zero or false, held by shared ownership.
  static std::shared_ptr<TervolanThresholdSettings> create() {
    return std::make_shared<TervolanThresholdSettings>();
  }
};
