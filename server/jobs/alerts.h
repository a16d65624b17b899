// The alert check, run every minute: devices whose latest readings left their thresholds and
// whose owner asked for e-mail get one alert mail each, repeated every `remind_interval` seconds
// while the alert lasts.
#pragma once

#include <glib.h>

#include <string>

class TervolanServer;

// One alerting device as the check reads it from `devices`.
struct AlertDevice {
  int id = 0;
  std::string mac;
  bool has_name = false;
  std::string name;
  bool data_alert = false;
  bool power_alert = false;
  double temperature = 0, pressure = 0, humidity = 0;
  double temperature_min = 0, temperature_max = 0;
  double pressure_min = 0, pressure_max = 0;
  double humidity_min = 0, humidity_max = 0;
  double battery_level = 0, battery_min = 0;
};

// Mails every device due for an alert and stamps it; always true.
bool check_alerts(TervolanServer& server);
// check_alerts with `now` (Unix seconds) given.
bool check_alerts_at(TervolanServer& server, gint64 now);
// The mail text for one device: the heading line, then one line per value out of range.
std::string alert_body(const AlertDevice& device);
// Mails `body` with `subject` to every address of "email-to" through "smtp-server"; failures are
// logged. True when the mail server accepted the message.
bool send_email(const char* subject, const char* body);
