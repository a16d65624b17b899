// Failed logins slow down their address and their (name, address) pair; nobody elsewhere can
// lock a name's owner out.
#include "server/api/login_throttle.h"

#include <gtest/gtest.h>

#include "common/c_ptr.h"

namespace {

constexpr gint64 kSecond = G_USEC_PER_SEC;

TEST(LoginThrottle, PairsWaitAfterTheirFreeFailuresAndTwiceAsLongEachTime) {
  TervolanLoginThrottle throttle;
  gint64 now = 1000 * kSecond;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(throttle.wait_us("alice", "127.0.1.9", now), 0) << i;
    throttle.failed("alice", "127.0.1.9", now);
  }
  EXPECT_EQ(throttle.wait_us("alice", "127.0.1.9", now), 0);  // five free failures
  throttle.failed("alice", "127.0.1.9", now);
  EXPECT_EQ(throttle.wait_us("alice", "127.0.1.9", now), kSecond);
  now += kSecond;
  throttle.failed("alice", "127.0.1.9", now);
  EXPECT_EQ(throttle.wait_us("alice", "127.0.1.9", now), 2 * kSecond);
  // Another name from there, and alice from elsewhere, are checked at once.
  EXPECT_EQ(throttle.wait_us("bob", "127.0.1.9", now), 0);
  EXPECT_EQ(throttle.wait_us("alice", "127.0.1.7", now), 0);
  // Her right password from there clears the pair.
  throttle.succeeded("alice", "127.0.1.9");
  EXPECT_EQ(throttle.wait_us("alice", "127.0.1.9", now), 0);
  // A long quiet spell forgets the count.
  for (int i = 0; i < 7; ++i) throttle.failed("carol", "127.0.1.9", now);
  EXPECT_GT(throttle.wait_us("carol", "127.0.1.9", now), 0);
  now += 20 * 60 * kSecond;
  throttle.failed("carol", "127.0.1.9", now);
  EXPECT_EQ(throttle.wait_us("carol", "127.0.1.9", now), 0);
}

TEST(LoginThrottle, AnAddressGuessingManyNamesWaits) {
  TervolanLoginThrottle throttle;
  gint64 now = 1000 * kSecond;
  for (int i = 0; i < 20; ++i) throttle.failed("user" + std::to_string(i), "127.0.1.9", now);
  EXPECT_EQ(throttle.wait_us("anyone", "127.0.1.9", now), 0);
  throttle.failed("user99", "127.0.1.9", now);
  EXPECT_EQ(throttle.wait_us("anyone", "127.0.1.9", now), kSecond);
  EXPECT_EQ(throttle.wait_us("anyone", "127.0.1.8", now), 0);
  // The waits stop at the ceiling.
  for (int i = 0; i < 40; ++i) throttle.failed("x", "127.0.1.9", now);
  EXPECT_EQ(throttle.wait_us("anyone", "127.0.1.9", now), 5 * 60 * kSecond);
}

TEST(LoginThrottle, ANameUnderAttackKeepsItsOwnersAddressFree) {
  TervolanLoginThrottle throttle;
  gint64 now = 1000 * kSecond;
  // Many addresses, a few guesses each: past the pressure mark each pair gets one free failure.
  for (int a = 0; a < 60; ++a)
    for (int i = 0; i < 2; ++i) throttle.failed("alice", "10.1.0." + std::to_string(a), now);
  throttle.failed("alice", "10.2.0.1", now);
  EXPECT_EQ(throttle.wait_us("alice", "10.2.0.1", now), 0);
  throttle.failed("alice", "10.2.0.1", now);
  EXPECT_EQ(throttle.wait_us("alice", "10.2.0.1", now), kSecond);
  // Her own address never failed: checked at once, however hard the name is pressed.
  EXPECT_EQ(throttle.wait_us("alice", "127.0.2.5", now), 0);
}

TEST(LoginThrottle, BooksStayBounded) {
  TervolanThrottleLimits limits;
  limits.max_entries = 100;
  TervolanLoginThrottle throttle(limits);
  gint64 now = 1000 * kSecond;
  for (int i = 0; i < 1000; ++i)
    throttle.failed("n" + std::to_string(i), "a" + std::to_string(i), now + i);
  // The newest counts are kept.
  for (int i = 0; i < 25; ++i) throttle.failed("n999", "a999", now + 1000);
  EXPECT_GT(throttle.wait_us("n999", "a999", now + 1000), 0);
}

TEST(LoginThrottle, AddressKeys) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
  };
  for (const Case& c : cases) {
    GObjectPtr<GInetAddress> address(g_inet_address_new_from_string(c.address));
    EXPECT_EQ(TervolanLoginThrottle::address_key(address.get()), c.key) << c.address;
  }
}

}  // namespace
