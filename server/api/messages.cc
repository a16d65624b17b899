// GET, POST and PUT /api/messages: the per-device message queue. Messages are opaque JSON values
// stored as their compact text.
#include "common/log.h"
#include "server/api/history.h"
#include "server/core/server.h"

namespace {

// True when message `message_id` is queued for one of `user_id`'s devices.
bool owns_message(TervolanServer& server, int user_id, int message_id) {
  sqlite3_stmt* stmt = server.cached_statement(
      "SELECT 1 FROM device_msgs JOIN devices ON devices.id = device_msgs.device_id "
      "WHERE device_msgs.id = ? AND devices.user_id = ?");
  if (!stmt) return false;
  sqlite3_bind_int(stmt, 1, message_id);
  sqlite3_bind_int(stmt, 2, user_id);
  bool owned = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_reset(stmt);
  return owned;
}

}  // namespace

ApiReply device_messages(TervolanServer& server, const ApiRequest& request) {
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  gint64 limit = query_int(request.query, "limit");
  JsonWriter out;
  out.begin_array();
  if (device.id > 0) {
    sqlite3_stmt* stmt = server.cached_statement(
        limit > 0 ? "SELECT id, message FROM device_msgs WHERE device_id = ? "
                    "AND (status = 0 AND attempt < 3) ORDER BY id LIMIT ?"
                  : "SELECT id, message FROM device_msgs WHERE device_id = ? "
                    "AND (status = 0 AND attempt < 3) ORDER BY id");
    if (!stmt) return sql_error_reply(server);
    sqlite3_bind_int(stmt, 1, device.id);
    if (limit > 0) sqlite3_bind_int64(stmt, 2, limit);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.begin_object();
      out.key("id").value(sqlite3_column_int(stmt, 0));
      out.key("message").value(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
      out.end_object();
    }
    sqlite3_reset(stmt);
  }
  out.end_array();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

ApiReply add_message(TervolanServer& server, const ApiRequest& request) {
  JsonBody body = json_body_parse(request.body);
  JsonMembers members(body.object);
  int device = members.integer("device", 0);
  JsonNode* list = body.object ? json_object_get_member(body.object, "messages") : nullptr;
  if (auto problem = body_problem(body, &members)) return *problem;
  if (list && !JSON_NODE_HOLDS_ARRAY(list) && !JSON_NODE_HOLDS_NULL(list))
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "Invalid value of member 'messages'");
  if (!body.object || device == 0) return ApiReply{};
  if (!owns_device(server, request.user_id, device))
    return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
  ApiReply reply;
  JsonArray* array = list && JSON_NODE_HOLDS_ARRAY(list) ? json_node_get_array(list) : nullptr;
  guint count = array ? json_array_get_length(array) : 0;
  for (guint i = 0; i < count; ++i) {
    GCharPtr text(json_to_string(json_array_get_element(array, i), FALSE));
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "device_id = %d message = '%s'", device, text.get());
    sqlite3_stmt* stmt = server.statement(TervolanStmt::kInsertMsg);
    sqlite3_bind_int(stmt, 1, device);
    sqlite3_bind_text(stmt, 2, text.get(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      reply = ApiReply::error(SOUP_STATUS_BAD_REQUEST, sqlite3_errmsg(server.db()));
      server.warn_sql_error();
    }
    sqlite3_reset(stmt);
  }
  return reply;
}

ApiReply set_message_response(TervolanServer& server, const ApiRequest& request) {
  JsonBody body = json_body_parse(request.body);
  JsonMembers members(body.object);
  int id = members.integer("id", 0);
  int status = members.flag("ok", false) ? 1 : 0;
  if (auto problem = body_problem(body, &members)) return *problem;
  // Another user's message is answered like a missing one: nothing changes.
  if (id <= 0 || !owns_message(server, request.user_id, id)) return ApiReply{};
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "msg_id = %d status = %d", id, status);
  sqlite3_stmt* stmt = server.statement(TervolanStmt::kUpdateMsgStatus);
  sqlite3_bind_int(stmt, 1, status);
  sqlite3_bind_int(stmt, 2, id);
  ApiReply reply;
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    reply = ApiReply::error(SOUP_STATUS_BAD_REQUEST, sqlite3_errmsg(server.db()));
    server.warn_sql_error();
  }
  sqlite3_reset(stmt);
  return reply;
}
