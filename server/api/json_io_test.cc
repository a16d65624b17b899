// The reply writer must produce JSON that any parser reads back to the same values, and the
// body reader must refuse members of the wrong type instead of storing a wrong value.
#include "server/api/json_io.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Parses `json` with json-glib and returns the root node (null on failure).
JsonNodePtr parse(const std::string& json) {
  GError* raw = nullptr;
  JsonNodePtr node(json_from_string(json.c_str(), &raw));
  GErrorPtr error(raw);
  EXPECT_TRUE(node) << json << ": " << error_text(error.get());
  return node;
}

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
    out.begin_object().key("k").value(std::string_view(c.text)).end_object();
    std::string json = out.take();
    EXPECT_EQ(json, "{\"k\":" + c.written + "}");
    JsonNodePtr root = parse(json);
    ASSERT_TRUE(root);
    const char* back = json_object_get_string_member(json_node_get_object(root.get()), "k");
    // json-glib stops at an escaped NUL; everything before it must match.
    EXPECT_EQ(std::string(back), c.text.substr(0, c.text.find('\0')));
  }
}

// Texts from the database (log lines, device names) may hold bytes that are not UTF-8; a reply
// must still be JSON, which is UTF-8 throughout.
TEST(JsonWriter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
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
    EXPECT_TRUE(g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) << json;
    EXPECT_TRUE(parse(json));
  }
}

TEST(JsonWriter, NumbersUseTheShortestExactForm) {
  struct Case {
    double number;
    const char* written;
  } cases[] = {{21.5, "21.5"},   {0.1, "0.1"},     {101325, "101325"}, {-40, "-40"},
               {1e-7, "1e-07"},  {0, "0"},         {100000, "100000"}, {-0.0, "0"}, {1e20, "1e+20"}, {NAN, "0"},         {INFINITY, "0"}};
  for (const Case& c : cases) {
    JsonWriter out;
    out.begin_array().value(c.number).end_array();
    EXPECT_EQ(out.take(), std::string("[") + c.written + "]") << c.number;
  }
  JsonWriter out;
  out.begin_array().value(0.1 + 0.2).value(static_cast<gint64>(-9007199254740993)).end_array();
  std::string json = out.take();
  JsonNodePtr root = parse(json);
  JsonArray* array = json_node_get_array(root.get());
  EXPECT_EQ(json_array_get_double_element(array, 0), 0.1 + 0.2);
  EXPECT_EQ(json_array_get_int_element(array, 1), -9007199254740993);
}

TEST(JsonWriter, NestingSeparatorsAndNulls) {
  JsonWriter out;
  out.begin_object();
  out.key("meta").begin_object().key("device").value(3).key("timestamp").value(7).end_object();
  out.key("data").begin_array();
  out.begin_object().key("a").value(true).key("b").value(static_cast<const char*>(nullptr));
  out.end_object();
  out.begin_object().end_object();
  out.end_array();
  out.end_object();
  EXPECT_EQ(out.take(),
            R"({"meta":{"device":3,"timestamp":7},"data":[{"a":true,"b":null},{}]})");
}

TEST(JsonMembers, WrongTypesFallBackAndAreRemembered) {
  struct Case {
    const char* body;
    const char* bad;  // the member reported, or null
  } cases[] = {
      {R"({"age": 30, "T": 21.5, "mac": "aabbccddeeff", "alert": true})", nullptr},
      {R"({"age": 30.0})", nullptr},  // an integral double is an integer
      {R"({"age": 30.5})", "age"},
      {R"({"age": "30"})", "age"},
      {R"({"age": 1e30})", "age"},
      {R"({"T": "warm"})", "T"},
      {R"({"T": 1e400})", "T"},
      {R"({"mac": 12})", "mac"},
      {R"({"alert": 1})", "alert"},
      {R"({"age": null})", nullptr},  // null reads as absent
  };
  for (const Case& c : cases) {
    JsonBody body = json_body_parse(c.body);
    ASSERT_FALSE(body.error) << c.body;
    ASSERT_TRUE(body.object) << c.body;
    JsonMembers members(body.object);
    members.integer("age", 0);
    members.number("T", 0);
    members.text("mac");
    members.flag("alert", false);
    if (c.bad)
      EXPECT_STREQ(members.bad_member(), c.bad) << c.body;
    else
      EXPECT_EQ(members.bad_member(), nullptr) << c.body;
  }
}

// The parser descends one level of recursion per nesting level: a small body nested deeply
// enough would overflow the stack. Such bodies are refused; ordinary nesting parses.
TEST(JsonBody, DeepNestingIsRefusedWithoutParsing) {
  for (int depth : {300, 300000}) {
    for (const char* open_close : {"[]", "{}"}) {
      std::string body;
      for (int i = 0; i < depth; ++i) body += open_close[0] == '[' ? "[" : "{\"a\":";
      body += "1";
      body += std::string(depth, open_close[1]);
      JsonBody parsed = json_body_parse(body);
      ASSERT_TRUE(parsed.error) << depth << open_close;
      EXPECT_EQ(*parsed.error, "JSON nested too deeply");
    }
  }
  std::string nested = std::string(100, '[') + "\"[[{{\"" + std::string(100, ']');
  JsonBody parsed = json_body_parse(R"({"device":1,"messages":)" + nested + "}");
  EXPECT_FALSE(parsed.error) << *parsed.error;
  EXPECT_TRUE(parsed.object);
}

TEST(JsonBody, ParseErrorsAndNonObjectRoots) {
  EXPECT_TRUE(json_body_parse("{").error);
  EXPECT_TRUE(json_body_parse("not json").error);
  for (const char* body : {"[1,2]", "42", "\"text\"", "null"}) {
    JsonBody parsed = json_body_parse(body);
    EXPECT_FALSE(parsed.error) << body;
    EXPECT_EQ(parsed.object, nullptr) << body;
  }
}

}  // namespace
