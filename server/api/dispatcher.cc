#include "server/api/dispatcher.h"

#include <iterator>
#include <memory>
#include <string>

#include "common/c_ptr.h"
#include "server/api/auth.h"
#include "server/api/endpoints.h"
#include "server/api/ingest.h"
#include "server/api/reply_stream.h"
#include "server/api/static_files.h"
#include "server/core/log_handler.h"
#include "server/core/server.h"

namespace {

enum class QueryRule { kAny, kNeeds, kWithout };

using Endpoint = ApiReply (*)(TervolanServer&, const ApiRequest&);

struct Route {
  std::string_view path;
  std::string_view method;  // empty: any method
  QueryRule query;
  Endpoint endpoint;
  TervolanRoles roles;  // who may call it
};

ApiReply helo(TervolanServer& server, const ApiRequest&) {
  return ApiReply::json(helo_data(server));
}

// First match wins; paths compare as whole strings. Who may call an endpoint is part of its
// entry; a few endpoints narrow it further by what the body asks (a sensor's self-report, a
// user's own password).
constexpr TervolanRoles kAny = kTervolanAnyLogin;
constexpr TervolanRoles kPeople = kTervolanPeople;
constexpr TervolanRoles kAdmins = kTervolanAdmins;
constexpr Route kRoutes[] = {
    {"/api/helo", "", QueryRule::kAny, helo, kTervolanNoLogin},
    {"/api/data", "GET", QueryRule::kNeeds, get_sensor_data, kPeople},
    {"/api/data", "POST", QueryRule::kAny, post_sensor_data, kAny},
    {"/api/devices", "GET", QueryRule::kNeeds, device_config, kPeople},
    {"/api/devices", "GET", QueryRule::kWithout, device_data, kPeople},
    {"/api/devices", "PATCH", QueryRule::kAny, patch_device, kAny},
    {"/api/devices", "DELETE", QueryRule::kNeeds, device_delete, kPeople},
    {"/api/power", "GET", QueryRule::kNeeds, get_power, kPeople},
    {"/api/power", "POST", QueryRule::kAny, post_power, kAny},
    {"/api/messages", "GET", QueryRule::kNeeds, device_messages, kAny},
    {"/api/messages", "POST", QueryRule::kAny, add_message, kPeople},
    {"/api/messages", "PUT", QueryRule::kAny, set_message_response, kAny},
    {"/api/config", "GET", QueryRule::kAny, get_config, kAdmins},
    {"/api/config", "PATCH", QueryRule::kAny, patch_config, kPeople},
    {"/api/logs", "GET", QueryRule::kAny, get_logs, kAdmins},
    {"/api/me", "GET", QueryRule::kAny, get_me, kAny},
    {"/api/sensor-logins", "GET", QueryRule::kAny, list_sensor_logins, kPeople},
    {"/api/sensor-logins", "POST", QueryRule::kAny, add_sensor_login, kPeople},
    {"/api/sensor-logins", "DELETE", QueryRule::kNeeds, delete_sensor_login, kPeople},
};

bool route_matches(const Route& route, const ApiRequest& request) {
  if (route.path != request.path) return false;
  if (!route.method.empty() && route.method != request.method) return false;
  switch (route.query) {
    case QueryRule::kNeeds:
      return request.query != nullptr;
    case QueryRule::kWithout:
      return request.query == nullptr;
    case QueryRule::kAny:
      break;
  }
  return true;
}

// Sensor posts: their writes share the batch transaction (see TervolanServer::begin_batch).
bool batched_write(const ApiRequest& request) {
  return request.method == "POST" && (request.path == "/api/data" || request.path == "/api/power");
}

// Reads change nothing; they neither join nor end a batch.
bool read_only(const ApiRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

void set_reply(SoupServerMessage* msg, const ApiReply& reply) {
  soup_server_message_set_status(msg, reply.status, nullptr);
  if (reply.body) {
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, reply.body->data(),
                                     reply.body->size());
  } else {
    soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
  }
}

// No request needs a body anywhere near this; a larger one is refused and not kept in memory,
// so a single request cannot exhaust the server's memory.
constexpr goffset kMaxRequestBody = 1024 * 1024;

// A status set here ends the request: libsoup calls no handler for it.
void refuse_body(SoupServerMessage* msg) {
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  soup_message_body_truncate(soup_server_message_get_request_body(msg));
  soup_server_message_set_http_version(msg, SOUP_HTTP_1_0);
  set_reply(msg, ApiReply::error(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "Request body too large"));
}

void on_got_headers(SoupServerMessage* msg, gpointer) {
  if (soup_server_message_get_status(msg) != 0) return;  // already answered (401, 400)
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > kMaxRequestBody)
    refuse_body(msg);
}

void on_got_chunk(SoupServerMessage* msg, GBytes*, gpointer) {
  if (soup_server_message_get_status(msg) != 0) return;
  if (soup_server_message_get_request_body(msg)->length > kMaxRequestBody) refuse_body(msg);
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), nullptr);
}

void api_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                 gpointer data);

// A write that arrived while the checkpoint thread starts the log over: held, and handled once
// writes may start again.
void wait_until_writable(TervolanServer* server, SoupServerMessage* msg, const char* path,
                         GHashTable* query) {
  soup_server_message_pause(msg);
  std::shared_ptr<SoupServerMessage> held(SOUP_SERVER_MESSAGE(g_object_ref(msg)), g_object_unref);
  std::shared_ptr<GHashTable> held_query(query ? g_hash_table_ref(query) : nullptr,
                                         [](GHashTable* table) {
                                           if (table) g_hash_table_unref(table);
                                         });
  server->when_writable([server, held, held_query, path = std::string(path)] {
    // Unpaused first: the handler may pause the request again (to answer after the commit).
    soup_server_message_unpause(held.get());
    api_handler(server->soup(), held.get(), path.c_str(), held_query.get(), server);
  });
}

// Counts a write for as long as it is handled (the batch it opens counts on its own).
class WriteTurn {
 public:
  WriteTurn(TervolanServer* server, bool write) : server_(write ? server : nullptr) {}
  ~WriteTurn() {
    if (server_) server_->end_write();
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

 private:
  TervolanServer* server_;
};

void api_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                 gpointer data) {
  TervolanLogPeer log_peer(msg);
  auto* server = static_cast<TervolanServer*>(data);
  // libsoup hands this handler every path that begins with "/api", "/apidoc.html" included;
  // only /api and the paths below it are the API, the others are files of the web root.
  if (!tervolan_api_path(path)) {
    tervolan_static_serve(*server, msg, path);
    return;
  }
  // Reads go on while the log is being started over; writes wait for their turn.
  const char* verb = soup_server_message_get_method(msg);
  bool write = g_strcmp0(verb, "GET") != 0 && g_strcmp0(verb, "HEAD") != 0 &&
               g_strcmp0(verb, "OPTIONS") != 0;
  if (write && !server->begin_write()) {
    wait_until_writable(server, msg, path, query);
    return;
  }
  WriteTurn turn(server, write);
  int login_id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(msg), kTervolanAuthUserKey));
  soup_server_message_set_http_version(msg, SOUP_HTTP_1_0);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  // A JSON reply is never to be read as anything else, whatever a browser guesses.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, POST, PUT, PATCH");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers",
                              "authorization,content-type");
  const char* method = soup_server_message_get_method(msg);
  if (g_strcmp0(method, "OPTIONS") == 0) {
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    return;
  }
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytesPtr bytes(soup_message_body_flatten(body));
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  ApiRequest request{method, path, query, std::string_view(text ? text : "", size)};
  // The role is read for every request, so a change made with the admin tool counts at once.
  std::optional<TervolanLogin> login =
      login_id > 0 ? tervolan_login_lookup(*server, login_id) : std::nullopt;
  if (login) {
    request.user_id = login->acts_for;
    request.role = login->role;
    request.login_id = login->id;
    request.login_name = login->name;
  }
  // Writes other than sensor posts go straight to disk, so their replies can say whether they
  // were stored: the open batch is committed first, not joined.
  if (!read_only(request) && !batched_write(request)) server->commit_batch();
  TervolanServer::WriteMark mark = server->write_mark();
  ApiReply reply = tervolan_api_dispatch(*server, request);
  if (reply.more) {
    // A long read: its pieces are made between other requests. Reads write nothing, so there is
    // no batch to wait for.
    tervolan_reply_stream(msg, std::move(reply));
    return;
  }
  if (reply.later) {
    // Answered once the work off the loop is done; the request is held until then.
    soup_server_message_pause(msg);
    g_object_ref(msg);
    reply.later([msg](ApiReply done) {
      set_reply(msg, done);
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
    return;
  }
  bool wrote = server->wrote_since(mark);
  if (server->batch_lost()) {
    // A failed statement rolled the batch back: this request's writes and those of the requests
    // waiting for the batch are gone.
    server->commit_batch();
    if (wrote) reply = ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error");
    set_reply(msg, reply);
    return;
  }
  set_reply(msg, reply);
  if (!server->batch_open()) return;
  // Alone, the request has nobody to share its transaction with: commit and answer at once.
  if (server->request_alone()) {
    if (!server->commit_batch() && wrote)
      set_reply(msg, ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error"));
    return;
  }
  // A request that wrote nothing has nothing to wait for, whatever happens to the batch.
  if (!wrote) return;
  // What this request wrote is not on disk until the batch commits: answer after that.
  soup_server_message_pause(msg);
  g_object_ref(msg);
  server->after_batch([msg](bool committed) {
    if (!committed) set_reply(msg, ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error"));
    soup_server_message_unpause(msg);
    g_object_unref(msg);
  });
}

}  // namespace

ApiReply ApiReply::json(JsonNode* node, guint status) {
  JsonNodePtr owner(node);
  GCharPtr text(json_to_string(node, FALSE));
  return ApiReply{status, std::string(text.get())};
}

ApiReply ApiReply::error(guint status, const char* message) {
  return json(error_data(message), status);
}

JsonNode* error_data(const char* message) {
  JsonObject* object = json_object_new();
  // SQLite's and the parser's texts can quote client bytes that are not UTF-8.
  GCharPtr text(g_utf8_make_valid(message, -1));
  json_object_set_string_member(object, "message", text.get());
  JsonNode* node = json_node_new(JSON_NODE_OBJECT);
  json_node_take_object(node, object);
  return node;
}

JsonNode* helo_data(const TervolanServer& server) {
  JsonObject* object = json_object_new();
  json_object_set_string_member(object, "application", "tervolan");
  json_object_set_int_member(object, "api", server.api_version());
  json_object_set_int_member(object, "revision", server.api_revision());
  json_object_set_int_member(object, "age", server.api_age());
  JsonNode* node = json_node_new(JSON_NODE_OBJECT);
  json_node_take_object(node, object);
  return node;
}

bool tervolan_api_path(const char* path) {
  return g_strcmp0(path, "/api") == 0 || g_str_has_prefix(path, "/api/");
}

ApiReply tervolan_forbidden(const ApiRequest& request) {
  return ApiReply::error(SOUP_STATUS_FORBIDDEN, request.role == TervolanRole::kSensor
                                                    ? kTervolanNotForSensors
                                                    : kTervolanNeedsAdmin);
}

ApiReply tervolan_api_dispatch(TervolanServer& server, const ApiRequest& request) {
  for (const Route& route : kRoutes) {
    if (!route_matches(route, request)) continue;
    if (route.roles != kTervolanNoLogin) {
      // Only discovery passes the authentication without a login; anything else here is a
      // login whose row went away since its credentials were checked.
      if (request.user_id <= 0) return ApiReply::error(SOUP_STATUS_UNAUTHORIZED, "Login required");
      if (!tervolan_roles_hold(route.roles, request.role)) return tervolan_forbidden(request);
    }
    return route.endpoint(server, request);
  }
  return ApiReply::error(SOUP_STATUS_NOT_FOUND, "Not found");
}

void tervolan_api_install(TervolanServer& server) {
  soup_server_add_handler(server.soup(), "/api", api_handler, &server, nullptr);
  g_signal_connect(server.soup(), "request-started", G_CALLBACK(on_request_started), nullptr);
  // Sensors' posts that arrive whole with a verified login skip libsoup's machinery.
  tervolan_ingest_install(server);
}
