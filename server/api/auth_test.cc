#include "server/api/auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/c_ptr.h"
#include "server/core/hash_pool.h"
#include "server/core/password.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/temp_dir.h"

namespace {

class AuthTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_.settings().db_path = dir_.file("a.db");
    fixture_db_create(server_.settings().db_path, kTervolanDbSchemaVersion);
    fixture_db_exec(server_.settings().db_path,
                    "INSERT INTO users (id, name, pass) VALUES (1, 'alice', '" +
                        *tervolan_password_hash("wonder") +
                        "'), (2, 'bob', 'legacy'), (0, 'zero', 'zero');");
    ASSERT_TRUE(server_.open_db());
    auth_.set_cache_enabled(GetParam());
  }
  std::string stored(const char* name) {
    return fixture_db_query(server_.settings().db_path,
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
      server_.settings().db_path,
      "UPDATE users SET pass = '" + *tervolan_password_hash("land") + "' WHERE name = 'alice'");
  EXPECT_EQ(auth_.authenticate("alice", "wonder"), 0);
  EXPECT_EQ(auth_.authenticate("alice", "land"), 1);
  fixture_db_exec(server_.settings().db_path, "DELETE FROM users WHERE name = 'alice'");
  EXPECT_EQ(auth_.authenticate("alice", "land"), 0);
}

INSTANTIATE_TEST_SUITE_P(CacheOnAndOff, AuthTest, ::testing::Bool());

bool run_until(const std::function<bool()>& done) {
  gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// Checked without blocking: a hash goes to the pool, for unknown names too; a cached credential
// comes back at once; failures count towards the throttle; a full pool says so.
TEST_P(AuthTest, AsynchronousChecks) {
  TervolanHashPool pool(1, 1);
  auth_.set_pool(&pool);
  struct Case {
    const char* name;
    const char* password;
    int id;
  } cases[] = {
      {"alice", "wonder", 1}, {"alice", "wrong", 0}, {"nobody", "wonder", 0}, {"bob", "legacy", 2}};
  for (const Case& c : cases) {
    int id = -1;
    gint64 wait = 0;
    std::optional<int> answer;
    EXPECT_EQ(auth_.authenticate_async(c.name, c.password, "127.0.0.11", &id, &wait,
                                       [&](int got) { answer = got; }),
              TervolanAuth::Outcome::kPending)
        << c.name;
    EXPECT_FALSE(answer);  // never on this turn of the loop
    ASSERT_TRUE(run_until([&] { return answer.has_value(); })) << c.name;
    EXPECT_EQ(*answer, c.id) << c.name << ":" << c.password;
  }
  EXPECT_EQ(stored("bob").rfind("$y$", 0), 0u);  // rehashed on the pool, stored on the loop
  int id = 0;
  gint64 wait = 0;
  auto ignore = [](int) {};
  EXPECT_EQ(auth_.authenticate_async("alice", "wonder", "127.0.0.11", &id, &wait, ignore),
            GetParam() ? TervolanAuth::Outcome::kAccepted : TervolanAuth::Outcome::kPending);
  if (GetParam()) {
    EXPECT_EQ(id, 1);
  }
  ASSERT_TRUE(run_until([&] { return pool.pending() == 0; }));

  // A full pool: one job being worked on, one waiting, the next refused.
  int answered = 0;
  auto count = [&](int) { ++answered; };
  int refused = 0;
  for (int i = 0; i < 4; ++i)
    refused += auth_.authenticate_async("nobody", "x" + std::to_string(i), "127.0.0.12", &id, &wait,
                                        count) == TervolanAuth::Outcome::kBusy;
  EXPECT_GE(refused, 1);
  ASSERT_TRUE(run_until([&] { return answered == 4 - refused; }));

  // Five free failures for a name from one address, then it waits; others do not.
  for (int i = 0; i < 6; ++i) auth_.throttle().failed("alice", "127.0.0.3", g_get_monotonic_time());
  EXPECT_EQ(auth_.authenticate_async("alice", "nope", "127.0.0.3", &id, &wait, ignore),
            TervolanAuth::Outcome::kThrottled);
  EXPECT_GT(wait, 0);
  EXPECT_EQ(auth_.authenticate_async("alice", "nope", "127.0.0.4", &id, &wait, ignore),
            TervolanAuth::Outcome::kPending);
  ASSERT_TRUE(run_until([&] { return pool.pending() == 0; }));
}

// Sensors that all post at once with the same login (after a restart, say) cost one hash: the
// checks of the same credentials wait for the first one's answer, none is turned away as busy,
// and a wrong password counts once.
TEST_P(AuthTest, SameCredentialsShareOneCheck) {
  TervolanHashPool pool(1, 1);
  auth_.set_pool(&pool);
  for (const char* password : {"wonder", "wrong"}) {
    std::vector<int> answers;
    int id = 0;
    gint64 wait = 0;
    int busy = 0;
    for (int i = 0; i < 10; ++i)
      busy += auth_.authenticate_async("alice", password, "127.0.0.13", &id, &wait, [&](int got) {
        answers.push_back(got);
      }) == TervolanAuth::Outcome::kBusy;
    if (GetParam()) {
      EXPECT_EQ(busy, 0) << password;
      EXPECT_EQ(pool.pending(), 1u) << password;
    }
    ASSERT_TRUE(run_until([&] { return answers.size() == static_cast<size_t>(10 - busy); }));
    for (int got : answers) EXPECT_EQ(got, std::string(password) == "wonder" ? 1 : 0);
    auth_.set_cache_enabled(GetParam());  // forget the verified login
  }
  // Five free failures for the pair: the shared wrong guess counted once, so it may try again.
  int id = 0;
  gint64 wait = 0;
  if (GetParam()) {
    EXPECT_NE(auth_.authenticate_async("alice", "wrong2", "127.0.0.13", &id, &wait, [](int) {}),
              TervolanAuth::Outcome::kThrottled);
  }
  ASSERT_TRUE(run_until([&] { return pool.pending() == 0; }));
}

// A check still on the pool when the authenticator goes reports to nobody.
TEST(AuthLifetime, NoAnswerAfterTheEnd) {
  TempDir dir;
  TervolanServer server;
  server.settings().db_path = dir.file("a.db");
  fixture_db_create(server.settings().db_path, kTervolanDbSchemaVersion);
  ASSERT_TRUE(server.open_db());
  TervolanHashPool pool(1, 4);
  bool answered = false;
  {
    TervolanAuth auth(server);
    auth.set_pool(&pool);
    int id = 0;
    gint64 wait = 0;
    ASSERT_EQ(auth.authenticate_async("x", "y", "a", &id, &wait, [&](int) { answered = true; }),
              TervolanAuth::Outcome::kPending);
  }
  ASSERT_TRUE(run_until([&] { return pool.pending() == 0; }));
  EXPECT_FALSE(answered);
}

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
