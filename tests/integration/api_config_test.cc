// Run-time configuration, password change and the server's own log through the real server,
// and the periodic cleanup driven by the cron timer.
#include <glib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/c_ptr.h"
#include "tests/integration/api_fixture.h"

namespace {

const char* kDefaults =
    R"({"max-data-age":1209600,"cron-interval":3600,"auto-register":true,"static-root":"www",)"
    R"("verbose":false,"smtp-server":null,"email-from":null,"email-to":null)";

std::string stored_config(const ApiServer& server) {
  return server.query(
      "SELECT key || '=' || ifnull(value, 'NULL') FROM config "
      "WHERE key <> 'db-schema-version' ORDER BY key");
}

TEST(ConfigApi, FreshServerReportsTheDefaults) {
  ApiServer server(std::vector<std::string>{});
  ASSERT_TRUE(server.ready()) << server.err();
  HttpReply reply = server.get("/api/config");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.substr(0, std::string(kDefaults).size()), kDefaults) << reply.body;
}

TEST(ConfigApi, RefusedChangesLeaveEverythingAsItWas) {
  ApiServer server(std::vector<std::string>{});
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string config = server.get("/api/config").body;
  const std::string stored = stored_config(server);
  struct Case {
    const char* body;
    const char* message;  // null: the parser's text
  } cases[] = {
      {R"({"max-data-age":-1,"verbose":true})", "max-data-age cannot be negative"},
      {R"({"max-data-age":100,"cron-interval":0})", "cron-interval must be positive"},
      {R"({"cron-interval":-5,"email-to":"x@example.org"})", "cron-interval must be positive"},
      {R"({"verbose":"yes","max-data-age":100})", "Invalid value of member 'verbose'"},
      {R"({"max-data-age":5000000000})", "Invalid value of member 'max-data-age'"},
      {R"({"smtp-server":25,"max-data-age":100})", "Invalid value of member 'smtp-server'"},
      {R"({"user-password":"","max-data-age":100})", "An empty password is not allowed"},
      {R"({"max-data-age":100)", nullptr},
  };
  for (const Case& c : cases) {
    HttpReply reply = server.send("PATCH", "/api/config", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    if (c.message)
      EXPECT_EQ(json_at(reply.body, "message"), std::string("\"") + c.message + "\"") << c.body;
    else
      EXPECT_NE(json_at(reply.body, "message"), "<missing>") << reply.body;
    EXPECT_EQ(server.get("/api/config").body, config) << c.body;
    EXPECT_EQ(stored_config(server), stored) << c.body;
  }
  // A web root around the database would hand the file (password hashes and all) to anyone
  // without credentials; so would its directory given by another spelling.
  GCharPtr db_dir(g_path_get_dirname(server.db().c_str()));
  GCharPtr db_dir_name(g_path_get_basename(db_dir.get()));
  GCharPtr db_name(g_path_get_basename(server.db().c_str()));
  for (const std::string& root :
       {std::string("/"), std::string(db_dir.get()), std::string(db_dir.get()) + "/./",
        std::string(db_dir.get()) + "/../" + db_dir_name.get()}) {
    HttpReply reply = server.send("PATCH", "/api/config",
                                  R"({"max-data-age":100,"static-root":")" + root + "\"}");
    EXPECT_EQ(reply.status, 400) << root;
    EXPECT_EQ(json_at(reply.body, "message"), "\"static-root must not contain the database\"")
        << root;
    EXPECT_EQ(server.get("/api/config").body, config) << root;
    EXPECT_EQ(stored_config(server), stored) << root;
  }
  EXPECT_EQ(http_request(server.port(), "GET", std::string("/") + db_name.get()).status, 404);
  // The old password still works.
  EXPECT_EQ(server.get("/api/config").status, 200);
  // Bodies that are not objects change nothing and succeed.
  for (const char* body : {"[]", "3", "null"})
    EXPECT_EQ(server.send("PATCH", "/api/config", body).status, 200) << body;
  EXPECT_EQ(server.get("/api/config").body, config);
}

TEST(ConfigApi, AcceptedChangesApplyAtOnceAndAreStored) {
  TempDir www;
  ASSERT_EQ(g_mkdir_with_parents(www.file("site").c_str(), 0700), 0);
  const std::string site = www.file("site");
  ApiServer server(std::vector<std::string>{"--www-path", www.path()});
  ASSERT_TRUE(server.ready()) << server.err();
  server.exec("INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa')");
  // Not verbose: no info lines.
  ASSERT_EQ(server.send("POST", "/api/data", R"({"mac":"aaaaaaaaaaaa","T":1})").status, 200);
  EXPECT_EQ(server.logged("dev_id = 1"), "");

  HttpReply patch =
      server.send("PATCH", "/api/config",
                  R"({"verbose":true,"max-data-age":100,"smtp-server":"mail.example.org:2525",)"
                  R"("email-to":" a@example.org, b@example.org","static-root":")" +
                      site + "\"}");
  EXPECT_EQ(patch.status, 200);
  EXPECT_EQ(patch.body, "");
  std::string config = server.get("/api/config").body;
  EXPECT_EQ(config.substr(0, config.find(",\"email-from\"")),
            R"({"max-data-age":100,"cron-interval":3600,"auto-register":true,)"
            R"("static-root":")" +
                site + R"(","verbose":true,"smtp-server":"mail.example.org:2525")");
  EXPECT_EQ(json_at(config, "email-to"), R"(" a@example.org, b@example.org")");
  EXPECT_EQ(server.query("SELECT value FROM config WHERE key IN ('max-data-age', 'verbose', "
                         "'rest-static-root', 'smtp-server') ORDER BY key"),
            "100\n" + site + "\nmail.example.org:2525\ntrue");
  // Verbose at once: the next measurement is logged.
  ASSERT_EQ(server.send("POST", "/api/data", R"({"mac":"aaaaaaaaaaaa","T":2})").status, 200);
  EXPECT_NE(server.logged("dev_id = 1"), "");
  // null clears a mail setting.
  EXPECT_EQ(server.send("PATCH", "/api/config", R"({"smtp-server":null})").status, 200);
  EXPECT_EQ(json_at(server.get("/api/config").body, "smtp-server"), "null");
  EXPECT_EQ(server.query("SELECT ifnull(value, 'NULL') FROM config WHERE key = 'smtp-server'"),
            "NULL");
  // Registration is switched in memory only.
  EXPECT_EQ(server.send("PATCH", "/api/config", R"({"auto-register":false})").status, 200);
  EXPECT_EQ(json_at(server.get("/api/config").body, "auto-register"), "false");
  EXPECT_EQ(server.query("SELECT count(*) FROM config WHERE key LIKE '%register%'"), "0");
}

// A change through the API stores what it names and nothing else: options given on the command
// line for one run (the port, verbose) stay out of the file.
TEST(ConfigApi, AChangeStoresOnlyWhatItNames) {
  ApiServer server(std::vector<std::string>{"--verbose", "--max-data-age", "7200"});
  ASSERT_TRUE(server.ready()) << server.err();
  EXPECT_EQ(server.send("PATCH", "/api/config", R"({"email-to":"a@example.org"})").status, 200);
  EXPECT_EQ(stored_config(server), "email-to=a@example.org");
  EXPECT_EQ(
      server.send("PATCH", "/api/config", R"({"cron-interval":600,"auto-register":false})").status,
      200);
  EXPECT_EQ(stored_config(server), "cron-interval=600\nemail-to=a@example.org");
  EXPECT_EQ(json_at(server.get("/api/config").body, "max-data-age"), "7200");
  // A password change alone stores no setting.
  EXPECT_EQ(server.send("PATCH", "/api/config", R"({"user-password":"wonder"})").status, 200);
  EXPECT_EQ(stored_config(server), "cron-interval=600\nemail-to=a@example.org");
}

// The summaries' retention: the default until set, then stored and kept across a restart; 0 keeps
// them for ever; a negative one is refused.
TEST(ConfigApi, SummaryRetentionIsSetStoredAndChecked) {
  ApiServer server(std::vector<std::string>{});
  ASSERT_TRUE(server.ready()) << server.err();
  EXPECT_EQ(json_at(server.get("/api/config").body, "max-summary-age"), "315360000");
  EXPECT_EQ(server.query("SELECT count(*) FROM config WHERE key = 'max-summary-age'"), "0");
  EXPECT_EQ(server.send("PATCH", "/api/config", R"({"max-summary-age":-1})").status, 400);
  EXPECT_EQ(server.send("PATCH", "/api/config", R"({"max-summary-age":0})").status, 200);
  EXPECT_EQ(json_at(server.get("/api/config").body, "max-summary-age"), "0");
  EXPECT_EQ(server.query("SELECT value FROM config WHERE key = 'max-summary-age'"), "0");
  // A later change of something else keeps it.
  EXPECT_EQ(server.send("PATCH", "/api/config", R"({"verbose":true})").status, 200);
  EXPECT_EQ(json_at(server.get("/api/config").body, "max-summary-age"), "0");
}

// Files of the web root are served without credentials, so through the API the root may only
// move within the one the server was started with (by option or stored setting), whatever
// symbolic links or ".." the new path holds. Anything wider needs the command line.
TEST(ConfigApi, StaticRootStaysInsideTheStartRoot) {
  TempDir dir;
  const std::string www = dir.file("www");
  ASSERT_EQ(g_mkdir_with_parents((www + "/sub/deeper").c_str(), 0700), 0);
  ASSERT_EQ(g_mkdir_with_parents(dir.file("outside").c_str(), 0700), 0);
  ASSERT_TRUE(write_file(www + "/sub/index.html", "sub"));
  ASSERT_TRUE(write_file(www + "/file.txt", "file"));
  ASSERT_EQ(symlink("/etc", (www + "/etc-link").c_str()), 0);
  ASSERT_EQ(symlink(www.c_str(), dir.file("www-link").c_str()), 0);
  const std::string outside_message =
      "static-root must stay inside the web root the server was started with";
  const std::string missing_message = "static-root must be an existing directory";
  struct Case {
    std::string root;
    std::string message;  // empty: accepted
  } cases[] = {
      {"/etc", outside_message},
      {"/", "static-root must not contain the database"},
      {www + "/..", outside_message},
      {www + "/../outside", outside_message},
      {www + "/sub/../../outside", outside_message},
      {www + "/etc-link", outside_message},
      {www + "/missing", missing_message},
      {www + "/file.txt", missing_message},
      {"", missing_message},
      {www + "/sub", ""},
      {www + "/sub/deeper/..", ""},
      {dir.file("www-link") + "/sub/deeper", ""},
      {www, ""},  // back to the start root itself
  };
  struct Start {
    const char* name;
    std::vector<std::string> options;
    std::string setup_sql;
  } starts[] = {
      {"option", {"--www-path", www}, ""},
      {"stored setting", {}, "INSERT INTO config VALUES ('rest-static-root', '" + www + "')"},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    ApiServer server(start.options, 5, start.setup_sql);
    ASSERT_TRUE(server.ready()) << server.err();
    for (const Case& c : cases) {
      const std::string config = server.get("/api/config").body;
      const std::string stored = stored_config(server);
      // A sensor's account may try it as well as anybody's.
      HttpReply reply =
          server.send("PATCH", "/api/config", R"({"verbose":true,"static-root":")" + c.root + "\"}",
                      "bob:builder");
      if (c.message.empty()) {
        EXPECT_EQ(reply.status, 200) << c.root << reply.body;
        EXPECT_EQ(json_at(server.get("/api/config").body, "static-root"), "\"" + c.root + "\"");
        EXPECT_EQ(server.query("SELECT value FROM config WHERE key = 'rest-static-root'"), c.root);
      } else {
        EXPECT_EQ(reply.status, 400) << c.root;
        std::string message = json_at(reply.body, "message");
        EXPECT_EQ(message.rfind("\"" + c.message, 0), 0u) << c.root << " " << message;
        EXPECT_EQ(server.get("/api/config").body, config) << c.root;
        EXPECT_EQ(stored_config(server), stored) << c.root;
      }
    }
    // The attack itself: the root cannot be pointed at /etc to read its files.
    EXPECT_EQ(server.send("PATCH", "/api/config", R"({"static-root":"/etc"})").status, 400);
    EXPECT_EQ(http_request(server.port(), "GET", "/passwd").status, 404);
    EXPECT_EQ(http_request(server.port(), "GET", "/etc-link/passwd").status, 404);
    ASSERT_EQ(server.send("PATCH", "/api/config", R"({"static-root":")" + www + "/sub\"}").status,
              200);
    EXPECT_EQ(http_request(server.port(), "GET", "/index.html").body, "sub");
  }
}

// The settings are stored before they apply: when the store fails (a full or read-only disk,
// here a trigger that refuses the rows) the reply says so and nothing changes, neither the
// settings nor the cleanup timer nor the password.
TEST(ConfigApi, SettingsThatCannotBeStoredChangeNothing) {
  ApiServer server;
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string config = server.get("/api/config").body;
  const std::string stored = stored_config(server);
  server.exec(
      "CREATE TRIGGER no_room BEFORE INSERT ON config "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  HttpReply reply = server.send(
      "PATCH", "/api/config",
      R"({"max-data-age":100,"cron-interval":1,"verbose":false,"user-password":"changed"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(json_at(reply.body, "message"),
            "\"The settings could not be stored; nothing was changed\"");
  EXPECT_EQ(server.get("/api/config").body, config);
  EXPECT_EQ(stored_config(server), stored);
  EXPECT_EQ(server.get("/api/config", "alice:changed").status, 401);
  EXPECT_NE(server.logged("database or disk is full"), "");
  // The cleanup keeps its old period: a second of it would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server.logged("Cleaning up the database"), "");

  // Once the rows can be stored again, the same change goes through.
  server.exec("DROP TRIGGER no_room");
  reply = server.send("PATCH", "/api/config",
                      R"({"max-data-age":100,"verbose":false,"user-password":"changed"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json_at(server.get("/api/config", "alice:changed").body, "max-data-age"), "100");
  EXPECT_EQ(server.query("SELECT value FROM config WHERE key = 'max-data-age'"), "100");

  // A password that cannot be stored after the settings were: they stay, the reply says so.
  server.exec(
      "CREATE TRIGGER no_password BEFORE UPDATE ON users "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  reply = server.send("PATCH", "/api/config", R"({"max-data-age":200,"user-password":"third"})",
                      "alice:changed");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json_at(reply.body, "message"), "\"Changing password failed\"");
  EXPECT_EQ(json_at(server.get("/api/config", "alice:changed").body, "max-data-age"), "200");
  EXPECT_EQ(server.query("SELECT value FROM config WHERE key = 'max-data-age'"), "200");
}

TEST(ConfigApi, PasswordChangeAppliesToTheCallerAndIsNeverLogged) {
  ApiServer server;
  ASSERT_TRUE(server.ready()) << server.err();
  // bob is no administrator: his own password is all he may change here.
  HttpReply patch =
      server.send("PATCH", "/api/config", R"({"user-password":"s3cret-new"})", "bob:builder");
  EXPECT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(server.get("/api/me", "bob:builder").status, 401);
  EXPECT_EQ(server.get("/api/me", "bob:s3cret-new").status, 200);
  EXPECT_EQ(server.get("/api/config", "alice:wonder").status, 200);
  EXPECT_EQ(server.query("SELECT count(*) FROM users WHERE pass LIKE '%s3cret%'"), "0");
  EXPECT_EQ(server.logged("s3cret"), "");
  EXPECT_NE(server.logged(R"("user-password":"***")"), "");
}

TEST(ConfigApi, NewCronIntervalRestartsTheCleanup) {
  ApiServer server;
  ASSERT_TRUE(server.ready()) << server.err();
  server.exec(
      "INSERT INTO devices (id, user_id, mac) VALUES (1, 1, 'aaaaaaaaaaaa'); "
      "INSERT INTO data (device_id, timestamp) VALUES (1, strftime('%s','now') - 7200), "
      "(1, strftime('%s','now') - 60)");
  ASSERT_EQ(
      server.send("PATCH", "/api/config", R"({"max-data-age":3600,"cron-interval":1})").status,
      200);
  std::string left;
  for (int i = 0; i < 50 && (left = server.query("SELECT count(*) FROM data")) != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(left, "1");
  EXPECT_NE(server.logged("Cleaning up the database"), "");
}

class LogsApiTest : public ApiTest {};

TEST_F(LogsApiTest, WindowsAndLevelMask) {
  // Lines with known times: warnings (16) and info (64) alternating, the newest last.
  const long long now = unix_now();
  for (int i = 0; i < 6; ++i)
    api().exec("INSERT INTO server_logs (timestamp, level, message) VALUES (" +
               std::to_string(now + 1000 + i) + ", " + (i % 2 ? "64" : "16") + ", 'line " +
               std::to_string(i) + "')");
  HttpReply newest = api().get("/api/logs");
  ASSERT_EQ(newest.status, 200);
  EXPECT_EQ(json_count(newest.body, "data"), 1);
  EXPECT_EQ(json_at(newest.body, "data/0/message"), R"("line 5")");
  EXPECT_EQ(json_at(newest.body, "data/0/level"), "64");
  EXPECT_EQ(json_at(newest.body, "data/0/age"),
            std::to_string(std::stoll(json_at(newest.body, "meta/timestamp")) - now - 1005));
  EXPECT_EQ(newest.body.substr(0, 21), R"({"meta":{"timestamp":)");

  struct Case {
    std::string query;
    std::string messages;
  } cases[] = {
      {"?levelmask=16&last=2", "line 4|line 2"},
      {"?levelmask=64&last=50", "line 5|line 3|line 1"},
      {"?levelmask=80&last=3", "line 5|line 4|line 3"},
      {"?levelmask=16&from=" + std::to_string(now + 1001) + "&to=" + std::to_string(now + 1004),
       "line 2|line 4"},
      {"?levelmask=32&last=10", ""},
  };
  for (const Case& c : cases) {
    std::string body = api().get("/api/logs" + c.query).body;
    std::string messages;
    for (int i = 0; i < json_count(body, "data"); ++i) {
      std::string m = json_at(body, "data/" + std::to_string(i) + "/message");
      messages += (i ? "|" : "") + m.substr(1, m.size() - 2);
    }
    EXPECT_EQ(messages, c.messages) << c.query;
  }
}

// A log line that is not UTF-8 (stored by an older server) must not break the log reply, which
// is JSON. A request body that is not UTF-8 is no JSON and is logged only by its length.
TEST_F(LogsApiTest, LinesThatAreNotUtf8StillReadAsJson) {
  HttpReply refused = api().send("PATCH", "/api/devices", "{\"id\":1,\"name\":\"x\xff\xfey\"}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(api().logged("(not JSON, 22 bytes)"), "");
  api().exec(
      "INSERT INTO server_logs (timestamp, level, message) VALUES (strftime('%s','now'), "
      "64, CAST(x'7b226e616d65223a2278fffe79227d' AS TEXT))");  // {"name":"x\xff\xfey"}
  HttpReply logs = api().get("/api/logs?levelmask=64&last=20");
  ASSERT_EQ(logs.status, 200);
  EXPECT_TRUE(g_utf8_validate(logs.body.data(), static_cast<gssize>(logs.body.size()), nullptr));
  EXPECT_NE(logs.body.find("\\\"name\\\":\\\"x\xef\xbf\xbd\xef\xbf\xbdy\\\""), std::string::npos)
      << logs.body;
  EXPECT_GT(json_count(logs.body, "data"), 0) << logs.body;
}

}  // namespace
