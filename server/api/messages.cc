// GET, POST and PUT /api/messages: the per-device message queue. Messages are opaque JSON values
// stored as their compact text. A request queues a bounded number of messages, a device's queue
// holds a bounded number, and a request's messages are stored together or not at all.
#include <string>

#include "common/log.h"
#include "server/api/history.h"
#include "server/api/log_excerpt.h"
#include "server/core/server.h"

namespace {

// Messages one request may queue. Every message is a row written while other requests wait, so
// a request with hundreds of thousands of them would hold the server for many seconds.
constexpr guint kMaxMessagesPerRequest = 100;
// Messages that may wait for one device: a device that never fetches its queue (gone, or
// switched off) cannot make it grow without end.
constexpr gint64 kMaxPendingMessages = 1000;

// Messages pending for `device` (see device_messages); -1 when the count failed.
gint64 pending_messages(TervolanServer& server, int device) {
  sqlite3_stmt* stmt = server.cached_statement(
      "SELECT count(*) FROM device_msgs WHERE device_id = ? AND status = 0 AND attempt < 3");
  if (!stmt) return -1;
  sqlite3_bind_int(stmt, 1, device);
  gint64 count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_reset(stmt);
  return count;
}

// Inserts the messages of `array` for `device` inside a savepoint, so that either all of them
// are stored or none; outside a transaction the release is the commit. Nothing on success,
// otherwise SQLite's text of the failure.
std::optional<std::string> store_messages(TervolanServer& server, int device, JsonArray* array) {
  bool inside_transaction = !sqlite3_get_autocommit(server.db());
  std::string error;
  if (server.exec("SAVEPOINT add_message", &error) != SQLITE_OK) return error;
  guint count = json_array_get_length(array);
  bool stored = true;
  for (guint i = 0; i < count && stored; ++i) {
    GCharPtr text(json_to_string(json_array_get_element(array, i), FALSE));
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "device_id = %d message = '%s'", device,
                 log_excerpt(text.get(), kLoggedBodyLimit).c_str());
    sqlite3_stmt* stmt = server.statement(TervolanStmt::kInsertMsg);
    sqlite3_bind_int(stmt, 1, device);
    sqlite3_bind_text(stmt, 2, text.get(), -1, SQLITE_TRANSIENT);
    stored = sqlite3_step(stmt) == SQLITE_DONE;
    if (!stored) error = sqlite3_errmsg(server.db());
    sqlite3_reset(stmt);
  }
  // Outside a batch the release is the commit, which can fail on its own (a full disk).
  if (stored && server.exec("RELEASE add_message", &error) == SQLITE_OK) return std::nullopt;
  int code = sqlite3_errcode(server.db());
  server.note_write_error();
  server.exec("ROLLBACK TO add_message; RELEASE add_message");
  if (!inside_transaction && !sqlite3_get_autocommit(server.db())) server.exec("ROLLBACK");
  // Logged only now: the rollback would take a line written inside the savepoint with it.
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "SQL error %d: %s", code, error.c_str());
  return error;
}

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
  JsonArray* array = list && JSON_NODE_HOLDS_ARRAY(list) ? json_node_get_array(list) : nullptr;
  guint count = array ? json_array_get_length(array) : 0;
  if (count > kMaxMessagesPerRequest) {
    std::string message =
        "Too many messages: at most " + std::to_string(kMaxMessagesPerRequest) + " in one request";
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, message.c_str());
  }
  if (!owns_device(server, request.user_id, device))
    return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Device not found");
  if (count == 0) return ApiReply{};
  gint64 pending = pending_messages(server, device);
  if (pending < 0) return sql_error_reply(server);
  if (pending + count > kMaxPendingMessages) {
    std::string message = "The device's queue is full: " + std::to_string(pending) +
                          " messages wait for it, at most " + std::to_string(kMaxPendingMessages) +
                          " may";
    return ApiReply::error(SOUP_STATUS_CONFLICT, message.c_str());
  }
  if (auto error = store_messages(server, device, array))
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, error->c_str());
  return ApiReply{};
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
