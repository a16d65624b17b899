// The endpoint functions of the route table and the helpers they share: the time-window rule,
// MAC resolution and device ownership. Each endpoint maps one request to one reply.
#pragma once

#include <glib.h>

#include <string>

#include "server/api/dispatcher.h"
#include "server/api/json_io.h"

class TervolanServer;

// An integer query parameter by leading-digits conversion; `fallback` when absent.
gint64 query_int(GHashTable* query, const char* name, gint64 fallback = 0);

// Rows selected by time: a closed range oldest first, or the newest `last` rows newest first.
struct TimeWindow {
  bool range = false;
  gint64 from = 0;
  gint64 to = 0;
  gint64 last = 1;
};
TimeWindow select_time_window(gint64 now, gint64 from, gint64 to, gint64 minage, gint64 maxage,
                              gint64 last);
// The window the query's "from", "to", "minage", "maxage" and "last" ask for.
TimeWindow time_window_from_query(GHashTable* query, gint64 now);

// The caller's device with this 12-character MAC (registering it when `create` and automatic
// registration is on), or 0.
int map_mac_to_id(TervolanServer& server, int user_id, const std::string& mac, bool create);
// True when device `device_id` exists and belongs to `user_id`.
bool owns_device(TervolanServer& server, int user_id, int device_id);

// The device a query names by "device" or, winning, by "mac".
struct DeviceRef {
  int requested = 0;  // the id as asked for (by "device"), or the resolved one (by "mac")
  int id = 0;         // the caller's device, or 0 when missing or another user's
};
DeviceRef device_from_query(TervolanServer& server, int user_id, GHashTable* query);

// The reply of a read whose storage failed: status 200 with the storage's text of the failure, as
// the clients have always been answered.
ApiReply storage_error_reply(const std::string& error);

// The reply for a body that failed to parse or holds a member of the wrong type, if any.
std::optional<ApiReply> body_problem(const JsonBody& body, const JsonMembers* members = nullptr);

ApiReply post_sensor_data(TervolanServer& server, const ApiRequest& request);
ApiReply get_sensor_data(TervolanServer& server, const ApiRequest& request);
ApiReply device_data(TervolanServer& server, const ApiRequest& request);
ApiReply device_config(TervolanServer& server, const ApiRequest& request);
ApiReply patch_device(TervolanServer& server, const ApiRequest& request);
ApiReply device_delete(TervolanServer& server, const ApiRequest& request);
ApiReply post_power(TervolanServer& server, const ApiRequest& request);
ApiReply get_power(TervolanServer& server, const ApiRequest& request);
ApiReply device_messages(TervolanServer& server, const ApiRequest& request);
ApiReply add_message(TervolanServer& server, const ApiRequest& request);
ApiReply set_message_response(TervolanServer& server, const ApiRequest& request);
ApiReply get_config(TervolanServer& server, const ApiRequest& request);
ApiReply patch_config(TervolanServer& server, const ApiRequest& request);
ApiReply get_logs(TervolanServer& server, const ApiRequest& request);
ApiReply get_me(TervolanServer& server, const ApiRequest& request);
ApiReply list_sensor_logins(TervolanServer& server, const ApiRequest& request);
ApiReply add_sensor_login(TervolanServer& server, const ApiRequest& request);
ApiReply delete_sensor_login(TervolanServer& server, const ApiRequest& request);
