#include "server/core/request_limits.h"

#include <cstring>
#include <string>

#include "common/c_ptr.h"
#include "server/core/listener.h"

namespace {

// RFC 6585; libsoup has neither the number nor its phrase.
constexpr guint kStatusHeadersTooLarge = 431;

// The request line and headers as the client sent them, give or take the spelling of the target
// and of the spaces around header values.
size_t header_bytes(SoupServerMessage* msg) {
  size_t size = strlen(soup_server_message_get_method(msg)) + strlen("  HTTP/1.1\r\n");
  if (GUri* uri = soup_server_message_get_uri(msg)) {
    size += strlen(g_uri_get_path(uri));
    if (const char* query = g_uri_get_query(uri)) size += 1 + strlen(query);
  }
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value))
    size += strlen(name) + strlen(": \r\n") + strlen(value);
  return size + strlen("\r\n");
}

void drop_body(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  soup_message_body_truncate(body);
}

// Ends the request with `status`. libsoup would answer only once it has read the body, which
// for these requests may be never (a length that cannot be trusted) or long after: the reply
// goes out now, straight on the socket, and the sending side is shut. libsoup still reads and
// drops what the client sends until it closes, so our reply is not lost to a reset, and its own
// late reply fails quietly on the shut socket. No handler runs, since the status is set.
void refuse(SoupServerMessage* msg, guint status, const char* phrase, const char* message) {
  drop_body(msg);
  std::string body = std::string("{\"message\":\"") + message + "\"}";
  soup_server_message_set_http_version(msg, SOUP_HTTP_1_0);
  soup_server_message_set_status(msg, status, phrase);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
  GSocket* socket = tervolan_message_socket(msg);
  if (!socket) return;
  GCharPtr reply(
      g_strdup_printf("HTTP/1.0 %u %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                      "Connection: close\r\n\r\n%s",
                      status, phrase, body.size(), body.c_str()));
  // A fresh reply on a socket with nothing else to send: the kernel takes all of it.
  g_socket_send(socket, reply.get(), strlen(reply.get()), nullptr, nullptr);
  g_socket_shutdown(socket, FALSE, TRUE, nullptr);
}

void on_got_headers(SoupServerMessage* msg, gpointer) {
  if (header_bytes(msg) > kTervolanMaxRequestHeaderBytes) {
    refuse(msg, kStatusHeadersTooLarge, "Request Header Fields Too Large",
           "Request headers too large");
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  const char* lengths = soup_message_headers_get_list(headers, "Content-Length");
  if (!lengths) return;
  // Two ways to find the end of the body: a proxy in front of us may have taken the other one.
  if (soup_message_headers_get_list(headers, "Transfer-Encoding")) {
    refuse(msg, SOUP_STATUS_BAD_REQUEST, "Bad Request",
           "Content-Length together with Transfer-Encoding");
  } else if (!tervolan_content_length(lengths)) {
    refuse(msg, SOUP_STATUS_BAD_REQUEST, "Bad Request", "Invalid Content-Length");
  }
}

// Runs after every other got-headers handler: a request refused by any of them (bad
// credentials included) is answered without its body, so its body need not be kept.
void on_got_headers_after(SoupServerMessage* msg, gpointer) {
  if (soup_server_message_get_status(msg) != 0) drop_body(msg);
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
  g_signal_connect_after(msg, "got-headers", G_CALLBACK(on_got_headers_after), nullptr);
}

}  // namespace

void tervolan_request_limits_install(SoupServer* soup) {
  g_signal_connect(soup, "request-started", G_CALLBACK(on_request_started), nullptr);
}

std::optional<goffset> tervolan_content_length(std::string_view values) {
  std::optional<goffset> length;
  while (true) {
    size_t comma = values.find(',');
    std::string_view value = values.substr(0, comma);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    value = value.substr(first, last - first + 1);
    if (value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    guint64 number = 0;
    if (!g_ascii_string_to_unsigned(std::string(value).c_str(), 10, 0, G_MAXINT64, &number,
                                    nullptr))
      return std::nullopt;
    if (length && *length != static_cast<goffset>(number)) return std::nullopt;
    length = static_cast<goffset>(number);
    if (comma == std::string_view::npos) return length;
    values.remove_prefix(comma + 1);
  }
}
