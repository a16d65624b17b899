// Memory and descriptors of the real tervoland while peers hold connections without finishing
// their requests: 1,000 idle or dribbling ones, then 400 that stop one byte short of a 1 MiB
// body, then 1,100 without a login that announce a body and hold it back while 200 sensor posts
// are sent. Figures are read from /proc at each step, including after the server's time-outs and
// after the peers have gone, to show what is given back. The peers come from many loopback
// addresses, 32 from each, as one address may hold only 64 connections.
//
//   slow_peers_bench [path/to/tervoland]   (default: the one in build/bin)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/c_ptr.h"
#include "server/core/password.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/proc_status.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kIdlePeers = 1000;
constexpr int kStalledBodies = 400;
constexpr size_t kBody = 1024 * 1024;
// Longer than the server's body time-out, so its effect shows.
constexpr int kHoldSeconds = 32;
constexpr int kHolders = 1100;
constexpr int kPosts = 200;

// The loopback address of the i-th peer.
std::string peer(int i) {
  return http_loopback_client(2 + i / 32);
}

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Peers the server has closed (a read returns the end or an error).
int closed_by_server(const std::vector<int>& fds) {
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (poll(&p, 1, 0) > 0 && recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) ++closed;
  }
  return closed;
}

void report(const char* step, pid_t pid, const std::vector<int>& peers) {
  ProcStatus s = proc_status(pid);
  printf("%-44s  VmRSS %7.1f MB  VmHWM %7.1f MB  fds %5d  peers closed %4d of %zu\n", step,
         s.rss_kb / 1024.0, s.hwm_kb / 1024.0, s.fds, closed_by_server(peers), peers.size());
  fflush(stdout);
}

double helo_ms(int port) {
  auto start = Clock::now();
  HttpReply reply = http_raw(port, http_request_text("GET", "/api/helo"), "127.0.0.1", 5000);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return reply.status == 200 ? ms : -1;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

}  // namespace

int main(int argc, char** argv) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;  // ours and the server's: every peer can be held
  setrlimit(RLIMIT_NOFILE, &limit);
  std::string server = argc > 1 ? argv[1] : bin_path("tervoland");
  TempDir dir;
  std::string db = dir.file("peers.db");
  fixture_db_create(db, kTervolanDbSchemaVersion);
  fixture_db_exec(db, "INSERT INTO users (id, name, pass) VALUES (1, 'alice', '" +
                          *tervolan_password_hash("wonder") + "')");
  int port = free_port();
  ChildProcess child({server, "--db-path", db, "--port", std::to_string(port)});
  if (!child.wait_for_output("listening on port")) {
    fprintf(stderr, "server did not start: %s\n", child.err().c_str());
    return 1;
  }
  printf("server %s, descriptor limit %llu\n", server.c_str(),
         static_cast<unsigned long long>(limit.rlim_cur));
  std::vector<int> peers;
  report("started", child.pid(), peers);

  for (int i = 0; i < kIdlePeers; ++i)
    peers.push_back(http_send_only(port, i % 2 ? "GET /api/helo HTTP/1.1\r\nHost: h\r\nX-A: " : "",
                                   "127.0.0.1", peer(i)));
  sleep_ms(1000);
  report("1,000 idle/dribbling peers", child.pid(), peers);
  printf("  GET /api/helo meanwhile: %.1f ms (-1: not answered)\n", helo_ms(port));
  sleep_ms(16000);
  report("  16 s later", child.pid(), peers);
  close_all(peers);
  sleep_ms(1500);
  report("  peers gone", child.pid(), peers);

  GCharPtr credentials(g_base64_encode(reinterpret_cast<const guchar*>("alice:wonder"), 12));
  const std::string head =
      "POST /api/data HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " +
      std::string(credentials.get()) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string body = head + "{\"mac\":\"" + std::string(kBody - 9, 'a');  // one byte short
  std::vector<size_t> sent(kStalledBodies, 0);
  for (int i = 0; i < kStalledBodies; ++i)
    peers.push_back(http_send_only(port, "", "127.0.0.1", peer(i)));
  auto start = Clock::now();
  for (bool pending = true; pending && Clock::now() - start < std::chrono::seconds(20);) {
    pending = false;
    bool moved = false;
    for (int i = 0; i < kStalledBodies; ++i) {
      if (sent[i] >= body.size()) continue;
      ssize_t n =
          send(peers[i], body.data() + sent[i], body.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sent[i] = body.size() + 1;  // the server closed it
      moved = moved || n > 0;
      pending = pending || sent[i] < body.size();
    }
    if (!moved) sleep_ms(1);  // leave the CPU to the server
  }
  int whole = 0;
  for (size_t n : sent) whole += n == body.size();
  printf("  %d of %d bodies sent in %.1f s\n", whole, kStalledBodies,
         std::chrono::duration<double>(Clock::now() - start).count());
  sleep_ms(1000);
  report("400 bodies stalled 1 byte short of 1 MiB", child.pid(), peers);
  printf("  GET /api/helo meanwhile: %.1f ms (-1: not answered)\n", helo_ms(port));
  sleep_ms(kHoldSeconds * 1000);
  report("  32 s after sending", child.pid(), peers);
  close_all(peers);
  sleep_ms(2000);
  report("  peers gone", child.pid(), peers);

  const std::string post = http_request_text(
      "POST", "/api/data", "alice:wonder", R"({"mac":"a1a1a1a1a1a1","T":21.5,"P":101325,"H":45})");
  http_raw(port, post);  // the sensor's login is known from its earlier posts
  for (int i = 0; i < kHolders; ++i) {
    std::string login =
        i % 2 ? "Authorization: Basic " + http_base64("alice:guess" + std::to_string(i)) + "\r\n"
              : "";
    peers.push_back(http_send_only(
        port, "POST /api/data HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n" + login + "\r\n",
        "127.0.0.1", peer(i)));
  }
  int served = 0;
  auto posts = Clock::now();
  for (int i = 0; i < kPosts; ++i)
    served +=
        http_raw(port, post, "127.0.0.1", 10000, http_loopback_client(200 + i % 50)).status == 200;
  printf("  %d of %d sensor posts served beside %d peers without a login holding bodies, %.1f s\n",
         served, kPosts, kHolders, std::chrono::duration<double>(Clock::now() - posts).count());
  report("1,100 peers without a login, bodies held", child.pid(), peers);
  close_all(peers);
  return 0;
}
