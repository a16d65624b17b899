// The static web root through the real program: files and their types, misses, and requests
// that try to leave the root.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

class StaticRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    g_mkdir_with_parents((www_ + "/sub").c_str(), 0700);
    ASSERT_TRUE(write_file(www_ + "/index.html", "<html>root</html>\n"));
    ASSERT_TRUE(write_file(www_ + "/sub/index.html", "<html>sub</html>\n"));
    ASSERT_TRUE(write_file(www_ + "/style.css", "p { margin: 0 }\n"));
    ASSERT_TRUE(write_file(www_ + "/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
    ASSERT_TRUE(write_file(dir_.file("secret.txt"), "top secret\n"));
    ASSERT_EQ(symlink(dir_.file("secret.txt").c_str(), (www_ + "/secret.txt").c_str()), 0);
    ASSERT_EQ(symlink(dir_.path().c_str(), (www_ + "/parent").c_str()), 0);
  }
  std::string logs() {
    return fixture_db_query(db_, "SELECT message FROM server_logs ORDER BY id");
  }

  TempDir dir_;
  std::string db_ = dir_.file("t.db");
  std::string www_ = dir_.file("www");
};

TEST_F(StaticRootTest, ServesFilesWithoutLoginOrCors) {
  ServerProcess server(db_, {"--www-path", www_});
  ASSERT_TRUE(server.ready()) << server.process().err();
  struct Case {
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", "text/html", "<html>root</html>\n"},
      {"/index.html", "text/html", "<html>root</html>\n"},
      {"/sub/", "text/html", "<html>sub</html>\n"},
      {"/style.css", "text/css", "p { margin: 0 }\n"},
      {"/logo.png", "image/png", nullptr},
      {"/sub/../style.css", "text/css", "p { margin: 0 }\n"},  // stays inside
  };
  for (const Case& c : cases) {
    HttpReply reply = http_request(server.port(), "GET", c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.header("content-type"), c.type) << c.target;
    if (c.body) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
    EXPECT_EQ(reply.header("access-control-allow-origin"), "") << c.target;
  }
  EXPECT_EQ(logs(), "");
}

TEST_F(StaticRootTest, MissesAndEscapesAnswerNotFound) {
  ServerProcess server(db_, {"--www-path", www_});
  ASSERT_TRUE(server.ready()) << server.process().err();
  // Raw requests, so no client tidies the paths first; without a Host header the HTTP layer
  // keeps the dot segments as sent.
  const char* targets[] = {
      "/missing.txt",
      "/sub",
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/sub/..%2F..%2Fsecret.txt",
      "/sub/%2E%2E/%2e%2e/secret.txt",
      "/secret.txt",
      "/parent/secret.txt",
      "/sub\\..\\..\\secret.txt",
  };
  for (const char* target : targets) {
    HttpReply reply = http_raw(server.port(), std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "") << target;
    EXPECT_EQ(reply.body.find("top secret"), std::string::npos) << target;
  }
  // With a Host header the dot segments are resolved before the handler sees the path.
  EXPECT_EQ(http_request(server.port(), "GET", "/../secret.txt").status, 404);
  EXPECT_EQ(fixture_db_query(db_,
                             "SELECT count(*) FROM server_logs WHERE level = 16 AND "
                             "message LIKE 'Warning: Failed opening file %'"),
            std::to_string(std::size(targets) + 1));
  // The log names the request path: every user can read it, the web root's place is not theirs.
  for (const char* line : {"Warning: Failed opening file /missing.txt: No such file or directory",
                           "Warning: Failed opening file /sub: The file cannot be read",
                           "Warning: Failed opening file /../secret.txt: The path leaves the web "
                           "root"})
    EXPECT_NE(logs().find(line), std::string::npos) << line << "\n" << logs();
  EXPECT_EQ(logs().find(dir_.path()), std::string::npos) << logs();
}

// Every reply of the web root, file or miss, tells browsers not to guess types, to run only this
// server's scripts and styles, and to show the pages in no frame.
TEST_F(StaticRootTest, RepliesForbidSniffingAndFraming) {
  ServerProcess server(db_, {"--www-path", www_});
  ASSERT_TRUE(server.ready()) << server.process().err();
  const std::string requests[] = {
      http_request_text("GET", "/"),
      http_request_text("GET", "/style.css"),
      http_request_text("GET", "/missing.txt"),
      http_request_text("GET", "/apidoc.html"),  // through the API's handler, still a file
      "GET /../secret.txt HTTP/1.0\r\n\r\n",     // answered before any handler runs
  };
  for (const std::string& request : requests) {
    HttpReply reply = http_raw(server.port(), request);
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("x-frame-options"), "DENY");
    std::string csp = reply.header("content-security-policy");
    for (const char* directive :
         {"default-src 'self'", "script-src 'self'", "object-src 'none'", "frame-ancestors 'none'"})
      EXPECT_NE(csp.find(directive), std::string::npos) << directive << " in " << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
  }
}

// A reply of the API is never taken for a page or a script, whatever its type.
TEST_F(StaticRootTest, ApiRepliesForbidSniffing) {
  ServerProcess server(db_, {"--www-path", www_});
  ASSERT_TRUE(server.ready()) << server.process().err();
  HttpReply reply = http_request(server.port(), "GET", "/api/helo");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
}

TEST_F(StaticRootTest, BuiltWebRootServesTheDashboard) {
  ServerProcess server(db_, {"--www-path", TERVOLAN_WEB_ROOT});
  ASSERT_TRUE(server.ready()) << server.process().err();
  HttpReply page = http_request(server.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html");
  EXPECT_NE(page.body.find("<title>Tervolan</title>"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"api/helo\""), std::string::npos);
  // Served with a script type, which browsers need before they run a script.
  for (const char* script : {"/dashboard.js", "/vendor/uPlot.iife.min.js"}) {
    HttpReply file = http_request(server.port(), "GET", script);
    EXPECT_EQ(file.status, 200) << script;
    EXPECT_EQ(file.header("content-type"), "application/javascript") << script;
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/api/helo").status, 200);
}

}  // namespace
