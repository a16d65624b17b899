#include "server/api/auth.h"

#include <gtest/gtest.h>

#include "common/c_ptr.h"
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
    fixture_db_create(TervolanOptions::db_path, kTervolanDbSchemaVersion);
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
  fixture_db_exec(
      TervolanOptions::db_path,
      "UPDATE users SET pass = '" + *tervolan_password_hash("land") + "' WHERE name = 'alice'");
  EXPECT_EQ(auth_.authenticate("alice", "wonder"), 0);
  EXPECT_EQ(auth_.authenticate("alice", "land"), 1);
  fixture_db_exec(TervolanOptions::db_path, "DELETE FROM users WHERE name = 'alice'");
  EXPECT_EQ(auth_.authenticate("alice", "land"), 0);
}

INSTANTIATE_TEST_SUITE_P(CacheOnAndOff, AuthTest, ::testing::Bool());

std::string base64(const std::string& text) {
  GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size()));
  return encoded.get();
}

// The Authorization header as RFC 7617 reads it: any spelling of the scheme, the whole decoded
// text, the name ending at the first ':'. A NUL anywhere refuses the header: nothing behind it
// may be ignored.
TEST(BasicCredentials, ReadsTheWholeHeader) {
  const std::string alice = base64("alice:wonder");
  struct Case {
    std::string header;
    const char* expected;  // "name|password", or null: refused
  } cases[] = {
      {"Basic " + alice, "alice|wonder"},
      {"basic " + alice, "alice|wonder"},
      {"BASIC " + alice, "alice|wonder"},
      {"bAsIc\t  " + alice + "  ", "alice|wonder"},
      {"Basic " + base64("alice:won:der"), "alice|won:der"},
      {"Basic " + base64(":"), "|"},
      {"Basic " + base64("al ice:"), "al ice|"},
      {"Basic " + base64("\xff:\x80"), "\xff|\x80"},
      {"Basic " + base64(std::string("alice:wonder\0junk", 17)), nullptr},
      {"Basic " + base64(std::string("alice\0x:wonder", 14)), nullptr},
      {"Basic " + base64(std::string("\0", 1)), nullptr},
      {"Basic " + base64("alice"), nullptr},
      {"Basic", nullptr},
      {"Basic ", nullptr},
      {"Basic" + alice, nullptr},
      {"Basics " + alice, nullptr},
      {"Bearer " + alice, nullptr},
      {"Basic !!!not-base64!!!", nullptr},
      {"Basic " + alice + "garbage", nullptr},
      {"Basic " + alice.substr(0, alice.size() - 1), nullptr},
      {"Basic YWxpY2U6d29uZGVyIQ==", "alice|wonder!"},
      {"Basic YWxpY2U6d29uZGVyIQ=a", nullptr},
      {"Basic " + alice + " " + alice, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<TervolanBasicCredentials> got = tervolan_basic_credentials(c.header.c_str());
    std::string shown = got ? got->name + "|" + got->password : "<refused>";
    EXPECT_EQ(shown, c.expected ? c.expected : "<refused>") << c.header;
  }
}

}  // namespace
