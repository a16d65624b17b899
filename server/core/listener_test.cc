// The listener hands every connection to libsoup and keeps nothing of it afterwards: neither
// memory nor a file descriptor outlives the exchange.
#include "server/core/listener.h"

#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void answer_ok(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  soup_server_message_set_http_version(msg, SOUP_HTTP_1_0);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "ok", 2);
}

int open_fds() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    soup_.reset(static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, nullptr)));
    soup_server_add_handler(soup_.get(), nullptr, answer_ok, nullptr, nullptr);
    GObjectPtr<GSocket> socket(
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr));
    GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    GObjectPtr<GSocketAddress> any_port(g_inet_socket_address_new(loopback.get(), 0));
    ASSERT_TRUE(g_socket_bind(socket.get(), any_port.get(), TRUE, nullptr));
    ASSERT_TRUE(g_socket_listen(socket.get(), nullptr));
    GObjectPtr<GSocketAddress> bound(g_socket_get_local_address(socket.get(), nullptr));
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
    listener_ = std::make_unique<TervolanListener>(soup_.get(), socket.get());
  }

  void TearDown() override {
    listener_.reset();
    soup_server_disconnect(soup_.get());
    soup_.reset();
    settle();
  }

  // A connected client that has sent its request; libsoup has not seen it yet.
  int send_request() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char request[] = "GET /x HTTP/1.0\r\n\r\n";
    EXPECT_EQ(write(fd, request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
    return fd;
  }

  // Runs the main loop until every client has read its whole reply (the server closes the
  // connection after it); returns the replies and closes the clients.
  std::vector<std::string> replies(const std::vector<int>& fds) {
    std::vector<std::string> texts(fds.size());
    std::vector<bool> done(fds.size(), false);
    size_t open = fds.size();
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (open > 0 && g_get_monotonic_time() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (done[i]) continue;
        pollfd p{fds[i], POLLIN, 0};
        if (poll(&p, 1, 1) <= 0) continue;
        char buffer[512];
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

  // Lets libsoup finish what it does after a reply (closing, releasing the connection).
  static void settle() {
    gint64 until = g_get_monotonic_time() + 50 * 1000;
    while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  }

  GObjectPtr<SoupServer> soup_;
  std::unique_ptr<TervolanListener> listener_;
  guint16 port_ = 0;
};

TEST_F(ListenerTest, ConnectionsLeaveNothingBehind) {
  auto exchange = [this](int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> reply = replies({send_request()});
      ASSERT_EQ(reply[0].rfind("HTTP/1.0 200", 0), 0u) << reply[0];
      ASSERT_NE(reply[0].find("\r\n\r\nok"), std::string::npos) << reply[0];
    }
    settle();
  };
  exchange(20);  // allocator caches and libsoup's first-use state
  const size_t heap_before = mallinfo2().uordblks;
  const int fds_before = open_fds();
  exchange(300);
  EXPECT_EQ(listener_->accepted(), 320u);
  EXPECT_EQ(open_fds(), fds_before);
  // A socket object kept per connection would be some 100 kB by now.
  EXPECT_LT(mallinfo2().uordblks, heap_before + 24 * 1024);
}

TEST_F(ListenerTest, ConnectionsWaitingTogetherAreAcceptedInOneTurn) {
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(send_request());
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(listener_->accepted(), 10u);
  for (const std::string& reply : replies(clients)) EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u);
}

int warnings = 0;
void count_warning(const char*, GLogLevelFlags level, const char*, gpointer) {
  if (level & G_LOG_LEVEL_WARNING) ++warnings;
}

TEST_F(ListenerTest, RestsWhileOutOfDescriptorsAndServesTheQueueAfterwards) {
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(send_request());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd : clients) highest = std::max(highest, fd);
  // No descriptor is left for an accepted connection.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  warnings = 0;
  GLogFunc previous = g_log_set_default_handler(count_warning, nullptr);
  gint64 until = g_get_monotonic_time() + 350 * 1000;
  while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  g_log_set_default_handler(previous, nullptr);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // It tried about every 100 ms instead of spinning on the readable socket, and said so once.
  EXPECT_GE(listener_->failed(), 1u);
  EXPECT_LE(listener_->failed(), 6u);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(listener_->accepted(), 0u);
  for (const std::string& reply : replies(clients)) EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_EQ(listener_->accepted(), 3u);
}

}  // namespace
