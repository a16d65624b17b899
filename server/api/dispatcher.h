// The REST dispatcher: CORS headers, HTTP/1.0 replies and the route table that maps a request
// under /api to its endpoint. Endpoints are plain functions of the request, so they run without a
// socket in tests.
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <string_view>

class TervolanServer;

// One request as the endpoints see it.
struct ApiRequest {
  std::string_view method;
  std::string_view path;
  GHashTable* query = nullptr;  // name -> value; null when the request had no query string
  std::string_view body;
  int user_id = 0;  // the authenticated user, 0 when unauthenticated
};

// An endpoint's answer: a status and an optional JSON body, already serialised.
struct ApiReply {
  guint status = SOUP_STATUS_OK;
  std::optional<std::string> body;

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

// Selects the endpoint for `request` by the route table and runs it.
ApiReply tervolan_api_dispatch(TervolanServer& server, const ApiRequest& request);

// Registers the /api handler on the server's HTTP server.
void tervolan_api_install(TervolanServer& server);
