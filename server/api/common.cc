// Helpers shared by the endpoint families.
#include "common/log.h"
#include "server/api/endpoints.h"
#include "server/core/server.h"
#include "server/core/settings.h"

// Turns the raw parts of a request into values the endpoints can use: numbers and time windows
// from the query, device ids from a MAC or a number, and error replies from failed parses or
// storage calls. Device lookups are tied to the calling user, and an id of 0 stands for no usable
// device. Query numbers go through query_int, where a missing name gives the fallback but text
// without leading digits gives 0.
gint64 query_int(GHashTable* query, const char* name, gint64 fallback) {
  const char* value = query ? static_cast<const char*>(g_hash_table_lookup(query, name)) : nullptr;
  return value ? g_ascii_strtoll(value, nullptr, 10) : fallback;
}

namespace {

// now − age, held at the ends of the range instead of wrapping for ages from outside input.
gint64 time_before(gint64 now, gint64 age) {
  gint64 time = 0;
  // With now = 1000, an age of G_MININT64 would land above the range, so the result is G_MAXINT64.
  if (__builtin_sub_overflow(now, age, &time)) return age < 0 ? G_MAXINT64 : G_MININT64;
  return time;
}

}  // namespace

TimeWindow select_time_window(gint64 now, gint64 from, gint64 to, gint64 minage, gint64 maxage,
                              gint64 last) {
  // Ages replace from and to: now = 1000, maxage = 600, minage = 100 gives 400 to 900.
  if (maxage != 0 || minage != 0) {
    from = time_before(now, maxage);
    to = time_before(now, minage);
  }
  if (from != 0 && to == 0) to = now;
  if (from != 0 || to != 0) return TimeWindow{true, from, to, 0};
  // Without any bound the window counts rows instead, at least one by default.
  return TimeWindow{false, 0, 0, last == 0 ? 1 : last};
}

TimeWindow time_window_from_query(GHashTable* query, gint64 now) {
  return select_time_window(now, query_int(query, "from"), query_int(query, "to"),
                            query_int(query, "minage"), query_int(query, "maxage"),
                            query_int(query, "last"));
}

int map_mac_to_id(TervolanServer& server, int user_id, const std::string& mac, bool create) {
  if (mac.size() != 12) return 0;
  // A new device needs both the caller's consent and the auto_register setting.
  std::optional<TervolanMacDevice> device =
      server.storage().device_for_mac(user_id, mac, create && server.settings().auto_register);
  if (!device) return 0;
  if (device->owner_id != user_id) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "user_id inconsistent: %d != %d", device->owner_id, user_id);
    return 0;
  }
  return device->id;
}

bool owns_device(TervolanServer& server, int user_id, int device_id) {
  return server.storage().owns_device(user_id, device_id);
}

// A "mac" wins over "device", and looking it up here never registers a device.
DeviceRef device_from_query(TervolanServer& server, int user_id, GHashTable* query) {
  const char* mac = query ? static_cast<const char*>(g_hash_table_lookup(query, "mac")) : nullptr;
  if (mac) {
    int id = map_mac_to_id(server, user_id, mac, false);
    return DeviceRef{id, id};
  }
  gint64 requested = query_int(query, "device");
  // The range is checked before narrowing; 4294967301 could otherwise turn into device 5.
  int device = requested > 0 && requested <= G_MAXINT ? static_cast<int>(requested) : 0;
  return DeviceRef{device, owns_device(server, user_id, device) ? device : 0};
}

ApiReply storage_error_reply(const std::string& error) {
  return ApiReply::error(SOUP_STATUS_OK, error.c_str());
}

std::optional<ApiReply> body_problem(const JsonBody& body, const JsonMembers* members) {
  if (body.error) return ApiReply::error(SOUP_STATUS_BAD_REQUEST, body.error->c_str());
  if (members && members->bad_member()) {
    std::string message = std::string("Invalid value of member '") + members->bad_member() + "'";
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, message.c_str());
  }
  return std::nullopt;
}
