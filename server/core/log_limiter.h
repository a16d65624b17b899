// TervolanLogLimiter: bounds the rate of log lines that peers can cause, so that nobody can fill
// the disk through the server log (a missing file or a failed login per request). Each
// (peer, source position) pair has a token bucket: a burst of lines passes, then a steady trickle;
// the line let through after a gap says how many were dropped meanwhile.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

class TervolanLogLimiter {
 public:
  // How many lines a key may log at once, how many more it earns per minute, and how many keys
  // are remembered.
  struct Rules {
    gint64 burst = 20;
    gint64 per_minute = 10;
    size_t max_keys = 1024;
  };

  // Uses the default rules.
  TervolanLogLimiter();
  // Uses `rules`.
  explicit TervolanLogLimiter(Rules rules);

  // Decides on one line from `peer` at source `position` at monotonic time `now_us`: nothing when
  // the line is dropped, otherwise how many lines of the same key were dropped before it.
  std::optional<guint64> admit(const std::string& peer, const std::string& position, gint64 now_us);
  // Keys remembered now (for tests).
  size_t size() const { return buckets_.size(); }

 private:
  // Tokens are counted in millionths of a minute times `per_minute`, so that refills stay exact:
  // one line costs kLineCost, and every microsecond earns `per_minute`.
  static constexpr gint64 kLineCost = 60 * G_USEC_PER_SEC;
  struct Bucket {
    gint64 credit = 0;
    gint64 updated_us = 0;
    guint64 dropped = 0;
  };

  gint64 capacity() const { return rules_.burst * kLineCost; }

  // Adds the tokens earned since the bucket was last used.
  void refill(Bucket& bucket, gint64 now_us) const;
  // Takes one token from `bucket`; nothing when it is empty (the drop is counted).
  std::optional<guint64> take(Bucket& bucket, gint64 now_us);
  // Forgets the keys whose buckets have filled up again: they would start afresh anyway.
  void prune(gint64 now_us);

  Rules rules_;
  std::unordered_map<std::string, Bucket> buckets_;
  // Shared by every new key while the table is full of keys in use (many addresses at once).
  Bucket overflow_;
  bool overflow_used_ = false;
};

// The text a log line's peer is known by: the address, with IPv6 addresses taken by their /64
// network (one host usually holds a whole one).
std::string tervolan_log_peer_key(GSocketAddress* address);
