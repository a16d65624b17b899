// The server log against a peer without a login that tries to fill it: misses in the web root,
// paths that leave it and failed logins, through the real program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(LogFlood, RepeatedLinesFromOnePeerAreLimited) {
  TempDir dir;
  std::string db = dir.file("t.db");
  fixture_db_create(db, kTervolanDbSchemaVersion);
  fixture_db_exec(db, "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p')");
  ServerProcess server(db, {"--www-path", dir.file("www"), "--verbose"});
  ASSERT_TRUE(server.ready()) << server.process().err();
  auto count = [&](const char* like) {
    return std::stoi(fixture_db_query(
        db, std::string("SELECT count(*) FROM server_logs WHERE message LIKE '") + like + "'"));
  };
  // Each source of lines has its own allowance: a burst of 20, then 10 a minute. Failed logins
  // never get that far: after five for one name from one address, the login throttle answers
  // the rest without checking them, and without a line.
  struct Case {
    const char* what;
    std::vector<std::string> requests;  // sent in turn
    const char* like;
    int least, most;
  } cases[] = {
      // Both misses are logged by the same line of the file handler.
      {"missing file, path leaving the root",
       {"GET /missing.html HTTP/1.0\r\n\r\n", "GET /../secret HTTP/1.0\r\n\r\n"},
       "Warning: Failed opening file %",
       20,
       22},
      {"failed login",
       {http_request_text("GET", "/api/devices", "u:wrong")},
       "Authorization failed: user=u",
       6,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int before = count(c.like);
    for (int i = 0; i < 100; ++i)
      http_raw(server.port(), c.requests[static_cast<size_t>(i) % c.requests.size()]);
    int stored = count(c.like) - before;
    EXPECT_GE(stored, c.least);
    EXPECT_LE(stored, c.most);
  }
  EXPECT_EQ(count("Warning: Failed opening file %: The path leaves the web root"), 10);
  // Requests with a login are still answered and traced; only their lines are counted apart.
  // (From another address: this one must wait before its next password for "u" is checked.)
  EXPECT_EQ(http_raw(server.port(), http_request_text("GET", "/api/devices", "u:p"), "127.0.0.1",
                     10000, http_loopback_client(2))
                .status,
            200);
  // The line the peer was allowed kept its whole text.
  EXPECT_EQ(fixture_db_query(db,
                             "SELECT message FROM server_logs WHERE message LIKE "
                             "'%missing.html%' ORDER BY id LIMIT 1"),
            "Warning: Failed opening file /missing.html: No such file or directory");
}

}  // namespace
