// GET, PATCH and DELETE /api/devices: the caller's devices, one device's configuration, device
// self-reports and client updates.
#include <algorithm>

#include "common/log.h"
#include "server/api/endpoints.h"
#include "server/core/server.h"
#include "server/core/settings.h"

namespace {

// A device's optional text as JSON: null when it was never set.
const char* text_or_null(const std::optional<std::string>& text) {
  // The pointer belongs to the optional's own string, so the text must outlive its use. A text
  // that was set to "" stays "" and does not become null.
  return text ? text->c_str() : nullptr;
}

// Each stored value serves as the fallback for its member, so whatever the body leaves out stays
// as it was. Wrong values are only noted in members; the caller has to ask body_problem before it
// stores props.
void overlay_props(JsonMembers& members, TervolanDeviceProps& props) {
  TervolanThresholdSettings& t = props.thresholds;
  if (std::optional<std::string> name = members.text("name")) props.name = std::move(name);
  if (std::optional<std::string> text = members.text("description"))
    props.description = std::move(text);
  // The table points straight into props, so the loop below writes the thresholds in place.
  struct {
    const char* name;
    double* field;
  } bounds[] = {{"temperature_min", &t.temperature_min}, {"temperature_max", &t.temperature_max},
                {"pressure_min", &t.pressure_min},       {"pressure_max", &t.pressure_max},
                {"humidity_min", &t.humidity_min},       {"humidity_max", &t.humidity_max},
                {"battery_min", &t.battery_min}};
  for (auto& bound : bounds) *bound.field = members.number(bound.name, *bound.field);
  t.email_alerts = members.flag("email_alerts", t.email_alerts);
  t.remind_interval = members.integer("remind_interval", t.remind_interval);
}

}  // namespace

// A user without devices gets an empty array, not an error.
ApiReply device_data(TervolanServer& server, const ApiRequest& request) {
  TervolanStored<std::vector<TervolanDevice>> devices =
      server.storage().devices_of(request.user_id);
  if (!devices) return storage_error_reply(devices.error());
  JsonWriter out;
  out.begin_array();
  for (const TervolanDevice& device : *devices) {
    const TervolanDeviceLatest& latest = device.latest;
    out.begin_object();
    out.key("id").value(device.id);
    out.key("mac").value(device.mac);
    out.key("name").value(text_or_null(device.props.name));
    out.key("description").value(text_or_null(device.props.description));
    // Readings and power reports carry separate times; the later one counts as the device's last
    // sign of life, so 1000 and 1200 give 1200.
    out.key("timestamp").value(std::max(latest.data_timestamp, latest.power_timestamp));
    out.key("T").value(latest.temperature);
    out.key("P").value(latest.pressure);
    out.key("H").value(latest.humidity);
    out.key("battery").value(latest.battery_level);
    out.key("voltage").value(latest.battery_voltage);
    out.key("data_alert").value(latest.data_alert);
    out.key("power_alert").value(latest.power_alert);
    out.end_object();
  }
  out.end_array();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

ApiReply device_config(TervolanServer& server, const ApiRequest& request) {
  DeviceRef ref = device_from_query(server, request.user_id, request.query);
  if (ref.id <= 0) return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
  TervolanStored<std::optional<TervolanDevice>> found =
      server.storage().device(request.user_id, ref.id);
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // there is such a device. The outer must be tested before the inner is opened.
  if (!found) return storage_error_reply(found.error());
  if (!*found) return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
  const TervolanDevice& device = **found;
  const TervolanThresholdSettings& t = device.props.thresholds;
  JsonWriter out;
  out.begin_object();
  out.key("id").value(device.id);
  out.key("mac").value(device.mac);
  out.key("firmware").value(device.firmware_version);
  out.key("name").value(text_or_null(device.props.name));
  out.key("description").value(text_or_null(device.props.description));
  // An interval without a stored value is sent as -1, so the member is present either way.
  out.key("update_interval").value(device.update_interval.value_or(-1));
  out.key("measure_interval").value(device.measure_interval.value_or(-1));
  out.key("rescan_interval").value(device.rescan_interval.value_or(-1));
  struct {
    const char* name;
    double value;
  } bounds[] = {{"temperature_min", t.temperature_min}, {"temperature_max", t.temperature_max},
                {"pressure_min", t.pressure_min},       {"pressure_max", t.pressure_max},
                {"humidity_min", t.humidity_min},       {"humidity_max", t.humidity_max},
                {"battery_min", t.battery_min}};
  // The names match those overlay_props reads, so a client can send a bound back under the name it
  // got. Rename them in both places or not at all.
  for (const auto& bound : bounds) out.key(bound.name).value(bound.value);
  out.key("email_alerts").value(t.email_alerts);
  out.key("remind_interval").value(t.remind_interval);
  // The member appears only when there is something newer: firmware 3 with 5 available adds 5,
  // while firmware 5 adds nothing.
  if (device.firmware_version < server.latest_fw_version())
    out.key("firmware_upgrade").value(server.latest_fw_version());
  out.end_object();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

// Serves two kinds of update, told apart by the body: a 12-character "mac" makes it a device's
// report on itself, even if an "id" is there too; anything else is a client's edit of the device
// named by "id".
ApiReply patch_device(TervolanServer& server, const ApiRequest& request) {
  if (server.settings().verbose)  // info lines are kept only when verbose
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "%s", json_loggable_body(request.body).c_str());
  JsonBody body = json_body_parse(request.body);
  JsonMembers members(body.object);
  // Members are read before the body is known to be good; the fallbacks carry the code to
  // body_problem, which then refuses a bad one.
  std::string mac = members.text("mac").value_or("");
  int id = members.integer("id", -1);
  if (mac.size() == 12) {
    // A device reporting its own settings.
    TervolanDeviceReport report;
    report.update_interval = members.integer("update_interval", -1);
    report.measure_interval = members.integer("measure_interval", -1);
    report.rescan_interval = members.integer("rescan_interval", -1);
    report.firmware = members.integer("firmware", 0);
    // This must come before map_mac_to_id, which may register the device: a refused report would
    // otherwise leave a new device behind.
    if (auto problem = body_problem(body, &members)) return *problem;
    int device = map_mac_to_id(server, request.user_id, mac, true);
    // An id of 0 means the MAC was not accepted, and the report is then not stored.
    if (device <= 0 || !server.storage().store_device_report(device, report))
      return ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error");
    return ApiReply{};
  }
  // A sensor login reports its own settings and changes nothing else.
  if (request.role == TervolanRole::kSensor) return tervolan_forbidden(request);
  if (auto problem = body_problem(body, &members)) return *problem;
  // A request without a JSON object is accepted and changes nothing.
  if (!body.object) return ApiReply{};
  // A missing "id" was read as -1 and ends here, before storage is asked.
  if (id < 1) return ApiReply::error(SOUP_STATUS_NOT_FOUND, "An error");
  // A client update: members left out keep their stored values.
  TervolanStored<std::optional<TervolanDevice>> found =
      server.storage().device(request.user_id, id);
  // The lookup takes the caller's user id, but store_device_props below takes only the device id,
  // so this test has to stay ahead of the store.
  if (!found || !*found) return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
  TervolanDeviceProps props = std::move((*found)->props);
  overlay_props(members, props);
  // A second check is needed because overlay_props has read further members since the first;
  // without it a badly typed bound would go unreported and the update would still be stored.
  if (auto problem = body_problem(body, &members)) return *problem;
  if (!server.storage().store_device_props(id, props))
    return ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error");
  return ApiReply{};
}

ApiReply device_delete(TervolanServer& server, const ApiRequest& request) {
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  if (device.id <= 0) return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
  TervolanStored<bool> deleted = server.storage().delete_device(device.id);
  if (!deleted) return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, deleted.error().c_str());
  // Three outcomes are kept apart: a storage failure was answered with 500 above, false means
  // there was nothing to delete and gives 404, and true gives an empty success reply.
  return *deleted ? ApiReply{} : ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
}
