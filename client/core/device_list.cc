/*
 * Turns the server's replies about devices, measurements and batteries into plain structs, and
 * keeps the device list and the selection that the client works from. Requests are asynchronous: a
 * callback parses the reply, updates the kept state and tells the listener. Selecting a device
 * asks for its readings and History, while polling asks for the readings alone; a measurement
 * newer than last_data_timestamp_ then leads on to another History request. The callbacks capture
 * this, so they must not run once the object is gone.
 */
#include "client/core/device_list.h"

#include <gio/gio.h>

#include <algorithm>

#include "client/core/connection.h"
#include "client/core/device_config.h"
#include "client/core/export.h"
#include "client/core/history.h"
#include "client/core/json_reader.h"
#include "client/core/listener.h"
#include "common/log.h"

namespace {

// The only element of a member array "data" when it holds exactly one object.
JsonObject* single_record(JsonObject* root) {
  JsonArray* data = tervolan_json_array(root, "data");
  if (!data || json_array_get_length(data) != 1) return nullptr;
  // The element and the object in it still belong to the root, so callers must finish with the
  // record before they release the parsed reply.
  JsonNode* element = json_array_get_element(data, 0);
  return JSON_NODE_HOLDS_OBJECT(element) ? json_node_get_object(element) : nullptr;
}

}  // namespace

// This text is also what select() stores under "device-name" and fetch() compares against, so
// changing its form would make remembered devices go unrecognised.
std::string TervolanDeviceEntry::display_name() const {
  return name ? *name : format_mac(mac).value_or("");
}

TervolanDeviceEntry tervolan_device_entry_read(JsonObject* element) {
  TervolanDeviceEntry entry;
  entry.id = static_cast<int>(tervolan_json_int(element, "id"));
  entry.mac = tervolan_json_string(element, "mac").value_or("");
  entry.name = tervolan_json_string(element, "name");
  entry.timestamp = tervolan_json_int(element, "timestamp");
  // Only the top is limited: 104.5 becomes 100, and a missing member gives 0.
  entry.battery = std::min(100.0, tervolan_json_double(element, "battery"));
  entry.data_alert = tervolan_json_bool(element, "data_alert");
  entry.power_alert = tervolan_json_bool(element, "power_alert");
  return entry;
}

TervolanCurrentData tervolan_current_data_read(JsonObject* root) {
  TervolanCurrentData current;
  // Read outside the record check, so the time is kept even when "data" is empty or holds several
  // records.
  current.meta_timestamp = tervolan_json_int(tervolan_json_object(root, "meta"), "timestamp");
  if (JsonObject* record = single_record(root)) {
    current.age = tervolan_json_int(record, "age");
    current.temperature = tervolan_json_double(record, "T");
    current.pressure = tervolan_json_double(record, "P");
    current.humidity = tervolan_json_double(record, "H");
  }
  return current;
}

TervolanCurrentBattery tervolan_current_battery_read(JsonObject* root) {
  TervolanCurrentBattery current;
  if (JsonObject* record = single_record(root)) {
    current.age = tervolan_json_int(record, "age");
    current.voltage = tervolan_json_double(record, "V");
    // Case matters in these member names: "p" is the battery level here, "P" the pressure in a
    // measurement.
    current.level = tervolan_json_double(record, "p");
    current.alert = tervolan_json_bool(record, "A");
  }
  return current;
}

TervolanDevices::TervolanDevices(TervolanConnection& connection, GSettings* settings,
                                 TervolanCoreListener& listener)
    : connection_(connection), settings_(settings), listener_(listener) {}

TervolanDevices::~TervolanDevices() = default;

void TervolanDevices::update(ListDone done) {
  fetch(false, std::move(done));
}

void TervolanDevices::refresh() {
  fetch(true, {});
}

void TervolanDevices::fetch(bool only_changes, ListDone done) {
  // Read when the request starts and copied into the callback, so selecting another device while
  // the reply is pending does not alter which name is looked for.
  GCharPtr remembered(g_settings_get_string(settings_, "device-name"));
  connection_.request(
      "GET", "/api/devices", std::nullopt, kTervolanReplyList,
      [this, only_changes, remembered = std::string(remembered.get()),
       done = std::move(done)](const TervolanResult& result) {
        // Built apart from list_, so a failed or unreadable reply leaves the kept list as it was
        // and the listener unaware. The caller's callback still runs, with no devices in the list.
        TervolanDeviceList list;
        list.remembered = remembered;
        if (!result.ok()) {
          if (done) done(result, list);
          return;
        }
        JsonNodePtr root = tervolan_json_parse(result.body);
        if (!root) {
          // The request itself succeeded, so the outcome is changed in a copy to let the caller
          // see that the body could not be used.
          TervolanResult broken = result;
          broken.outcome = TervolanOutcome::kRefused;
          if (done) done(broken, list);
          return;
        }
        // A reply that is not an array of objects counts as an empty list.
        JsonArray* array =
            JSON_NODE_HOLDS_ARRAY(root.get()) ? json_node_get_array(root.get()) : nullptr;
        guint length = array ? json_array_get_length(array) : 0;
        for (guint i = 0; i < length; ++i) {
          JsonNode* node = json_array_get_element(array, i);
          if (!JSON_NODE_HOLDS_OBJECT(node)) continue;
          list.devices.push_back(tervolan_device_entry_read(json_node_get_object(node)));
          // There is no break, so with the name "Kitchen" on ids 1 and 3 the result is 3.
          if (list.devices.back().display_name() == remembered)
            list.selected = list.devices.back().id;
        }
        // Timestamp, battery and alerts are left out on purpose of this comparison: they change
        // with new records and would make refresh() report a change each time.
        auto same = [](const TervolanDeviceEntry& a, const TervolanDeviceEntry& b) {
          return a.id == b.id && a.display_name() == b.display_name();
        };
        // Must run before list_ is replaced. Giving both ends makes lists of different length
        // unequal, and a new order counts as a change too.
        bool changed = !std::equal(list.devices.begin(), list.devices.end(), list_.devices.begin(),
                                   list_.devices.end(), same);
        list_ = list;
        // The listener gets the match by name, not selected_, which changes only in select() and
        // removed(). Even when it is not told, list_ already holds the fresh entries.
        if (changed || !only_changes) listener_.devices_changed(list_.devices, list_.selected);
        if (done) done(result, list_);
      });
}

void TervolanDevices::select(int id) {
  selected_ = id;
  // An id that is not in the list leaves the remembered name alone, but its readings are still
  // asked for below.
  for (const TervolanDeviceEntry& entry : list_.devices)
    if (entry.id == id)
      g_settings_set_string(settings_, "device-name", entry.display_name().c_str());
  get_current_data(id);
  get_current_battery(id);
  // Asked for directly, because get_current_data() fetches the History only for a time newer than
  // that of any device so far.
  fetch_history(id);
}

void TervolanDevices::poll() {
  if (selected_ == 0) return;
  get_current_data(selected_);
  get_current_battery(selected_);
}

void TervolanDevices::get_current_data(int id) {
  if (id == 0) return;
  connection_.request("GET", "/api/data?device=" + std::to_string(id), std::nullopt,
                      kTervolanReplySmall, [this, id](const TervolanResult& result) {
                        // A failed reading is dropped silently; the listener keeps its last values
                        // and the next poll asks again.
                        if (!result.ok()) return;
                        JsonNodePtr root = tervolan_json_parse(result.body);
                        if (!root) return;
                        TervolanCurrentData current =
                            tervolan_current_data_read(tervolan_json_root_object(root.get()));
                        listener_.current_data(id, current);
                        // The History is fetched again exactly when a newer measurement arrived.
                        gint64 newest = tervolan_record_time(current.meta_timestamp, current.age);
                        // With a meta time of 1700000100 and an age of 40 the measurement is from
                        // 1700000060. An equal time does not pass, so repeated polls of the same
                        // record cost no History request.
                        if (newest > last_data_timestamp_) {
                          last_data_timestamp_ = newest;
                          fetch_history(id);
                        }
                      });
}

void TervolanDevices::get_current_battery(int id) {
  if (id == 0) return;
  connection_.request("GET", "/api/power?device=" + std::to_string(id), std::nullopt,
                      kTervolanReplySmall, [this, id](const TervolanResult& result) {
                        if (!result.ok()) return;
                        JsonNodePtr root = tervolan_json_parse(result.body);
                        if (!root) return;
                        listener_.current_battery(id, tervolan_current_battery_read(
                                                          tervolan_json_root_object(root.get())));
                      });
}

void TervolanDevices::set_history_span(int span) {
  history_span_ = span;
  // Without a selected device the span is only stored and applies to the next fetch. Setting the
  // same span again also fetches.
  if (selected_ != 0) fetch_history(selected_);
}

void TervolanDevices::fetch_history(int id) {
  if (id == 0) return;
  std::string path =
      "/api/data?device=" + std::to_string(id) + "&maxage=" + std::to_string(history_span_);
  connection_.request(
      "GET", path, std::nullopt, kTervolanReplyHistory, [this, id](const TervolanResult& result) {
        if (!result.ok()) return;
        // dont_zap_ is read when the reply arrives, whereas the span was fixed in the path when
        // the request was sent.
        std::optional<TervolanHistory> history = tervolan_history_read(result.body, dont_zap_);
        if (history) listener_.history_changed(id, *history);
      });
}

void TervolanDevices::renamed(int id, const std::string& name) {
  for (TervolanDeviceEntry& entry : list_.devices)
    if (entry.id == id) entry.name = name;
  listener_.devices_changed(list_.devices, selected_);
}

void TervolanDevices::removed(int id) {
  std::erase_if(list_.devices, [id](const TervolanDeviceEntry& entry) { return entry.id == id; });
  // Cleared before the listener hears of it, so it is told 0 and poll() stops asking for the
  // deleted device.
  if (selected_ == id) selected_ = 0;
  listener_.devices_changed(list_.devices, selected_);
}
