// Long replies on a real server in this process, driven by this thread's main loop, to clients
// on loopback sockets that read when the test says so: the pieces leave one after another, other
// requests are answered between them, a peer that stops reading stops the work and one that
// goes away ends it.
#include "server/api/reply_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "server/api/auth.h"
#include "server/api/history.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRows = 20000;
constexpr int kPieceRows = 50;

// A client whose socket is read only when the test asks.
class Client {
 public:
  // Connects to `port` with a receive buffer of about `receive_buffer` bytes.
  explicit Client(int port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  Client(int port, const std::string& request) : Client(port) { send_text(request); }
  void send_text(const std::string& request) {
    EXPECT_EQ(send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // The server's end of this connection (the server runs in this process), or -1 while it has
  // not accepted it.
  int server_end() const {
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &size);
    int found = -1;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
      int fd = atoi(entry->d_name);
      sockaddr_in peer{};
      size = sizeof peer;
      if (fd != fd_ && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
          size == sizeof peer && peer.sin_port == mine.sin_port &&
          peer.sin_addr.s_addr == mine.sin_addr.s_addr)
        found = fd;
    }
    if (dir) closedir(dir);
    return found;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // Reads what has arrived, at most `most` bytes; false once the server closed.
  bool read(size_t most = SIZE_MAX) {
    char buffer[4096];
    while (!closed_ && most > 0) {
      ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, most), 0);
      if (n == 0) closed_ = true;
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
      most -= static_cast<size_t>(n);
    }
    return !closed_;
  }
  // Goes away at once (TCP reset).
  void reset() {
    http_reset(fd_);
    fd_ = -1;
  }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }
  std::string body() const {
    size_t end = received_.find("\r\n\r\n");
    return end == std::string::npos ? "" : received_.substr(end + 4);
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

class StreamTest : public testing::Test {
 protected:
  void SetUp() override {
    TervolanSettings settings;
    settings.db_path = dir_.file("s.db");
    settings.port = port_ = free_port();
    settings.cron_interval = 3600;
    fixture_db_create(settings.db_path, kTervolanDbSchemaVersion);
    // A password stored as plain text is still taken (and hashed on its first use).
    fixture_db_exec(settings.db_path,
                    "INSERT INTO users (id, name, pass) VALUES (1, 'alice', 'wonder');"
                    "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa');"
                    "WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x < " +
                        std::to_string(kRows - 1) +
                        ") INSERT INTO data SELECT 1, 1700000000 + x, 20 + x / 8.0, 1000, 40 "
                        "FROM i");
    tervolan_piece_limits().rows = kPieceRows;
    server_ = std::make_unique<TervolanServer>(settings);
    tervolan_api_install(*server_);
    tervolan_auth_install(*server_);
    ASSERT_TRUE(server_->open_db());
    GError* error = nullptr;
    ASSERT_TRUE(server_->start(&error)) << error_text(error);
    start_ = tervolan_stream_stats();
  }
  void TearDown() override {
    server_.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    tervolan_piece_limits() = TervolanPieceLimits();
  }

  // Runs the loop until nothing is left to do right now.
  static void settle() {
    for (int i = 0; i < 100000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
  // Runs the loop, reading with `client`, until `done` holds; false if it never does (a bound
  // on the turns, not a time the test measures).
  static bool run_until(const std::function<bool()>& done, Client* client = nullptr) {
    for (int i = 0; i < 200000; ++i) {
      if (done()) return true;
      if (client) client->read();
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(100);
    }
    return done();
  }
  std::string get(const std::string& target) {
    return http_request_text("GET", target, "alice:wonder");
  }
  // A client that reads slowly asking for `target`. The socket buffers between it and the
  // server are made small (the kernel would otherwise take megabytes of the reply ahead of it).
  std::unique_ptr<Client> slow_client(const std::string& target) {
    auto client = std::make_unique<Client>(port_, 4096);
    int server_end = -1;
    EXPECT_TRUE(run_until([&] { return (server_end = client->server_end()) >= 0; }));
    int size = 8192;
    setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    client->send_text(get(target));
    return client;
  }
  long long rows_written() const {
    return tervolan_stream_stats().rows_written - start_.rows_written;
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<TervolanServer> server_;
  TervolanStreamStats start_;
};

// Entries in a history reply's body.
int entries(const std::string& body) {
  int n = 0;
  for (size_t at = body.find("{\"age\":"); at != std::string::npos;
       at = body.find("{\"age\":", at + 1))
    ++n;
  return n;
}

TEST_F(StreamTest, LongReplyLeavesInPiecesWhileOtherRequestsAreAnswered) {
  // A peer that reads slowly: the reply waits on it, piece by piece.
  std::unique_ptr<Client> slow = slow_client("/api/data?device=1&last=-1");
  Client& all = *slow;
  ASSERT_TRUE(
      run_until([&] { return all.received().find("\r\n\r\n") != std::string::npos; }, &all));
  settle();
  // Made so far: what the socket buffers hold, a few pieces: far from the whole reply.
  long long made = rows_written();
  EXPECT_GT(made, 0);
  EXPECT_LT(made, kRows / 2);
  EXPECT_EQ(tervolan_stream_stats().active, start_.active + 1);

  // Meanwhile: a reading is stored and discovery answers, both in full.
  std::string reading = R"({"mac":"aaaaaaaaaaaa","age":0,"T":99999,"P":1,"H":2})";
  Client post(port_, http_request_text("POST", "/api/data", "alice:wonder", reading));
  Client helo(port_, http_request_text("GET", "/api/helo"));
  ASSERT_TRUE(run_until([&] {
    post.read();
    helo.read();
    return post.closed() && helo.closed();
  }));
  EXPECT_NE(post.received().find(" 200 "), std::string::npos) << post.received();
  EXPECT_NE(helo.received().find("\"application\":\"tervolan\""), std::string::npos);
  EXPECT_EQ(tervolan_stream_stats().active, start_.active + 1);
  EXPECT_LT(rows_written(), kRows / 2);

  // The rest, as the peer reads it: every row stored before the reply began, newest first.
  ASSERT_TRUE(run_until([&] { return all.closed(); }, &all));
  EXPECT_EQ(all.received().rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << all.received().substr(0, 200);
  std::string head = all.received().substr(0, all.received().find("\r\n\r\n"));
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  std::string body = all.body();
  EXPECT_EQ(entries(body), kRows);
  EXPECT_EQ(body.find("\"T\":99999"), std::string::npos);  // stored after the reply began
  EXPECT_EQ(body.substr(body.size() - 3), "}]}");
  EXPECT_EQ(tervolan_stream_stats().active, start_.active);
  EXPECT_GE(tervolan_stream_stats().pieces - start_.pieces, kRows / kPieceRows);
  // Never more pieces waiting to be written than allowed, whatever the peer did.
  EXPECT_LE(tervolan_stream_stats().most_queued, kTervolanPiecesAhead);
}

TEST_F(StreamTest, PeerThatStopsReadingStopsTheWork) {
  std::unique_ptr<Client> slow = slow_client("/api/data?device=1&from=1&to=2000000000");
  Client& idle = *slow;
  ASSERT_TRUE(run_until([&] { return idle.received().size() > 100; }, &idle));
  settle();
  long long made = rows_written();
  // The loop goes on turning (timers, other peers) while this peer reads nothing.
  for (int turn = 0; turn < 20; ++turn) {
    g_usleep(2000);
    settle();
  }
  EXPECT_EQ(rows_written(), made);
  EXPECT_LT(made, kRows / 2);
  EXPECT_LE(tervolan_stream_stats().most_queued, kTervolanPiecesAhead);
  // Reading again takes it on to the end.
  ASSERT_TRUE(run_until([&] { return idle.closed(); }, &idle));
  EXPECT_EQ(entries(idle.body()), kRows);
}

TEST_F(StreamTest, PeerThatGoesAwayEndsTheWork) {
  // Every row, and a bucket of every two seconds.
  for (const char* target : {"/api/data?device=1&last=-1",
                             "/api/data?device=1&from=1700000000&to=1700019999&points=10000"}) {
    tervolan_piece_limits().scan_rows = 100;
    TervolanStreamStats before = tervolan_stream_stats();
    std::unique_ptr<Client> gone = slow_client(target);
    ASSERT_TRUE(run_until([&] { return gone->received().size() > 100; }, gone.get())) << target;
    settle();
    gone->reset();
    ASSERT_TRUE(run_until([&] { return tervolan_stream_stats().active == before.active; }))
        << target;
    EXPECT_EQ(tervolan_stream_stats().abandoned, before.abandoned + 1) << target;
    long long made = tervolan_stream_stats().rows_written - before.rows_written;
    EXPECT_LT(made, std::string(target).find("points") == std::string::npos ? kRows / 2 : 5000)
        << target;
    // Nothing more is made for it.
    settle();
    EXPECT_EQ(tervolan_stream_stats().rows_written - before.rows_written, made) << target;
  }
  // The server goes on answering.
  Client helo(port_, http_request_text("GET", "/api/helo"));
  ASSERT_TRUE(run_until([&] { return helo.closed(); }, &helo));
  EXPECT_NE(helo.received().find(" 200 "), std::string::npos);
}

TEST_F(StreamTest, ServerThatStopsEndsItsReplies) {
  std::unique_ptr<Client> slow = slow_client("/api/data?device=1&last=-1");
  ASSERT_TRUE(run_until([&] { return slow->received().size() > 100; }, slow.get()));
  settle();
  ASSERT_EQ(tervolan_stream_stats().active, start_.active + 1);
  server_.reset();
  settle();
  EXPECT_EQ(tervolan_stream_stats().active, start_.active);
  EXPECT_EQ(tervolan_stream_stats().abandoned, start_.abandoned + 1);
}

}  // namespace
