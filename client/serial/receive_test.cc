/*
 * Feeds single chunks to the receive text rule and compares the whole result. The table covers the
 * NUL cut, the UTF-8 repair and the removal of carriage returns, alone and combined; the last test
 * checks general properties over a run of nearly all byte values.
 */
#include "client/serial/receive.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
  const char* what;
  std::string chunk;
  std::string text;
};

TEST(ReceiveText, Table) {
  // Rows with an embedded NUL need the s suffix, because a plain literal would end at the NUL
  // before reaching the function.
  const Case cases[] = {
      {"plain text", "boot ok\n", "boot ok\n"},
      {"CR LF line ends", "line 1\r\nline 2\r\n", "line 1\nline 2\n"},
      {"a lone CR inside a line", "50%\r100%", "50%100%"},
      {"valid multi-byte text kept",
       "21.5 \xC2\xB0"
       "C\r\n",
       "21.5 \xC2\xB0"
       "C\n"},
      {"invalid byte", "a\xFFz", "a" + kReplacement + "z"},
      {"truncated sequence inside", "ok\xC3(", "ok" + kReplacement + "("},
      // GLib replaces each byte of a cut-off sequence.
      {"chunk ends inside a character", "T=\xE2\x82", "T=" + kReplacement + kReplacement},
      {"invalid byte before CR LF", "\xFE\r\n", kReplacement + "\n"},
      {"NUL cuts the rest", "abc\0def\r\n"s, "abc"},
      {"NUL first", "\0abc"s, ""},
      {"NUL after an invalid byte", "\xFF\0\xFF"s, kReplacement},
      {"only CRs", "\r\r", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tervolan_receive_text(c.chunk), c.text) << c.what;
  }
}

TEST(ReceiveText, ResultIsAlwaysValidUtf8) {
  std::string every_byte;
  // Starts at 1 because a NUL would cut off everything after it. Ascending order keeps A, B and C
  // adjacent for the search below.
  for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
  std::string text = tervolan_receive_text(every_byte);
  EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("ABC"), std::string::npos);
}

}  // namespace
