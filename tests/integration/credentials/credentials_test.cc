// The real tervoland binary reading Basic credentials (RFC 7617): the scheme in any case, the
// decoded text taken whole, and requests without valid credentials answered before their body.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/c_ptr.h"
#include "server/core/password.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    db_ = dir_->file("c.db");
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    fixture_db_exec(db_, "INSERT INTO users (id, name, pass) VALUES (1, 'alice', '" +
                             *tervolan_password_hash("wonder") + "'), (2, 'colon', '" +
                             *tervolan_password_hash("a:b:") + "')");
    server_ = new ServerProcess(db_, {"--verbose"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->process().err(); }
  static int port() { return server_->port(); }
  static HttpReply with_authorization(const std::string& authorization,
                                      const std::string& target = "/api/none") {
    return http_raw(port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                authorization + "\r\nConnection: close\r\n\r\n");
  }

  static TempDir* dir_;
  static std::string db_;
  static ServerProcess* server_;
};

TempDir* CredentialsTest::dir_;
std::string CredentialsTest::db_;
ServerProcess* CredentialsTest::server_;

// A route that does not exist answers 404 once the credentials are accepted, 401 before.
TEST_F(CredentialsTest, TheSchemeIsCaseInsensitiveAndTheTextIsTakenWhole) {
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {
      {"Basic " + http_base64("alice:wonder"), 404},
      {"basic " + http_base64("alice:wonder"), 404},
      {"BASIC  " + http_base64("alice:wonder"), 404},
      {"Basic " + http_base64("colon:a:b:"), 404},  // the password may hold ':'
      {"Basic " + http_base64("colon:a"), 401},
      // What follows a NUL must count: these are not alice's credentials.
      {"Basic " + http_base64(std::string("alice:wonder\0extra", 18)), 401},
      {"Basic " + http_base64(std::string("alice\0bob:wonder", 16)), 401},
      {"Basic " + http_base64(std::string("alice:won\0der", 13)), 401},
      {"Basic " + http_base64("alice:wonder") + "=", 401},
      {"Digest " + http_base64("alice:wonder"), 401},
  };
  for (const Case& c : cases) {
    HttpReply reply = with_authorization(c.authorization);
    EXPECT_EQ(reply.status, c.status) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(reply.header("www-authenticate"), "Basic realm=\"tervolan REST service\"");
      EXPECT_EQ(reply.header("access-control-allow-origin"), "");
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    }
  }
  // The authenticated user is the one the endpoints see.
  fixture_db_exec(db_,
                  "INSERT INTO devices (user_id, mac) VALUES (1, 'a1a1a1a1a1a1'), "
                  "(2, 'c2c2c2c2c2c2')");
  HttpReply devices = with_authorization("basic " + http_base64("alice:wonder"), "/api/devices");
  EXPECT_EQ(devices.status, 200);
  EXPECT_NE(devices.body.find("a1a1a1a1a1a1"), std::string::npos) << devices.body;
  EXPECT_EQ(devices.body.find("c2c2c2c2c2c2"), std::string::npos) << devices.body;
}

// Discovery and pre-flight need nothing; wrong credentials there change nothing either.
TEST_F(CredentialsTest, DiscoveryAndPreflightNeedNoCredentials) {
  EXPECT_EQ(http_request(port(), "GET", "/api/helo").status, 200);
  EXPECT_EQ(with_authorization("Basic " + http_base64("alice:wrong"), "/api/helo").status, 200);
  HttpReply preflight = http_raw(port(),
                                 "OPTIONS /api/config HTTP/1.1\r\nHost: x\r\n"
                                 "Connection: close\r\n\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
}

// A client without valid credentials gets nothing more than 401: none of its body is kept, and
// one that waits for "100 Continue" is answered before it sends the body.
TEST_F(CredentialsTest, RequestsWithoutCredentialsGetOnly401) {
  const std::string huge(3 * 1024 * 1024, 'x');
  for (const std::string& credentials : {std::string(), "Basic " + http_base64("alice:wrong")}) {
    std::string headers = "POST /api/data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!credentials.empty()) headers += "Authorization: " + credentials + "\r\n";
    // The body never comes; the answer must not wait for it.
    HttpReply waiting = http_raw(port(),
                                 headers + "Expect: 100-continue\r\nContent-Length: " +
                                     std::to_string(huge.size()) + "\r\n\r\n",
                                 "127.0.0.1", 5000);
    EXPECT_EQ(waiting.status, 401) << credentials;
    EXPECT_EQ(waiting.header("www-authenticate"), "Basic realm=\"tervolan REST service\"");
    // Larger than any request may be: still 401, not a word about the size.
    HttpReply sent = http_raw(
        port(), headers + "Content-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge);
    EXPECT_EQ(sent.status, 401) << credentials;
    EXPECT_EQ(sent.body, "");
  }
  // With credentials the size limit still applies.
  HttpReply big = http_raw(port(),
                           "POST /api/data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Authorization: Basic " +
                               http_base64("alice:wonder") + "\r\nContent-Length: " +
                               std::to_string(huge.size()) + "\r\n\r\n" + huge);
  EXPECT_EQ(big.status, 413);
}

// A refused login is answered before the body, and the connection is then closed by the server
// although the client never sends the body it announced.
TEST_F(CredentialsTest, RefusedLoginsAreAnsweredBeforeTheBodyAndClosed) {
  for (const std::string& credentials :
       {std::string(), "Authorization: Basic " + http_base64("alice:wrong") + "\r\n"}) {
    int fd = http_send_only(
        port(),
        "POST /api/data HTTP/1.1\r\nHost: x\r\n" + credentials + "Content-Length: 1000\r\n\r\n",
        "127.0.0.1", http_loopback_client(40));
    ASSERT_GE(fd, 0);
    std::string reply;
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
      pollfd p{fd, POLLIN, 100};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0)
        reply.append(buffer, static_cast<size_t>(n));
      else
        closed = true;
    }
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.0 401", 0), 0u) << credentials << reply;
    EXPECT_TRUE(closed) << "the server waits for the body of a refused login";
  }
}

// Repeated failures slow down the name from that address only: alice's right password from her
// own address works at once, and so does a credential verified before, from anywhere.
TEST_F(CredentialsTest, GuessingFromOneAddressDoesNotLockTheOwnerOut) {
  const std::string attacker = http_loopback_client(50);
  const std::string own = http_loopback_client(51);
  auto login = [&](const std::string& password, const std::string& from) {
    return http_raw(port(),
                    http_request_text("GET", "/api/none", "alice:" + password, "", "127.0.0.1"),
                    "127.0.0.1", 10000, from);
  };
  int status = 0;
  for (int i = 0; i < 10 && status != 429; ++i)
    status = login("guess" + std::to_string(i), attacker).status;
  ASSERT_EQ(status, 429) << "guessing was never slowed down";
  HttpReply slowed = login("guess", attacker);
  EXPECT_EQ(slowed.status, 429);
  EXPECT_GE(std::stoi(slowed.header("retry-after").empty() ? "0" : slowed.header("retry-after")),
            1);
  EXPECT_EQ(login("wonder", own).status, 404);
  // Verified before: the cache answers, even from the address that must wait.
  EXPECT_EQ(login("wonder", attacker).status, 404);
}

// While a crowd guesses passwords, hashes wait on the pool and the request loop goes on: a
// request with a verified credential is answered, and the pool's queue refuses the excess at
// once (503) instead of growing.
TEST_F(CredentialsTest, TheLoopServesOthersWhileHashesWait) {
  ASSERT_EQ(http_request(port(), "GET", "/api/none", "alice:wonder").status, 404);  // cached
  std::vector<int> guessers;
  for (int i = 0; i < 40; ++i) {
    guessers.push_back(http_send_only(
        port(), http_request_text("GET", "/api/none", "alice:guess" + std::to_string(i)),
        "127.0.0.1", http_loopback_client(100 + i)));
    ASSERT_GE(guessers.back(), 0);
  }
  // The guesses are read by now; hashed on the loop, they would hold it for seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  HttpReply served = http_request(port(), "GET", "/api/none", "alice:wonder");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(served.status, 404);
  EXPECT_LT(seconds, 1.5);
  int busy = 0, refused = 0;
  for (int fd : guessers) {
    std::string reply;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (reply.rfind("HTTP/1.0 503", 0) == 0) {
      ++busy;
      EXPECT_NE(reply.find("Retry-After: 1\r\n"), std::string::npos) << reply;
    }
    refused += reply.rfind("HTTP/1.0 401", 0) == 0;
  }
  EXPECT_GT(busy, 0);
  EXPECT_EQ(busy + refused, 40);
}

}  // namespace
