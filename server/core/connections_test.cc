// The connection books under crowds that hold their place: too many connections from one
// address, bodies sent too slowly while the cap is reached, bodies that together take too much
// memory, and refused requests that would otherwise wait for their bodies.
#include "server/core/connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/loopback_fixture.h"
#include "server/core/request_limits.h"

namespace {

class ConnectionsTest : public LoopbackServerTest {
 protected:
  // Runs the main loop for `ms`, calling `each` now and then.
  static void run_for(int ms, const std::function<void()>& each = nullptr) {
    gint64 until = g_get_monotonic_time() + ms * 1000;
    while (g_get_monotonic_time() < until) {
      g_main_context_iteration(nullptr, FALSE);
      if (each) each();
      g_usleep(1000);
    }
  }
  static bool open(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    char buffer[256];
    return recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK) != 0;
  }
  std::vector<int> fds_;
  void TearDown() override {
    for (int fd : fds_) close(fd);
    LoopbackServerTest::TearDown();
  }
};

class PerAddressTest : public ConnectionsTest {
 public:
  PerAddressTest() { limits_.per_address = 3; }
};

TEST_F(PerAddressTest, OneAddressCannotTakeMoreThanItsShare) {
  for (int i = 0; i < 3; ++i) fds_.push_back(connect_client(0, "127.0.0.1"));
  ASSERT_TRUE(run_until([this] { return connections_->held() == 3; }));
  int extra = connect_client(0, "127.0.0.1");
  EXPECT_GE(wait_closed(extra, 2000), 0);  // closed at once
  close(extra);
  EXPECT_EQ(connections_->refused_per_address(), 1u);
  // Another address is served as ever.
  int other = connect_client(0, "127.0.0.2");
  send_text(other, "GET /x HTTP/1.0\r\n\r\n");
  std::vector<std::string> reply = replies({other});
  EXPECT_EQ(reply[0].rfind("HTTP/1.0 200", 0), 0u) << reply[0];
}

class CapTest : public ConnectionsTest {
 public:
  CapTest() { limits_.max_connections = 3; }
  void install() override { tervolan_request_limits_install(soup_.get()); }
};

TEST_F(CapTest, SlowBodiesMakeRoomFastOnesKeepTheirPlace) {
  const std::string head = "POST /x HTTP/1.0\r\nContent-Length: 1000000\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    fds_.push_back(connect_client());
    send_text(fds_.back(), head);
  }
  // The third sends its body at some 10 KB/s, the others nothing.
  auto dribble = [this] { send(fds_[2], std::string(10, 'a').data(), 10, MSG_NOSIGNAL); };
  run_for(1500, dribble);
  ASSERT_EQ(connections_->held(), 3u);
  // Newcomers whose requests stay in the server's hands, so they keep their place.
  std::vector<int> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(send_request("GET /hold HTTP/1.0\r\n\r\n"));
    run_for(100, dribble);
  }
  EXPECT_EQ(connections_->evicted(), 2u);
  EXPECT_EQ(connections_->refused(), 1u);
  EXPECT_FALSE(open(fds_[0]));
  EXPECT_FALSE(open(fds_[1]));
  EXPECT_TRUE(open(fds_[2]));
  release_held();
  std::vector<std::string> served = replies({newcomers[0], newcomers[1]});
  for (const std::string& reply : served) EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
  close(newcomers[2]);
}

TEST_F(CapTest, RefusedRequestsLingerBrieflyAndMakeRoomFirst) {
  // Refused at once (a length that cannot be trusted); the client sends no body and stays.
  int refused = send_request("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n");
  ASSERT_TRUE(run_until([this] { return connections_->held() == 1; }));
  gint64 start = g_get_monotonic_time();
  EXPECT_TRUE(run_until([this] { return connections_->held() == 0; }, 10000))
      << "still held: the refused request waits for its body";
  EXPECT_LT((g_get_monotonic_time() - start) / 1000, kTervolanLingerMs + 2000);
  close(refused);
  // At the cap, a lingering one goes before a connection waiting for its request.
  fds_.push_back(connect_client());
  fds_.push_back(send_request("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n"));
  fds_.push_back(connect_client());
  run_for(200);
  ASSERT_EQ(connections_->held(), 3u);
  std::vector<std::string> reply = replies({send_request()});
  EXPECT_EQ(reply[0].rfind("HTTP/1.0 200", 0), 0u) << reply[0];
  EXPECT_TRUE(open(fds_[0]));
  EXPECT_TRUE(open(fds_[2]));
}

class BodyMemoryTest : public ConnectionsTest {
 public:
  BodyMemoryTest() { limits_.max_body_bytes = 100 * 1024; }
};

TEST_F(BodyMemoryTest, BodiesTogetherStayUnderTheBound) {
  const std::string head = "POST /x HTTP/1.0\r\nContent-Length: 200000\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    fds_.push_back(connect_client());
    send_text(fds_.back(), head + std::string(45 * 1024, 'a'));
    run_for(200);
    EXPECT_LE(connections_->body_bytes_held(), limits_.max_body_bytes);
  }
  EXPECT_EQ(connections_->bodies_dropped(), 1u);
  int open_count = 0;
  for (int fd : fds_) open_count += open(fd);
  EXPECT_EQ(open_count, 2);
}

}  // namespace
