// The real tervoland binary over HTTP: discovery, CORS, HTTP/1.0 and Basic authentication,
// including malformed credentials.
#include <gtest/gtest.h>

#include "common/c_ptr.h"
#include "server/core/password.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the server as a separate process and checks status, body and headers of its replies to HTTP
// requests. The HttpTest cases share one server and one temporary database for the whole suite, so
// a change one test makes there stays for the next. The user alice is stored with a password hash,
// bob with plain text that his first login replaces. A 404 from /api/none proves a login, since
// refused credentials give 401 on the same path. The last test starts its own server, because it
// needs a web root.
const char* kHelo = R"({"application":"tervolan","api":3,"revision":0,"age":2})";

class HttpTest : public ::testing::Test {
 protected:
  // The users must be in the database before the server starts on it. Verbose operation is needed
  // for failed logins to reach server_logs, which the malformed credentials test reads.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    db_ = dir_->file("http.db");
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    fixture_db_exec(db_, "INSERT INTO users (id, name, pass) VALUES (1, 'alice', '" +
                             *tervolan_password_hash("wonder") + "'), (2, 'bob', 'legacy')");
    server_ = new ServerProcess(db_, {"--verbose"});
  }
  static void TearDownTestSuite() {
    // The server goes first, since its database lies in the directory deleted next.
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->process().err(); }
  int port() const { return server_->port(); }

  static void expect_cors(const HttpReply& reply) {
    EXPECT_EQ(reply.version, "HTTP/1.0");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "GET, POST, PUT, PATCH");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "authorization,content-type");
  }

  static TempDir* dir_;
  static std::string db_;
  static ServerProcess* server_;
};

TempDir* HttpTest::dir_;
std::string HttpTest::db_;
ServerProcess* HttpTest::server_;

TEST_F(HttpTest, HeloNeedsNoCredentials) {
  for (const char* method : {"GET", "POST"}) {
    HttpReply reply = http_request(port(), method, "/api/helo");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.body, kHelo);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    expect_cors(reply);
  }
  // The filter lets the prefix through, the dispatcher compares whole paths.
  HttpReply slash = http_request(port(), "GET", "/api/helo/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, R"({"message":"Not found"})");
}

TEST_F(HttpTest, OtherPathsAskForBasicCredentials) {
  // /api/none has no route, yet it gets 401 and not 404: credentials are checked before the path
  // is matched. A query string does not change this.
  for (const char* path : {"/api/data", "/api/none", "/api", "/api/devices?x=1"}) {
    HttpReply reply = http_request(port(), "GET", path);
    EXPECT_EQ(reply.status, 401) << path;
    EXPECT_EQ(reply.header("www-authenticate"), "Basic realm=\"tervolan REST service\"");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "");
  }
}

TEST_F(HttpTest, AuthenticatedUnknownRoutesAreNotFound) {
  for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
    HttpReply reply = http_request(port(), method, "/api/none", "alice:wonder");
    EXPECT_EQ(reply.status, 404) << method;
    EXPECT_EQ(reply.body, R"({"message":"Not found"})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    expect_cors(reply);
  }
}

TEST_F(HttpTest, PreflightAnswersWithoutCredentials) {
  // Browsers send a preflight without credentials, so a 401 here would block the real request that
  // follows it.
  HttpReply reply = http_request(port(), "OPTIONS", "/api/devices");
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  expect_cors(reply);
}

TEST_F(HttpTest, MalformedCredentialsAreRefusedAndTheServerKeepsServing) {
  // Long, but the header still fits in the 8 KiB allowed for request headers.
  const std::string long_text(5000, 'a');
  // Several entries are near misses of alice's login: another scheme, no space after it, no colon,
  // an empty name, an extra byte at the end. The long ones encode 5007 and 5006 bytes, which give
  // 6676 base64 characters each. The name with a zero byte is built with its length of 13, as the
  // string would otherwise stop after "ali".
  const std::string authorizations[] = {
      "Basic",
      "Basic ",
      "Basic !!!not-base64!!!",
      "Bearer " + http_base64("alice:wonder"),
      "basic" + http_base64("alice:wonder"),
      "Basic " + http_base64("alice"),
      "Basic " + http_base64(":"),
      "Basic " + http_base64(":wonder"),
      "Basic " + http_base64("alice:wonder\n"),
      "Basic " + http_base64(long_text + ":wonder"),
      "Basic " + http_base64("alice:" + long_text),
      "Basic " + http_base64("\xff\xfe\xc3\x28:\x80\x81"),
      "Basic " + http_base64(std::string("ali\0ce:wonder", 13)),
      "Basic " + http_base64("alice:wonder") + "garbage",
  };
  for (const std::string& authorization : authorizations) {
    HttpReply reply =
        http_raw(port(), "GET /api/none HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization +
                             "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 401) << authorization.substr(0, 60);
  }
  EXPECT_EQ(http_request(port(), "GET", "/api/helo").body, kHelo);
  EXPECT_EQ(http_request(port(), "GET", "/api/none", "alice:wonder").status, 404);
  // The stored log stays valid text whatever bytes a client sent as its name.
  std::string logged = fixture_db_query(db_, "SELECT message FROM server_logs");
  // With an explicit length GLib also rejects zero bytes, so the name holding one is covered too.
  EXPECT_TRUE(g_utf8_validate(logged.data(), static_cast<gssize>(logged.size()), nullptr));
  // These three bytes are U+FFFD, the replacement character, here in place of an invalid first
  // byte of the name.
  EXPECT_NE(logged.find("Authorization failed: user=\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(logged.find("wonder"), std::string::npos);
}

TEST_F(HttpTest, PlainTextPasswordIsRehashedOnFirstLogin) {
  EXPECT_EQ(http_request(port(), "GET", "/api/none", "bob:legacy").status, 404);
  std::string hash = fixture_db_query(db_, "SELECT pass FROM users WHERE name = 'bob'");
  EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
  EXPECT_EQ(http_request(port(), "GET", "/api/none", "bob:legacy").status, 404);
  // The hash itself is no password: once the row is hashed, sending the text of the column must
  // not let a client in.
  EXPECT_EQ(http_request(port(), "GET", "/api/none", "bob:" + hash).status, 401);
}

TEST_F(HttpTest, ListensOnIpv6Loopback) {
  HttpReply reply = http_request(port(), "GET", "/api/helo", "", "", "::1");
  if (!reply.ok) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_EQ(reply.body, kHelo);
}

// Only /api and the paths below it belong to the API: a file of the web root whose name merely
// begins with "api" is served like any other, without credentials.
TEST(ApiPrefix, FilesNamedLikeTheApiAreStaticFiles) {
  TempDir dir;
  std::string db = dir.file("s.db");
  fixture_db_create(db, kTervolanDbSchemaVersion);
  ASSERT_EQ(g_mkdir_with_parents(dir.file("www").c_str(), 0700), 0);
  // Each file holds its own name, so the body check below also shows which file was served.
  for (const char* name : {"api.js", "apidoc.html"})
    ASSERT_TRUE(write_file(dir.file(std::string("www/") + name), name));
  ServerProcess server(db, {"-w", dir.file("www")});
  ASSERT_TRUE(server.ready()) << server.process().err();
  for (const char* name : {"api.js", "apidoc.html"}) {
    HttpReply reply = http_request(server.port(), "GET", std::string("/") + name);
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.body, name);
    EXPECT_EQ(reply.header("access-control-allow-origin"), "") << name;
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/apinone").status, 404);
  // The empty body, unlike the JSON message of an API 404, shows that the request was not handled
  // as an API path.
  EXPECT_EQ(http_request(server.port(), "GET", "/apinone").body, "");
  for (const char* path : {"/api", "/api/", "/api/x"})
    EXPECT_EQ(http_request(server.port(), "GET", path).status, 401) << path;
}

}  // namespace
