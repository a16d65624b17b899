// POST and GET /api/power: battery reports.
#include "common/log.h"
#include "server/api/downsample.h"
#include "server/api/history.h"
#include "server/core/server.h"
#include "server/core/settings.h"

namespace {

// The log line follows the store, so it appears only for a report that was stored.
bool store_power(TervolanServer& server, int device_id, const TervolanBatteryReading& battery) {
  if (!server.storage().store_battery(device_id, battery)) return false;
  if (server.settings().verbose)  // info lines are kept only when verbose
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "dev_id = %d battery: V = %g mV, p = %g%%%s", device_id,
                 battery.voltage, battery.percent, battery.alert ? " ALERT!" : "");
  return true;
}

}  // namespace

// Missing members count as 0, false or an empty mac, and a body without an object is answered as a
// success with nothing stored.
ApiReply post_power(TervolanServer& server, const ApiRequest& request) {
  JsonBody body = json_body_parse(request.body);
  JsonMembers members(body.object);
  std::string mac = members.text("mac").value_or("");
  TervolanBatteryReading battery{members.number("V", 0), members.number("p", 0),
                                 members.flag("alert", false)};
  if (auto problem = body_problem(body, &members)) return *problem;
  if (!body.object) return ApiReply{};
  // Opened only once the body has passed its checks, and before the device lookup, so that lookup
  // and store both run within the batch. It is not committed here.
  server.begin_batch();
  int id = map_mac_to_id(server, request.user_id, mac, true);
  // A failed lookup ends the test early, so nothing is stored under an id of 0 or less.
  if (id <= 0 || !store_power(server, id, battery))
    return ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error");
  return ApiReply{};
}

ApiReply get_power(TervolanServer& server, const ApiRequest& request) {
  if (tervolan_points_from_query(request.query))
    return downsampled_history(server, request, TervolanSeries::kPower);
  return device_history<TervolanBatteryReport>(
      server, request, TervolanHistorySeries::kBattery, &TervolanStorage::battery_reports,
      [](JsonWriter& out, const TervolanBatteryReport& row) {
        // A report without a voltage or percentage is shown as 0, just like one that measured 0.
        out.key("V").value(row.voltage.value_or(0));
        out.key("p").value(row.percent.value_or(0));
        out.key("A").value(row.alert);
      });
}
