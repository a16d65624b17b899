// Who may call what: every endpoint against an administrator, the owner of a device, another
// user, the owner's sensor login and no login at all, in one table.
#include <gtest/gtest.h>

#include "server/core/password.h"
#include "tests/integration/api_fixture.h"

namespace {

constexpr const char* kAdmin = "alice:wonder";         // administrator, owns no device here
constexpr const char* kOwner = "bob:builder";          // user, owns the device
constexpr const char* kOther = "carol:pass";           // another user
constexpr const char* kSensor = "bobs-sensor:s3nsor";  // bob's sensor login
constexpr const char* kMac = "B0B0B0B0B0B0";

// A string member of a reply, unquoted (the tests' strings hold nothing that JSON escapes).
std::string json_string(const std::string& json, const std::string& path) {
  std::string node = json_at(json, path);
  return node.size() >= 2 && node.front() == '"' ? node.substr(1, node.size() - 2) : node;
}

std::string sql_users() {
  return "INSERT INTO users (id, name, pass, role, owner_id) VALUES (3, 'carol', '" +
         *tervolan_password_hash("pass") + "', 'user', NULL), (4, 'bobs-sensor', '" +
         *tervolan_password_hash("s3nsor") +
         "', 'sensor', 2), (5, 'bobs-spare', 'x', 'sensor', 2);"
         "INSERT INTO devices (id, user_id, mac) VALUES (1, 2, 'B0B0B0B0B0B0');"
         "INSERT INTO device_msgs (id, device_id, message) VALUES (1, 1, '1');";
}

class ApiRolesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ApiServer({"--verbose"}, 7, sql_users()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->err(); }
  static ApiServer* server_;
};
ApiServer* ApiRolesTest::server_ = nullptr;

struct Row {
  const char* method;
  const char* target;
  const char* body;
  // Statuses for: no login, sensor, other user, admin, owner (in the order the requests go, so
  // that the owner's deletes come last).
  int none, sensor, other, admin, owner;
};

TEST_F(ApiRolesTest, EveryEndpointChecksWhoCalls) {
  const std::string reading = std::string(R"({"mac":")") + kMac + R"(","T":21,"P":1e5,"H":40})";
  const std::string power = std::string(R"({"mac":")") + kMac + R"(","V":3300,"p":90})";
  const std::string report = std::string(R"({"mac":")") + kMac + R"(","update_interval":60})";
  const Row rows[] = {
      {"GET", "/api/helo", "", 200, 200, 200, 200, 200},
      {"OPTIONS", "/api/config", "", 204, 204, 204, 204, 204},
      {"POST", "/api/data", reading.c_str(), 401, 200, 404, 404, 200},
      {"GET", "/api/data?device=1", "", 401, 403, 200, 200, 200},
      {"POST", "/api/power", power.c_str(), 401, 200, 404, 404, 200},
      {"GET", "/api/power?device=1", "", 401, 403, 200, 200, 200},
      {"GET", "/api/devices", "", 401, 403, 200, 200, 200},
      {"GET", "/api/devices?device=1", "", 401, 403, 404, 404, 200},
      {"PATCH", "/api/devices", report.c_str(), 401, 200, 404, 404, 200},
      {"PATCH", "/api/devices", R"({"id":1,"name":"porch"})", 401, 403, 404, 404, 200},
      {"GET", "/api/messages?device=1", "", 401, 200, 200, 200, 200},
      {"GET", "/api/messages?mac=B0B0B0B0B0B0", "", 401, 200, 200, 200, 200},
      {"POST", "/api/messages", R"({"device":1,"messages":[{"cmd":"save"}]})", 401, 403, 404, 404,
       200},
      {"PUT", "/api/messages", R"({"id":1,"ok":false})", 401, 200, 200, 200, 200},
      {"GET", "/api/config", "", 401, 403, 403, 200, 403},
      {"PATCH", "/api/config", R"({"verbose":true})", 401, 403, 403, 200, 403},
      {"PATCH", "/api/config", R"({"verbose":true,"user-password":"wonder"})", 401, 403, 403, 200,
       403},
      {"GET", "/api/logs", "", 401, 403, 403, 200, 403},
      {"GET", "/api/logs?last=5", "", 401, 403, 403, 200, 403},
      {"GET", "/api/me", "", 401, 200, 200, 200, 200},
      {"GET", "/api/sensor-logins", "", 401, 403, 200, 200, 200},
      {"POST", "/api/sensor-logins", "{}", 401, 403, 200, 200, 200},
      {"DELETE", "/api/sensor-logins?name=bobs-spare", "", 401, 403, 404, 404, 200},
      {"GET", "/api/nothing", "", 401, 404, 404, 404, 404},
      {"DELETE", "/api/devices?device=1", "", 401, 403, 404, 404, 200},
  };
  const char* who[] = {"", kSensor, kOther, kAdmin, kOwner};
  const char* names[] = {"no login", "sensor", "other user", "admin", "owner"};
  for (const Row& row : rows) {
    const int expected[] = {row.none, row.sensor, row.other, row.admin, row.owner};
    for (int i = 0; i < 5; ++i) {
      HttpReply reply = server_->send(row.method, row.target, row.body, who[i]);
      EXPECT_EQ(reply.status, expected[i]) << row.method << " " << row.target << " " << row.body
                                           << " as " << names[i] << ": " << reply.body;
      if (reply.status == 403) {
        EXPECT_EQ(reply.body, i == 1 ? R"({"message":"A sensor login cannot do this"})"
                                     : R"({"message":"This needs an administrator"})");
      }
    }
  }
}

// The sensor's posts land on its owner's device, and nobody else reads them.
TEST_F(ApiRolesTest, ASensorPostsForItsOwnerOnly) {
  ASSERT_EQ(server_->send("POST", "/api/data", R"({"mac":"5E5050000001","T":7})", kSensor).status,
            200);
  EXPECT_EQ(server_->query("SELECT user_id FROM devices WHERE mac = '5E5050000001'"), "2");
  std::string id = server_->query("SELECT id FROM devices WHERE mac = '5E5050000001'");
  EXPECT_NE(server_->get("/api/data?device=" + id, kOwner).body.find("\"T\":7"), std::string::npos);
  for (const char* stranger : {kAdmin, kOther})
    EXPECT_EQ(server_->get("/api/data?device=" + id, stranger).body.find("\"T\""),
              std::string::npos);
  EXPECT_EQ(server_->get("/api/me", kSensor).body,
            R"({"name":"bobs-sensor","role":"sensor","owner":"bob"})");
  EXPECT_EQ(server_->get("/api/me", kOwner).body, R"({"name":"bob","role":"user","owner":null})");
}

// A sensor login made through the API logs in at once, posts for its maker and can be removed.
TEST_F(ApiRolesTest, SensorLoginsAreMadeListedAndRemoved) {
  HttpReply made = server_->send("POST", "/api/sensor-logins", R"({"name":"porch"})", kOther);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string password = json_string(made.body, "password");
  EXPECT_EQ(json_string(made.body, "name"), "porch");
  EXPECT_GE(password.size(), 24u);
  EXPECT_EQ(server_->query("SELECT role, owner_id, pass LIKE '$y$%' FROM users WHERE name = "
                           "'porch'"),
            "sensor|3|1");
  EXPECT_EQ(server_->logged(password), "");
  EXPECT_EQ(
      server_->send("POST", "/api/data", R"({"mac":"CA401000000A","T":1})", "porch:" + password)
          .status,
      200);
  EXPECT_EQ(server_->query("SELECT user_id FROM devices WHERE mac = 'CA401000000A'"), "3");
  EXPECT_NE(server_->get("/api/sensor-logins", kOther).body.find(R"({"name":"porch"})"),
            std::string::npos);

  struct Refusal {
    const char* body;
    int status;
    const char* message;
  } refusals[] = {
      {R"({"name":"porch"})", 409, "A login of that name exists already"},
      {R"({"name":"bob"})", 409, "A login of that name exists already"},
      {R"({"name":"a:b"})", 400, "must not contain ':'"},
      {R"({"name":""})", 400, "must not be empty"},
      {"{\"name\":\"evil\\u202e\"}", 400, "control or format characters"},
      {R"({"name":7})", 400, "Invalid value of member 'name'"},
  };
  for (const Refusal& r : refusals) {
    HttpReply reply = server_->send("POST", "/api/sensor-logins", r.body, kOther);
    EXPECT_EQ(reply.status, r.status) << r.body;
    EXPECT_NE(reply.body.find(r.message), std::string::npos) << r.body << ": " << reply.body;
  }
  // Without a name the server picks a free one after its owner.
  server_->exec(
      "DELETE FROM users WHERE name LIKE 'carol-sensor-%';"
      "INSERT INTO users (name, pass, role) VALUES ('carol-sensor-1', 'x', 'user')");
  HttpReply named = server_->send("POST", "/api/sensor-logins", "{}", kOther);
  EXPECT_EQ(json_string(named.body, "name"), "carol-sensor-2");

  EXPECT_EQ(server_->send("DELETE", "/api/sensor-logins?name=porch", "", kOwner).status, 404);
  EXPECT_EQ(server_->send("DELETE", "/api/sensor-logins?name=carol", "", kOther).status, 404);
  EXPECT_EQ(server_->send("DELETE", "/api/sensor-logins?name=porch", "", kOther).status, 200);
  EXPECT_EQ(
      server_->send("POST", "/api/data", R"({"mac":"CA401000000A","T":1})", "porch:" + password)
          .status,
      401);
}

// A user changes their own password and nothing else; the change names only that login.
TEST_F(ApiRolesTest, AUserChangesOnlyTheirOwnPassword) {
  // (carol keeps her new password for the rest of the suite.)
  EXPECT_EQ(
      server_->send("PATCH", "/api/config", R"({"user-password":"new carol"})", kOther).status,
      200);
  EXPECT_EQ(server_->get("/api/me", kOther).status, 401);
  EXPECT_EQ(server_->get("/api/me", "carol:new carol").status, 200);
  EXPECT_EQ(server_->get("/api/me", kOwner).status, 200);
  EXPECT_EQ(server_->send("PATCH", "/api/config", R"({"user-password":"x"})", kSensor).status, 403);
  EXPECT_EQ(server_->get("/api/me", kSensor).status, 200);
}

}  // namespace

namespace {

// A MAC names one device whatever its case: another user cannot register the same sensor by
// changing the case, and its owner's posts in either case land on the one device.
TEST_F(ApiRolesTest, MacsCompareWithoutCase) {
  ASSERT_EQ(server_->send("POST", "/api/data", R"({"mac":"a11ce0000042","T":1})", kOwner).status,
            200);
  EXPECT_EQ(server_->send("POST", "/api/data", R"({"mac":"A11CE0000042","T":2})", kAdmin).status,
            404);
  EXPECT_EQ(server_->send("POST", "/api/data", R"({"mac":"A11Ce0000042","T":3})", kOwner).status,
            200);
  EXPECT_EQ(server_->query("SELECT user_id, mac FROM devices WHERE mac LIKE 'a11ce0000042'"),
            "2|a11ce0000042");
  EXPECT_EQ(server_->query("SELECT count(*) FROM data JOIN devices ON devices.id = device_id "
                           "WHERE mac = 'a11ce0000042'"),
            "2");
  // Asking by MAC finds it in any case.
  EXPECT_EQ(server_->get("/api/messages?mac=A11CE0000042", kOwner).status, 200);
  EXPECT_EQ(server_->get("/api/devices?mac=A11CE0000042", kOwner).status, 200);
}

}  // namespace
