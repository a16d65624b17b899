// What a reply says about the request's writes, with the server in-process. A full disk under the
// server: the database files sit on a small "disk" (a SQLite VFS with a byte budget), sensors
// keep posting while it fills up, then space is freed. Every measurement
// answered 200 is stored, every refused one is not, and once space returns the server takes
// writes again without a restart.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/c_ptr.h"
#include "server/core/log_handler.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/startup.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/quota_vfs.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kMac = "AABBCCDDEE01";

class WriteOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    fixture_db_exec(db_, "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p')");
    quota_vfs::install();
    TervolanSettings settings;
    settings.db_path = db_;
    settings.port = free_port();
    tervolan_log_handler_install();
    server_ = tervolan_server_new(settings);
    tervolan_log_handler_set_server(server_.get());
    ASSERT_TRUE(server_->open_db());
    GError* error = nullptr;
    ASSERT_TRUE(server_->start(&error)) << error_text(error);
    // The small disk never has much room, so the server stays careful with it.
    server_->database().free_space = [] { return static_cast<guint64>(quota_vfs::available()); };
  }
  void TearDown() override {
    tervolan_log_handler_set_server(nullptr);
    server_.reset();
    quota_vfs::set_limit(std::numeric_limits<sqlite3_int64>::max());
    quota_vfs::uninstall();
  }

  // Runs `work` on a client thread while the main loop serves it.
  void serve_while(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread client([&] {
      work();
      done = true;
      g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    client.join();
  }
  // Leaves `bytes` free on the disk once the write-ahead log has been copied into the database.
  void fill_disk(sqlite3_int64 bytes) {
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(server_->database().db(), nullptr,
                                        SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
              SQLITE_OK);
    quota_vfs::set_limit(quota_vfs::used() + bytes);
  }

  // Posts `count` measurements with temperatures first, first + 1, ... one after another while
  // the main loop serves them; the temperatures answered 200 go to `stored`, the others to
  // `refused`.
  void post(int first, int count, std::set<int>& stored, std::set<int>& refused) {
    serve_while([&] {
      for (int t = first; t < first + count; ++t) {
        HttpReply reply = http_request(server_->settings().port, "POST", "/api/data", "u:p",
                                       measurement(kMac, t));
        (reply.status == 200 ? stored : refused).insert(t);
      }
    });
  }
  // Serves until the server has answered on `fd` and closed it; the whole reply.
  std::string read_until_closed(int fd) {
    std::string reply;
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
  }
  static std::string measurement(const std::string& mac, int t) {
    return "{\"mac\":\"" + mac + "\",\"T\":" + std::to_string(t) + "}";
  }
  std::set<int> temperatures_in_db() {
    std::set<int> found;
    std::string rows = fixture_db_query(db_, "SELECT CAST(temperature AS INTEGER) FROM data");
    size_t start = 0;
    while (start < rows.size()) {
      size_t end = rows.find('\n', start);
      if (end == std::string::npos) end = rows.size();
      found.insert(std::stoi(rows.substr(start, end - start)));
      start = end + 1;
    }
    return found;
  }

  TempDir dir_;
  std::string db_ = dir_.file("t.db");
  std::unique_ptr<TervolanServer> server_;
};

TEST_F(WriteOutcomeTest, RefusedWritesAreNotStoredAndFreedSpaceIsUsedAgain) {
  std::set<int> stored, refused;
  post(0, 20, stored, refused);
  ASSERT_EQ(stored.size(), 20u) << "the disk is not full yet";

  // The disk fills up while sensors keep posting.
  fill_disk(4096);
  post(1000, 300, stored, refused);
  EXPECT_GE(refused.size(), 100u) << "the disk never filled up";
  EXPECT_TRUE(server_->low_space());

  // Space is freed: 600 KB, far less than the write-ahead log may take in normal times.
  quota_vfs::set_limit(quota_vfs::used() + 600 * 1024);
  std::set<int> stored_after, refused_after;
  post(5000, 200, stored_after, refused_after);
  EXPECT_EQ(refused_after.size(), 0u)
      << stored_after.size() << " of 200 stored after space returned";

  server_.reset();  // closes the database
  quota_vfs::set_limit(std::numeric_limits<sqlite3_int64>::max());
  std::set<int> in_db = temperatures_in_db();
  stored.insert(stored_after.begin(), stored_after.end());
  for (int t : stored) EXPECT_TRUE(in_db.count(t)) << "answered 200 but lost: " << t;
  for (int t : refused) EXPECT_FALSE(in_db.count(t)) << "refused but stored: " << t;
  EXPECT_EQ(fixture_db_query(db_, "PRAGMA integrity_check"), "ok");
}

// Requests that arrive together share one commit. When that commit fails, the posts among them
// are refused, while a read among them still gets its answer.
TEST_F(WriteOutcomeTest, FailedSharedCommitRefusesOnlyTheWrites) {
  std::set<int> stored, refused;
  post(0, 5, stored, refused);
  fill_disk(0);
  // A slow client keeps a request open, so the server never takes a request for alone and
  // shares one commit among those that arrive together.
  int slow = http_send_only(server_->settings().port, "GET /api/helo HTTP/1.0\r\n");
  ASSERT_GE(slow, 0);
  for (int round = 0; round < 5; ++round) {
    // All are waiting before the server looks: it takes them in the same turn.
    std::vector<int> writers, readers;
    for (int i = 0; i < 3; ++i) {
      writers.push_back(http_send_only(
          server_->settings().port,
          http_request_text("POST", "/api/data", "u:p", measurement(kMac, 100 + round * 10 + i))));
      readers.push_back(http_send_only(server_->settings().port,
                                       http_request_text("GET", "/api/devices", "u:p")));
    }
    for (int fd : writers) {
      std::string reply = read_until_closed(fd);
      EXPECT_NE(reply.substr(0, 12), "HTTP/1.0 200") << reply;
    }
    for (int fd : readers) {
      std::string reply = read_until_closed(fd);
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 200") << reply;
      EXPECT_NE(reply.find(kMac), std::string::npos) << reply;
    }
  }
  close(slow);
  server_.reset();
  quota_vfs::set_limit(std::numeric_limits<sqlite3_int64>::max());
  EXPECT_EQ(temperatures_in_db(), stored);
}

// A device delete whose commit fails says so, and the device is still there.
TEST_F(WriteOutcomeTest, DeviceDeleteReportsAFailedCommit) {
  std::set<int> stored, refused;
  post(0, 3, stored, refused);
  fill_disk(0);
  HttpReply reply;
  serve_while([&] {
    reply = http_request(server_->settings().port, "DELETE", "/api/devices?device=1", "u:p");
  });
  EXPECT_NE(reply.status, 200) << reply.body;
  server_.reset();
  quota_vfs::set_limit(std::numeric_limits<sqlite3_int64>::max());
  EXPECT_EQ(fixture_db_query(db_, "SELECT count(*) FROM devices"), "1");
  EXPECT_EQ(fixture_db_query(db_, "SELECT count(*) FROM data"), "3");
}

// A peer that connects and leaves without a word is no request in flight: the server goes back
// to committing a lone sensor's write at once.
TEST_F(WriteOutcomeTest, SilentPeersAreNotCountedAsRequests) {
  for (int i = 0; i < 3; ++i) {
    int fd = http_send_only(server_->settings().port, "");
    ASSERT_GE(fd, 0);
    http_reset(fd);
  }
  gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (server_->requests_in_flight() != 0 && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(server_->requests_in_flight(), 0);
}

}  // namespace
