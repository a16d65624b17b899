// For tests: a libsoup server behind a TervolanListener on a loopback port, driven by this
// thread's main loop, and raw clients that send exactly the bytes they are given.
//
// Paths: "/big" answers 16 MiB, "/hold" is paused until release_held(); every other path
// answers "ok". (libsoup keeps no connection alive when it does not listen itself.)
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/c_ptr.h"
#include "server/core/connections.h"
#include "server/core/listener.h"

class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    soup_.reset(static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, nullptr)));
    soup_server_add_handler(soup_.get(), nullptr, answer, this, nullptr);
    install();
    GObjectPtr<GSocket> socket(
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr));
    GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    GObjectPtr<GSocketAddress> any_port(g_inet_socket_address_new(loopback.get(), 0));
    ASSERT_TRUE(g_socket_bind(socket.get(), any_port.get(), TRUE, nullptr));
    g_socket_set_listen_backlog(socket.get(), 1024);
    ASSERT_TRUE(g_socket_listen(socket.get(), nullptr));
    GObjectPtr<GSocketAddress> bound(g_socket_get_local_address(socket.get(), nullptr));
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
    connections_ = std::make_unique<TervolanConnections>(soup_.get(), limits_);
    listener_ = std::make_unique<TervolanListener>(soup_.get(), socket.get(), *connections_);
  }

  void TearDown() override {
    release_held();
    listener_.reset();
    soup_server_disconnect(soup_.get());
    connections_.reset();
    soup_.reset();
    settle();
  }

  // Hooks more on the server before it listens.
  virtual void install() {}

  // A client connected to the server, with a receive buffer of `receive_buffer` bytes if that
  // is not 0, from the loopback address `source` if one is given; nothing sent yet.
  int connect_client(int receive_buffer = 0, const char* source = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, source, &local.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // A connected client that has sent `request`; libsoup has not seen it yet.
  int send_request(const std::string& request = "GET /x HTTP/1.0\r\n\r\n") {
    int fd = connect_client();
    send_text(fd, request);
    return fd;
  }

  static void send_text(int fd, const std::string& text) {
    EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // Runs the main loop until every client has read its whole reply (the server closes the
  // connection after it); returns the replies and closes the clients.
  std::vector<std::string> replies(const std::vector<int>& fds, int timeout_ms = 5000) {
    std::vector<std::string> texts(fds.size());
    std::vector<bool> done(fds.size(), false);
    size_t open = fds.size();
    gint64 deadline = g_get_monotonic_time() + timeout_ms * 1000;
    while (open > 0 && g_get_monotonic_time() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (done[i]) continue;
        pollfd p{fds[i], POLLIN, 0};
        if (poll(&p, 1, 1) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fds[i], buffer, sizeof buffer);
        if (n > 0) {
          texts[i].append(buffer, static_cast<size_t>(n));
        } else {
          done[i] = true;
          close(fds[i]);
          --open;
        }
      }
    }
    EXPECT_EQ(open, 0u) << "clients still waiting for their reply";
    return texts;
  }

  // Runs the main loop until the server has closed `fd` (what it sent is dropped); the
  // milliseconds that took, or -1 when it stayed open for `timeout_ms`.
  double wait_closed(int fd, int timeout_ms = 5000) {
    gint64 start = g_get_monotonic_time();
    while (g_get_monotonic_time() < start + timeout_ms * 1000) {
      g_main_context_iteration(nullptr, FALSE);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char buffer[4096];
      if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
        return static_cast<double>(g_get_monotonic_time() - start) / 1000;
    }
    return -1;
  }

  // Runs the main loop until `done` holds or `timeout_ms` passed; whether it holds.
  static bool run_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    gint64 until = g_get_monotonic_time() + timeout_ms * 1000;
    while (!done() && g_get_monotonic_time() < until) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(200);
    }
    return done();
  }

  // Lets libsoup finish what it does after a reply (closing, releasing the connection).
  static void settle(int ms = 50) {
    gint64 until = g_get_monotonic_time() + ms * 1000;
    while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  }

  // Answers the requests paused at "/hold".
  void release_held() {
    for (SoupServerMessage* msg : held_) {
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    }
    held_.clear();
  }

  static void answer(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer self) {
    auto* test = static_cast<LoopbackServerTest*>(self);
    ++test->handled_;
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    if (g_strcmp0(path, "/hold") == 0) {
      test->held_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
      soup_server_message_pause(msg);
    }
    if (g_strcmp0(path, "/big") == 0) {
      soup_server_message_set_http_version(msg, SOUP_HTTP_1_0);
      soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_TAKE,
                                       static_cast<char*>(g_malloc0(kBigReply)), kBigReply);
      return;
    }
    soup_server_message_set_http_version(msg, SOUP_HTTP_1_0);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "ok", 2);
  }

  static constexpr gsize kBigReply = 16 * 1024 * 1024;

  // Set by a derived fixture's constructor; the cap is set, so tests never depend on the
  // process's descriptor limit.
  TervolanConnectionLimits limits_{kTervolanHeadersTimeoutMs, kTervolanBodyTimeoutMs,
                                   kTervolanReplyStallMs, 1000};
  GObjectPtr<SoupServer> soup_;
  std::unique_ptr<TervolanConnections> connections_;
  std::unique_ptr<TervolanListener> listener_;
  std::vector<SoupServerMessage*> held_;
  int handled_ = 0;
  guint16 port_ = 0;
};
