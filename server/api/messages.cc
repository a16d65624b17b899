// GET, POST and PUT /api/messages: the per-device message queue. Messages are opaque JSON values
// stored as their compact text. A request queues a bounded number of messages, a device's queue
// holds a bounded number, and a request's messages are stored together or not at all.
#include <string>
#include <vector>

#include "common/log.h"
#include "server/api/endpoints.h"
#include "server/api/log_excerpt.h"
#include "server/core/server.h"

namespace {

// Messages one request may queue. Every message is a row written while other requests wait, so
// a request with hundreds of thousands of them would hold the server for many seconds.
constexpr guint kMaxMessagesPerRequest = 100;
// Messages that may wait for one device: a device that never fetches its queue (gone, or
// switched off) cannot make it grow without end.
constexpr gint64 kMaxPendingMessages = 1000;

}  // namespace

ApiReply device_messages(TervolanServer& server, const ApiRequest& request) {
  DeviceRef device = device_from_query(server, request.user_id, request.query);
  gint64 limit = query_int(request.query, "limit");
  JsonWriter out;
  out.begin_array();
  if (device.id > 0) {
    TervolanStored<std::vector<TervolanQueuedMessage>> messages =
        server.storage().pending_messages(device.id, limit);
    if (!messages) return storage_error_reply(messages.error());
    for (const TervolanQueuedMessage& message : *messages) {
      out.begin_object();
      out.key("id").value(message.id);
      out.key("message").value(message.message);
      out.end_object();
    }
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
  TervolanStored<gint64> pending = server.storage().count_pending_messages(device);
  if (!pending) return storage_error_reply(pending.error());
  if (*pending + count > kMaxPendingMessages) {
    std::string message = "The device's queue is full: " + std::to_string(*pending) +
                          " messages wait for it, at most " + std::to_string(kMaxPendingMessages) +
                          " may";
    return ApiReply::error(SOUP_STATUS_CONFLICT, message.c_str());
  }
  // Messages are stored as their compact text; all of a request's, or none.
  std::vector<std::string> texts;
  texts.reserve(count);
  for (guint i = 0; i < count; ++i) {
    GCharPtr text(json_to_string(json_array_get_element(array, i), FALSE));
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "device_id = %d message = '%s'", device,
                 log_excerpt(text.get(), kLoggedBodyLimit).c_str());
    texts.emplace_back(text.get());
  }
  TervolanStored<> stored = server.storage().queue_messages(device, texts);
  if (!stored) return ApiReply::error(SOUP_STATUS_BAD_REQUEST, stored.error().c_str());
  return ApiReply{};
}

ApiReply set_message_response(TervolanServer& server, const ApiRequest& request) {
  JsonBody body = json_body_parse(request.body);
  JsonMembers members(body.object);
  int id = members.integer("id", 0);
  bool ok = members.flag("ok", false);
  if (auto problem = body_problem(body, &members)) return *problem;
  // Another user's message is answered like a missing one: nothing changes.
  if (id <= 0 || !server.storage().owns_message(request.user_id, id)) return ApiReply{};
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "msg_id = %d status = %d", id, ok ? 1 : 0);
  TervolanStored<> answered = server.storage().answer_message(id, ok);
  if (!answered) return ApiReply::error(SOUP_STATUS_BAD_REQUEST, answered.error().c_str());
  return ApiReply{};
}
