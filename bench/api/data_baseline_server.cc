// data_baseline_server: the yardstick of the POST /api/data benchmark. A bare libsoup 3 server
// that parses the measurement body as the real endpoint does and answers 200 (HTTP/1.0, with
// the same headers as the API) without authentication or a database.
//
// Usage: data_baseline_server PORT; prints "listening on port PORT" once it accepts connections.
#include <glib.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

#include "common/c_ptr.h"

namespace {

// The same backlog as tervoland, so both drop (or keep) connections alike under load.
constexpr int kListenBacklog = 1024;

void on_data(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  soup_server_message_set_http_version(msg, SOUP_HTTP_1_0);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, POST, PUT, PATCH");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers",
                              "authorization,content-type");
  GBytesPtr bytes(soup_message_body_flatten(soup_server_message_get_request_body(msg)));
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  GObjectPtr<JsonParser> parser(json_parser_new());
  GError* error = nullptr;
  if (!json_parser_load_from_data(parser.get(), text ? text : "", static_cast<gssize>(size),
                                  &error)) {
    soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, nullptr);
    g_error_free(error);
    return;
  }
  JsonNode* root = json_parser_get_root(parser.get());
  if (root && JSON_NODE_HOLDS_OBJECT(root)) {
    JsonObject* object = json_node_get_object(root);
    // Read every member, as the endpoint does, so the parsing work is the same.
    volatile double sum = 0;
    const char* mac = json_object_get_string_member_with_default(object, "mac", "");
    sum = sum + static_cast<double>(json_object_get_int_member_with_default(object, "age", 0)) +
          json_object_get_double_member_with_default(object, "T", 0) +
          json_object_get_double_member_with_default(object, "P", 0) +
          json_object_get_double_member_with_default(object, "H", 0) + (mac ? mac[0] : 0);
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  GObjectPtr<SoupServer> server(static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, nullptr)));
  soup_server_add_handler(server.get(), "/api/data", on_data, nullptr, nullptr);
  GError* error = nullptr;
  GObjectPtr<GSocket> socket(
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error));
  bool ok = socket != nullptr;
  if (ok) {
    g_socket_set_listen_backlog(socket.get(), kListenBacklog);
    GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    GObjectPtr<GSocketAddress> address(
        g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
    ok = g_socket_bind(socket.get(), address.get(), TRUE, &error) &&
         g_socket_listen(socket.get(), &error) &&
         soup_server_listen_socket(server.get(), socket.get(), SoupServerListenOptions(0), &error);
  }
  if (!ok) {
    fprintf(stderr, "data_baseline_server: %s\n", error ? error->message : "cannot listen");
    return 1;
  }
  printf("listening on port %d\n", port);
  fflush(stdout);
  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop.get());
  return 0;
}
