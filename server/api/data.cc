// POST and GET /api/data: measurements.
#include "common/log.h"
#include "server/api/downsample.h"
#include "server/api/history.h"
#include "server/core/server.h"
#include "server/core/settings.h"

namespace {

bool store_data(TervolanServer& server, int device_id, const TervolanPostedReading& reading) {
  if (!server.storage().store_reading(device_id, reading)) return false;
  if (server.settings().verbose)  // info lines are kept only when verbose
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "dev_id = %d t = %d (%d): T = %g, P = %g, H = %g", device_id,
                 static_cast<int>(reading.timestamp),
                 static_cast<int>(reading.timestamp - tervolan_now()), reading.temperature,
                 reading.pressure, reading.humidity);
  return true;
}

}  // namespace

ApiReply post_sensor_data(TervolanServer& server, const ApiRequest& request) {
  gint64 now = tervolan_now();
  JsonBody body = json_body_parse(request.body);
  JsonMembers members(body.object);
  std::string mac = members.text("mac").value_or("");
  gint64 age = members.int64("age", 0);
  double t = members.number("T", 0), p = members.number("P", 0), h = members.number("H", 0);
  if (auto problem = body_problem(body, &members)) return *problem;
  if (!body.object) return ApiReply{};
  // A measurement from the future or from before 1970 is a sensor's clock gone wrong; storing
  // it would put a row outside every time window (and overflow the ages computed from it).
  if (age < 0 || age > now) {
    std::string message = "age must be between 0 and " + std::to_string(now) +
                          " (seconds before now), not " + std::to_string(age);
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, message.c_str());
  }
  TervolanPostedReading reading{now - age, t, p, h};
  // An unknown or foreign MAC ends here: no row for device 0 is ever attempted.
  server.begin_batch();
  int id = map_mac_to_id(server, request.user_id, mac, true);
  if (id <= 0 || !store_data(server, id, reading))
    return ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error");
  return ApiReply{};
}

ApiReply get_sensor_data(TervolanServer& server, const ApiRequest& request) {
  if (tervolan_points_from_query(request.query))
    return downsampled_history(server, request, TervolanSeries::kData);
  // A value that is not stored reads as 0, as it always has.
  return device_history<TervolanReading>(server, request, TervolanHistorySeries::kReadings,
                                         &TervolanStorage::readings,
                                         [](JsonWriter& out, const TervolanReading& row) {
                                           out.key("T").value(row.temperature.value_or(0));
                                           out.key("P").value(row.pressure.value_or(0));
                                           out.key("H").value(row.humidity.value_or(0));
                                         });
}
