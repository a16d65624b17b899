#include "client/core/device_list.h"

#include <algorithm>

#include "client/core/application.h"
#include "client/core/cli_options.h"
#include "client/core/json_reader.h"
#include "common/log.h"

namespace {

// The only element of a member array "data" when it holds exactly one object.
JsonObject* single_record(JsonObject* root) {
  JsonArray* data = tervolan_json_array(root, "data");
  if (!data || json_array_get_length(data) != 1) return nullptr;
  JsonNode* element = json_array_get_element(data, 0);
  return JSON_NODE_HOLDS_OBJECT(element) ? json_node_get_object(element) : nullptr;
}

}  // namespace

std::string TervolanDeviceEntry::display_name() const {
  return name ? *name : format_mac(mac).value_or("");
}

TervolanDeviceEntry tervolan_device_entry_read(JsonObject* element) {
  TervolanDeviceEntry entry;
  entry.id = static_cast<int>(tervolan_json_int(element, "id"));
  entry.mac = tervolan_json_string(element, "mac").value_or("");
  entry.name = tervolan_json_string(element, "name");
  entry.timestamp = tervolan_json_int(element, "timestamp");
  entry.battery = std::min(100.0, tervolan_json_double(element, "battery"));
  entry.data_alert = tervolan_json_bool(element, "data_alert");
  entry.power_alert = tervolan_json_bool(element, "power_alert");
  return entry;
}

TervolanCurrentData tervolan_current_data_read(JsonObject* root) {
  TervolanCurrentData current;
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
    current.level = tervolan_json_double(record, "p");
    current.alert = tervolan_json_bool(record, "A");
  }
  return current;
}

void TervolanApplication::update_devices() {
  if (!connected()) {
    if (gui_) gui_->devices_clear();
    return;
  }
  if (TervolanCliOptions::cli_mode == TERVOLAN_APPLICATION_CLI_MODE_Info) {
    GCharPtr address(g_inet_address_to_string(server_address_.get()));
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Server IP: %s\n", address.get());
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Server port: %d\n",
                 g_settings_get_int(settings(), "rest-port"));
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "API version: %d\n", api_version_);
  }
  GCharPtr device_name(g_settings_get_string(settings(), "device-name"));
  request("GET", "/api/devices", std::nullopt,
          [this, name = std::string(device_name.get())](const TervolanReply& reply) {
            on_devices(reply, name);
          });
}

void TervolanApplication::on_devices(const TervolanReply& reply, const std::string& device_name) {
  using O = TervolanCliOptions;
  if (!reply.ok()) {
    if (reply.failed()) cli_fail();
    return;
  }
  JsonNodePtr root = parse_reply(reply);
  if (!root) return;
  bool gui_mode = get_in_gui_mode();
  if (gui_mode && gui_) gui_->devices_clear();
  int selected_id = 0;
  bool device_found = false;
  // A reply that is not an array of objects counts as an empty list.
  JsonArray* list = JSON_NODE_HOLDS_ARRAY(root.get()) ? json_node_get_array(root.get()) : nullptr;
  guint length = list ? json_array_get_length(list) : 0;
  for (guint i = 0; i < length; ++i) {
    JsonNode* node = json_array_get_element(list, i);
    if (!JSON_NODE_HOLDS_OBJECT(node)) continue;
    TervolanDeviceEntry entry = tervolan_device_entry_read(json_node_get_object(node));
    std::string name = entry.display_name();
    std::string id_text = std::to_string(entry.id);
    bool marked = name == device_name;
    if (marked) selected_id = entry.id;
    if (gui_mode) {
      if (gui_) gui_->devices_append(id_text, name);
      continue;
    }
    if (O::device == id_text) device_found = true;
    if (O::device && *O::device != id_text) continue;
    if (O::cli_mode == TERVOLAN_APPLICATION_CLI_MODE_Info) {
      TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Device %c%d: mac = %s, name = '%s'%s\n",
                   marked ? '*' : ' ', entry.id, format_mac(entry.mac)->c_str(), name.c_str(),
                   entry.data_alert || entry.power_alert ? " ALERT " : "");
      if (O::device) {
        TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  data timestamp: %s\n",
                     tstamp_to_string(entry.timestamp, O::timestamp).c_str());
        TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  battery level: %.4g%%\n", entry.battery);
      }
    }
    // The exports need nothing from the configuration; only the modes that print or change it
    // fetch it.
    if (O::device && (O::cli_mode == TERVOLAN_APPLICATION_CLI_MODE_Info ||
                      O::cli_mode == TERVOLAN_APPLICATION_CLI_MODE_Config ||
                      O::cli_mode == TERVOLAN_APPLICATION_CLI_MODE_Delete))
      update_devcfg(api_version_ > 2);
  }
  if (!gui_mode && O::device && !device_found) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Device %s not found\n", O::device->c_str());
    cli_exit(1);
    return;
  }
  if (gui_mode) {
    if (gui_ && selected_id != 0) gui_->devices_set_active(std::to_string(selected_id));
    return;
  }
  start_cli_operation(O::device.value_or(std::to_string(selected_id)));
}

void TervolanApplication::start_cli_operation(const std::string& device) {
  using O = TervolanCliOptions;
  TervolanExportStyle style{O::format, O::timestamp, O::dont_zap};
  switch (O::cli_mode) {
    case TERVOLAN_APPLICATION_CLI_MODE_Save:
      save_data(*O::save, style, device, O::min_age, O::max_age, O::last, O::from_time, O::to_time);
      break;
    case TERVOLAN_APPLICATION_CLI_MODE_Battery:
      save_battery(*O::battery, style, device, O::min_age, O::max_age, O::last, O::from_time,
                   O::to_time);
      break;
    case TERVOLAN_APPLICATION_CLI_MODE_Logs:
      save_logs(*O::logs, style, O::min_age, O::max_age, O::last, O::from_time, O::to_time, -1);
      break;
    case TERVOLAN_APPLICATION_CLI_MODE_Info:
      // The list alone was asked for; with --device the configuration fetch ends the run.
      if (!O::device) cli_exit(0);
      break;
    default:
      break;  // config and delete end through the configuration fetch
  }
}

void TervolanApplication::get_current_data(const std::optional<std::string>& device_id) {
  if (!connected() || !device_id) return;
  std::string id = *device_id;
  request("GET", "/api/data?device=" + id, std::nullopt, [this, id](const TervolanReply& reply) {
    if (!reply.ok()) return;
    JsonNodePtr root = parse_reply(reply);
    if (!root) return;
    TervolanCurrentData current = tervolan_current_data_read(tervolan_json_root_object(root.get()));
    if (!gui_) return;
    gui_->update_current_data(static_cast<int>(current.age), current.temperature, current.pressure,
                              current.humidity);
    // The history is fetched again exactly when a newer measurement has arrived.
    gint64 newest = tervolan_record_time(current.meta_timestamp, current.age);
    if (newest > last_data_timestamp_) {
      last_data_timestamp_ = newest;
      gui_->fetch_history(id, gui_->history_span());
    }
  });
}

void TervolanApplication::get_current_battery(const std::optional<std::string>& device_id) {
  if (!connected() || !device_id) return;
  request("GET", "/api/power?device=" + *device_id, std::nullopt,
          [this](const TervolanReply& reply) {
            if (!reply.ok()) return;
            JsonNodePtr root = parse_reply(reply);
            if (!root) return;
            TervolanCurrentBattery current =
                tervolan_current_battery_read(tervolan_json_root_object(root.get()));
            if (gui_)
              gui_->update_current_battery(static_cast<int>(current.age), current.voltage,
                                           current.level);
          });
}
