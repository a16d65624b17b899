// The reply writer must produce JSON that any parser reads back to the same values, and the
// body reader must refuse members of the wrong type instead of storing a wrong value.
#include "server/api/json_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace {

// Parses `json` with json-glib and returns the root node (null on failure).
JsonNodePtr parse(const std::string& json) {
  // json_from_string() fills the raw pointer only on failure, and GErrorPtr takes it over right
  // after the call, so the error is released on both paths.
  GError* raw = nullptr;
  JsonNodePtr node(json_from_string(json.c_str(), &raw));
  GErrorPtr error(raw);
  EXPECT_TRUE(node) << json << ": " << error_text(error.get());
  return node;
}

// Each text is written as a member value, compared byte for byte with the expected JSON, then read
// back through json-glib. The exact comparison also pins what stays as it is: UTF-8 letters and
// the slash in "</script>" get no escape.
TEST(JsonWriter, StringsRoundTripWithTheEscapesJsonRequires) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and \\ backslash", R"("quote \" and \\ backslash")"},
      {"line\nbreak\ttab\rreturn", R"("line\nbreak\ttab\rreturn")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"Käse 20 °C ✓", "\"Käse 20 °C ✓\""},
      {"'; DROP TABLE data; --", R"("'; DROP TABLE data; --")"},
      {"</script>", R"("</script>")"},
  };
  for (const Case& c : cases) {
    JsonWriter out;
    // The string_view carries the length, so the NUL in "nul\0byte" reaches the writer with all 8
    // bytes. Passing c.text.c_str() would end the text at "nul".
    out.begin_object().key("k").value(std::string_view(c.text)).end_object();
    std::string json = out.take();
    EXPECT_EQ(json, "{\"k\":" + c.written + "}");
    JsonNodePtr root = parse(json);
    ASSERT_TRUE(root);
    // The returned text belongs to the parsed tree, so root has to stay alive until the comparison
    // below is done.
    const char* back = json_object_get_string_member(json_node_get_object(root.get()), "k");
    // json-glib stops at an escaped NUL; everything before it must match.
    EXPECT_EQ(std::string(back), c.text.substr(0, c.text.find('\0')));
  }
}

// Texts from the database (log lines, device names) may hold bytes that are not UTF-8; a reply
// must still be JSON, which is UTF-8 throughout.
TEST(JsonWriter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The number of replacement characters follows the bad bytes, not the characters they were meant
  // to form: the cut-off pair E2 9C gives two, the encoded surrogate ED A0 80 gives three. The
  // quote and line feed after that surrogate must still be escaped, so a bad byte may not disturb
  // the text that follows it.
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"x\xff\xfey", "\"x\xef\xbf\xbd\xef\xbf\xbdy\""},
      {"\xc3", "\"\xef\xbf\xbd\""},  // cut off inside a character
      {"K\xc3\xa4se \xe2\x9c", "\"K\xc3\xa4se \xef\xbf\xbd\xef\xbf\xbd\""},     // one per bad byte
      {"\xed\xa0\x80\"\n", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\"\\n\""},  // a surrogate
  };
  for (const Case& c : cases) {
    JsonWriter out;
    out.begin_array().value(std::string_view(c.text)).end_array();
    std::string json = out.take();
    EXPECT_EQ(json, "[" + c.written + "]");
    // The comparison above fixes the bytes; this confirms that they are valid UTF-8 as a whole.
    // With a length given, g_utf8_validate() also rejects a raw NUL byte.
    EXPECT_TRUE(g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) << json;
    EXPECT_TRUE(parse(json));
  }
}

// The table pins the exact spelling of floating-point values: 100000 stays plain while 1e20 gets
// an exponent, exponents have at least two digits (1e-07), and negative zero loses its sign. NAN
// and INFINITY come out as 0, since JSON has no number for them.
TEST(JsonWriter, NumbersUseTheShortestExactForm) {
  struct Case {
    double number;
    const char* written;
  } cases[] = {{21.5, "21.5"},  {0.1, "0.1"}, {101325, "101325"}, {-40, "-40"},
               {1e-7, "1e-07"}, {0, "0"},     {100000, "100000"}, {-0.0, "0"},
               {1e20, "1e+20"}, {NAN, "0"},   {INFINITY, "0"}};
  for (const Case& c : cases) {
    JsonWriter out;
    out.begin_array().value(c.number).end_array();
    EXPECT_EQ(out.take(), std::string("[") + c.written + "]") << c.number;
  }
  JsonWriter out;
  // Both values show a loss of precision at once. 0.1 + 0.2 is 0.30000000000000004 and needs 17
  // significant digits to read back equal; -9007199254740993 is -(2^53 + 1), which a double cannot
  // hold, so an integer written by way of a double would come back as -9007199254740992.
  out.begin_array().value(0.1 + 0.2).value(static_cast<gint64>(-9007199254740993)).end_array();
  std::string json = out.take();
  JsonNodePtr root = parse(json);
  JsonArray* array = json_node_get_array(root.get());
  EXPECT_EQ(json_array_get_double_element(array, 0), 0.1 + 0.2);
  EXPECT_EQ(json_array_get_int_element(array, 1), -9007199254740993);
}

// Covers the places where a comma is easily lost or doubled: after a closed object ("meta" before
// "data"), between array elements, and after a name, where the value must follow without one.
TEST(JsonWriter, NestingSeparatorsAndNulls) {
  JsonWriter out;
  out.begin_object();
  out.key("meta").begin_object().key("device").value(3).key("timestamp").value(7).end_object();
  out.key("data").begin_array();
  out.begin_object().key("a").value(true).key("b").value(static_cast<const char*>(nullptr));
  out.end_object();
  // An empty object needs a comma before it, because an element precedes it, but none inside its
  // own braces.
  out.begin_object().end_object();
  out.end_array();
  out.end_object();
  EXPECT_EQ(out.take(), R"({"meta":{"device":3,"timestamp":7},"data":[{"a":true,"b":null},{}]})");
}

// Numbers convert between kinds as json-glib's own getters convert them, as sensors in the field
// rely on; every other type is refused. Each reader is tried on {"m": <value>} with the fallback 7.
TEST(JsonMembers, NumbersConvertBetweenKindsOtherTypesAreRefused) {
  using std::nullopt;
  // One row gives a JSON value and what each of the four readers must make of it. The range
  // applies to the integer part: 2147483647.9 still fits an int as 2147483647, while 2147483648 is
  // refused by integer() and accepted by int64(). Doubles just below 2^63 lie 1024 apart, so
  // 9223372036854774784.5 reads as 2^63 - 1024.
  struct Case {
    std::string value;
    std::optional<gint64> as_int64;  // nullopt: refused
    std::optional<int> as_int;
    std::optional<double> as_number;
    std::optional<bool> as_flag;
  } cases[] = {
      {"30", 30, 30, 30.0, true},
      {"0", 0, 0, 0.0, false},
      {"-2", -2, -2, -2.0, true},
      {"30.0", 30, 30, 30.0, true},
      {"30.5", 30, 30, 30.5, true},
      {"30.999", 30, 30, 30.999, true},
      {"-30.9", -30, -30, -30.9, true},
      {"-0.5", 0, 0, -0.5, true},
      {"0.0", 0, 0, 0.0, false},
      {"-0.0", 0, 0, -0.0, false},
      {"1e-300", 0, 0, 1e-300, true},
      {"2147483647.9", 2147483647, 2147483647, 2147483647.9, true},
      {"-2147483648.5", -2147483648LL, -2147483647 - 1, -2147483648.5, true},
      {"2147483648", 2147483648LL, nullopt, 2147483648.0, true},
      {"3e9", 3000000000LL, nullopt, 3e9, true},
      {"9223372036854775807", G_MAXINT64, nullopt, 9223372036854775807.0, true},
      {"9223372036854774784.5", 9223372036854774784LL, nullopt, 9223372036854774784.0, true},
      {"9223372036854775808.0", nullopt, nullopt, 9223372036854775808.0, true},  // 2^63
      {"-9223372036854775808.0", G_MININT64, nullopt, -9223372036854775808.0, true},
      {"1e300", nullopt, nullopt, 1e300, true},
      {"true", nullopt, nullopt, nullopt, true},
      {"false", nullopt, nullopt, nullopt, false},
      {"\"21.5\"", nullopt, nullopt, nullopt, nullopt},
      {"\"1\"", nullopt, nullopt, nullopt, nullopt},
      {"\"\"", nullopt, nullopt, nullopt, nullopt},
      {"[1]", nullopt, nullopt, nullopt, nullopt},
      {"{\"v\":1}", nullopt, nullopt, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    std::string text = "{\"m\":" + c.value + "}";
    // The value goes through the same entry point as a request body. body owns the parser, and
    // body.object is used by the readers below, so body must outlive them.
    JsonBody body = json_body_parse(text);
    ASSERT_FALSE(body.error) << text << ": " << *body.error;
    ASSERT_TRUE(body.object) << text;
    auto check = [&](const char* reader, auto expected, auto read) {
      // A new JsonMembers for each reader, because the first bad member is kept: with a shared
      // one, a refusal by int64() would still show when number() is checked.
      JsonMembers members(body.object);
      auto got = read(members);
      if (expected) {
        EXPECT_EQ(got, *expected) << reader << " " << text;
        EXPECT_EQ(members.bad_member(), nullptr) << reader << " " << text;
      } else {
        // For a flag, 7 is both the fallback and a true that was read, so the value alone cannot
        // tell them apart; the bad_member() check on the next line does.
        EXPECT_EQ(got, 7) << reader << " " << text;  // the fallback
        EXPECT_STREQ(members.bad_member(), "m") << reader << " " << text;
      }
    };
    check("int64", c.as_int64, [](JsonMembers& m) { return m.int64("m", 7); });
    check("integer", c.as_int, [](JsonMembers& m) { return m.integer("m", 7); });
    check("number", c.as_number, [](JsonMembers& m) { return m.number("m", 7); });
    // A flag's fallback cannot be 7: true + 6 stands for it.
    check("flag", c.as_flag ? std::optional<int>(*c.as_flag + 6) : std::nullopt,
          [](JsonMembers& m) { return static_cast<int>(m.flag("m", true)) + 6; });
  }
}

// The order of the reads matters. Those that must not record anything (a fitting text, a null, a
// missing member) come first and are checked before the first refusal; after it bad_member() stays
// set.
TEST(JsonMembers, TextNullsAndTheFirstBadMember) {
  JsonBody body = json_body_parse(
      R"({"mac":"aabbccddeeff","n":12,"age":null,"T":"warm","H":1e400,"list":[1]})");
  ASSERT_TRUE(body.object);
  JsonMembers members(body.object);
  EXPECT_EQ(members.text("mac"), "aabbccddeeff");
  EXPECT_EQ(members.int64("age", 5), 5);  // null reads as absent
  EXPECT_EQ(members.text("missing"), std::nullopt);
  EXPECT_EQ(members.bad_member(), nullptr);
  EXPECT_EQ(members.text("n"), std::nullopt);  // a number is no text
  // "T", "H" and "list" are refused too, yet the report at the end must still name "n", the first
  // one. 1e400 follows the JSON grammar, so the body parses and the refusal falls to number().
  EXPECT_EQ(members.number("T", 1), 1);
  EXPECT_EQ(members.number("H", 2), 2);  // beyond the range of a double
  EXPECT_EQ(members.text("list"), std::nullopt);
  EXPECT_STREQ(members.bad_member(), "n");
}

// The parser descends one level of recursion per nesting level: a small body nested deeply
// enough would overflow the stack. Such bodies are refused; ordinary nesting parses.
TEST(JsonBody, DeepNestingIsRefusedWithoutParsing) {
  // 300 is just past the limit of 256; 300000 is deep enough that reading it by recursion without
  // a limit could exhaust the stack.
  for (int depth : {300, 300000}) {
    for (const char* open_close : {"[]", "{}"}) {
      std::string body;
      // Each array level adds 1 byte and each object level 5 bytes ({"a":), so the 257th opening
      // bracket, where the error must point, is at byte 256 or at 256 * 5 = 1280.
      for (int i = 0; i < depth; ++i) body += open_close[0] == '[' ? "[" : "{\"a\":";
      body += "1";
      body += std::string(depth, open_close[1]);
      JsonBody parsed = json_body_parse(body);
      ASSERT_TRUE(parsed.error) << depth << open_close;
      EXPECT_EQ(*parsed.error, "Invalid JSON at byte " +
                                   std::to_string(open_close[0] == '[' ? 256 : 256 * 5) +
                                   ": nested more than 256 levels deep");
    }
  }
  // Brackets inside a string must not count as nesting: the text "[[{{" lies within 100 arrays and
  // one object, so the real depth is 101.
  std::string nested = std::string(100, '[') + "\"[[{{\"" + std::string(100, ']');
  JsonBody parsed = json_body_parse(R"({"device":1,"messages":)" + nested + "}");
  EXPECT_FALSE(parsed.error) << *parsed.error;
  EXPECT_TRUE(parsed.object);
}

// Besides the refusals, the table separates two outcomes of valid JSON: an object root gives a
// non-null object, any other root gives null without an error. The digits refused as the number
// "age" pass inside the string "note", since the 64-bit range concerns numbers alone.
TEST(JsonBody, OnlyStrictJsonIsRead) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: parsed
  } cases[] = {
      {"", "Invalid JSON at byte 0: the body is empty"},
      {"{", "Invalid JSON at byte 1: unexpected end, expected a member name in double quotes"},
      {"not json", "Invalid JSON at byte 0: unexpected 'n', expected a value"},
      // What json-glib alone would read as other values or accept.
      {R"({"T":010})", "Invalid JSON at byte 5: number with a leading zero"},
      {R"({"T":0x10})", "Invalid JSON at byte 6: unexpected 'x', expected ',' or '}'"},
      {R"({'T':1})",
       "Invalid JSON at byte 1: unexpected ''', expected a member name in double quotes"},
      {R"({"T":1} {"T":2})", "Invalid JSON at byte 8: more text after the JSON value"},
      {R"({"T":1 /* warm */})", "Invalid JSON at byte 7: unexpected '/', expected ',' or '}'"},
      {R"({"age":99999999999999999999})",
       "Invalid JSON at byte 7: integer out of the 64-bit range"},
      {R"({"T":1,"note":"99999999999999999999"})", nullptr},
      {R"({"T":1})", nullptr},
      {"[1,2]", nullptr},
      {"42", nullptr},
      {"\"text\"", nullptr},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    JsonBody parsed = json_body_parse(c.body);
    if (c.error) {
      ASSERT_TRUE(parsed.error) << c.body;
      EXPECT_EQ(*parsed.error, c.error);
      EXPECT_EQ(parsed.object, nullptr);
    } else {
      // The text after << is evaluated only when the expectation fails, which is when error holds
      // a value to dereference.
      EXPECT_FALSE(parsed.error) << c.body << ": " << *parsed.error;
      EXPECT_EQ(parsed.object != nullptr, c.body[0] == '{') << c.body;
    }
  }
}

// A logged body never shows a password, whatever the body's shape, and stays short.
TEST(JsonLoggableBody, MasksPasswordsAtAnyDepthAndBoundsTheLength) {
  struct Case {
    std::string body;
    std::string logged;
  } cases[] = {
      {"", "(not JSON, 0 bytes)"},
      {"not json", "(not JSON, 8 bytes)"},
      {R"({"user-password":"secret",})", "(not JSON, 27 bytes)"},
      {R"({"verbose": true, "user-password": "secret"})",
       R"({"verbose":true,"user-password":"***"})"},
      {R"([{"user-password":"secret"}])", R"([{"user-password":"***"}])"},
      {R"({"a":{"b":[1,{"user-password":["secret",{"x":"secret"}]}]}})",
       R"({"a":{"b":[1,{"user-password":"***"}]}})"},
      {R"({"user\u002dpassword":"secret"})", R"({"user-password":"***"})"},
      {R"({"user-password":"one","user-password":"secret"})", R"({"user-password":"***"})"},
      {R"({"user-password":null})", R"({"user-password":"***"})"},
      {R"({"name":"user-password","x":[2.5,-1,null,false]})",
       R"({"name":"user-password","x":[2.5,-1,null,false]})"},
      {R"("secret")", R"("secret")"},  // no member, nothing to mask
  };
  for (const Case& c : cases) EXPECT_EQ(json_loggable_body(c.body), c.logged) << c.body;

  std::string umlauts;
  // 2000 two-byte letters make 4000 bytes, well past the limit, and allow the limit to fall inside
  // a character.
  for (int i = 0; i < 2000; ++i) umlauts += "\xc3\xa4";
  const std::string body = R"({"user-password":"secret","name":")" + umlauts + "\"}";
  std::string logged = json_loggable_body(body);
  EXPECT_EQ(logged.find("secret"), std::string::npos);
  EXPECT_EQ(logged.substr(0, 33), R"({"user-password":"***","name":"ä)");
  // The marker gives the size of the compact masked form, which is 3 bytes shorter than the body:
  // "secret" has six letters, "***" three.
  const std::string marker = "\u2026 (" + std::to_string(body.size() - 3) + " bytes)";
  // The sizes are unsigned, so this must hold before the subtractions below mean anything.
  ASSERT_GT(logged.size(), marker.size());
  EXPECT_EQ(logged.substr(logged.size() - marker.size()), marker);
  EXPECT_LE(logged.size() - marker.size(), kLoggedBodyLimit);
  // The cut may not split a letter. 31 bytes precede the first one, so letters start at odd
  // offsets and byte 1024 falls inside one; 31 + 2 * 496 = 1023 bytes are kept.
  EXPECT_GE(logged.size() - marker.size(), kLoggedBodyLimit - 1);
  EXPECT_TRUE(g_utf8_validate(logged.data(), static_cast<gssize>(logged.size()), nullptr));
}

}  // namespace
