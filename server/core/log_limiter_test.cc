#include "server/core/log_limiter.h"

#include <gtest/gtest.h>

#include "common/c_ptr.h"

namespace {

constexpr gint64 kSecond = G_USEC_PER_SEC;

// How many of `lines` lines at `now` pass.
int passed(TervolanLogLimiter& limiter, const std::string& peer, const std::string& position,
           int lines, gint64 now) {
  int count = 0;
  for (int i = 0; i < lines; ++i) count += limiter.admit(peer, position, now).has_value();
  return count;
}

TEST(LogLimiter, BurstThenTrickleAndTheDroppedCount) {
  TervolanLogLimiter limiter;  // 20 at once, then 10 a minute
  gint64 t = 1000 * kSecond;
  EXPECT_EQ(passed(limiter, "p", "a.cc:1", 100, t), 20);
  // One token every 6 s.
  EXPECT_FALSE(limiter.admit("p", "a.cc:1", t + 5 * kSecond));
  EXPECT_EQ(limiter.admit("p", "a.cc:1", t + 6 * kSecond), std::optional<guint64>(81));
  EXPECT_EQ(limiter.admit("p", "a.cc:1", t + 6 * kSecond), std::nullopt);
  EXPECT_EQ(limiter.admit("p", "a.cc:1", t + 12 * kSecond), std::optional<guint64>(1));
  // An hour later the burst is back, never more.
  EXPECT_EQ(passed(limiter, "p", "a.cc:1", 100, t + 3600 * kSecond), 20);
  // Over ten minutes of steady flooding, about ten lines a minute get through.
  int through = 0;
  for (gint64 ms = 0; ms < 600000; ms += 100)
    through += limiter.admit("p", "a.cc:1", t + 7200 * kSecond + ms * 1000).has_value();
  EXPECT_GE(through, 20 + 99);
  EXPECT_LE(through, 20 + 100);
}

TEST(LogLimiter, PeersAndPositionsAreCountedApart) {
  TervolanLogLimiter limiter({.burst = 2, .per_minute = 1, .max_keys = 100});
  EXPECT_EQ(passed(limiter, "p", "a.cc:1", 5, 0), 2);
  EXPECT_EQ(passed(limiter, "p", "a.cc:2", 5, 0), 2);
  EXPECT_EQ(passed(limiter, "q", "a.cc:1", 5, 0), 2);
  // The key is the pair, not the joined text.
  EXPECT_EQ(passed(limiter, "pa", ".cc:1", 5, 0), 2);
  EXPECT_EQ(limiter.size(), 4u);
}

TEST(LogLimiter, TableStaysBounded) {
  TervolanLogLimiter limiter({.burst = 2, .per_minute = 60, .max_keys = 8});
  for (int i = 0; i < 8; ++i) limiter.admit("p" + std::to_string(i), "a.cc:1", 0);
  EXPECT_EQ(limiter.size(), 8u);
  // The table is full of keys in use: new peers share one bucket instead of growing it.
  EXPECT_EQ(passed(limiter, "n1", "a.cc:1", 5, 0) + passed(limiter, "n2", "a.cc:1", 5, 0), 2);
  EXPECT_EQ(limiter.size(), 8u);
  // Once the old keys have filled up again they make room.
  EXPECT_EQ(passed(limiter, "n3", "a.cc:1", 5, 60 * kSecond), 2);
  EXPECT_EQ(limiter.size(), 1u);
  for (int i = 0; i < 5000; ++i) limiter.admit("x" + std::to_string(i), "a.cc:1", 61 * kSecond);
  EXPECT_LE(limiter.size(), 8u);
}

TEST(LogLimiter, PeerKeys) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::1"},
  };
  for (const Case& c : cases) {
    GObjectPtr<GSocketAddress> address(g_inet_socket_address_new_from_string(c.address, 80));
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(tervolan_log_peer_key(address.get()), c.key) << c.address;
  }
}

}  // namespace
