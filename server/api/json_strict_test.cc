// The strict check must let every JSON text through and stop everything json-glib would read
// although it is not JSON, at the byte where it stops being JSON.
#include "server/api/json_strict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "1,1,...,1" with `count` ones.
std::string many_ones(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += i ? ",1" : "1";
  return text;
}

TEST(JsonStrict, AcceptsJson) {
  const std::string accepted[] = {
      R"({"mac":"a1a1a1a1a1a1","age":30,"T":21.5,"P":101325,"H":45.25,"alert":true})",
      "[]",
      "{}",
      " \t\r\n{ \"a\" : [ 1 , 2 ] } \r\n",
      "0",
      "-0",
      "-0.0e+0",
      "1E5",
      "1e-7",
      "123.456e789",  // too large for a double, but JSON: the members refuse it
      "9223372036854775807",
      "-9223372036854775808",
      "99999999999999999999.0",  // a fraction, read as a double
      "true",
      "false",
      "null",
      R"("")",
      R"("\" \\ \/ \b \f \n \r \t \u00e4 \u00C4 \ud83d\ude00 \u0001")",
      "\"K\xc3\xa4se \xe2\x9c\x93 \xf0\x9f\x98\x80\"",
      R"({"a":{"b":{"c":[null,true,false,"x",{}]}}})",
      R"({"a":1,"a":2})",  // duplicate names are JSON
      "[\"\x7f\"]",        // DEL is no control character for JSON
      std::string(256, '[') + std::string(256, ']'),
  };
  for (const std::string& text : accepted) {
    std::optional<JsonSyntaxError> error = json_strict_check(text);
    EXPECT_FALSE(error) << text.substr(0, 60) << ": " << error->message();
  }
}

TEST(JsonStrict, RefusesWhatIsNotJsonAtTheOffendingByte) {
  struct Case {
    std::string text;
    std::size_t offset;
    const char* reason;  // a part of the reason
  } cases[] = {
      {"", 0, "empty"},
      {"   ", 3, "unexpected end, expected a value"},
      {R"({"T":010})", 5, "leading zero"},
      {R"({"T":-01})", 6, "leading zero"},
      {R"({"T":0x10})", 6, "unexpected 'x'"},
      {R"({"T":+1})", 5, "unexpected '+'"},
      {R"({"T":.5})", 5, "unexpected '.'"},
      {R"({"T":1.})", 7, "digit after the decimal point"},
      {R"({"T":1e})", 7, "digit in the exponent"},
      {R"({"T":-})", 6, "a digit"},
      {R"({"T":NaN})", 5, "unexpected 'N'"},
      {R"({"T":Infinity})", 5, "unexpected 'I'"},
      {R"({"age":9223372036854775808})", 7, "64-bit"},
      {R"({"age":-9223372036854775809})", 7, "64-bit"},
      {R"({"age":18446744073709551646})", 7, "64-bit"},
      {R"({'mac':'x'})", 1, "member name"},
      {R"({"mac":'x'})", 7, "unexpected '''"},
      {R"({mac:"x"})", 1, "member name"},
      {R"({"a":1} // comment)", 8, "more text"},
      {R"({"a":/* c */1})", 5, "unexpected '/'"},
      {R"({"a":1}{"a":2})", 7, "more text"},
      {R"({"a":1},)", 7, "more text"},
      {R"({"a":1,})", 7, "member name"},
      {"[1,]", 3, "expected a value"},
      {"[1 2]", 3, "',' or ']'"},
      {R"({"a" 1})", 5, "':'"},
      {R"({"a":1 "b":2})", 7, "',' or '}'"},
      {R"({"a":1)", 6, "unexpected end"},
      {R"({"a":"x)", 5, "closing quote"},
      {"True", 0, "unexpected 'T'"},
      {"nul", 0, "unexpected 'n'"},
      {"[tru]", 1, "unexpected 't'"},
      {"\xef\xbb\xbf{}", 0, "byte 0xef"},  // a byte order mark
      {"{\"a\":\v1}", 5, "byte 0x0b"},     // not JSON whitespace
      {"{\"a\":\xc2\xa0"
       "1}",
       5, "byte 0xc2"},  // no-break space
      {"\"tab\there\"", 4, "control character"},
      {"\"line\nbreak\"", 5, "control character"},
      {std::string("\"nul\0byte\"", 10), 4, "control character"},
      {R"(["\x41"])", 2, "invalid escape"},
      {R"(["\'"])", 2, "invalid escape"},
      {R"(["\u12"])", 6, "four hex digits"},
      {R"(["\u12G4"])", 6, "four hex digits"},
      {R"(["\ud83d"])", 2, "unpaired surrogate"},
      {R"({"user-password":"ab\u0000cd"})", 20, "NUL character"},
      {R"(["\ud83dx"])", 2, "unpaired surrogate"},
      {R"(["\ud83d\u0041"])", 2, "unpaired surrogate"},
      {R"(["\ude00"])", 2, "unpaired surrogate"},
      {"[\"x\xff\"]", 3, "invalid UTF-8"},
      {"[\"\xc3\"]", 2, "invalid UTF-8"},              // cut off inside a character
      {"[\"\xc0\xaf\"]", 2, "invalid UTF-8"},          // overlong '/'
      {"[\"\xed\xa0\x80\"]", 2, "invalid UTF-8"},      // an encoded surrogate
      {"[\"\xf4\x90\x80\x80\"]", 2, "invalid UTF-8"},  // beyond U+10FFFF
      {"[\xc3\xa4]", 1, "byte 0xc3"},
      {std::string(257, '[') + std::string(257, ']'), 256, "more than 256 levels"},
      {R"({"a":)" + std::string(300000, '['), 260, "more than 256 levels"},
      // The array and 10,000 elements: the last element is one value too many.
      {"[" + many_ones(10000) + "]", 1 + 2 * 9999, "more than 10000 values"},
  };
  for (const Case& c : cases) {
    std::optional<JsonSyntaxError> error = json_strict_check(c.text);
    ASSERT_TRUE(error) << c.text.substr(0, 60);
    EXPECT_EQ(error->offset, c.offset) << c.text.substr(0, 60) << ": " << error->reason;
    EXPECT_NE(error->reason.find(c.reason), std::string::npos)
        << c.text.substr(0, 60) << ": " << error->reason;
  }
}

TEST(JsonStrict, MessageNamesTheByteAndTheReason) {
  EXPECT_EQ(json_strict_check(R"({"T":010})")->message(),
            "Invalid JSON at byte 5: number with a leading zero");
  EXPECT_EQ(json_strict_check("[[1]]", 1)->message(),
            "Invalid JSON at byte 1: nested more than 1 levels deep");
  EXPECT_FALSE(json_strict_check("[1]", 1));
  EXPECT_EQ(json_strict_check(R"({"a":[1,"b"]})", 256, 3)->message(),
            "Invalid JSON at byte 8: more than 3 values");
  EXPECT_FALSE(json_strict_check(R"({"a":[1,"b"]})", 256, 4));
  EXPECT_FALSE(json_strict_check("[" + many_ones(9999) + "]"));  // at the bound
}

}  // namespace
