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

std::string message_body(const char* message) {
  return std::string("{\"message\":\"") + message + "\"}";
}

void on_got_headers(SoupServerMessage* msg, gpointer) {
  if (header_bytes(msg) > kTervolanMaxRequestHeaderBytes) {
    tervolan_refuse_request(msg, kStatusHeadersTooLarge, "Request Header Fields Too Large", {},
                            message_body("Request headers too large"));
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  const char* lengths = soup_message_headers_get_list(headers, "Content-Length");
  if (!lengths) return;
  // Two ways to find the end of the body: a proxy in front of us may have taken the other one.
  if (soup_message_headers_get_list(headers, "Transfer-Encoding")) {
    tervolan_refuse_request(msg, SOUP_STATUS_BAD_REQUEST, "Bad Request", {},
                            message_body("Content-Length together with Transfer-Encoding"));
  } else if (!tervolan_content_length(lengths)) {
    tervolan_refuse_request(msg, SOUP_STATUS_BAD_REQUEST, "Bad Request", {},
                            message_body("Invalid Content-Length"));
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

void tervolan_refuse_request(SoupServerMessage* msg, guint status, const char* phrase,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body) {
  drop_body(msg);
  soup_server_message_set_http_version(msg, SOUP_HTTP_1_0);
  soup_server_message_set_status(msg, status, phrase);
  soup_server_message_set_response(msg, body.empty() ? nullptr : "application/json",
                                   SOUP_MEMORY_COPY, body.data(), body.size());
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  std::string reply = "HTTP/1.0 " + std::to_string(status) + " " + phrase + "\r\n";
  for (const auto& [name, value] : headers) {
    soup_message_headers_replace(response, name.c_str(), value.c_str());
    reply += name + ": " + value + "\r\n";
  }
  if (!body.empty()) reply += "Content-Type: application/json\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  reply += body;
  GSocket* socket = tervolan_message_socket(msg);
  if (!socket) return;  // libsoup answers, once it has read the body
  // A fresh reply on a socket with nothing else to send: the kernel takes all of it.
  g_socket_send(socket, reply.data(), reply.size(), nullptr, nullptr);
  g_socket_shutdown(socket, FALSE, TRUE, nullptr);
  tervolan_connection_linger(msg);
}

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
