// The device list and the current readings: how the server's list entries, newest measurement
// and newest battery record are read, and the device line of `--info` (the TervolanApplication
// operations live in device_list.cc).
#pragma once

#include <json-glib/json-glib.h>

#include <optional>
#include <string>

// One element of the GET /api/devices reply.
struct TervolanDeviceEntry {
  int id = 0;
  std::string mac;
  std::optional<std::string> name;
  gint64 timestamp = 0;  // newest record of the device
  double battery = 0;    // percent, at most 100
  bool data_alert = false;
  bool power_alert = false;

  // The name when the server has one (even an empty one), else the MAC in colon form.
  std::string display_name() const;
};

// Reads a list element (missing or null members keep their defaults).
TervolanDeviceEntry tervolan_device_entry_read(JsonObject* element);

// The newest measurement from GET /api/data?device=<id>; zeros unless "data" holds exactly one
// record.
struct TervolanCurrentData {
  gint64 meta_timestamp = 0;
  gint64 age = 0;
  double temperature = 0;
  double pressure = 0;  // Pa
  double humidity = 0;
};
TervolanCurrentData tervolan_current_data_read(JsonObject* root);

// The newest battery record from GET /api/power?device=<id>; zeros unless "data" holds exactly
// one record.
struct TervolanCurrentBattery {
  gint64 age = 0;
  double voltage = 0;  // mV
  double level = 0;    // %
  bool alert = false;
};
TervolanCurrentBattery tervolan_current_battery_read(JsonObject* root);
