/*
 * Feeds one table of messages to tervolan_client_log_format() and compares the returned text,
 * which covers both the choice of messages and the cutting of their fields. No log handler has to
 * be installed for it.
 */
#include "client/core/log_handler.h"

#include <gtest/gtest.h>

namespace {

TEST(LogHandler, FormatsAndFilters) {
  struct Case {
    const char* domain;
    GLogLevelFlags level;
    // Fields are split at a colon followed by a space, so "file.cc:12" counts as one field.
    const char* message;
    bool verbose;
    // std::nullopt means dropped; an empty string means the message is let through but has no
    // field after the position.
    std::optional<std::string> shown;
  } cases[] = {
      {nullptr, G_LOG_LEVEL_WARNING, "file.cc:12: No device selected\n", false,
       "Warning: No device selected\n"},
      // Only two fields after the position are shown, but the line still ends.
      {nullptr, G_LOG_LEVEL_WARNING, "file.cc:12: one: two: three\n", false, "Warning: one: two\n"},
      {nullptr, G_LOG_LEVEL_WARNING, "file.cc:12: one: two: three", false, "Warning: one: two"},
      {nullptr, G_LOG_LEVEL_MESSAGE, "file.cc:12: Server IP: 127.0.0.1\n", false,
       "Server IP: 127.0.0.1\n"},
      {nullptr, G_LOG_LEVEL_WARNING, "no position", false, "Warning: "},
      {nullptr, G_LOG_LEVEL_MESSAGE, "no position", false, ""},
      {nullptr, G_LOG_LEVEL_INFO, "f.cc:1: trace\n", false, std::nullopt},
      {nullptr, G_LOG_LEVEL_INFO, "f.cc:1: trace\n", true, "trace\n"},
      {"libsoup", G_LOG_LEVEL_WARNING, "f.cc:1: noise\n", true, std::nullopt},
      {nullptr, G_LOG_LEVEL_CRITICAL, "f.cc:1: failed\n", true, std::nullopt},
      {nullptr, G_LOG_LEVEL_ERROR, "f.cc:1: failed\n", true, std::nullopt},
      {nullptr, G_LOG_LEVEL_DEBUG, "f.cc:1: debug\n", true, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tervolan_client_log_format(c.domain, c.level, c.message, c.verbose), c.shown)
        << c.message;
}

}  // namespace
