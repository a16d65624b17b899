/*
 * Checks hashing, verification and the byte comparison against real libxcrypt output. Hashes
 * differ from call to call, so the tests look at the prefix and at whether a hash verifies, not at
 * fixed strings.
 */
#include "server/core/password.h"

#include <gtest/gtest.h>

namespace {

TEST(Password, HashIsSaltedYescryptThatVerifies) {
  std::optional<std::string> a = tervolan_password_hash("s3cret");
  std::optional<std::string> b = tervolan_password_hash("s3cret");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rfind("$y$", 0), 0u);
  // Equal passwords must give different strings, which shows that each call draws its own salt.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(tervolan_password_check("s3cret", a->c_str()), TervolanPasswordCheck::kMatch);
  EXPECT_EQ(tervolan_password_check("s3cret ", a->c_str()), TervolanPasswordCheck::kMismatch);
  EXPECT_EQ(tervolan_password_check("", a->c_str()), TervolanPasswordCheck::kMismatch);
}

// Stored values without a leading '$' skip hashing altogether, the empty one included, because its
// first byte is the terminating NUL.
TEST(Password, PlainTextRowsMatchByEquality) {
  struct Case {
    const char* password;
    const char* stored;
    TervolanPasswordCheck expected;
  } cases[] = {
      {"plain", "plain", TervolanPasswordCheck::kLegacyMatch},
      {"plain", "Plain", TervolanPasswordCheck::kMismatch},
      {"plai", "plain", TervolanPasswordCheck::kMismatch},
      // A plain password that merely starts like a hash is still compared as text.
      {"$dollar", "$dollar", TervolanPasswordCheck::kLegacyMatch},
      {"", "", TervolanPasswordCheck::kLegacyMatch},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tervolan_password_check(c.password, c.stored), c.expected) << c.stored;
}

TEST(Password, ConstantTimeCompare) {
  EXPECT_TRUE(tervolan_equal_constant_time("abc", "abc"));
  EXPECT_FALSE(tervolan_equal_constant_time("abc", "abd"));
  EXPECT_FALSE(tervolan_equal_constant_time("abc", "abcd"));
  // The explicit length 3 keeps the bytes after the NUL; built from the bare literal, both strings
  // would end at "a" and the next check would find them equal.
  EXPECT_TRUE(tervolan_equal_constant_time(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(tervolan_equal_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
