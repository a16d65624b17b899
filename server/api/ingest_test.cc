// The sensors' hot path: which requests it serves, and that what it answers and stores is what
// libsoup's path answers and stores.
#include "server/api/ingest.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "server/api/auth.h"
#include "server/api/dispatcher.h"
#include "server/core/password.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kBody = R"({"mac":"02BE00000001","T":20.5,"P":1013.2,"H":45.5})";

std::string head(const std::string& lines, size_t length = kBody.size()) {
  return "POST /api/data HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
         http_base64("alice:wonder") + "\r\n" + lines +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(IngestParse, TakesOnlyWholePostsOfOneShape) {
  const std::string auth = "Authorization: Basic " + http_base64("alice:wonder") + "\r\n";
  auto with_host = [](const std::string& value) {
    std::string request = head("") + kBody;
    return request.replace(request.find("Host: x"), 7, "Host: " + value);
  };
  struct Case {
    const char* what;
    std::string request;
    bool served;
  } cases[] = {
      {"a sensor's post", head("") + kBody, true},
      {"other headers, any case",
       head("content-type: application/json\r\nUser-Agent: s\r\n") + kBody, true},
      {"HTTP/1.0 without Host",
       "POST /api/data HTTP/1.0\r\n" + auth + "Content-Length: " + std::to_string(kBody.size()) +
           "\r\n\r\n" + kBody,
       true},
      {"HTTP/1.1 without Host",
       "POST /api/data HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(kBody.size()) +
           "\r\n\r\n" + kBody,
       false},
      {"body not all there", head("") + kBody.substr(0, 10), false},
      {"head not all there", head("").substr(0, 40), false},
      {"more after the body", head("") + kBody + "GET / HTTP/1.0\r\n\r\n", false},
      {"another path", "POST /api/power" + head("").substr(14) + kBody, false},
      {"a query", "POST /api/data?x=1" + head("").substr(14) + kBody, false},
      {"another method", "PUT" + head("").substr(4) + kBody, false},
      {"HTTP/2.0", "POST /api/data HTTP/2.0" + head("").substr(23) + kBody, false},
      {"no credentials", "POST /api/data HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", false},
      {"other scheme", head("").replace(head("").find("Basic"), 5, "Bearer") + kBody, false},
      {"chunked", head("Transfer-Encoding: chunked\r\n") + kBody, false},
      {"expect", head("Expect: 100-continue\r\n") + kBody, false},
      {"encoded body", head("Content-Encoding: gzip\r\n") + kBody, false},
      {"two lengths", head("Content-Length: 2\r\n") + kBody, false},
      {"two logins", head(auth) + kBody, false},
      {"empty body", head("", 0), false},
      {"body over 4 KiB", head("", 5000) + std::string(5000, ' '), false},
      {"length not digits", head("").replace(head("").find("Length: ") + 8, 1, "+") + kBody, false},
      {"space before the colon", head("X-A : b\r\n") + kBody, false},
      {"line without a colon", head("Junk\r\n") + kBody, false},
      {"bare LF in a value", head("X-A: b\nc\r\n") + kBody, false},
      {"head over 4 KiB", head("X-A: " + std::string(5000, 'a') + "\r\n") + kBody, false},
      // libsoup reads the path from the Host value and, in HTTP/1.0, drops the headers that
      // Connection names.
      {"Host with a port", with_host("127.0.0.1:8080"), true},
      {"Host that moves the path", with_host("x/y"), false},
      {"Host that starts a query", with_host("x?"), false},
      {"Host in brackets", with_host("[::1]:8080"), false},
      {"port past 65535", with_host("x:65536"), false},
      {"Connection: close", head("Connection: Close, keep-alive\r\n") + kBody, true},
      {"Connection naming the length",
       "POST /api/data HTTP/1.0\r\nConnection: close, Content-Length\r\n" + auth +
           "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody,
       false},
  };
  for (const Case& c : cases) {
    std::optional<TervolanIngestPost> post = tervolan_ingest_parse(c.request);
    EXPECT_EQ(post.has_value(), c.served) << c.what;
    if (post && c.served) {
      EXPECT_EQ(post->name, "alice") << c.what;
      EXPECT_EQ(post->password, "wonder") << c.what;
      EXPECT_EQ(post->body, kBody) << c.what;
      EXPECT_EQ(post->size, c.request.size()) << c.what;
    }
  }
}

// Runs the main context until `done`, for 10 s at most.
bool serve_until(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  return done();
}

// An in-process server with the API, the logins and the hot path, on a loopback port.
class IngestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.settings().db_path = dir_.file("i.db");
    server_.settings().port = free_port();
    fixture_db_create(server_.settings().db_path, kTervolanDbSchemaVersion);
    fixture_db_exec(server_.settings().db_path,
                    "INSERT INTO users (id, name, pass) VALUES (1, 'alice', '" +
                        *tervolan_password_hash("wonder") + "')");
    tervolan_api_install(server_);
    tervolan_auth_install(server_);
    ASSERT_TRUE(server_.open_db());
    ASSERT_TRUE(server_.start(nullptr));
  }
  // Sends `request` and reads the whole reply while the main loop serves it.
  HttpReply exchange(const std::string& request) {
    std::atomic<bool> done{false};
    HttpReply reply;
    std::thread client([&] {
      reply = http_raw(server_.settings().port, request);
      done = true;
    });
    EXPECT_TRUE(serve_until([&] { return done.load(); }));
    client.join();
    return reply;
  }
  std::string rows() {
    return fixture_db_query(server_.settings().db_path, "SELECT count(*) FROM data");
  }

  TempDir dir_;
  TervolanServer server_;
};

// The first post verifies the password through libsoup's path; the next ones come from the cache
// and are served on the hot path: with the same status, headers and body, each stored once.
TEST_F(IngestServer, AnswersAsLibsoupDoes) {
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {kBody, 200},
      {R"({"mac":"02BE00000001","T":"warm"})", 400},
      {R"({"mac":"short"})", 404},
      {R"({"mac":"02BE00000001","age":-1})", 400},
  };
  std::string first;
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      HttpReply reply =
          exchange(head("Content-Type: application/json\r\n", c.body.size()) + c.body);
      EXPECT_EQ(reply.status, c.status) << c.body;
      EXPECT_EQ(reply.version, "HTTP/1.0");
      EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
      EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
      EXPECT_EQ(reply.header("content-type"), c.status == 200 ? "" : "application/json");
      EXPECT_FALSE(reply.header("date").empty());
      if (round == 0)
        first = reply.body;
      else
        EXPECT_EQ(reply.body, first) << c.body;
    }
  }
  EXPECT_EQ(rows(), "2");
}

// The cache is checked against the stored hash on the hot path too: a changed password or a
// wrong one is refused (by libsoup's path, with the challenge), the new one goes on.
TEST_F(IngestServer, ChangedPasswordIsRefused) {
  ASSERT_EQ(exchange(head("") + kBody).status, 200);
  ASSERT_EQ(exchange(head("") + kBody).status, 200);
  fixture_db_exec(
      server_.settings().db_path,
      "UPDATE users SET pass = '" + *tervolan_password_hash("other") + "' WHERE id = 1");
  HttpReply refused = exchange(head("") + kBody);
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.header("www-authenticate").empty());
  std::string other = head("");
  other.replace(other.find(http_base64("alice:wonder")), http_base64("alice:wonder").size(),
                http_base64("alice:other"));
  EXPECT_EQ(exchange(other + kBody).status, 200);
  EXPECT_EQ(exchange(other + kBody).status, 200);
  EXPECT_EQ(rows(), "4");
}

// A lone post that stores nothing (its batch holds at most a log line) commits its batch at once,
// as on libsoup's path, instead of leaving it open with nothing to end it.
TEST_F(IngestServer, LonePostCommitsItsBatchAtOnce) {
  ASSERT_EQ(exchange(head("") + kBody).status, 200);  // the login is cached
  server_.settings().auto_register = false;
  const std::string unknown = R"({"mac":"0A0A0A0A0A0A","T":1})";
  EXPECT_EQ(exchange(head("", unknown.size()) + unknown).status, 404);
  EXPECT_FALSE(server_.batch_open());
  server_.settings().auto_register = true;
}

// A post whose body comes after a pause is left to libsoup, which reads the rest.
TEST_F(IngestServer, PostInPiecesIsServedByLibsoup) {
  ASSERT_EQ(exchange(head("") + kBody).status, 200);  // the login is cached
  int fd = http_send_only(server_.settings().port, head(""));
  ASSERT_GE(fd, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  serve_until([&] { return std::chrono::steady_clock::now() > until; });
  ASSERT_EQ(send(fd, kBody.data(), kBody.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kBody.size()));
  std::string raw;
  ASSERT_TRUE(serve_until([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) raw.append(buffer, static_cast<size_t>(n));
    return n <= 0;
  }));
  close(fd);
  EXPECT_EQ(raw.rfind("HTTP/1.0 200", 0), 0u) << raw;
  EXPECT_EQ(rows(), "2");
}

}  // namespace
