#include "server/core/log_handler.h"

#include <gtest/gtest.h>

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
      // Only two separators after the position survive.
      {G_LOG_LEVEL_MESSAGE, "a.cc:1: one: two: three: four", false, "one: two"},
      {G_LOG_LEVEL_MESSAGE, "a.cc:1: one: two", false, "one: two"},
      // No separator at all: nothing but the prefix is left.
      {G_LOG_LEVEL_WARNING, "no position", false, "Warning: "},
      {G_LOG_LEVEL_MESSAGE, "a.cc:1: ", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tervolan_log_format(c.level, c.message, c.verbose), c.expected)
        << c.message << " at level " << c.level;
  }
}

}  // namespace
