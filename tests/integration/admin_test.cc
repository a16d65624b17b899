// tervoland-admin: creating databases and managing users, checked through the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Each test gets its own temporary directory, and the database in it does not exist until the test
// runs init or builds one with fixture_db_create. Tests drive the tool as a separate process, then
// look at the outcome through SQL on the same file or through a server started on it.
class AdminTest : public ::testing::Test {
 protected:
  // Takes `args` by value because it puts the program and the database option in front: {"init"}
  // runs as tervoland-admin --db-path <db_> init. `input` becomes the tool's standard input, which
  // is how passwords reach it.
  RunResult admin(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {bin_path("tervoland-admin"), "--db-path", db_});
    return run_program(args, input);
  }
  std::string query(const std::string& sql) { return fixture_db_query(db_, sql); }

  // Must stay declared before `db_`, whose initialiser calls it; members are initialised in
  // declaration order.
  TempDir dir_;
  std::string db_ = dir_.file("admin.db");
};

TEST_F(AdminTest, InitCreatesAPrivateCurrentDatabaseOnce) {
  RunResult r = admin({"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(db_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for group or others, since the file holds password hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No WHERE is needed: the schema version is the only config row after init.
  EXPECT_EQ(query("SELECT value FROM config"), std::to_string(kTervolanDbSchemaVersion));
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query("PRAGMA auto_vacuum"), "2");  // incremental: the cleanup gives space back

  // This row marks the file: had the second init recreated the database, the count below would be
  // 1 instead of 2.
  fixture_db_exec(db_, "INSERT INTO config VALUES ('rest-port', 1)");
  r = admin({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos);
  EXPECT_EQ(query("SELECT count(*) FROM config"), "2");
}

TEST_F(AdminTest, UsersAreManagedWithHashedPasswords) {
  ASSERT_EQ(admin({"init"}).status, 0);
  ASSERT_EQ(admin({"user", "add", "alice", "--password-stdin"}, "first pass\n").status, 0);
  ASSERT_EQ(admin({"user", "add", "bob", "--password-stdin"}, "b\n").status, 0);
  EXPECT_EQ(admin({"user", "add", "bob", "--password-stdin"}, "again\n").status, 1);
  // Empty standard input gives no password, so no login may be added.
  EXPECT_EQ(admin({"user", "add", "carol", "--password-stdin"}, "").status, 1);
  EXPECT_EQ(admin({"user", "add", "carol"}, "typed\n").status, 1);  // no terminal
  // The exact list also proves that the three failed adds left nothing behind: no second bob and
  // no carol.
  EXPECT_EQ(admin({"user", "list"}).out, "1\talice\tuser\n2\tbob\tuser\n");
  // $y$ is the crypt prefix of yescrypt hashes; a password stored as plain text would not match
  // and would lower the count.
  EXPECT_EQ(query("SELECT count(*) FROM users WHERE pass LIKE '$y$%'"), "2");

  ServerProcess server(db_);
  ASSERT_TRUE(server.ready()) << server.process().err();
  // /api/x is no endpoint, so the status shows the login check alone: 404 means the credentials
  // were accepted, 401 that they were refused.
  EXPECT_EQ(http_request(server.port(), "GET", "/api/x", "alice:first pass").status, 404);

  // The server keeps running while the tool writes the new hash, so the next two requests show
  // that it takes effect without a restart.
  ASSERT_EQ(admin({"user", "passwd", "alice", "--password-stdin"}, "second\n").status, 0);
  EXPECT_EQ(http_request(server.port(), "GET", "/api/x", "alice:first pass").status, 401);
  EXPECT_EQ(http_request(server.port(), "GET", "/api/x", "alice:second").status, 404);
  EXPECT_EQ(admin({"user", "passwd", "nobody", "--password-stdin"}, "x\n").status, 1);
}

// HTTP Basic splits "name:password" at the first ':', and the password is hashed as a C string:
// a name with ':' could never log in, a password with a NUL would silently lose its end.
TEST_F(AdminTest, NamesAndPasswordsThatCouldNeverLogInAreRefused) {
  ASSERT_EQ(admin({"init"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    // A std::string built with an explicit length, since a plain literal would end at the NUL:
    // "pass\0word\n" is 4 + 1 + 4 + 1 = 10 bytes.
    std::string input;
    const char* message;
  } cases[] = {
      {{"user", "add", "sensor:1", "--password-stdin"},
       "secret\n",
       "a login name must not contain ':'"},
      {{"user", "add", ":", "--password-stdin"}, "secret\n", "a login name must not contain ':'"},
      {{"user", "add", "caf\xe9", "--password-stdin"}, "secret\n", "must be valid UTF-8"},
      {{"user", "add", "tab\tname", "--password-stdin"}, "secret\n", "control or format"},
      {{"user", "add", "evil\u202e", "--password-stdin"}, "secret\n", "control or format"},
      {{"user", "add", "alice", "--password-stdin"},
       std::string("pass\0word\n", 10),
       "the password must not contain a NUL byte"},
      {{"user", "add", "alice", "--password-stdin"},
       std::string("\0\n", 2),
       "the password must not contain a NUL byte"},
  };
  for (const Case& c : cases) {
    RunResult r = admin(c.args, c.input);
    // args[2] is the login name, after "user" and "add".
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(query("SELECT count(*) FROM users"), "0");
  // The password of an existing user is not cut either.
  ASSERT_EQ(admin({"user", "add", "alice", "--password-stdin"}, "first\n").status, 0);
  // Cut at the NUL, this would store "se"; the two requests below check that "first" still logs in
  // and "se" does not.
  RunResult r = admin({"user", "passwd", "alice", "--password-stdin"}, std::string("se\0c\n", 5));
  EXPECT_EQ(r.status, 1);
  ServerProcess server(db_);
  ASSERT_TRUE(server.ready()) << server.process().err();
  EXPECT_EQ(http_request(server.port(), "GET", "/api/x", "alice:first").status, 404);
  EXPECT_EQ(http_request(server.port(), "GET", "/api/x", "alice:se").status, 401);
}

// Roles: a sensor login names the user it posts for; the last administrator stays one.
TEST_F(AdminTest, RolesAndOwnersAreSetAndChecked) {
  ASSERT_EQ(admin({"init"}).status, 0);
  // Puts the shared words first, so options stand on both sides of the command: --password-stdin
  // user add --role admin root.
  auto add = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--password-stdin", "user", "add"});
    return admin(args, "secret\n");
  };
  ASSERT_EQ(add({"--role", "admin", "root"}).status, 0);
  ASSERT_EQ(add({"alice"}).status, 0);
  RunResult sensor = add({"--role", "sensor", "--owner", "alice", "porch"});
  ASSERT_EQ(sensor.status, 0) << sensor.err;
  EXPECT_EQ(sensor.out, "Added sensor login porch\n");
  struct Refusal {
    std::vector<std::string> args;
    const char* message;
  } refusals[] = {
      {{"--role", "sensor", "lone"}, "needs --owner USER"},
      {{"--role", "sensor", "--owner", "nobody", "x"}, "no user nobody"},
      {{"--role", "sensor", "--owner", "porch", "x"}, "porch is a sensor login"},
      {{"--role", "user", "--owner", "alice", "x"}, "only a sensor login has an owner"},
      {{"--role", "boss", "x"}, "unknown role boss"},
  };
  // None of these may add a login; the list after the loop would show a stray "lone" or "x".
  for (const Refusal& r : refusals) {
    RunResult result = add(r.args);
    EXPECT_EQ(result.status, 1) << r.message;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
  EXPECT_EQ(admin({"user", "list"}).out,
            "1\troot\tadmin\n2\talice\tuser\n3\tporch\tsensor\towner alice\n");

  EXPECT_EQ(admin({"user", "role", "root", "user"}).status, 1);  // the last administrator
  EXPECT_EQ(admin({"user", "role", "alice", "sensor", "--owner", "root"}).status, 1);  // owns porch
  // With a second administrator in place, the demotion of root refused above goes through.
  ASSERT_EQ(admin({"user", "role", "alice", "admin"}).status, 0);
  ASSERT_EQ(admin({"user", "role", "root", "user"}).status, 0);
  ASSERT_EQ(admin({"user", "role", "porch", "user"}).status, 0);
  EXPECT_EQ(admin({"user", "list"}).out, "1\troot\tuser\n2\talice\tadmin\n3\tporch\tuser\n");
  // Deleting a user takes their sensor logins along.
  ASSERT_EQ(admin({"user", "role", "porch", "sensor", "--owner", "root"}).status, 0);
  // root is a plain user by now and owns porch, so both rows go; alice keeps id 2.
  ASSERT_EQ(admin({"user", "del", "root"}).status, 0);
  EXPECT_EQ(admin({"user", "list"}).out, "2\talice\tadmin\n");
}

// The tool writes only files of its own schema version; an older one is upgraded by the server.
TEST_F(AdminTest, OlderDatabasesAreLeftToTheServerToUpgrade) {
  // One version behind is enough for the tool to refuse the write.
  fixture_db_create(db_, kTervolanDbSchemaVersion - 1);
  RunResult r = admin({"--password-stdin", "user", "add", "alice"}, "secret\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("start tervoland on it once to upgrade it"), std::string::npos) << r.err;
}

TEST_F(AdminTest, DeletingAUserTakesTheirDevicesAndReadings) {
  ASSERT_EQ(admin({"init"}).status, 0);
  ASSERT_EQ(admin({"user", "add", "alice", "--password-stdin"}, "a\n").status, 0);
  ASSERT_EQ(admin({"user", "add", "bob", "--password-stdin"}, "b\n").status, 0);
  // Users 1 and 2 are alice and bob, by order of adding. Each gets one device and one row in each
  // dependent table, so the deletion has something to take and something to spare.
  fixture_db_exec(db_,
                  "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'A'), (2, 2, 'B');"
                  "INSERT INTO data VALUES (1, 1, 1, 1, 1), (2, 1, 1, 1, 1);"
                  "INSERT INTO power (device_id, voltage, percent) VALUES (1, 1, 1), (2, 1, 1);"
                  "INSERT INTO device_msgs (device_id, message) VALUES (1, '1'), (2, '2')");
  ASSERT_EQ(admin({"user", "del", "alice"}).status, 0);
  // A leftover row of alice's would show as "1,2" in its column, and a deletion that went too far
  // would leave bob's column without its 2.
  EXPECT_EQ(query("SELECT (SELECT group_concat(name) FROM users), "
                  "(SELECT group_concat(device_id) FROM data), "
                  "(SELECT group_concat(device_id) FROM power), "
                  "(SELECT group_concat(device_id) FROM device_msgs), "
                  "(SELECT group_concat(id) FROM devices)"),
            "bob|2|2|2|2");
  EXPECT_EQ(admin({"user", "del", "alice"}).status, 1);
}

TEST_F(AdminTest, UnknownCommandsShowUsage) {
  // From no command at all to a complete command without its login name; init is not run, so no
  // database exists here.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{}, {"frobnicate"}, {"user"}, {"user", "add"}}) {
    RunResult r = admin(args);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
