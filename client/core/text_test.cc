#include "client/core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Text, PrintableEscapesControlsAndBadBytes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"Kitchen", "Kitchen"},
      {"Küche 21°C", "Küche 21°C"},
      {"日本語", "日本語"},
      {"😀", "😀"},
      {"", ""},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"a\tb", "a\\tb"},
      // A name that would clear the screen and put a fake line in its place.
      {"\x1b[2J\x1b[HOK", "\\x1b[2J\\x1b[HOK"},
      {"bell\a del\x7f", "bell\\x07 del\\x7f"},
      {"nul\0in"s, "nul\\x00in"},
      // A backslash is doubled, so an escape in the output always stands for a control.
      {"C:\\new", "C:\\\\new"},
      {"\\x1b", "\\\\x1b"},
      // C1 controls in UTF-8 (CSI is U+009B) are escaped by code point.
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      // Bytes that are not UTF-8: a raw CSI byte, a lone continuation byte, a cut sequence, an
      // overlong slash, a surrogate.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"a\x80z", "a\\x80z"},
      {"end\xc3", "end\\xc3"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"Latin-1 K\xfc"
       "che",
       "Latin-1 K\\xfcche"},
      // The characters that reorder a line: "invoice\u202Efdp.exe" would read "invoiceexe.pdf".
      {"invoice\u202e"
       "fdp.exe",
       "invoice\\u202efdp.exe"},
      {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      // Their neighbours are ordinary text: zero-width joiner, line separator, word joiner,
      // Arabic letters.
      {"\u200d\u2028\u2060\u0628", "\u200d\u2028\u2060\u0628"},
  };
  for (const Case& c : cases) EXPECT_EQ(tervolan_printable(c.in), c.out) << c.out;
}

TEST(Text, QuoteBounded) {
  EXPECT_EQ(tervolan_quote_bounded("short reply"), "short reply");
  EXPECT_EQ(tervolan_quote_bounded("<html>\n"), "<html>\\n");
  EXPECT_EQ(tervolan_quote_bounded(""), "");

  std::string big(12345, 'x');
  EXPECT_EQ(tervolan_quote_bounded(big), std::string(200, 'x') + "...(12345 bytes)");
  // Exactly at the bound nothing is cut.
  EXPECT_EQ(tervolan_quote_bounded(std::string(200, 'y')), std::string(200, 'y'));
  EXPECT_EQ(tervolan_quote_bounded("abcdef", 0), "...(6 bytes)");

  struct Case {
    const char* in;
    size_t limit;
    const char* out;
  } cases[] = {
      // "ü" takes two bytes: it is never cut in half.
      {"aüb", 2, "a...(4 bytes)"},
      {"aüb", 3, "aü...(4 bytes)"},
      // Escapes are whole or left out.
      {"a\nb", 2, "a...(3 bytes)"},
      {"a\nb", 3, "a\\n...(3 bytes)"},
      {"\x1b[", 3, "...(2 bytes)"},
      {"\x1b[", 4, "\\x1b...(2 bytes)"},
      {"\x1b[", 5, "\\x1b["},
  };
  for (const Case& c : cases) EXPECT_EQ(tervolan_quote_bounded(c.in, c.limit), c.out) << c.out;
}

}  // namespace
