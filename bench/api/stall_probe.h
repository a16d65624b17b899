// Tools of the read benchmarks: a reader that takes a long reply off the socket without keeping
// it, and a probe that keeps asking a server for GET /api/helo from another thread, to tell how
// long the server left other requests waiting while it answered a long one.
#pragma once

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"

// A reply read to its end and thrown away as it came, with what tells it was whole.
struct StreamedReply {
  int status = 0;
  size_t bytes = 0;    // of the body
  long long rows = 0;  // entries: the times "{\"age\":" occurs in the body
  std::string tail;    // the body's last bytes
  double ms = 0;       // from the request to the last byte
};

inline double bench_now_ms() {
  return g_get_monotonic_time() / 1000.0;
}

// Sends GET `target` with Basic `credentials` and reads the reply until the server closes.
inline StreamedReply read_streamed(int port, const std::string& target,
                                   const std::string& credentials) {
  StreamedReply reply;
  double start = bench_now_ms();
  int fd = http_send_only(port, http_request_text("GET", target, credentials));
  if (fd < 0) return reply;
  static const std::string kEntry = "{\"age\":";
  std::string carry, head;
  bool in_body = false;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    std::string chunk(buffer, static_cast<size_t>(n));
    if (!in_body) {
      head += chunk;
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      if (head.size() > 12) reply.status = std::atoi(head.c_str() + 9);
      chunk = head.substr(end + 4);
    }
    reply.bytes += chunk.size();
    std::string text = carry + chunk;
    for (size_t at = text.find(kEntry); at != std::string::npos; at = text.find(kEntry, at + 1))
      ++reply.rows;
    // Keep what could begin an entry cut by the chunk's end (never a whole one).
    carry = text.substr(text.size() - std::min(text.size(), kEntry.size() - 1));
    reply.tail = (reply.tail + chunk)
                     .substr((reply.tail + chunk).size() -
                             std::min((reply.tail + chunk).size(), size_t{16}));
  }
  close(fd);
  reply.ms = bench_now_ms() - start;
  return reply;
}

// Asks for GET /api/helo one request after another (a millisecond apart) until stopped; the
// longest answer is how long the server kept a request waiting.
class StallProbe {
 public:
  explicit StallProbe(int port) : port_(port) {
    thread_ = std::thread([this] {
      while (!stop_) {
        double start = bench_now_ms();
        HttpReply reply =
            http_raw(port_, http_request_text("GET", "/api/helo"), "127.0.0.1", 60000);
        double took = bench_now_ms() - start;
        if (reply.status == 200) {
          std::lock_guard<std::mutex> lock(mutex_);
          waits_.push_back(took);
        }
        g_usleep(1000);
      }
    });
  }
  ~StallProbe() { stop(); }
  // Stops the probe (after its request in flight is answered).
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The longest answer; the one that `fraction` of the answers did not exceed (0.99: the 99th
  // percentile), which a busy machine's scheduling moves less than the longest.
  double longest_ms() const { return quantile_ms(1.0); }
  double quantile_ms(double fraction) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waits_.empty()) return 0;
    std::vector<double> sorted = waits_;
    std::sort(sorted.begin(), sorted.end());
    size_t at = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
  }
  int answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(waits_.size());
  }

 private:
  int port_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<double> waits_;
  std::thread thread_;
};
