// Oversized headers and untrustworthy body lengths are refused at once, through a real libsoup
// server on loopback, and refused requests keep no body in memory.
#include "server/core/request_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/core/loopback_fixture.h"

namespace {

// Spaces are trimmed only around a value, so "1 2" fails on its inner space. "12," fails because
// the part after the comma is empty. The largest accepted number is G_MAXINT64, and one more is
// refused rather than wrapped.
TEST(ContentLengthTest, OnlyOnePlainDecimalNumber) {
  struct Case {
    const char* values;
    std::optional<goffset> length;
  };
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {" 7\t", 7},
      {"12, 12", 12},  // the same field twice
      {"9223372036854775807", G_MAXINT64},
      {"12, 13", std::nullopt},
      {"-1", std::nullopt},
      {"+2", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"12,", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tervolan_content_length(c.values), c.length) << c.values;
}

// Client and server share one thread here: the server makes progress only while a test iterates
// the main context, so the client side must not block.
class RequestLimitsTest : public LoopbackServerTest {
 protected:
  void install() override { tervolan_request_limits_install(soup_.get()); }

  // Sends `request` and reads one whole reply (status line, headers and Content-Length bytes of
  // body) while the connection stays open; "" when none came within a second.
  std::string reply_to(const std::string& request) {
    int fd = connect_client();
    size_t sent = 0;
    std::string text;
    gint64 until = g_get_monotonic_time() + G_USEC_PER_SEC;
    while (g_get_monotonic_time() < until && !complete(text)) {
      // A large request goes out in as many pieces as the socket accepts, with the server reading
      // in between. A failed send is simply tried again next round, and MSG_NOSIGNAL keeps a
      // connection the server has already closed from killing the test with SIGPIPE.
      if (sent < request.size()) {
        ssize_t n =
            send(fd, request.data() + sent, request.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      g_main_context_iteration(nullptr, FALSE);
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
      // The server has shut its sending side, so nothing more can arrive.
      if (n == 0) break;
      g_usleep(100);
    }
    close(fd);
    // A reply cut short counts as none, so a correct status line alone cannot pass a test.
    return complete(text) ? text : "";
  }

  // A reply is whole once the blank line and the announced body are in. With the blank line found
  // at offset 40 and "Content-Length: 5", that takes 40 + 4 + 5 = 49 bytes; 16 is the length of
  // "Content-Length: ". A match beyond the blank line belongs to the body and is ignored.
  static bool complete(const std::string& text) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = text.find("Content-Length: ");
    if (length == std::string::npos || length > end) return true;
    return text.size() >= end + 4 + std::stoul(text.substr(length + 16));
  }
};

// The limit is 8192 bytes, so a pad of 8192 - 28 = 8164 lands exactly on it and is still served,
// and one byte more is refused.
TEST_F(RequestLimitsTest, RequestLineAndHeadersOverTheLimitAre431) {
  // "GET /x HTTP/1.0\r\n", "X-Pad: " + pad + "\r\n", "\r\n": 28 bytes besides the pad.
  const size_t fits = kTervolanMaxRequestHeaderBytes - 28;
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"at the limit", "GET /x HTTP/1.0\r\nX-Pad: " + std::string(fits, 'a') + "\r\n\r\n", 200},
      {"a byte over", "GET /x HTTP/1.0\r\nX-Pad: " + std::string(fits + 1, 'a') + "\r\n\r\n", 431},
      {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n", 431},
      {"many small headers",
       [] {
         // Each header takes 18 to 20 bytes; with the request line and the blank line the 500 come
         // to 9909, over the limit although no single one is large.
         std::string request = "GET /x HTTP/1.0\r\n";
         for (int i = 0; i < 500; ++i) request += "X-H" + std::to_string(i) + ": abcdefghij\r\n";
         return request + "\r\n";
       }(),
       431},
      // libsoup would answer this one (it allows 64 KiB), with a body that never comes.
      {"60 KiB with a body to come",
       "POST /x HTTP/1.0\r\nContent-Length: 5\r\nX-Pad: " + std::string(60000, 'a') + "\r\n\r\n",
       431},
  };
  int served = 0;
  for (const Case& c : cases) {
    std::string reply = reply_to(c.request);
    EXPECT_EQ(reply.rfind("HTTP/1.0 " + std::to_string(c.status), 0), 0u)
        << c.name << ": " << reply;
    if (c.status == 431) {
      EXPECT_NE(reply.find("\r\n\r\n{\"message\":\"Request headers too large\"}"),
                std::string::npos)
          << reply;
    } else {
      ++served;
    }
  }
  // Only requests answered with 200 may have reached the handler; a refused one has its status set
  // before handlers run.
  EXPECT_EQ(handled_, served);
  // A refused connection lingers for a moment after its reply, so the loop has to run on until the
  // last one is released.
  EXPECT_TRUE(run_until([this] { return connections_->held() == 0; }));
}

TEST_F(RequestLimitsTest, UntrustworthyBodyLengthsAre400AtOnce) {
  // The bodies are sent whole or not at all; the refusals come without waiting for them.
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"two different lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "ab", 400},
      {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n", "ab", 200},
      {"negative", "Content-Length: -1\r\n", "", 400},
      {"signed", "Content-Length: +2\r\n", "ab", 400},
      {"past 2^63", "Content-Length: 99999999999999999999\r\n", "", 400},
      {"with Transfer-Encoding", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "", 400},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", "2\r\nab\r\n0\r\n\r\n", 200},
  };
  // Two cases are served: the repeated equal length, which reaches the check as "2, 2" and counts
  // as one, and the chunked body, which has no Content-Length to check.
  int served = 0;
  for (const Case& c : cases) {
    std::string reply = reply_to("POST /x HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n" + c.body);
    EXPECT_EQ(reply.rfind("HTTP/1.0 " + std::to_string(c.status), 0), 0u)
        << c.name << ": " << reply;
    if (c.status == 200) ++served;
  }
  EXPECT_EQ(handled_, served);
  EXPECT_TRUE(run_until([this] { return connections_->held() == 0; }));
}

// Refused credentials: the body of an unauthenticated request is not kept while it arrives.
class RefusedBodyTest : public RequestLimitsTest {
 protected:
  void install() override {
    RequestLimitsTest::install();
    GObjectPtr<SoupAuthDomain> domain(soup_auth_domain_basic_new("realm", "test", nullptr));
    soup_auth_domain_add_path(domain.get(), "/");
    // The test's request carries no credentials, so libsoup refuses it without asking this
    // callback, which would deny any it was given.
    soup_auth_domain_basic_set_auth_callback(
        domain.get(),
        [](SoupAuthDomain*, SoupServerMessage*, const char*, const char*, gpointer) -> gboolean {
          return FALSE;
        },
        nullptr, nullptr);
    soup_server_add_auth_domain(soup_.get(), domain.get());
    // The unary plus turns the lambda into a plain function pointer, which the G_CALLBACK cast
    // needs.
    auto ended = +[](SoupServer*, SoupServerMessage* msg, gpointer self) {
      auto* test = static_cast<RefusedBodyTest*>(self);
      // The length is read when the request ends, so it counts what was accumulated over the whole
      // body; the largest value seen is kept.
      test->kept_ = std::max(test->kept_, soup_server_message_get_request_body(msg)->length);
    };
    g_signal_connect(soup_.get(), "request-finished", G_CALLBACK(ended), this);
  }
  goffset kept_ = 0;
};

TEST_F(RefusedBodyTest, IsNotKept) {
  // If the body were accumulated, `kept_` would show up to 2097152 bytes instead of 0.
  const std::string body(2 * 1024 * 1024, 'a');
  std::string reply = reply_to(
      "POST /x HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // This refusal comes from the auth domain and not from the header checks, so it shows that a
  // status set elsewhere also gets the body dropped.
  EXPECT_EQ(reply.rfind("HTTP/1.0 401", 0), 0u) << reply;
  EXPECT_EQ(kept_, 0);
  EXPECT_EQ(handled_, 0);
}

}  // namespace
