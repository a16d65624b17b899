// The libsoup network against loopback peers on threads: a plain exchange, refused and invalid
// addresses, peers that stay silent, trickle or never end, a compression bomb, and the object
// destroyed with requests in flight.
#include "client/core/http_soup.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/c_ptr.h"
#include "tests/support/gzip.h"
#include "tests/support/proc_status.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// A loopback HTTP peer: accepts on 127.0.0.1 and hands each connection to `serve`, one at a
// time, on its own thread. Serve functions check stopping() so the peer always ends.
class Peer {
 public:
  using Serve = std::function<void(int fd, Peer& peer)>;

  explicit Peer(Serve serve) : serve_(std::move(serve)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listen_fd_, 8) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~Peer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool stopping() const { return stop_; }
  // Waits `ms`; false when the peer is being stopped.
  bool pause(int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stop_;
  }
  // The last request head and body received.
  std::string request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }
  // True once the client has closed a connection this peer was writing to or waiting on.
  bool saw_close() const { return saw_close_; }

  // Reads one request (head and Content-Length body) and keeps it; false on close or stop.
  bool read_request(int fd) {
    std::string text;
    size_t head_end = std::string::npos;
    size_t want = 0;
    char buffer[4096];
    while (head_end == std::string::npos || text.size() < head_end + 4 + want) {
      if (!wait_readable(fd)) return false;
      ssize_t count = recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) {
        saw_close_ = true;
        return false;
      }
      text.append(buffer, static_cast<size_t>(count));
      if (head_end == std::string::npos &&
          (head_end = text.find("\r\n\r\n")) != std::string::npos) {
        std::string head = text.substr(0, head_end);
        GCharPtr lower(g_ascii_strdown(head.c_str(), -1));
        const char* length = strstr(lower.get(), "content-length:");
        if (length) want = strtoul(length + 15, nullptr, 10);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    request_ = text;
    return true;
  }

  // Writes all of `data`; false once the client has gone.
  bool write(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size() && !stop_) {
      pollfd poll_fd{fd, POLLOUT, 0};
      if (poll(&poll_fd, 1, 50) <= 0) continue;
      ssize_t count = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (count <= 0) {
        saw_close_ = true;
        return false;
      }
      done += static_cast<size_t>(count);
    }
    return !stop_;
  }

  // Holds the connection without a word until the client closes it or the peer stops.
  void stay_silent(int fd) {
    char byte;
    while (wait_readable(fd))
      if (recv(fd, &byte, 1, 0) <= 0) {
        saw_close_ = true;
        return;
      }
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd poll_fd{fd, POLLIN, 0};
      if (poll(&poll_fd, 1, 50) > 0) return true;
    }
    return false;
  }

  void run() {
    while (!stop_) {
      pollfd poll_fd{listen_fd_, POLLIN, 0};
      if (poll(&poll_fd, 1, 50) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      serve_(fd, *this);
      close(fd);
    }
  }

  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> saw_close_{false};
  std::mutex mutex_;
  std::string request_;
};

// Answers the request with `reply` as it stands.
Peer::Serve answer(std::string reply) {
  return [reply](int fd, Peer& peer) {
    if (peer.read_request(fd)) peer.write(fd, reply);
  };
}

// Sends `head`, then `body` one byte every `every_ms`.
Peer::Serve trickle(std::string head, std::string body, int every_ms) {
  return [head, body, every_ms](int fd, Peer& peer) {
    if (!peer.read_request(fd) || !peer.write(fd, head)) return;
    for (char byte : body)
      if (!peer.pause(every_ms) || !peer.write(fd, std::string(1, byte))) return;
  };
}

// `text` gzip-compressed.
std::string gzip_of(const std::string& text) {
  GObjectPtr<GZlibCompressor> compressor(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 6));
  std::string out;
  char buffer[64 * 1024];
  gsize at = 0;
  for (;;) {
    gsize read = 0, written = 0;
    GConverterResult result = g_converter_convert(
        G_CONVERTER(compressor.get()), text.data() + at, text.size() - at, buffer, sizeof buffer,
        G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    out.append(buffer, written);
    at += read;
    if (result == G_CONVERTER_FINISHED || result == G_CONVERTER_ERROR) break;
  }
  return out;
}

// Lets the kernel start this process's peak resident size afresh; false where it may not.
bool reset_peak_memory() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  bool done = ::write(fd, "5", 1) == 1;
  close(fd);
  return done;
}

class HttpSoupTest : public ::testing::Test {
 protected:
  HttpSoupTest() : http_(tervolan_http_soup_new()) {}

  // Sends `request` and runs the main loop until its callback came (at most 10 s); counts the
  // ticks of a 50 ms timer meanwhile, to show the loop kept running.
  TervolanHttpReply run(TervolanHttpRequest request) {
    TervolanHttpReply reply{999, "", "no callback"};
    bool called = false;
    bool inside_send = true;
    ticks_ = 0;
    const auto start = Clock::now();
    http_->send(std::move(request), [&](TervolanHttpReply got) {
      EXPECT_FALSE(inside_send) << "the callback ran inside send()";
      EXPECT_FALSE(called) << "the callback ran twice";
      called = true;
      reply = std::move(got);
    });
    inside_send = false;
    spin_until([&] { return called; }, 10000);
    seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    return reply;
  }

  // Runs the main loop until `done()` or `limit_ms` has passed.
  void spin_until(const std::function<bool()>& done, guint limit_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    guint ticker = g_timeout_add(50, on_tick, this);
    // The ticker wakes the loop at least every 50 ms, so the limit is kept.
    while (!done() && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(ticker);
  }

  static gboolean on_tick(gpointer data) {
    ++static_cast<HttpSoupTest*>(data)->ticks_;
    return G_SOURCE_CONTINUE;
  }

  std::unique_ptr<TervolanHttp> http_;
  double seconds_ = 0;
  int ticks_ = 0;
};

TEST_F(HttpSoupTest, ExchangeCarriesTheRequestAndReturnsTheWholeReply) {
  struct Case {
    const char* name;
    std::string reply;
    gsize max_body;
    guint status;
    std::string body;
    std::string error;
  } cases[] = {
      {"created", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nab\0cd"s, 5, 201, "ab\0cd"s,
       ""},
      // No libsoup authentication manager: a refusal is the caller's to handle.
      {"refused login",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n"
       "Content-Length: 2\r\n\r\nno",
       kTervolanReplySmall, 401, "no", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 3,
       200, "abc", ""},
      {"announced length over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", 5,
       0, "", "The reply is larger than 5 bytes"},
      {"chunked body over the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5,
       0, "", "The reply is larger than 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(answer(c.reply));
    TervolanHttpRequest request;
    request.method = "POST";
    request.url = peer.url("/api/data?device=7");
    request.headers = {{"Authorization", "Basic YTpi"}, {"X-Tervolan", "yes"}};
    request.body = R"({"a":1.5})";
    request.max_body = c.max_body;
    TervolanHttpReply reply = run(request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.error, c.error);
    std::string seen = peer.request();
    EXPECT_EQ(seen.rfind("POST /api/data?device=7 HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("\r\nAuthorization: Basic YTpi\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nX-Tervolan: yes\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.substr(seen.find("\r\n\r\n") + 4), R"({"a":1.5})");
  }
}

TEST_F(HttpSoupTest, UnreachableOrInvalidAddressesFailOnTheLoop) {
  // A port that was free a moment ago: nothing listens there.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  for (const std::string& url : {closed, "not a url"s, "ftp://127.0.0.1/"s}) {
    SCOPED_TRACE(url);
    TervolanHttpRequest request;
    request.url = url;
    request.deadline_ms = 5000;
    TervolanHttpReply reply = run(request);
    EXPECT_EQ(reply.status, 0u);
    EXPECT_FALSE(reply.error.empty());
    EXPECT_EQ(reply.error.find("did not answer"), std::string::npos) << reply.error;
    EXPECT_LT(seconds_, 3.0);
  }
}

TEST_F(HttpSoupTest, SilentAndTricklingPeersFailByTheirTimeOut) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  struct Case {
    const char* name;
    Peer::Serve serve;
    guint deadline_ms;
    guint idle_ms;
    std::string error;
    double at_least;
  } cases[] = {
      {"silent", [](int fd, Peer& peer) { peer.stay_silent(fd); }, 600, 0,
       "The server did not answer within 0.6 s", 0.55},
      {"head a byte at a time", trickle("", head, 300), 1000, 0,
       "The server did not answer within 1 s", 0.95},
      {"body a byte at a time", trickle(head, std::string(1000, 'x'), 300), 1000, 0,
       "The server did not answer within 1 s", 0.95},
      {"head then silence", trickle(head, "x", 20000), 20000, 300,
       "The server sent nothing for 0.3 s", 0.28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.serve);
    TervolanHttpRequest request;
    request.url = peer.url("/api/helo");
    request.deadline_ms = c.deadline_ms;
    request.idle_timeout_ms = c.idle_ms;
    TervolanHttpReply reply = run(request);
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_GE(seconds_, c.at_least);
    EXPECT_LT(seconds_, c.at_least + 2.0);  // near the limit, not forever
    EXPECT_GE(ticks_, static_cast<int>(c.at_least / 0.05) / 2) << "the main loop was held";
  }
}

TEST_F(HttpSoupTest, IdleTimeOutStartsAgainWithEachPiece) {
  Peer peer(trickle("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "steady", 100));
  TervolanHttpRequest request;
  request.url = peer.url("/api/helo");
  request.idle_timeout_ms = 400;
  TervolanHttpReply reply = run(request);
  EXPECT_EQ(reply.status, 200u) << reply.error;
  EXPECT_EQ(reply.body, "steady");
}

// The peak resident size of this process, in MB, since reset_peak_memory().
long peak_mb() {
  return proc_status(getpid()).hwm_kb / 1024;
}

TEST_F(HttpSoupTest, EndlessBodyFailsAtTheBoundAndDropsTheConnection) {
  const std::string block(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
  } cases[] = {
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", block},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + block + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&c](int fd, Peer& peer) {
      if (!peer.read_request(fd) || !peer.write(fd, c.head)) return;
      while (peer.write(fd, c.piece)) {
      }
    });
    reset_peak_memory();
    TervolanHttpRequest request;
    request.url = peer.url("/api/devices");
    request.deadline_ms = 10000;
    request.max_body = 1 << 20;
    TervolanHttpReply reply = run(request);
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.error, "The reply is larger than 1048576 bytes");
    EXPECT_LT(seconds_, 5.0);
    EXPECT_LT(peak_mb(), 100);
    // The connection is closed, not drained: the peer's writes fail soon.
    spin_until([&] { return peer.saw_close(); }, 3000);
    EXPECT_TRUE(peer.saw_close());
  }
}

TEST_F(HttpSoupTest, CompressedBodiesAreBoundedAfterDecoding) {
  struct Case {
    gsize plain;
    bool fits;
  } cases[] = {{100 * 1024, true}, {200u << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string packed = test_gzip_of_zeros(c.plain);
    ASSERT_LT(packed.size(), 1u << 20);
    Peer peer(answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                     std::to_string(packed.size()) + "\r\n\r\n" + packed));
    reset_peak_memory();
    TervolanHttpRequest request;
    request.url = peer.url("/api/export");
    request.max_body = 1 << 20;
    TervolanHttpReply reply = run(request);
    if (c.fits) {
      EXPECT_EQ(reply.status, 200u) << reply.error;
      EXPECT_EQ(reply.body, std::string(c.plain, '\0'));
    } else {
      EXPECT_EQ(reply.status, 0u);
      EXPECT_EQ(reply.error, "The reply is larger than 1048576 bytes");
      EXPECT_LT(seconds_, 5.0);
      EXPECT_LT(peak_mb(), 100);
    }
  }
}

// Even where a large body is allowed (an export), a compressed one that unpacks to far more
// than came over the wire is refused soon after the first few megabytes; a real reply, which
// packs far less tightly, passes whole.
TEST_F(HttpSoupTest, CompressionBombsAreRefusedByTheirRatio) {
  std::string records;
  for (int i = 0; records.size() < (12u << 20); ++i)
    records += "{\"age\":" + std::to_string(i * 10) +
               ",\"T\":" + std::to_string(20 + i % 97 * 0.1) +
               ",\"P\":" + std::to_string(101000 + i * 7 % 613) + "},";
  struct Case {
    const char* what;
    std::string packed;
    gsize plain;
    bool passes;
  } cases[] = {
      {"records", gzip_of(records), records.size(), true},
      {"256 MiB of zeros", test_gzip_of_zeros(256u << 20), 256u << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                     std::to_string(c.packed.size()) + "\r\n\r\n" + c.packed));
    TervolanHttpRequest request;
    request.url = peer.url("/api/data");
    request.max_body = kTervolanReplyExport;
    gsize taken = 0;
    request.body_sink = [&taken](std::string_view piece) -> std::optional<std::string> {
      taken += piece.size();
      return std::nullopt;
    };
    TervolanHttpReply reply = run(request);
    EXPECT_EQ(reply.body, "");
    if (c.passes) {
      EXPECT_LT(c.plain / c.packed.size(), kTervolanMostUnpackRatio);
      EXPECT_EQ(reply.status, 200u) << reply.error;
      EXPECT_EQ(taken, c.plain);
    } else {
      EXPECT_EQ(reply.status, 0u);
      EXPECT_EQ(reply.error,
                "The reply unpacks to more than 100 times its compressed size; refused as a "
                "compression bomb");
      // Stopped a little past the free allowance, not at the end.
      EXPECT_LT(taken, kTervolanUnpackFreeBytes + (1u << 20));
    }
  }
}

// A sink takes a good reply's body piece by piece as it arrives, and may stop it; any other
// reply is kept whole for its message.
TEST_F(HttpSoupTest, ABodySinkTakesAGoodReplyAsItArrives) {
  const std::string body(3u << 20, 'r');
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::string> stop;  // what the sink answers to its first piece
    guint status;
    std::string reply_body;
    std::string error;
    bool sunk;
  } cases[] = {
      {"good reply",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       std::nullopt, 200, "", "", true},
      {"sink stops it",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       "Unable to write data: disk full", 0, "", "Unable to write data: disk full", false},
      {"refusal", "HTTP/1.1 403 Forbidden\r\nContent-Length: 15\r\n\r\n{\"message\":\"x\"}",
       std::nullopt, 403, R"({"message":"x"})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(answer(c.reply));
    TervolanHttpRequest request;
    request.url = peer.url("/api/data");
    request.max_body = kTervolanReplyExport;
    std::string sunk;
    int pieces = 0;
    request.body_sink = [&](std::string_view piece) -> std::optional<std::string> {
      ++pieces;
      sunk.append(piece);
      return c.stop;
    };
    TervolanHttpReply reply = run(request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply_body);
    EXPECT_EQ(reply.error, c.error);
    if (c.sunk) {
      EXPECT_EQ(sunk, body);
      EXPECT_GT(pieces, 1);  // never gathered into one piece
    } else {
      EXPECT_LE(pieces, 1);
    }
  }
}

TEST_F(HttpSoupTest, DestroyedWithRequestsInFlightNeverCalls) {
  Peer silent([](int fd, Peer& peer) { peer.stay_silent(fd); });
  Peer endless([](int fd, Peer& peer) {
    if (!peer.read_request(fd) || !peer.write(fd, "HTTP/1.1 200 OK\r\n\r\n")) return;
    while (peer.write(fd, std::string(4096, 'x')) && peer.pause(5)) {
    }
  });
  for (guint after_ms : {0u, 100u, 300u}) {
    SCOPED_TRACE(after_ms);
    http_ = tervolan_http_soup_new();
    int calls = 0;
    for (Peer* peer : {&silent, &endless}) {
      TervolanHttpRequest request;
      request.url = peer->url("/api/helo");
      request.deadline_ms = after_ms + 200;  // passes after the destruction, too
      request.max_body = 64u << 20;
      http_->send(request, [&calls](TervolanHttpReply) { ++calls; });
    }
    bool destroyed = false;
    spin_until([&] { return destroyed; }, after_ms);
    http_.reset();
    destroyed = true;
    spin_until([] { return false; }, 400);
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(HttpSoupTest, CallbackMayDestroyTheNetworkWithOthersPending) {
  Peer silent([](int fd, Peer& peer) { peer.stay_silent(fd); });
  Peer quick(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  int silent_calls = 0;
  bool quick_called = false;
  TervolanHttpRequest waiting;
  waiting.url = silent.url("/api/helo");
  waiting.deadline_ms = 300;
  http_->send(waiting, [&](TervolanHttpReply) { ++silent_calls; });
  TervolanHttpRequest answered;
  answered.url = quick.url("/api/helo");
  http_->send(answered, [&](TervolanHttpReply reply) {
    EXPECT_EQ(reply.body, "ok");
    quick_called = true;
    http_.reset();
  });
  spin_until([&] { return quick_called; }, 5000);
  ASSERT_TRUE(quick_called);
  spin_until([] { return false; }, 500);
  EXPECT_EQ(silent_calls, 0);
}

}  // namespace
