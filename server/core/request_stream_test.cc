// The framing followed under libsoup: where heads end, how bodies are framed, and which chunked
// bodies are refused; through a real libsoup server on loopback, a misread chunk size is
// answered 400 and what follows it is never read as a request.
#include "server/core/request_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "server/core/loopback_fixture.h"
#include "server/core/request_limits.h"

namespace {

// Feeds `stream` one byte at a time, telling the framing at each head's end that its body is
// chunked; the bytes passed before the framing broke (all of them when it never did).
size_t passed_chunked(const std::string& stream) {
  TervolanRequestFraming framing;
  size_t passed = 0;
  for (char c : stream) {
    ssize_t n = framing.pass(&c, 1);
    if (n < 0) return passed;
    passed += static_cast<size_t>(n);
    if (n == 0) {
      if (!framing.waiting()) return passed;
      framing.expect_body(SOUP_ENCODING_CHUNKED, 0);
      n = framing.pass(&c, 1);
      if (n <= 0) return passed;
      passed += static_cast<size_t>(n);
    }
  }
  return passed;
}

TEST(RequestFraming, ChunkSizesAsTheyMustBe) {
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "2\r\nab\r\n0\r\n\r\n", true},
      {"upper and lower hex", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n", true},
      {"an extension", "2;name=value\r\nab\r\n0\r\n\r\n", true},
      {"bare line feeds", "2\nab\n0\n\n", true},
      {"16 digits", "0000000000000002\r\nab\r\n0\r\n\r\n", true},
      {"letters", "zz\r\nab\r\n0\r\n\r\n", false},
      {"negative", "-5\r\nabcde\r\n0\r\n\r\n", false},
      {"18 digits", "100000000000000000\r\nab\r\n0\r\n\r\n", false},
      {"past 2^63", "8000000000000000\r\nab\r\n0\r\n\r\n", false},
      {"0x prefix", "0x2\r\nab\r\n0\r\n\r\n", false},
      {"leading space", " 2\r\nab\r\n0\r\n\r\n", false},
      {"empty size", "\r\nab\r\n0\r\n\r\n", false},
      {"junk after the digits", "2zz\r\nab\r\n0\r\n\r\n", false},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", false},
      {"a trailer", "2\r\nab\r\n0\r\nX-T: 1\r\n\r\n", false},
      {"an over-long size line", "2;" + std::string(200, 'x') + "\r\nab\r\n0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    std::string stream = head + c.body;
    size_t passed = passed_chunked(stream);
    if (c.valid) {
      EXPECT_EQ(passed, stream.size()) << c.name;
    } else {
      EXPECT_LT(passed, stream.size()) << c.name;
      EXPECT_GE(passed, head.size()) << c.name;
    }
  }
}

TEST(RequestFraming, HeadsEndWhereLibsoupEndsThem) {
  struct Case {
    const char* name;
    std::string text;
    size_t head;  // bytes up to the end of the head; 0: none ends
  };
  const Case cases[] = {
      {"CRLF", "GET / HTTP/1.1\r\nHost: h\r\n\r\nrest", 27},
      {"LF", "GET / HTTP/1.1\nHost: h\n\nrest", 24},
      {"not yet", "GET / HTTP/1.1\r\nHost: h\r\n", 0},
      {"empty lines first", "\r\n\r\n\r\nGET", 6},
  };
  for (const Case& c : cases) {
    TervolanRequestFraming framing;
    ssize_t n = framing.pass(c.text.data(), c.text.size());
    EXPECT_EQ(n, static_cast<ssize_t>(c.head ? c.head : c.text.size())) << c.name;
    EXPECT_EQ(framing.waiting(), c.head != 0) << c.name;
  }
  // Content-Length bodies pass whole, then the next head is followed.
  TervolanRequestFraming framing;
  std::string two = "POST / HTTP/1.1\r\n\r\nabcGET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(framing.pass(two.data(), two.size()), 19);
  framing.expect_body(SOUP_ENCODING_CONTENT_LENGTH, 3);
  EXPECT_EQ(framing.pass(two.data() + 19, two.size() - 19), static_cast<ssize_t>(two.size() - 19));
  EXPECT_TRUE(framing.waiting());
}

class RequestStreamTest : public LoopbackServerTest {
 protected:
  void install() override { tervolan_request_limits_install(soup_.get()); }
};

TEST_F(RequestStreamTest, MisreadChunkSizesAre400AndNothingAfterThemIsRead) {
  const std::string smuggled = "GET /hidden HTTP/1.0\r\n\r\n";
  for (const std::string size : {"zz", "-5", "100000000000000000"}) {
    handled_ = 0;
    int fd = send_request("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          size + "\r\nabcde\r\n0\r\n\r\n" + smuggled);
    std::vector<std::string> reply = replies({fd});
    EXPECT_EQ(reply[0].rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << size << ": " << reply[0];
    EXPECT_NE(reply[0].find("Invalid chunked body"), std::string::npos) << reply[0];
    EXPECT_EQ(handled_, 0) << size;  // neither the post nor the request hidden after it
  }
  // A good chunked body on the same server is served.
  std::vector<std::string> good = replies({send_request(
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nabcde\r\n0\r\n\r\n")});
  EXPECT_EQ(good[0].rfind("HTTP/1.0 200", 0), 0u) << good[0];
  EXPECT_TRUE(run_until([this] { return connections_->held() == 0; }));
}

}  // namespace
