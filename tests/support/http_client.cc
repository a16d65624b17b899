/*
 * A small blocking HTTP client on plain sockets, with one connection per request. http_request
 * builds the text, http_raw sends it through http_send_only, reads until the server closes or the
 * time is up, and only then splits the bytes into status, headers and body. Built requests ask for
 * "Connection: close", which is what ends the reading early; raw text without it may wait out the
 * whole time-out. Without a connection or a complete head, the reply stays as default-constructed.
 */
#include "tests/support/http_client.h"

#include <glib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/c_ptr.h"

std::string HttpReply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// Returns the connected socket, which the caller must close, or -1. The sending side stays open,
// so the server sees an unfinished request as still on its way.
int http_send_only(int port, const std::string& request, const std::string& host,
                   const std::string& source) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Only literal addresses are accepted, so no name look-up takes place, and the literal decides
  // between IPv4 and IPv6.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* info = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &info) != 0) return -1;
  int fd = socket(info->ai_family, SOCK_STREAM, 0);
  bool bound = true;
  if (fd >= 0 && !source.empty()) {
    addrinfo* local = nullptr;
    // Port 0 lets the kernel pick a free one. The source must be of the same family as the host,
    // or the bind fails and the result is -1.
    bound = getaddrinfo(source.c_str(), "0", &hints, &local) == 0 &&
            bind(fd, local->ai_addr, local->ai_addrlen) == 0;
    if (local) freeaddrinfo(local);
  }
  bool connected = fd >= 0 && bound && connect(fd, info->ai_addr, info->ai_addrlen) == 0;
  freeaddrinfo(info);
  if (!connected) {
    if (fd >= 0) close(fd);
    return -1;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A server may refuse and close before taking the whole request. The socket is returned all
    // the same, so that an answer already sent can still be read.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return fd;
}

void http_reset(int fd) {
  if (fd < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the normal
  // end of stream.
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

std::string http_loopback_client(int n) {
  return "127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

HttpReply http_raw(int port, const std::string& request, const std::string& host, int timeout_ms,
                   const std::string& source) {
  HttpReply reply;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int fd = http_send_only(port, request, host, source);
  if (fd < 0) return reply;
  std::string raw;
  char buffer[65536];
  while (true) {
    // Each wait gets only what is left until the one deadline, so a server that trickles bytes
    // cannot stretch the time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);

  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::string head = raw.substr(0, head_end);
  reply.body = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  reply.version = status_line.substr(0, status_line.find(' '));
  // For "HTTP/1.1 200 OK" the version is cut at the space and atoi reads " 200 OK" as 200; a line
  // without a number gives 0, and ok stays false.
  reply.status = atoi(status_line.c_str() + reply.version.size());
  reply.ok = reply.status > 0;
  // pos stands on the line break before each header, hence the steps of 2. The last header has no
  // break after it, so next is npos and ends the loop.
  size_t pos = line_end;
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      GCharPtr name(g_ascii_strdown(line.substr(0, colon).c_str(), -1));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace(name.get(), value);
    }
    pos = next;
  }
  return reply;
}

std::string http_request_text(const std::string& method, const std::string& target,
                              const std::string& credentials, const std::string& body,
                              const std::string& host) {
  // A colon means an IPv6 literal, which needs brackets in the Host header: ::1 becomes [::1].
  std::string host_header = host.find(':') == std::string::npos ? host : "[" + host + "]";
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host_header + "\r\n";
  if (!credentials.empty()) {
    GCharPtr encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(credentials.data()), credentials.size()));
    request += "Authorization: Basic " + std::string(encoded.get()) + "\r\n";
  }
  // These methods announce their length even for an empty body, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "Connection: close\r\n\r\n" + body;
}

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& credentials, const std::string& body,
                       const std::string& host) {
  return http_raw(port, http_request_text(method, target, credentials, body, host), host);
}

std::string http_base64(const std::string& text) {
  GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size()));
  return encoded.get();
}
