/*
 * Pins down the exact alert text and the refusal to mail without a sender, using no server or
 * database. Each text case alters a few fields of a device within its bounds and compares the
 * whole body, so a surplus line fails as surely as a missing one.
 */
#include "server/jobs/alerts.h"

#include <gtest/gtest.h>

namespace {

// A device inside every bound: 20 °C, 100 kPa, 50 %, battery 80 %.
AlertDevice quiet_device() {
  AlertDevice d;
  d.id = 7;
  d.mac = "AABBCCDDEEFF";
  d.has_name = true;
  d.name = "Kitchen";
  d.temperature = 20;
  d.pressure = 100000;
  d.humidity = 50;
  d.temperature_min = 0;
  d.temperature_max = 30;
  d.pressure_min = 0;
  d.pressure_max = 200000;
  d.humidity_min = 0;
  d.humidity_max = 100;
  d.battery_level = 80;
  // alert_body does not read this bound; power_alert alone decides whether the battery line
  // appears.
  d.battery_min = 10;
  return d;
}

TEST(AlertBody, ListsOnlyTheValuesOutOfRange) {
  struct Case {
    const char* what;
    void (*change)(AlertDevice&);
    const char* body;
  } cases[] = {
      {"temperature above",
       [](AlertDevice& d) {
         d.data_alert = true;
         d.temperature = 31;
       },
       "Tervolan alert from device #7 (Kitchen)\nTemperature = 31!\n"},
      {"pressure in kPa",
       [](AlertDevice& d) {
         d.data_alert = true;
         // The bounds are compared in the stored unit and only the text is divided by 1000: 250000
         // exceeds 200000 and prints as 250.
         d.pressure = 250000;
       },
       "Tervolan alert from device #7 (Kitchen)\nPressure = 250 kPa!\n"},
      {"humidity below, fractions",
       [](AlertDevice& d) {
         d.data_alert = true;
         d.humidity_min = 20;
         d.humidity = 12.5;
         d.pressure = 99876.5;
       },
       "Tervolan alert from device #7 (Kitchen)\nHumidity = 12.5!\n"},
      {"values on the bounds are no alert",
       [](AlertDevice& d) {
         d.data_alert = true;
         // Both comparisons in outside() are strict, so 30 and 100 at their maximum and 0 at its
         // minimum leave just the heading.
         d.temperature = 30;
         d.pressure = 0;
         d.humidity = 100;
       },
       "Tervolan alert from device #7 (Kitchen)\n"},
      {"both flags",
       [](AlertDevice& d) {
         d.data_alert = d.power_alert = true;
         d.temperature = -5.25;
         d.humidity = 101;
         d.battery_level = 9.5;
       },
       "Tervolan alert from device #7 (Kitchen)\nTemperature = -5.25!\nHumidity = 101!\n"
       "Battery level = 9.5!\n"},
      {"values out of range without the data flag are not listed",
       [](AlertDevice& d) {
         d.power_alert = true;
         // Above the maximum of 30, yet skipped: the measurements are compared only under
         // data_alert.
         d.temperature = 99;
         d.battery_level = 3;
       },
       "Tervolan alert from device #7 (Kitchen)\nBattery level = 3!\n"},
      {"name escaped", [](AlertDevice& d) { d.name = "a\"b\\c\n\t\x01\xc3\xa9"; },
       "Tervolan alert from device #7 (a\\\"b\\\\c\\n\\t\\001\\303\\251)\n"},
      {"no name: the MAC",
       [](AlertDevice& d) {
         d.has_name = false;
         d.name.clear();
       },
       "Tervolan alert from device #7 (AABBCCDDEEFF)\n"},
      {"empty name: the MAC", [](AlertDevice& d) { d.name.clear(); },
       "Tervolan alert from device #7 (AABBCCDDEEFF)\n"},
  };
  for (const Case& c : cases) {
    AlertDevice d = quiet_device();
    c.change(d);
    EXPECT_EQ(alert_body(d), c.body) << c.what;
  }
}

TEST(SendEmail, NeedsASender) {
  // The sender is checked before smtp_server is parsed or email_to is split, so those two play no
  // part in the result.
  MailSettings settings{"127.0.0.1:1", std::nullopt, "ops@example.org"};
  // Nothing is attempted, so nothing waits for a connection.
  EXPECT_FALSE(send_email(settings, "Tervolan alert", "x"));
  settings.email_from = "";
  EXPECT_FALSE(send_email(settings, "Tervolan alert", "x"));
}

}  // namespace
