// The real tervoland under a thousand idle and dribbling connections, with a descriptor limit a
// little below what they would take if all were held: other clients are still served, and the
// server closes the idle ones after its time-out and gives their descriptors back. Then peers
// without a login that announce a body and never send it: they are answered 401 at once and
// make room, so sensors' posts still get through. The peers come from many loopback addresses,
// as no one address may hold more than its share.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/core/connections.h"
#include "server/core/password.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/proc_status.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kPeers = 1000;  // half send nothing, half dribble a header byte a second
// The server's descriptor limit: held all at once, the peers would take every descriptor.
constexpr int kServerDescriptors = 1000;
constexpr int kOtherRequests = 20;
// Peers per loopback address, under the server's limit for one address.
constexpr int kPeersPerAddress = 32;

std::string peer_address(int i) {
  return http_loopback_client(2 + i / kPeersPerAddress);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class SlowPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process holds the peers' ends: it needs more than the usual 1024 descriptors.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 2 * kPeers) GTEST_SKIP() << "descriptor limit too low for the peers";
    saved_ = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    db_ = dir_.file("peers.db");
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    fixture_db_exec(db_, "INSERT INTO users (id, name, pass) VALUES (1, 'alice', '" +
                             *tervolan_password_hash("wonder") + "')");
    port_ = free_port();
    server_.emplace(std::vector<std::string>{
        "/usr/bin/prlimit", "--nofile=" + std::to_string(kServerDescriptors), bin_path("tervoland"),
        "--db-path", db_, "--port", std::to_string(port_)});
    ASSERT_TRUE(server_->wait_for_output("listening on port")) << server_->err();
  }

  void TearDown() override {
    for (int fd : peers_) close(fd);
    server_.reset();
    if (saved_.rlim_cur) setrlimit(RLIMIT_NOFILE, &saved_);
  }

  TempDir dir_;
  std::string db_;
  int port_ = 0;
  std::optional<ChildProcess> server_;
  std::vector<int> peers_;
  rlimit saved_{};
};

TEST_F(SlowPeersTest, OthersAreServedAndIdlePeersAreClosedAfterTheTimeOut) {
  const ProcStatus before = proc_status(server_->pid());
  const auto opened = Clock::now();
  for (int i = 0; i < kPeers; ++i) {
    int fd = http_send_only(port_, i % 2 ? "GET /api/helo HTTP/1.1\r\nHost: h\r\nX-Slow: " : "",
                            "127.0.0.1", peer_address(i));
    ASSERT_GE(fd, 0) << i;
    peers_.push_back(fd);
  }
  // Let the server take in what it can of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcStatus held = proc_status(server_->pid());

  for (int i = 0; i < kOtherRequests; ++i) {
    const auto start = Clock::now();
    HttpReply reply = http_raw(port_, http_request_text("GET", "/api/helo"), "127.0.0.1", 5000);
    if (reply.status != 200) {
      ADD_FAILURE() << "request " << i << " got " << reply.status << " after "
                    << seconds_since(start) << " s";
      break;
    }
  }

  // Dribble on until every peer has been closed by the server, a little after the time-out.
  std::vector<bool> closed(peers_.size(), false);
  size_t open = peers_.size();
  const double give_up = kTervolanHeadersTimeoutMs / 1000.0 + 5;
  auto last_byte = Clock::now();
  while (open > 0 && seconds_since(opened) < give_up) {
    bool dribble = seconds_since(last_byte) >= 1;
    if (dribble) last_byte = Clock::now();
    for (size_t i = 0; i < peers_.size(); ++i) {
      if (closed[i]) continue;
      if (dribble && i % 2) send(peers_[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      pollfd p{peers_[i], POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) continue;
      char buffer[512];
      if (recv(peers_[i], buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
        closed[i] = true;
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(open, 0u) << "peers still open after " << seconds_since(opened) << " s";
  // None of them was closed only when the test gave up; they went at the time-out or earlier.
  EXPECT_LT(seconds_since(opened), give_up);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcStatus after = proc_status(server_->pid());
  EXPECT_LE(after.fds, before.fds + 2);  // everything the peers took is given back
  // The cap was reached once, and said so once.
  EXPECT_EQ(fixture_db_query(db_,
                             "SELECT count(*) FROM server_logs WHERE message LIKE "
                             "'%connections, the most allowed%'"),
            "1");
  RecordProperty("fds_before", before.fds);
  RecordProperty("fds_held", held.fds);
  RecordProperty("fds_after", after.fds);
  RecordProperty("rss_kb_held", static_cast<int>(held.rss_kb));
  RecordProperty("hwm_kb", static_cast<int>(after.hwm_kb));
}

// Peers without a login that send a post's headers and hold its body back: each is refused
// before its body and its place goes to others, so sensors' posts are served.
TEST_F(SlowPeersTest, PeersRefusedBeforeTheirBodyMakeRoom) {
  constexpr int kHolders = 1100;
  constexpr int kPosts = 200;
  const std::string post =
      http_request_text("POST", "/api/data", "alice:wonder",
                        R"({"mac":"a1a1a1a1a1a1","T":21.5,"P":101325,"H":45.25})");
  // The sensor has posted before: its login is known.
  ASSERT_EQ(http_raw(port_, post).status, 200);
  const std::string head =
      "POST /api/data HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n";
  for (int i = 0; i < kHolders; ++i) {
    // Half send no login, half a wrong one.
    std::string login =
        i % 2 ? "Authorization: Basic " + http_base64("alice:guess" + std::to_string(i)) + "\r\n"
              : "";
    int fd = http_send_only(port_, head + login + "\r\n", "127.0.0.1", peer_address(i));
    if (fd >= 0) peers_.push_back(fd);
  }
  int served = 0;
  for (int i = 0; i < kPosts; ++i)
    served +=
        http_raw(port_, post, "127.0.0.1", 10000, http_loopback_client(200 + i % 50)).status == 200;
  EXPECT_EQ(served, kPosts);
}

}  // namespace
