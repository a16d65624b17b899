/*
 * Rations log lines with token buckets kept per peer and source position. admit() finds or creates
 * the bucket, and take() refills it for the time passed before charging one line or counting a
 * drop. When the table is full, prune() runs first, and a new key that still finds no room draws
 * on one shared bucket. Nothing here locks, so calls on one limiter must not overlap.
 */
#include "server/core/log_limiter.h"

#include <algorithm>

#include "common/c_ptr.h"

TervolanLogLimiter::TervolanLogLimiter() : TervolanLogLimiter(Rules{}) {}

TervolanLogLimiter::TervolanLogLimiter(Rules rules) : rules_(rules) {}

void TervolanLogLimiter::refill(Bucket& bucket, gint64 now_us) const {
  gint64 elapsed = std::max<gint64>(now_us - bucket.updated_us, 0);
  // With the default rules an empty bucket lacks 1,200,000,000 units, so a gap of 120,000,001
  // microseconds or more fills it outright, while shorter gaps add 10 units per microsecond. A
  // rate of zero skips the division and earns nothing.
  gint64 missing = capacity() - bucket.credit;
  // Compared before multiplying, so that a bucket left alone for years cannot overflow.
  if (rules_.per_minute > 0 && elapsed >= missing / rules_.per_minute + 1)
    bucket.credit = capacity();
  else
    bucket.credit += elapsed * rules_.per_minute;
  bucket.updated_us = now_us;
}

std::optional<guint64> TervolanLogLimiter::take(Bucket& bucket, gint64 now_us) {
  refill(bucket, now_us);
  if (bucket.credit < kLineCost) {
    ++bucket.dropped;
    return std::nullopt;
  }
  bucket.credit -= kLineCost;
  guint64 dropped = bucket.dropped;
  bucket.dropped = 0;
  return dropped;
}

void TervolanLogLimiter::prune(gint64 now_us) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now_us);
    it = it->second.credit >= capacity() ? buckets_.erase(it) : std::next(it);
  }
}

std::optional<guint64> TervolanLogLimiter::admit(const std::string& peer,
                                                 const std::string& position, gint64 now_us) {
  std::string key = peer;
  // The NUL keeps "p" with "a.cc:1" apart from "pa" with ".cc:1", which would otherwise join to
  // the same text.
  key.append(1, '\0').append(position);
  auto found = buckets_.find(key);
  if (found != buckets_.end()) return take(found->second, now_us);
  if (buckets_.size() >= rules_.max_keys) prune(now_us);
  if (buckets_.size() >= rules_.max_keys) {
    if (!overflow_used_) {
      // Filled only once: later newcomers get whatever credit is left, so a new key brings no
      // fresh burst here.
      overflow_ = Bucket{capacity(), now_us, 0};
      overflow_used_ = true;
    }
    return take(overflow_, now_us);
  }
  Bucket& bucket = buckets_[key];
  bucket = Bucket{capacity(), now_us, 0};
  return take(bucket, now_us);
}

std::string tervolan_log_peer_key(GSocketAddress* address) {
  if (!G_IS_INET_SOCKET_ADDRESS(address)) return "unknown";
  GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
  // Loopback ::1 skips the prefix cut below, which would turn it into ::/64.
  if (g_inet_address_get_family(inet) == G_SOCKET_FAMILY_IPV6 &&
      !g_inet_address_get_is_loopback(inet)) {
    const guint8* bytes = g_inet_address_to_bytes(inet);
    // An IPv4 client reaching an IPv6 socket keeps its own address.
    static constexpr guint8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, bytes)) {
      GObjectPtr<GInetAddress> v4(g_inet_address_new_from_bytes(bytes + 12, G_SOCKET_FAMILY_IPV4));
      GCharPtr text(g_inet_address_to_string(v4.get()));
      return text.get();
    }
    guint8 network[16] = {};
    std::copy(bytes, bytes + 8, network);
    GObjectPtr<GInetAddress> prefix(g_inet_address_new_from_bytes(network, G_SOCKET_FAMILY_IPV6));
    GCharPtr text(g_inet_address_to_string(prefix.get()));
    return std::string(text.get()) + "/64";
  }
  GCharPtr text(g_inet_address_to_string(inet));
  return text.get();
}
