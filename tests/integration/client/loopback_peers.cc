/*
 * Runs small TCP peers, each on a background thread of its own. The base constructor binds and
 * listens before any thread exists, so the port is known, and clients can already connect, as soon
 * as construction ends. The thread then takes one connection at a time, hands it to the derived
 * class's serve() and closes it afterwards, so a slow client holds up the next. One peer matches a
 * parsed request against a table, the other copies bytes both ways to a local port.
 */
#include "tests/integration/client/loopback_peers.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "common/c_ptr.h"
#include "tests/support/gzip.h"

namespace {

sockaddr_in make_address(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("bad address " + address);
  return a;
}

// Sends everything despite partial sends and gives up silently once the peer is gone; MSG_NOSIGNAL
// keeps that from killing the test process with SIGPIPE. Empty data sends nothing, which is how a
// "" reply becomes a bare close.
void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Appends what arrives on `fd` within two seconds to `data`; false on time-out, end or error.
bool receive_more(int fd, std::string& data) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return false;
  char buffer[4096];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  data.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

LoopbackListener::LoopbackListener(const std::string& address, int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = make_address(address, port);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0) {
    // A constructor that throws never reaches its destructor, so the socket is closed here.
    close(listen_fd_);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  socklen_t length = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
}

// Must not be called from the base constructor: the thread may call the virtual serve() at once,
// and that needs the derived members built.
void LoopbackListener::start() {
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit is what lets an idle thread notice stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  });
}

LoopbackListener::~LoopbackListener() {
  stop_ = true;
  // Joined before the close, because the thread still polls and accepts on listen_fd_.
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
}

FakeHttpServer::FakeHttpServer(std::map<std::string, std::string> replies, int port,
                               const std::string& address)
    : LoopbackListener(address, port), replies_(std::move(replies)) {
  start();
}

FakeHttpServer::~FakeHttpServer() = default;

std::string FakeHttpServer::reply(int status, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string FakeHttpServer::gzip_bomb(size_t zeros) {
  std::string packed = test_gzip_of_zeros(zeros);
  return "HTTP/1.0 200 X\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
         "Content-Length: " +
         std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed;
}

std::string FakeHttpServer::helo() {
  return reply(200, R"({"application":"tervolan","api":3,"revision":0,"age":2})");
}

std::vector<std::string> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeHttpServer::serve(int fd) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos)
    if (!receive_more(fd, request)) return;
  // The body follows the headers, as long as Content-Length says.
  size_t header_end = request.find("\r\n\r\n") + 4;
  size_t length_at = request.find("Content-Length: ");
  // Without the header length_at is npos, which is past header_end, so the length is 0; the same
  // test ignores a match inside the body. The name with its colon and space takes 16 characters,
  // and stoul stops at the line's end.
  size_t length = length_at < header_end ? std::stoul(request.substr(length_at + 16)) : 0;
  while (request.size() < header_end + length)
    if (!receive_more(fd, request)) return;
  // For "GET /a?b=1 HTTP/1.1" start is 4: the method is "GET " with its space, so method + target
  // gives "GET /a?b=1" as the table spells it.
  size_t start = request.find(' ') + 1;
  std::string method = request.substr(0, start);
  std::string target = request.substr(start, request.find(' ', start) - start);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply goes out, so a client that has its answer finds its request in
    // requests().
    requests_.push_back(method + target + " " + request.substr(header_end, length));
  }
  std::string path = target.substr(0, target.find('?'));
  // "GET /api/devices?device=3 HTTP/1.1": method and target, the target, method and path, the
  // path.
  auto found = replies_.end();
  for (const std::string& key : {method + target, target, method + path, path}) {
    found = replies_.find(key);
    if (found != replies_.end()) break;
  }
  if (found == replies_.end())
    write_all(fd, reply(404, R"({"message":"Not found"})"));
  else
    write_all(fd, found->second);
  shutdown(fd, SHUT_RDWR);
}

TcpForwarder::TcpForwarder(const std::string& address, int port, int target_port)
    : LoopbackListener(address, port), target_port_(target_port) {
  start();
}

TcpForwarder::~TcpForwarder() = default;

void TcpForwarder::serve(int fd) {
  int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = make_address("127.0.0.1", target_port_);
  if (connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(upstream);
    // The accept loop closes the client, which sees an accepted connection end rather than a
    // refused one.
    return;
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buffer[16384];
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    // Five seconds without traffic in either direction end the forwarding.
    if (poll(p, 2, 5000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
      int other = p[1 - i].fd;
      if (n <= 0) {
        open[i] = false;
        // poll() skips negative descriptors; an ended socket left in place would wake it at once,
        // again and again.
        p[i].fd = -1;
        shutdown(other, SHUT_WR);
      } else {
        write_all(other, std::string(buffer, static_cast<size_t>(n)));
      }
    }
  }
  close(upstream);
}
