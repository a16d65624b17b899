// GET, PATCH and DELETE /api/devices: the caller's devices, one device's configuration, device
// self-reports and client updates.
#include "common/log.h"
#include "common/threshold_settings.h"
#include "server/api/history.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/core/sql.h"

namespace {

// Name, description and thresholds of a device as a client edits them.
struct DeviceProps {
  std::optional<std::string> name;  // none: NULL, a device that was never named
  std::optional<std::string> description;
  std::shared_ptr<TervolanThresholdSettings> thresholds = TervolanThresholdSettings::create();
};

const char* column_text(sqlite3_stmt* stmt, int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

int column_int_or(sqlite3_stmt* stmt, int column, int fallback) {
  return sqlite3_column_type(stmt, column) == SQLITE_NULL ? fallback
                                                          : sqlite3_column_int(stmt, column);
}

bool set_device_config(TervolanServer& server, int device_id, int update_interval,
                       int measure_interval, int rescan_interval, int firmware) {
  sqlite3_stmt* stmt = server.statement(TervolanStmt::kUpdateDeviceConfig);
  sqlite3_bind_int(stmt, 1, update_interval);
  sqlite3_bind_int(stmt, 2, measure_interval);
  sqlite3_bind_int(stmt, 3, rescan_interval);
  if (firmware > 0)
    sqlite3_bind_int(stmt, 4, firmware);
  else
    sqlite3_bind_null(stmt, 4);
  sqlite3_bind_int(stmt, 5, device_id);
  return server.step_done(stmt);
}

bool set_device_props(TervolanServer& server, int device_id, const DeviceProps& props) {
  const TervolanThresholdSettings& t = *props.thresholds;
  sqlite3_stmt* stmt = server.statement(TervolanStmt::kUpdateDeviceProps);
  tervolan_bind_optional_text(stmt, 1, props.name);
  tervolan_bind_optional_text(stmt, 2, props.description);
  const double bounds[] = {t.temperature_min, t.temperature_max, t.pressure_min, t.pressure_max,
                           t.humidity_min,    t.humidity_max,    t.battery_min};
  int index = 3;
  for (double bound : bounds) sqlite3_bind_double(stmt, index++, bound);
  sqlite3_bind_int(stmt, 10, t.email_alerts ? 1 : 0);
  sqlite3_bind_int(stmt, 11, t.remind_interval);
  sqlite3_bind_int(stmt, 12, device_id);
  return server.step_done(stmt);
}

// The stored props of a device, to be overwritten by the members a PATCH body carries.
std::optional<DeviceProps> load_props(TervolanServer& server, int device_id) {
  sqlite3_stmt* stmt = server.cached_statement(
      "SELECT name, description, temperature_min, temperature_max, pressure_min, pressure_max, "
      "humidity_min, humidity_max, battery_min, email_alerts, remind_interval FROM devices "
      "WHERE id = ?");
  if (!stmt) return std::nullopt;
  sqlite3_bind_int(stmt, 1, device_id);
  if (sqlite3_step(stmt) != SQLITE_ROW) {
    sqlite3_reset(stmt);
    return std::nullopt;
  }
  DeviceProps props;
  if (column_text(stmt, 0)) props.name = column_text(stmt, 0);
  if (column_text(stmt, 1)) props.description = column_text(stmt, 1);
  TervolanThresholdSettings& t = *props.thresholds;
  double* bounds[] = {&t.temperature_min, &t.temperature_max, &t.pressure_min, &t.pressure_max,
                      &t.humidity_min,    &t.humidity_max,    &t.battery_min};
  int column = 2;
  for (double* bound : bounds) *bound = sqlite3_column_double(stmt, column++);
  t.email_alerts = sqlite3_column_int(stmt, 9) != 0;
  t.remind_interval = sqlite3_column_int(stmt, 10);
  sqlite3_reset(stmt);
  return props;
}

void overlay_props(JsonMembers& members, DeviceProps& props) {
  TervolanThresholdSettings& t = *props.thresholds;
  if (std::optional<std::string> name = members.text("name")) props.name = std::move(name);
  if (std::optional<std::string> text = members.text("description"))
    props.description = std::move(text);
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

ApiReply device_data(TervolanServer& server, const ApiRequest& request) {
  sqlite3_stmt* stmt = server.cached_statement(
      "SELECT id, mac, name, description, temperature, pressure, humidity, data_timestamp, "
      "battery_level, battery_voltage, power_timestamp, data_alert, power_alert FROM devices "
      "WHERE user_id = ?");
  if (!stmt) return sql_error_reply(server);
  sqlite3_bind_int(stmt, 1, request.user_id);
  JsonWriter out;
  out.begin_array();
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    out.begin_object();
    out.key("id").value(sqlite3_column_int(stmt, 0));
    out.key("mac").value(column_text(stmt, 1));
    out.key("name").value(column_text(stmt, 2));
    out.key("description").value(column_text(stmt, 3));
    out.key("timestamp")
        .value(std::max(sqlite3_column_int64(stmt, 7), sqlite3_column_int64(stmt, 10)));
    out.key("T").value(sqlite3_column_double(stmt, 4));
    out.key("P").value(sqlite3_column_double(stmt, 5));
    out.key("H").value(sqlite3_column_double(stmt, 6));
    out.key("battery").value(sqlite3_column_double(stmt, 8));
    out.key("voltage").value(sqlite3_column_double(stmt, 9));
    out.key("data_alert").value(sqlite3_column_int(stmt, 11) != 0);
    out.key("power_alert").value(sqlite3_column_int(stmt, 12) != 0);
    out.end_object();
  }
  sqlite3_reset(stmt);
  out.end_array();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

ApiReply device_config(TervolanServer& server, const ApiRequest& request) {
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  sqlite3_stmt* stmt = server.cached_statement(
      "SELECT id, mac, name, description, update_interval, measure_interval, rescan_interval, "
      "firmware_version, temperature_min, temperature_max, pressure_min, pressure_max, "
      "humidity_min, humidity_max, battery_min, email_alerts, remind_interval FROM devices "
      "WHERE id = ?");
  if (!stmt) return sql_error_reply(server);
  sqlite3_bind_int(stmt, 1, device.id);
  if (device.id <= 0 || sqlite3_step(stmt) != SQLITE_ROW) {
    sqlite3_reset(stmt);
    return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
  }
  JsonWriter out;
  out.begin_object();
  out.key("id").value(sqlite3_column_int(stmt, 0));
  out.key("mac").value(column_text(stmt, 1));
  int firmware = sqlite3_column_int(stmt, 7);
  out.key("firmware").value(firmware);
  out.key("name").value(column_text(stmt, 2));
  out.key("description").value(column_text(stmt, 3));
  out.key("update_interval").value(column_int_or(stmt, 4, -1));
  out.key("measure_interval").value(column_int_or(stmt, 5, -1));
  out.key("rescan_interval").value(column_int_or(stmt, 6, -1));
  const char* bounds[] = {"temperature_min", "temperature_max", "pressure_min", "pressure_max",
                          "humidity_min",    "humidity_max",    "battery_min"};
  int column = 8;
  for (const char* bound : bounds) out.key(bound).value(sqlite3_column_double(stmt, column++));
  out.key("email_alerts").value(sqlite3_column_int(stmt, 15) != 0);
  out.key("remind_interval").value(sqlite3_column_int(stmt, 16));
  if (firmware < server.latest_fw_version())
    out.key("firmware_upgrade").value(server.latest_fw_version());
  out.end_object();
  sqlite3_reset(stmt);
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

ApiReply patch_device(TervolanServer& server, const ApiRequest& request) {
  if (server.settings().verbose)  // info lines are kept only when verbose
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "%s", json_loggable_body(request.body).c_str());
  JsonBody body = json_body_parse(request.body);
  JsonMembers members(body.object);
  std::string mac = members.text("mac").value_or("");
  int id = members.integer("id", -1);
  if (mac.size() == 12) {
    // A device reporting its own settings.
    int update = members.integer("update_interval", -1);
    int measure = members.integer("measure_interval", -1);
    int rescan = members.integer("rescan_interval", -1);
    int firmware = members.integer("firmware", 0);
    if (auto problem = body_problem(body, &members)) return *problem;
    int device = map_mac_to_id(server, request.user_id, mac, true);
    if (device <= 0 || !set_device_config(server, device, update, measure, rescan, firmware))
      return ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error");
    return ApiReply{};
  }
  // A sensor login reports its own settings and changes nothing else.
  if (request.role == TervolanRole::kSensor) return tervolan_forbidden(request);
  if (auto problem = body_problem(body, &members)) return *problem;
  if (!body.object) return ApiReply{};
  if (id < 1) return ApiReply::error(SOUP_STATUS_NOT_FOUND, "An error");
  // A client update: members left out keep their stored values.
  std::optional<DeviceProps> props;
  if (owns_device(server, request.user_id, id)) props = load_props(server, id);
  if (!props) return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
  overlay_props(members, *props);
  if (auto problem = body_problem(body, &members)) return *problem;
  if (!set_device_props(server, id, *props))
    return ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error");
  return ApiReply{};
}

ApiReply device_delete(TervolanServer& server, const ApiRequest& request) {
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  if (device.id <= 0) return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
  // The readings and queued messages go with the device, whatever the schema's foreign keys.
  const char* statements[] = {
      "DELETE FROM data WHERE device_id = ?", "DELETE FROM power WHERE device_id = ?",
      "DELETE FROM device_msgs WHERE device_id = ?", "DELETE FROM devices WHERE id = ?"};
  bool inside_transaction = !sqlite3_get_autocommit(server.db());
  server.exec("SAVEPOINT device_delete");
  // Undoes what the delete did so far; the reply carries SQLite's text of the failure.
  auto fail = [&server, inside_transaction](const std::string& message) {
    server.exec("ROLLBACK TO device_delete; RELEASE device_delete");
    if (!inside_transaction && !sqlite3_get_autocommit(server.db())) server.exec("ROLLBACK");
    return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, message.c_str());
  };
  for (const char* sql : statements) {
    sqlite3_stmt* stmt = server.cached_statement(sql);
    if (stmt) sqlite3_bind_int(stmt, 1, device.id);
    if (!stmt || sqlite3_step(stmt) != SQLITE_DONE) {
      std::string message = sqlite3_errmsg(server.db());
      if (stmt) sqlite3_reset(stmt);
      server.note_write_error();
      return fail(message);
    }
    sqlite3_reset(stmt);
  }
  bool deleted = sqlite3_changes(server.db()) > 0;
  // Outside a batch the release is the commit, which can fail on its own (a full disk).
  std::string error;
  if (server.exec("RELEASE device_delete", &error) != SQLITE_OK) {
    server.note_write_error();
    return fail(error);
  }
  return deleted ? ApiReply{} : ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
}
