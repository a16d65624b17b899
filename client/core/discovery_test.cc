/*
 * Feeds fixed inputs straight to the negotiation, the reply parser and the address lookup, so no
 * server is needed. The reply tests end in the same arithmetic as the first test, with its 0
 * turned into an empty optional. The address test changes the process environment and puts the old
 * value back at its end.
 */
#include "client/core/discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "common/c_ptr.h"

namespace {

TEST(Discovery, NegotiatesHighestCommonVersion) {
  // Expected versions follow from the client's constants (3, age 1) and change with them. For {4,
  // 1}, common is min(3, 4) = 3 and lowest is max(2, 3) = 3, giving 3; with age 0 lowest becomes
  // 4, giving 0.
  struct Case {
    gint64 api, age;
    int version;
  } cases[] = {
      {3, 2, 3},
      {3, 0, 3},
      {2, 0, 2},
      {1, 0, 0},
      {1, 5, 0},
      {5, 1, 0},
      {4, 1, 3},
      {4, 0, 0},
      // Found by fuzzing: api - age beyond 64 bits wrapped round to a small lowest version.
      {3, G_MININT64, 0},
      {3, G_MININT64 + 3, 0},
      {G_MININT64, 1, 0},
      {G_MAXINT64, -1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tervolan_negotiate_api(c.api, c.age), c.version) << c.api << "/" << c.age;
}

TEST(Discovery, HeloReply) {
  EXPECT_EQ(tervolan_parse_helo(R"({"application":"tervolan","api":3,"revision":0,"age":2})"), 3);
  EXPECT_EQ(tervolan_parse_helo(R"({"application":"tervolan","api":2,"age":0})"), 2);
  EXPECT_EQ(tervolan_parse_helo(R"({"application":"tervolan","api":4,"age":1})"), 3);
  EXPECT_FALSE(
      tervolan_parse_helo(R"({"application":"tervolan","api":3,"age":-9223372036854775808})"));
  // The first two fail on the application name before any negotiation; api 1 is below the client's
  // lowest, 2.
  for (const char* body : {R"({"api":3,"age":2})", R"({"application":"other","api":3,"age":2})",
                           R"({"application":"tervolan","api":1,"age":1})",
                           R"({"application":"tervolan"})", R"([1,2])", "not json", ""})
    EXPECT_FALSE(tervolan_parse_helo(body)) << body;
}

// Any host on the network may answer the scan; a deeply nested body must not reach the
// recursive parser.
TEST(Discovery, DeeplyNestedHeloIsRefused) {
  EXPECT_FALSE(tervolan_parse_helo(std::string(100000, '[')));
  EXPECT_FALSE(tervolan_parse_helo(R"({"application":"tervolan","api":3,"age":2,"x":)" +
                                   std::string(100000, '{')));
}

TEST(Discovery, LanAddressFromEnvironment) {
  const char* saved = g_getenv("TERVOLAN_LAN_ADDRESS");
  // Copied because g_setenv() may invalidate the string g_getenv() returned.
  std::string keep = saved ? saved : "";
  g_setenv("TERVOLAN_LAN_ADDRESS", "127.0.0.1", TRUE);
  GObjectPtr<GInetAddress> address(tervolan_get_my_ip());
  ASSERT_TRUE(address);
  GCharPtr text(g_inet_address_to_string(address.get()));
  EXPECT_STREQ(text.get(), "127.0.0.1");
  // A valid address of the wrong family gives null, with no fallback to the host name lookup.
  g_setenv("TERVOLAN_LAN_ADDRESS", "::1", TRUE);
  EXPECT_FALSE(GObjectPtr<GInetAddress>(tervolan_get_my_ip()));
  g_setenv("TERVOLAN_LAN_ADDRESS", "nonsense", TRUE);
  EXPECT_FALSE(GObjectPtr<GInetAddress>(tervolan_get_my_ip()));
  if (saved)
    g_setenv("TERVOLAN_LAN_ADDRESS", keep.c_str(), TRUE);
  else
    g_unsetenv("TERVOLAN_LAN_ADDRESS");
}

}  // namespace
