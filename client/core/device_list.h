// The device list and the current readings: how the server's list entries, newest measurement
// and newest battery record are read, and TervolanDevices, which fetches them, keeps the list and
// the selected device, polls the selected device's readings and its History data.
#pragma once

#include <json-glib/json-glib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

class TervolanConnection;
class TervolanCoreListener;
struct TervolanResult;
typedef struct _GSettings GSettings;

// A device list as it arrived.
struct TervolanDeviceList {
  std::vector<TervolanDeviceEntry> devices;
  std::string remembered;  // "device-name" when the list was asked for
  int selected = 0;        // the last device whose name is the remembered one; 0: none
};

// The list of the user's devices and the device the person works with.
class TervolanDevices {
 public:
  using ListDone =
      std::function<void(const TervolanResult& result, const TervolanDeviceList& list)>;

  TervolanDevices(TervolanConnection& connection, GSettings* settings,
                  TervolanCoreListener& listener);
  ~TervolanDevices();

  // Fetches the list; on success it replaces the kept one and the listener hears of it.
  void update(ListDone done = {});
  // Fetches the list again and tells the listener only when devices came, went or were renamed,
  // so that a new sensor shows up without the selector being rebuilt each time.
  void refresh();
  const TervolanDeviceList& list() const { return list_; }

  // Makes `id` the selected device: remembers its name, fetches its readings and its History.
  void select(int id);
  int selected() const { return selected_; }
  // The selected device's newest readings (the periodic timer); a newer measurement than any seen
  // before fetches the History again.
  void poll();
  // Fetches the newest measurement / battery record of a device for the listener.
  void get_current_data(int id);
  void get_current_battery(int id);

  // The History span in seconds (one hour, day or week); a change fetches the History again.
  void set_history_span(int span);
  int history_span() const { return history_span_; }
  // Keeps implausible readings in the History (--dont-zap).
  void set_dont_zap(bool keep) { dont_zap_ = keep; }
  // Fetches the History of a device over the span.
  void fetch_history(int id);
  // The newest measurement time seen.
  gint64 last_data_timestamp() const { return last_data_timestamp_; }

  // A device was renamed or deleted: the kept list follows, and the listener hears of it.
  void renamed(int id, const std::string& name);
  void removed(int id);

 private:
  void fetch(bool only_changes, ListDone done);

  TervolanConnection& connection_;
  GSettings* settings_;
  TervolanCoreListener& listener_;
  TervolanDeviceList list_;
  int selected_ = 0;
  int history_span_ = 3600;
  bool dont_zap_ = false;
  gint64 last_data_timestamp_ = 0;
};
