// A raw HTTP client for tests: sends bytes exactly as given, so malformed requests can be tried,
// and reads the whole reply until the server closes the connection.
#pragma once

#include <map>
#include <string>

struct HttpReply {
  bool ok = false;      // a status line was read
  std::string version;  // "HTTP/1.0"
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The first value of header `name` (lower case), or "".
  std::string header(const std::string& name) const;
};

// Sends `request` to host:port and reads the reply (at most `timeout_ms` in all); from the local
// address `source` when it is given (any of 127.0.0.0/8 serves as a client of its own).
HttpReply http_raw(int port, const std::string& request, const std::string& host = "127.0.0.1",
                   int timeout_ms = 10000, const std::string& source = "");

// Sends `request` on a new connection and leaves it open without reading; the socket, or -1.
int http_send_only(int port, const std::string& request, const std::string& host = "127.0.0.1",
                   const std::string& source = "");
// The loopback address 127.0.0.N for the N-th of many test clients (N from 2 up).
std::string http_loopback_client(int n);
// Drops a connection from http_send_only abruptly (TCP reset), as a client that goes away.
void http_reset(int fd);

// `text` in Base64, as an Authorization header carries it.
std::string http_base64(const std::string& text);

// The bytes of a request with optional Basic credentials and body, as http_request sends them.
std::string http_request_text(const std::string& method, const std::string& target,
                              const std::string& credentials = "", const std::string& body = "",
                              const std::string& host = "127.0.0.1");

// A request with optional Basic credentials ("user:password") and body.
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& credentials = "", const std::string& body = "",
                       const std::string& host = "127.0.0.1");
