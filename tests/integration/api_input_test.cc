// What the server makes of input from the field through the real server: bodies that are not
// strict JSON are refused by every endpoint, numbers of another kind than a member's are
// understood by every endpoint, and what anyone sends reaches the log only bounded and without
// passwords.
#include <string>
#include <vector>

#include "tests/integration/api_fixture.h"

namespace {

using InputApiTest = ApiTest;

// Replaces every "%" in `pattern` with `value`.
std::string fill(const std::string& pattern, const std::string& value) {
  std::string out;
  for (char c : pattern) out += c == '%' ? value : std::string(1, c);
  return out;
}

TEST_F(InputApiTest, EveryEndpointRefusesBodiesThatAreNotStrictJson) {
  std::string device = api().add_device("b5b5b5b5b5b5", 1, ", temperature_max", ", 30");
  api().exec("INSERT INTO device_msgs (device_id, message) VALUES (" + device + ", 'm')");
  std::string message = api().query("SELECT id FROM device_msgs WHERE device_id = " + device);
  // Each endpoint with a body that puts the value at "%" into a member it reads.
  struct Endpoint {
    const char* method;
    const char* path;
    std::string pattern;
  } endpoints[] = {
      {"POST", "/api/data", R"({"mac":"b5b5b5b5b5b5","T":%})"},
      {"POST", "/api/power", R"({"mac":"b5b5b5b5b5b5","p":%})"},
      {"PATCH", "/api/devices", R"({"mac":"b5b5b5b5b5b5","update_interval":%})"},
      {"PATCH", "/api/devices", R"({"id":)" + device + R"(,"temperature_max":%})"},
      {"POST", "/api/messages", R"({"device":)" + device + R"(,"messages":[%]})"},
      {"PUT", "/api/messages", R"({"id":)" + message + R"(,"ok":%})"},
      {"PATCH", "/api/config", R"({"max-data-age":%})"},
  };
  // json-glib alone reads 010 as 8 and 0x10 as 16, and takes the rest without a word.
  const char* values[] = {
      "010",           "0x10",      "'x'",      "1 /* one */",         "1,}", "-", "1.", ".5", "+1",
      "\"tab\there\"", "\"\\x41\"", "\"\xff\"", "18446744073709551624"};
  auto state = [&] {
    return api().query(
        "SELECT (SELECT count(*) FROM data WHERE device_id = " + device +
        ") || '|' || (SELECT count(*) FROM power WHERE device_id = " + device +
        ") || '|' || (SELECT count(*) || '/' || sum(status) || '/' || sum(attempt) FROM "
        "device_msgs WHERE device_id = " +
        device +
        ") || '|' || (SELECT quote(update_interval) || '/' || temperature_max FROM devices "
        "WHERE id = " +
        device + ")");
  };
  const std::string before = state();
  const std::string config = api().get("/api/config").body;
  for (const Endpoint& e : endpoints) {
    std::vector<std::string> bodies = {"", "   ", fill(e.pattern, "1") + fill(e.pattern, "2"),
                                       "\xef\xbb\xbf" + fill(e.pattern, "1")};
    for (const char* value : values) bodies.push_back(fill(e.pattern, value));
    for (const std::string& body : bodies) {
      HttpReply reply = api().send(e.method, e.path, body);
      EXPECT_EQ(reply.status, 400) << e.method << " " << e.path << " " << body;
      EXPECT_EQ(json_at(reply.body, "message").rfind("\"Invalid JSON at byte ", 0), 0u)
          << body << " " << reply.body;
    }
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(api().get("/api/config").body, config);
  // The same members as JSON are read.
  EXPECT_EQ(api().send("POST", "/api/data", R"({"mac":"b5b5b5b5b5b5","T":10})").status, 200);
  EXPECT_EQ(api().query("SELECT temperature FROM devices WHERE id = " + device), "10.0");
}

// Sensors send integers where the server keeps numbers and numbers where it keeps integers or
// flags; each endpoint reads them as json-glib's own getters would. Text is never a number.
TEST_F(InputApiTest, NumbersOfAnotherKindAreReadByEveryEndpoint) {
  std::string device = api().add_device("b4b4b4b4b4b4");
  api().exec("INSERT INTO device_msgs (device_id, message) VALUES (" + device + ", 'm')");
  std::string message = api().query("SELECT id FROM device_msgs WHERE device_id = " + device);
  const std::string where = " FROM devices WHERE id = " + device;
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string query;  // checked after the request
    std::string row;
  } cases[] = {
      {"POST", "/api/data", R"({"mac":"b4b4b4b4b4b4","age":30.5,"T":21,"P":101325,"H":45})",
       "SELECT temperature, pressure, humidity, strftime('%s','now') - data_timestamp BETWEEN 30 "
       "AND 32" +
           where,
       "21.0|101325.0|45.0|1"},
      {"POST", "/api/power", R"({"mac":"b4b4b4b4b4b4","V":3300,"p":50,"alert":1})",
       "SELECT alert FROM power WHERE device_id = " + device + " ORDER BY rowid DESC LIMIT 1", "1"},
      {"POST", "/api/power", R"({"mac":"b4b4b4b4b4b4","V":3300,"p":50,"alert":0})",
       "SELECT alert FROM power WHERE device_id = " + device + " ORDER BY rowid DESC LIMIT 1", "0"},
      {"POST", "/api/power", R"({"mac":"b4b4b4b4b4b4","V":3300,"p":50,"alert":0.5})",
       "SELECT alert FROM power WHERE device_id = " + device + " ORDER BY rowid DESC LIMIT 1", "1"},
      {"PATCH", "/api/devices", R"({"mac":"b4b4b4b4b4b4","update_interval":600.9,"firmware":7.0})",
       "SELECT update_interval, firmware_version" + where, "600|7"},
      {"PATCH", "/api/devices",
       R"({"id":)" + device + R"(.0,"email_alerts":1,"remind_interval":3600.5,"battery_min":15})",
       "SELECT email_alerts, remind_interval, battery_min" + where, "1|3600|15.0"},
      {"PUT", "/api/messages", R"({"id":)" + message + R"(.9,"ok":1})",
       "SELECT status FROM device_msgs WHERE id = " + message, "1"},
      {"POST", "/api/messages", R"({"device":)" + device + R"(.2,"messages":[2.5]})",
       "SELECT group_concat(message) FROM (SELECT message FROM device_msgs WHERE device_id = " +
           device + " ORDER BY id)",
       "m,2.5"},
  };
  for (const Case& c : cases) {
    HttpReply reply = api().send(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 200) << c.body << " " << reply.body;
    EXPECT_EQ(api().query(c.query), c.row) << c.body;
  }
  // A number sent as text, or a flag as text, is still refused and stores nothing.
  const std::string before =
      api().query("SELECT count(*) FROM data") + "/" + api().query("SELECT count(*) FROM power");
  struct Refused {
    const char* path;
    const char* body;
    const char* member;
  } refused[] = {
      {"/api/data", R"({"mac":"b4b4b4b4b4b4","T":"21.5"})", "T"},
      {"/api/data", R"({"mac":"b4b4b4b4b4b4","age":"30"})", "age"},
      {"/api/data", R"({"mac":"b4b4b4b4b4b4","H":true})", "H"},
      {"/api/power", R"({"mac":"b4b4b4b4b4b4","alert":"1"})", "alert"},
      {"/api/power", R"({"mac":"b4b4b4b4b4b4","p":[50]})", "p"},
  };
  for (const Refused& c : refused) {
    HttpReply reply = api().send("POST", c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(json_at(reply.body, "message"),
              std::string("\"Invalid value of member '") + c.member + "'\"");
  }
  EXPECT_EQ(
      api().query("SELECT count(*) FROM data") + "/" + api().query("SELECT count(*) FROM power"),
      before);

  // The settings, on a server of their own.
  ApiServer settings;
  ASSERT_TRUE(settings.ready()) << settings.err();
  ASSERT_EQ(settings
                .send("PATCH", "/api/config",
                      R"({"max-data-age":86400.5,"cron-interval":600.0,"auto-register":0,)"
                      R"("verbose":0.0})")
                .status,
            200);
  std::string config = settings.get("/api/config").body;
  EXPECT_EQ(json_at(config, "max-data-age"), "86400");
  EXPECT_EQ(json_at(config, "cron-interval"), "600");
  EXPECT_EQ(json_at(config, "auto-register"), "false");
  EXPECT_EQ(json_at(config, "verbose"), "false");
  HttpReply text = settings.send("PATCH", "/api/config", R"({"verbose":"true"})");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(json_at(settings.get("/api/config").body, "verbose"), "false");
}

// Anyone can send long paths and bodies: the log shows them cut to a bound, and never shows a
// password, whatever the shape of the body that carries it.
TEST_F(InputApiTest, LoggedPathsAndBodiesAreBoundedAndMasked) {
  // Long, yet within the 8 KiB the server takes for a request line and headers.
  const std::string long_name(7000, 'q');
  HttpReply miss = http_request(api().port(), "GET", "/" + long_name);
  EXPECT_EQ(miss.status, 404);
  std::string line = api().logged("Failed opening file");
  line = line.substr(line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
  EXPECT_NE(line.find("qqqq"), std::string::npos) << line.substr(0, 200);
  EXPECT_LT(line.size(), 400u) << line.substr(0, 200);
  EXPECT_NE(line.find("\u2026 ("), std::string::npos) << line;

  struct Case {
    const char* method;
    const char* path;
    std::string body;
  } cases[] = {
      {"PATCH", "/api/config", R"([{"user-password":"Secret1a"}])"},
      {"PATCH", "/api/config", R"({"x":{"user-password":"Secret1b"}})"},
      // Refused for its type, but logged before it is read.
      {"PATCH", "/api/config", R"({"user\u002dpassword":["Secret1c"]})"},
      {"PATCH", "/api/devices", R"({"mac":"b3b3b3b3b3b3","user-password":"Secret1d"})"},
      {"PATCH", "/api/devices", R"([{"user-password":"Secret1e"}])"},
      {"PATCH", "/api/devices", R"({"user-password":"Secret1f",})"},
  };
  for (const Case& c : cases) api().send(c.method, c.path, c.body);
  EXPECT_EQ(api().logged("Secret1"), "");
  EXPECT_EQ(api().logged("Secret1a"), "");
  EXPECT_NE(api().logged(R"([{"user-password":"***"}])"), "");
  EXPECT_NE(api().logged(R"({"mac":"b3b3b3b3b3b3","user-password":"***"})"), "");
  EXPECT_NE(api().logged("(not JSON, 29 bytes)"), "");

  const std::string long_body =
      R"({"mac":"b3b3b3b3b3b3","note":")" + std::string(50000, 'n') + "\"}";
  EXPECT_EQ(api().send("PATCH", "/api/devices", long_body).status, 200);
  std::string logged = api().logged("nnnnnnnnnn");
  EXPECT_NE(logged, "");
  EXPECT_LT(logged.size(), 1100u);
  EXPECT_NE(logged.find("\u2026 (" + std::to_string(long_body.size()) + " bytes)"),
            std::string::npos)
      << logged.substr(900);
}

}  // namespace
