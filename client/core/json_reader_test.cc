/*
 * Pins down which texts load, which are refused, and where tervolan_json_load() and
 * tervolan_json_parse() differ on text without a value.
 */
#include "client/core/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// A reply nested deeper than the recursive parser can follow is refused before parsing, and
// ordinary nesting (or brackets inside a string) still parses.
TEST(JsonReader, DeepNestingIsUnparsable) {
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {std::string(100000, '['), false},
      {nested(100000), false},
      {"{\"a\":" + nested(1000) + "}", false},
      {nested(50), true},
      {"\"" + std::string(100000, '[') + "\"", true},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<JsonNodePtr> loaded = tervolan_json_load(c.text, &error);
    EXPECT_EQ(loaded.has_value(), c.parses) << c.text.substr(0, 20);
    EXPECT_EQ(static_cast<bool>(tervolan_json_parse(c.text)), c.parses) << c.text.substr(0, 20);
    // The first text is also left unclosed, so only the message shows that the depth check refused
    // it and not the parser.
    if (!c.parses) {
      EXPECT_EQ(error, "JSON nested too deeply");
    }
  }
}

TEST(JsonReader, ParseFailuresAndEmptyText) {
  std::string error;
  EXPECT_FALSE(tervolan_json_load("{\"a\":", &error));
  EXPECT_FALSE(error.empty());
  // Empty text loads successfully with a null node, so the optional and the pointer inside it are
  // checked apart; tervolan_json_parse() folds both outcomes into nullptr.
  std::optional<JsonNodePtr> empty = tervolan_json_load("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_FALSE(tervolan_json_parse(""));
  EXPECT_FALSE(tervolan_json_parse("{\"a\":"));
  EXPECT_TRUE(tervolan_json_parse("{\"a\":1}"));
}

}  // namespace
