/*
 * Runs static_file directly, with no HTTP server, against a small web root that is built on disk
 * anew for each test. The root lies one level below a temporary directory that also holds a file
 * outside it, and symbolic links lead both ways across that border. The tests then ask for paths
 * that must load, paths that must come back as 404, and the log line that a miss leaves.
 */
#include "server/api/static_files.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mkdir_with_parents((root_ + "/fw").c_str(), 0700);
    g_mkdir_with_parents((root_ + "/docs").c_str(), 0700);
    ASSERT_TRUE(write_file(root_ + "/index.html", "<!DOCTYPE html><html><body>hi</body></html>\n"));
    ASSERT_TRUE(write_file(root_ + "/docs/index.html", "<html>docs</html>\n"));
    ASSERT_TRUE(write_file(root_ + "/app.css", "body { color: black; }\n"));
    ASSERT_TRUE(write_file(root_ + "/data.json", "{\"a\": 1}\n"));
    ASSERT_TRUE(write_file(root_ + "/notes.txt", "plain words\n"));
    // The length is given because the second byte is NUL: built from the literal alone, the string
    // would end after one byte.
    ASSERT_TRUE(write_file(root_ + "/fw/6.bin", std::string("\x7f\x00\x01\x02", 4)));
    // This file really exists beside the root, so a 404 for a path leading to it comes from the
    // root checks and not from a missing file.
    ASSERT_TRUE(write_file(dir_.file("secret.txt"), "outside\n"));
    ASSERT_EQ(symlink(dir_.file("secret.txt").c_str(), (root_ + "/leak.txt").c_str()), 0);
    ASSERT_EQ(symlink(dir_.path().c_str(), (root_ + "/up").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/notes.txt").c_str(), (root_ + "/alias.txt").c_str()), 0);
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string root_ = dir_.file("www");
};

TEST_F(StaticFilesTest, ServesFilesWithTheirContentType) {
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  } cases[] = {
      {"/", "text/html", "<!DOCTYPE html><html><body>hi</body></html>\n"},
      {"/index.html", "text/html", "<!DOCTYPE html><html><body>hi</body></html>\n"},
      {"/docs/", "text/html", "<html>docs</html>\n"},
      {"/app.css", "text/css", "body { color: black; }\n"},
      {"/data.json", "application/json", "{\"a\": 1}\n"},
      {"/notes.txt", "text/plain", "plain words\n"},
      {"/alias.txt", "text/plain", "plain words\n"},  // a link that stays inside the root
      {"/fw/6.bin", "application/octet-stream", std::string("\x7f\x00\x01\x02", 4)},
  };
  for (const Case& c : cases) {
    StaticReply reply = static_file(root_, c.path);
    ASSERT_EQ(reply.status, 200u) << c.path;
    EXPECT_EQ(reply.content_type, c.type) << c.path;
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(reply.body.get(), &size));
    EXPECT_EQ(std::string(data, size), c.body) << c.path;
  }
}

TEST_F(StaticFilesTest, MissesAndEscapesAreNotFound) {
  // The misses fail at different steps: a ".." segment is refused before the disk is touched,
  // /leak.txt and /up/secret.txt once their links are resolved, and /docs only when reading a
  // directory fails. "/index.html/" becomes /index.html/index.html, which cannot exist below a
  // plain file.
  for (const char* path :
       {"/missing.txt", "/docs", "/fw", "/fw/7.bin", "/../secret.txt", "/docs/../../secret.txt",
        "/..", "/docs\\..\\..\\secret.txt", "/leak.txt", "/up/secret.txt", "/index.html/"}) {
    StaticReply reply = static_file(root_, path);
    EXPECT_EQ(reply.status, 404u) << path;
    EXPECT_FALSE(reply.body) << path;
  }
}

// Every user can read the server's log: a miss names the requested path, never where the web
// root lies on disk, not even inside the system's own error text.
TEST_F(StaticFilesTest, MissesAreLoggedWithTheRequestPathOnly) {
  struct Case {
    const char* path;
    const char* logged;
  } cases[] = {
      {"/missing.txt", "Failed opening file /missing.txt: No such file or directory"},
      {"/fw/", "Failed opening file /fw/index.html: No such file or directory"},
      {"/docs", "Failed opening file /docs: The file cannot be read"},  // a directory
      {"/../secret.txt", "Failed opening file /../secret.txt: The path leaves the web root"},
      {"/leak.txt", "Failed opening file /leak.txt: The path leaves the web root"},
      {"/up/secret.txt", "Failed opening file /up/secret.txt: The path leaves the web root"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the count below covers one request.
    TervolanLogCapture log;
    EXPECT_EQ(static_file(root_, c.path).status, 404u) << c.path;
    ASSERT_EQ(log.messages().size(), 1u) << c.path << "\n" << log.text();
    const std::string& line = log.messages()[0];
    // Cuts at the first ": ", which ends the logger's own prefix; the later one belongs to the
    // message.
    EXPECT_EQ(line.substr(line.find(": ") + 2), c.logged) << line;
    // The parent of the root is searched for, which also catches the resolved target of a link.
    EXPECT_EQ(line.find(dir_.path()), std::string::npos) << line;
  }
}

}  // namespace
