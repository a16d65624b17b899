// The real tervoland under a thousand idle and dribbling connections, with a descriptor limit a
// little below what they would take if all were held: other clients are still served, and the
// server closes the idle ones after its time-out and gives their descriptors back.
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
    int fd = http_send_only(port_, i % 2 ? "GET /api/helo HTTP/1.1\r\nHost: h\r\nX-Slow: " : "");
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

}  // namespace
