#include "server/api/auth.h"

#include <gtest/gtest.h>

#include "server/core/options.h"
#include "server/core/password.h"
#include "server/core/server.h"
#include "tests/support/fixture_db.h"
#include "tests/support/temp_dir.h"

namespace {

class AuthTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TervolanOptions::reset();
    TervolanOptions::db_path = dir_.file("a.db");
    fixture_db_create(TervolanOptions::db_path, 5);
    fixture_db_exec(TervolanOptions::db_path,
                    "INSERT INTO users (id, name, pass) VALUES (1, 'alice', '" +
                        *tervolan_password_hash("wonder") +
                        "'), (2, 'bob', 'legacy'), (0, 'zero', 'zero');");
    ASSERT_TRUE(server_.open_db());
    auth_.set_cache_enabled(GetParam());
  }
  std::string stored(const char* name) {
    return fixture_db_query(TervolanOptions::db_path,
                            std::string("SELECT pass FROM users WHERE name = '") + name + "'");
  }

  TempDir dir_;
  TervolanServer server_;
  TervolanAuth auth_{server_};
};

TEST_P(AuthTest, AcceptsOnlyTheRightPassword) {
  for (int round = 0; round < 2; ++round) {  // the second round may come from the cache
    EXPECT_EQ(auth_.authenticate("alice", "wonder"), 1);
    EXPECT_EQ(auth_.authenticate("alice", "Wonder"), 0);
    EXPECT_EQ(auth_.authenticate("alice", ""), 0);
    EXPECT_EQ(auth_.authenticate("Alice", "wonder"), 0);
    EXPECT_EQ(auth_.authenticate("", ""), 0);
    EXPECT_EQ(auth_.authenticate("zero", "zero"), 0);  // id 0 never logs in
  }
}

TEST_P(AuthTest, LegacyPlainTextIsRehashedOnLogin) {
  EXPECT_EQ(auth_.authenticate("bob", "wrong"), 0);
  EXPECT_EQ(stored("bob"), "legacy");
  EXPECT_EQ(auth_.authenticate("bob", "legacy"), 2);
  std::string hash = stored("bob");
  EXPECT_EQ(hash.rfind("$y$", 0), 0u);
  EXPECT_EQ(tervolan_password_check("legacy", hash.c_str()), TervolanPasswordCheck::kMatch);
  EXPECT_EQ(auth_.authenticate("bob", "legacy"), 2);
}

TEST_P(AuthTest, PasswordChangeInTheDatabaseEndsTheOldPassword) {
  ASSERT_EQ(auth_.authenticate("alice", "wonder"), 1);
  fixture_db_exec(TervolanOptions::db_path, "UPDATE users SET pass = '" +
                                                *tervolan_password_hash("land") +
                                                "' WHERE name = 'alice'");
  EXPECT_EQ(auth_.authenticate("alice", "wonder"), 0);
  EXPECT_EQ(auth_.authenticate("alice", "land"), 1);
  fixture_db_exec(TervolanOptions::db_path, "DELETE FROM users WHERE name = 'alice'");
  EXPECT_EQ(auth_.authenticate("alice", "land"), 0);
}

INSTANTIATE_TEST_SUITE_P(CacheOnAndOff, AuthTest, ::testing::Bool());

}  // namespace
