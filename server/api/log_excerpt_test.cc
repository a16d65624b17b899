// Log excerpts stay within their bound, valid UTF-8 and visibly cut.
#include "server/api/log_excerpt.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace {

TEST(LogExcerpt, CutsOnCharacterBoundariesWithAMarker) {
  const std::string umlauts = "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4";  // 6 × ä
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {"", 10, ""},
      {"short", 10, "short"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefghij\u2026 (11 bytes)"},
      {umlauts, 5, "\xc3\xa4\xc3\xa4\u2026 (12 bytes)"},  // not inside the third ä
      {umlauts, 12, umlauts},
      {"x\xffy", 10, "x\ufffdy"},
      // A bad byte grows to three when replaced; the bound still holds.
      {"\xff\xff\xff\xff", 4, "\ufffd\u2026 (4 bytes)"},
      {std::string("a\0b", 3), 10, "a\ufffdb"},
      {std::string(20000, '/'), 256, std::string(256, '/') + "\u2026 (20000 bytes)"},
  };
  for (const Case& c : cases) {
    std::string shown = log_excerpt(c.text, c.limit);
    EXPECT_EQ(shown, c.shown) << c.text.substr(0, 40);
    EXPECT_TRUE(g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr));
  }
}

}  // namespace
