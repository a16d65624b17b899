// The listener hands every connection to libsoup and keeps nothing of it afterwards: neither
// memory nor a file descriptor outlives the exchange. The connections it admits are held only
// within their time bounds and up to the cap.
#include "server/core/listener.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "server/core/loopback_fixture.h"

namespace {

int open_fds() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

using ListenerTest = LoopbackServerTest;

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
int messages = 0;
void count_logs(const char*, GLogLevelFlags level, const char*, gpointer) {
  if (level & G_LOG_LEVEL_WARNING) ++warnings;
  if (level & G_LOG_LEVEL_MESSAGE) ++messages;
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
  GLogFunc previous = g_log_set_default_handler(count_logs, nullptr);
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

// Short bounds: the request line and headers within 150 ms, the body within 400 ms, a reply
// without progress for 300 ms; four connections at most.
class BoundsTest : public LoopbackServerTest {
 protected:
  static constexpr gint64 kHeadersMs = 150;
  static constexpr gint64 kBodyMs = 400;
  static constexpr gint64 kStallMs = 300;
  BoundsTest() { limits_ = {kHeadersMs, kBodyMs, kStallMs, 4}; }
  size_t closed_ = 0;  // clients closed by the server so far

  // Runs the main loop until the server closes `fd`, calling `tick` every millisecond or so
  // meanwhile; the milliseconds that took, or -1 after `timeout_ms`. What the server sends is
  // read and dropped, unless `tick` reads it (`drain` false).
  static double closed_after(int fd, const std::function<void(gint64 elapsed_us)>& tick,
                             int timeout_ms = 3000, bool drain = true) {
    gint64 start = g_get_monotonic_time();
    while (g_get_monotonic_time() < start + timeout_ms * 1000) {
      g_main_context_iteration(nullptr, FALSE);
      tick(g_get_monotonic_time() - start);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char buffer[4096];
      if (recv(fd, buffer, drain ? sizeof buffer : 1, MSG_DONTWAIT | (drain ? 0 : MSG_PEEK)) <= 0)
        return static_cast<double>(g_get_monotonic_time() - start) / 1000;
    }
    return -1;
  }
};

TEST_F(BoundsTest, SilentSlowAndDribblingPeersAreClosedAfterTheirBound) {
  struct Case {
    const char* name;
    std::string sent;
    bool dribble;  // then one more header byte every 20 ms
    gint64 bound_ms;
  };
  const Case cases[] = {
      {"sends nothing", "", false, kHeadersMs},
      {"half a request line", "GET /x HT", false, kHeadersMs},
      {"headers a byte at a time", "GET /x HTTP/1.1\r\nHost: h\r\nX-Slow: ", true, kHeadersMs},
      {"half a body", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcde", false,
       kBodyMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_client();
    send_text(fd, c.sent);
    gint64 next_byte_us = 0;
    double ms = closed_after(fd, [&](gint64 elapsed_us) {
      if (!c.dribble || elapsed_us < next_byte_us) return;
      send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      next_byte_us += 20000;
    });
    close(fd);
    EXPECT_GE(ms, c.bound_ms * 0.9);
    EXPECT_LE(ms, c.bound_ms + 250.0);
  }
  EXPECT_TRUE(run_until([this] { return connections_->held() == 0; }));
  EXPECT_EQ(connections_->timed_out(), std::size(cases));
  EXPECT_EQ(handled_, 0);
}

// Libsoup gives up what it holds for a connection shut down under it: the request read so far,
// the socket and its descriptor.
class ManyBoundsTest : public BoundsTest {
 protected:
  ManyBoundsTest() {
    limits_.max_connections = 1000;
    limits_.per_address = 0;  // all come from 127.0.0.1
  }
};

TEST_F(ManyBoundsTest, ClosedConnectionsLeaveNothingBehind) {
  auto round = [this](int count) {
    const std::string half_body =
        "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'a');
    std::vector<int> clients;
    for (int i = 0; i < count; ++i)
      clients.push_back(i % 2 ? connect_client() : send_request(half_body));
    for (int fd : clients) {
      EXPECT_GE(closed_after(fd, [](gint64) {}), 0);
      close(fd);
    }
    ASSERT_TRUE(run_until([this] { return connections_->held() == 0; }));
    settle();
  };
  // The first round fills allocator caches (GLib's slices among them) to what 200 open
  // connections take at once; the second must find everything it needs there again.
  round(200);
  const size_t heap_before = mallinfo2().uordblks;
  const int fds_before = open_fds();
  round(200);
  EXPECT_EQ(connections_->timed_out(), 400u);
  EXPECT_EQ(open_fds(), fds_before);
  // A half body kept per connection would be 5 MB, a socket kept some 70 kB.
  EXPECT_LT(mallinfo2().uordblks, heap_before + 24 * 1024);
}

TEST_F(BoundsTest, AReplyMustProgressNotFinishWithinItsBound) {
  // Reads 2 MiB every 150 ms: the 16 MiB (more than the socket buffers hold) take a second or
  // more, but the reply never stalls for 300 ms.
  int steady = send_request("GET /big HTTP/1.0\r\n\r\n");
  size_t got = 0;
  gint64 next_read_us = 0;
  double ms = closed_after(
      steady,
      [&](gint64 elapsed_us) {
        if (elapsed_us < next_read_us) return;
        char buffer[65536];
        for (size_t taken = 0; taken < 2 * 1024 * 1024;) {
          ssize_t n = recv(steady, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) break;
          taken += static_cast<size_t>(n);
          got += static_cast<size_t>(n);
        }
        next_read_us += 150000;
      },
      10000, false);
  close(steady);
  EXPECT_GT(ms, static_cast<double>(kStallMs));
  EXPECT_GT(got, kBigReply);  // the headers and the whole body
  EXPECT_EQ(connections_->timed_out(), 0u);

  // Reads nothing: closed once the socket's buffers are full and nothing moves for 300 ms.
  int stalled = connect_client(64 * 1024);
  send_text(stalled, "GET /big HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(run_until([this] { return connections_->held() == 1; }));
  EXPECT_TRUE(run_until([this] { return connections_->held() == 0; }, 3000));
  EXPECT_EQ(connections_->timed_out(), 1u);
  close(stalled);
}

TEST_F(BoundsTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  warnings = 0;
  GLogFunc previous = g_log_set_default_handler(count_logs, nullptr);
  std::vector<int> idle;
  auto fill = [&] {
    while (connections_->held() < 4) {
      idle.push_back(connect_client());
      ASSERT_TRUE(run_until([&] { return connections_->held() == idle.size() - closed_; }));
    }
  };
  // Each newcomer is served; the idle connection that waited longest is closed for it.
  for (int i = 0; i < 2; ++i) {
    fill();
    std::vector<std::string> reply = replies({send_request()});
    EXPECT_EQ(reply[0].rfind("HTTP/1.0 200", 0), 0u) << reply[0];
    EXPECT_GE(closed_after(
                  idle[i], [](gint64) {}, 100),
              0)
        << i;
    ++closed_;
  }
  for (size_t i = 2; i < idle.size(); ++i) {
    pollfd p{idle[i], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "closed although younger " << i;
  }
  g_log_set_default_handler(previous, nullptr);
  EXPECT_EQ(connections_->evicted(), 2u);
  EXPECT_EQ(connections_->timed_out(), 0u);
  EXPECT_EQ(warnings, 1);
  for (int fd : idle) close(fd);
}

TEST_F(BoundsTest, AtTheCapWithNoneWaitingANewcomerIsClosedAtOnce) {
  warnings = messages = 0;
  GLogFunc previous = g_log_set_default_handler(count_logs, nullptr);
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(send_request("GET /hold HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(run_until([this] { return held_.size() == 4; }));
  for (int i = 0; i < 3; ++i) {
    int late = send_request();
    double ms = closed_after(
        late, [](gint64) {}, 1000);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 100.0);
    close(late);
  }
  EXPECT_EQ(connections_->refused(), 3u);
  EXPECT_EQ(warnings, 1);  // once for the whole episode
  // Requests being handled are never timed: the held ones are answered long after every bound.
  settle(static_cast<int>(kBodyMs + 100));
  release_held();
  for (const std::string& reply : replies(busy)) EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u);
  // The episode ends below the cap; newcomers are served again.
  EXPECT_TRUE(run_until([] { return messages == 1; }, 2000));
  std::vector<std::string> reply = replies({send_request()});
  EXPECT_EQ(reply[0].rfind("HTTP/1.0 200", 0), 0u) << reply[0];
  g_log_set_default_handler(previous, nullptr);
  EXPECT_EQ(connections_->timed_out(), 0u);
}

TEST_F(BoundsTest, TimeTheMainLoopWasHeldUpDoesNotCount) {
  int fd = connect_client();
  ASSERT_TRUE(run_until([this] { return connections_->held() == 1; }));
  send_text(fd, "GET /x HTTP/1.0\r\n\r\n");
  g_usleep(3 * kHeadersMs * 1000);  // a long job on the main loop: the request could not be read
  std::vector<std::string> reply = replies({fd});
  EXPECT_EQ(reply[0].rfind("HTTP/1.0 200", 0), 0u) << reply[0];
  EXPECT_EQ(connections_->timed_out(), 0u);
}

TEST(ConnectionCapTest, KeepsDescriptorsInReserve) {
  EXPECT_EQ(tervolan_connection_cap(65536), 65536 - kTervolanReservedDescriptors);
  EXPECT_EQ(tervolan_connection_cap(1024), 1024 - kTervolanReservedDescriptors);
  EXPECT_EQ(tervolan_connection_cap(200), 100u);  // a tiny limit still serves
}

}  // namespace
