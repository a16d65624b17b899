// The REST dispatcher: CORS headers, HTTP/1.0 replies and the route table that maps a request
// under /api to its endpoint. Endpoints are plain functions of the request, so they run without a
// socket in tests.
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/core/users.h"

class TervolanServer;

// The rest of a reply's body, made piece by piece: each call appends the next piece to `out` and
// returns false once the body is complete (see reply_stream.h).
using ApiPieces = std::function<bool(std::string& out)>;

// One request as the endpoints see it.
struct ApiRequest {
  ApiRequest(std::string_view method, std::string_view path, GHashTable* query = nullptr,
             std::string_view body = {}, int user_id = 0)
      : method(method), path(path), query(query), body(body), user_id(user_id) {}

  std::string_view method;
  std::string_view path;
  GHashTable* query = nullptr;  // name -> value; null when the request had no query string
  std::string_view body;
  int user_id = 0;  // the user whose devices the login reaches, 0 when unauthenticated
  TervolanRole role = TervolanRole::kUser;
  int login_id = 0;  // the login itself (a sensor login's own id); 0: the same as user_id
  std::string_view login_name;

  // The login whose password a request may change: its own.
  int own_login() const { return login_id ? login_id : user_id; }
};

// An endpoint's answer: a status and an optional JSON body, already serialised.
struct ApiReply {
  ApiReply() = default;
  ApiReply(guint status, std::optional<std::string> body = std::nullopt)
      : status(status), body(std::move(body)) {}

  guint status = SOUP_STATUS_OK;
  std::optional<std::string> body;
  // Set for a reply that is not ready yet (work off the request loop): the dispatcher holds the
  // request and calls it with the function that answers it, once, on the main loop.
  std::function<void(std::function<void(ApiReply)>)> later;
  // Set for a reply whose body goes on after `body`: the dispatcher sends `body` and then the
  // pieces of `more` as the peer takes them (tervolan_reply_stream).
  ApiPieces more;

  // A reply whose body is `node` in compact form (takes ownership of `node`).
  static ApiReply json(JsonNode* node, guint status = SOUP_STATUS_OK);
  // A reply with the body {"message": <text>}.
  static ApiReply error(guint status, const char* message);
};

// The error body {"message": <text>}.
JsonNode* error_data(const char* message);
// The discovery body {"application": "tervolan", "api": .., "revision": .., "age": ..}.
JsonNode* helo_data(const TervolanServer& server);

// True for /api and the paths below it, the paths that belong to the API.
bool tervolan_api_path(const char* path);

// The messages of a refusal by role.
inline constexpr const char* kTervolanNeedsAdmin = "This needs an administrator";
inline constexpr const char* kTervolanNotForSensors = "A sensor login cannot do this";
// 403 for a caller whose role may not do this: the message says what it would take.
ApiReply tervolan_forbidden(const ApiRequest& request);

// Selects the endpoint for `request` by the route table, checks the caller's role against it and
// runs it.
ApiReply tervolan_api_dispatch(TervolanServer& server, const ApiRequest& request);

// Registers the /api handler on the server's HTTP server.
void tervolan_api_install(TervolanServer& server);
