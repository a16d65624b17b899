#include "server/core/log_handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/temp_dir.h"

namespace {

struct Case {
  GLogLevelFlags level;
  const char* message;
  bool verbose;
  std::optional<std::string> expected;
};

TEST(LogFormat, KeepsLevelsAndStripsThePosition) {
  const Case cases[] = {
      {G_LOG_LEVEL_WARNING, "a.cc:1: disk full", false, "Warning: disk full"},
      {G_LOG_LEVEL_MESSAGE, "a.cc:1: started", false, "started"},
      {G_LOG_LEVEL_INFO, "a.cc:1: trace", false, std::nullopt},
      {G_LOG_LEVEL_INFO, "a.cc:1: trace", true, "trace"},
      {G_LOG_LEVEL_CRITICAL, "a.cc:1: broken", true, std::nullopt},
      {G_LOG_LEVEL_DEBUG, "a.cc:1: noise", true, std::nullopt},
      {static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL), "a.cc:1: x", true,
       std::nullopt},
      // Only the position and its separator go; the message stays whole.
      {G_LOG_LEVEL_MESSAGE, "a.cc:1: one: two: three: four", false, "one: two: three: four"},
      {G_LOG_LEVEL_WARNING, "a.cc:1: Failed opening file /a: b: No such file", false,
       "Warning: Failed opening file /a: b: No such file"},
      {G_LOG_LEVEL_INFO, "a.cc:1: {\"a\": 1, \"b\": 2}", true, "{\"a\": 1, \"b\": 2}"},
      // No separator at all: nothing but the prefix is left.
      {G_LOG_LEVEL_WARNING, "no position", false, "Warning: "},
      {G_LOG_LEVEL_MESSAGE, "a.cc:1: ", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tervolan_log_format(c.level, c.message, c.verbose), c.expected)
        << c.message << " at level " << c.level;
  }
}

TEST(LogFormat, BoundsTheLineOnACharacterBoundary) {
  const std::string long_ascii(20000, 'x');
  std::optional<std::string> text =
      tervolan_log_format(G_LOG_LEVEL_WARNING, ("a.cc:1: " + long_ascii).c_str(), false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kTervolanLogMaxLine);
  EXPECT_TRUE(text->starts_with("Warning: xxx"));
  EXPECT_TRUE(text->ends_with("x [... cut, 20009 bytes in all]")) << text->substr(4000);

  struct BoundCase {
    const char* what;
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"ASCII", std::string(60, 'a'), 40, std::string(13, 'a') + " [... cut, 60 bytes in all]"},
      // "é" is two bytes: a cut between them steps back to the character's start.
      {"two-byte character", std::string(13, 'a') + "\xc3\xa9" + std::string(40, 'b'), 41,
       std::string(13, 'a') + " [... cut, 55 bytes in all]"},
      {"four-byte character", std::string(12, 'a') + "\xf0\x9f\x98\x80" + std::string(40, 'b'), 42,
       std::string(12, 'a') + " [... cut, 56 bytes in all]"},
  };
  for (BoundCase& c : cases) {
    tervolan_log_bound(c.text, c.max);
    EXPECT_EQ(c.text, c.expected) << c.what;
    EXPECT_LE(c.text.size(), c.max) << c.what;
    EXPECT_TRUE(g_utf8_validate(c.text.data(), static_cast<gssize>(c.text.size()), nullptr))
        << c.what;
  }
}

// The handler installed and pointed at a server with a real database.
class LogHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    server_.settings().db_path = db_;
    ASSERT_TRUE(server_.open_db());
    tervolan_log_handler_install();
    tervolan_log_handler_set_server(&server_);
  }
  void TearDown() override {
    tervolan_log_handler_set_server(nullptr);
    tervolan_log_set_limits({});
  }
  std::string logs() {
    return fixture_db_query(db_, "SELECT level || ' ' || message FROM server_logs ORDER BY id");
  }
  std::string count(const std::string& like) {
    return fixture_db_query(db_,
                            "SELECT count(*) FROM server_logs WHERE message LIKE '" + like + "'");
  }

  TempDir dir_;
  std::string db_ = dir_.file("t.db");
  TervolanServer server_;
};

TEST_F(LogHandlerTest, LinesOfAnotherThreadAreStoredByTheLoopInOrder) {
  std::thread worker([] {
    for (int i = 0; i < 50; ++i) TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "worker line %d", i);
  });
  worker.join();
  // Nothing is written from the worker's thread: the loop stores the lines when it runs.
  EXPECT_EQ(count("%worker line%"), "0");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::string expected;
  for (int i = 0; i < 50; ++i)
    expected += (i ? "\n" : "") + std::string("16 Warning: worker line ") + std::to_string(i);
  EXPECT_EQ(logs(), expected);
}

TEST_F(LogHandlerTest, RepeatedLinesFromOnePeerAreLimited) {
  tervolan_log_set_limits({.burst = 3, .per_minute = 60, .max_keys = 16});
  auto flood = [](const char* peer, int lines) {
    std::optional<TervolanLogPeer> scope;
    if (peer) scope.emplace(peer);
    for (int i = 0; i < lines; ++i) TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Failed opening file %d", i);
  };
  flood("192.0.2.1", 10);
  flood("192.0.2.2", 10);  // another peer has its own allowance
  flood(nullptr, 10);      // outside a request nothing is limited
  {
    TervolanLogPeer peer("192.0.2.1");
    // Another source position of the same peer is counted on its own.
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Authorization failed");
  }
  EXPECT_EQ(count("Warning: Failed opening file%"), "16");
  EXPECT_EQ(count("Warning: Authorization failed"), "1");
  // One token a second: after a pause the next line passes and tells what was lost meanwhile.
  g_usleep(1100 * 1000);
  flood("192.0.2.1", 1);
  EXPECT_EQ(fixture_db_query(db_, "SELECT message FROM server_logs ORDER BY id DESC LIMIT 1"),
            "Warning: Failed opening file 0 [7 similar lines from 192.0.2.1 dropped]");
}

// A library's lines carry no source position of ours: they are stored whole, not emptied.
TEST_F(LogHandlerTest, LibraryLinesAreKeptWhole) {
  g_log("libsoup", G_LOG_LEVEL_WARNING, "Invalid Content-Length");
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "unexpected: %s", "thing");
  EXPECT_EQ(logs(), "16 Warning: Invalid Content-Length\n16 Warning: unexpected: thing");
}

TEST_F(LogHandlerTest, StoredLinesAreBounded) {
  std::string huge(1 << 20, 'x');
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Failed opening file /%s: No such file", huge.c_str());
  EXPECT_EQ(fixture_db_query(db_, "SELECT length(message) FROM server_logs"),
            std::to_string(kTervolanLogMaxLine));
}

}  // namespace
