// Measurements and battery reports through the real server: MAC resolution and registration,
// the time windows of the history queries, the triggers that keep the latest readings and alert
// flags, and bodies that must not store anything.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/c_ptr.h"
#include "tests/integration/api_fixture.h"

namespace {

using DataApiTest = ApiTest;

// The "T" markers of a data reply, in reply order.
std::vector<std::string> markers(const std::string& reply, const char* member = "T") {
  std::vector<std::string> out;
  for (int i = 0; i < json_count(reply, "data"); ++i)
    out.push_back(json_at(reply, "data/" + std::to_string(i) + "/" + member));
  return out;
}

TEST_F(DataApiTest, PostedMeasurementRegistersTheDeviceAndReadsBack) {
  HttpReply post = api().send("POST", "/api/data",
                              R"({"mac":"a1a1a1a1a1a1","age":30,"T":21.5,"P":101325,"H":45.25})");
  ASSERT_EQ(post.status, 200) << post.body;
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(api().query("SELECT user_id, name, description, temperature, pressure, humidity "
                        "FROM devices WHERE mac = 'a1a1a1a1a1a1'"),
            "1|NULL|NULL|21.5|101325.0|45.25");
  std::string id = api().query("SELECT id FROM devices WHERE mac = 'a1a1a1a1a1a1'");

  HttpReply get = api().get("/api/data?device=" + id);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "application/json");
  EXPECT_EQ(json_at(get.body, "meta/device"), id);
  long long stamp = std::stoll(json_at(get.body, "meta/timestamp"));
  EXPECT_NEAR(stamp, unix_now(), 2);
  int age = std::stoi(json_at(get.body, "data/0/age"));
  EXPECT_GE(age, 30);
  EXPECT_LE(age, 32);
  EXPECT_EQ(
      get.body.substr(get.body.find("\"data\"")),
      "\"data\":[{\"age\":" + std::to_string(age) + ",\"T\":21.5,\"P\":101325,\"H\":45.25}]}");
  EXPECT_NE(api().logged("t = ").find("T = 21.5, P = 101325, H = 45.25"), std::string::npos);
}

TEST_F(DataApiTest, TimeWindowsSelectAndOrderRows) {
  std::string device = api().add_device("b2b2b2b2b2b2");
  const long long now = unix_now();
  // Markers 1 (newest) to 5 (oldest).
  const long long ages[] = {10, 100, 1000, 5000, 100000};
  for (int i = 0; i < 5; ++i)
    api().exec("INSERT INTO data (device_id, timestamp, temperature) VALUES (" + device + ", " +
               std::to_string(now - ages[i]) + ", " + std::to_string(i + 1) + ")");
  auto at = [&](int marker) { return std::to_string(now - ages[marker - 1]); };
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {"1"}},
      {"&last=3", {"1", "2", "3"}},
      {"&last=0", {"1"}},
      {"&last=abc", {"1"}},
      {"&maxage=3600", {"3", "2", "1"}},
      {"&maxage=3600&minage=50", {"3", "2"}},
      {"&minage=500", {}},
      {"&from=" + at(3), {"3", "2", "1"}},
      {"&to=" + at(3), {"5", "4", "3"}},
      {"&from=" + at(4) + "&to=" + at(2), {"4", "3", "2"}},  // both bounds inclusive
      {"&from=" + at(2) + "&to=" + at(4), {}},
      {"&maxage=99999999999", {"5", "4", "3", "2", "1"}},
      // Ages that reach past the range of the clock select nothing instead of wrapping around.
      {"&maxage=-9223372036854775808", {}},
      {"&maxage=-9223372036854775807&minage=-9223372036854775808", {}},
  };
  for (const Case& c : cases) {
    HttpReply reply = api().get("/api/data?device=" + device + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(markers(reply.body), c.expected) << c.query << "\n" << reply.body;
  }
  // Power reports follow the same rule; their timestamps come from the database.
  api().exec("INSERT INTO power (device_id, timestamp, voltage, percent, alert) VALUES (" + device +
             ", " + at(4) + ", 3000, 40, 0), (" + device + ", " + at(2) + ", 3100, 50, 1)");
  HttpReply power = api().get("/api/power?device=" + device + "&maxage=86400");
  EXPECT_EQ(markers(power.body, "p"), (std::vector<std::string>{"40", "50"}));
  EXPECT_EQ(markers(power.body, "A"), (std::vector<std::string>{"false", "true"}));
  EXPECT_EQ(markers(api().get("/api/power?device=" + device).body, "V"),
            std::vector<std::string>{"3100"});
}

TEST_F(DataApiTest, LatestReadingsAndAlertFlagsFollowEachInsert) {
  api().add_device("c3c3c3c3c3c3", 1,
                   ", temperature_min, temperature_max, pressure_min, pressure_max, humidity_min, "
                   "humidity_max, battery_min",
                   ", 10, 30, 90000, 110000, 20, 80, 10");
  struct Case {
    const char* body;
    const char* data_alert;
  } cases[] = {
      {R"({"mac":"c3c3c3c3c3c3","T":20,"P":100000,"H":50})", "0"},
      {R"({"mac":"c3c3c3c3c3c3","T":30,"P":110000,"H":80})", "0"},  // bounds are allowed
      {R"({"mac":"c3c3c3c3c3c3","T":10,"P":90000,"H":20})", "0"},
      {R"({"mac":"c3c3c3c3c3c3","T":30.01,"P":100000,"H":50})", "1"},
      {R"({"mac":"c3c3c3c3c3c3","T":20,"P":89999,"H":50})", "1"},
      {R"({"mac":"c3c3c3c3c3c3","T":20,"P":100000,"H":80.5})", "1"},
      {R"({"mac":"c3c3c3c3c3c3","T":20,"P":100000,"H":50})", "0"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(api().send("POST", "/api/data", c.body).status, 200) << c.body;
    EXPECT_EQ(api().query("SELECT data_alert FROM devices WHERE mac = 'c3c3c3c3c3c3'"),
              c.data_alert)
        << c.body;
  }
  struct PowerCase {
    const char* body;
    const char* row;  // battery_level|battery_voltage|power_alert
  } power[] = {
      {R"({"mac":"c3c3c3c3c3c3","V":3300,"p":8,"alert":false})", "8.0|3300.0|1"},
      {R"({"mac":"c3c3c3c3c3c3","V":3500,"p":10,"alert":true})", "10.0|3500.0|0"},
      {R"({"mac":"c3c3c3c3c3c3","V":3900,"p":50})", "50.0|3900.0|0"},
  };
  for (const PowerCase& c : power) {
    ASSERT_EQ(api().send("POST", "/api/power", c.body).status, 200) << c.body;
    EXPECT_EQ(api().query("SELECT battery_level, battery_voltage, power_alert FROM devices "
                          "WHERE mac = 'c3c3c3c3c3c3'"),
              c.row)
        << c.body;
  }
  EXPECT_NE(api().logged("battery: V = 3500 mV, p = 10% ALERT!"), "");
  EXPECT_NE(api().logged("battery: V = 3900 mV, p = 50%"), "");
  EXPECT_EQ(api().logged("p = 50% ALERT!"), "");

  std::string list = api().get("/api/devices").body;
  std::string entry = list.substr(list.find(R"("mac":"c3c3c3c3c3c3")"));
  EXPECT_NE(entry.find(R"("T":20,"P":100000,"H":50,"battery":50,"voltage":3900,)"
                       R"("data_alert":false,"power_alert":false})"),
            std::string::npos)
      << entry;
}

TEST_F(DataApiTest, UnresolvableMacsStoreNothing) {
  api().add_device("d4d4d4d4d4d4");
  api().exec("INSERT INTO devices (user_id, mac) VALUES (2, 'e5e5e5e5e5e5')");
  const std::string before_devices = api().query("SELECT count(*) FROM devices");
  const std::string before_rows =
      api().query("SELECT count(*) FROM data") + "/" + api().query("SELECT count(*) FROM power");
  const char* macs[] = {"", "e5e5e5e5e5e", "e5e5e5e5e5e5e", "e5e5e5e5e5e5", "e5e5e5e5e5e5 "};
  for (const char* mac : macs) {
    for (const char* path : {"/api/data", "/api/power"}) {
      HttpReply reply =
          api().send("POST", path, std::string(R"({"T":1,"p":1,"mac":")") + mac + "\"}");
      EXPECT_EQ(reply.status, 404) << path << " '" << mac << "'";
      EXPECT_EQ(reply.body, R"({"message":"DB error"})");
    }
  }
  EXPECT_EQ(api().query("SELECT count(*) FROM devices"), before_devices);
  EXPECT_EQ(
      api().query("SELECT count(*) FROM data") + "/" + api().query("SELECT count(*) FROM power"),
      before_rows);
  EXPECT_EQ(api().query("SELECT count(*) FROM data WHERE device_id = 0"), "0");
  // Another user's device is refused and the refusal is logged; wrong lengths log nothing.
  EXPECT_NE(api().logged("user_id inconsistent: 2 != 1"), "");
  EXPECT_EQ(api().logged("e5e5e5e5e5e"), "");
  // bob posting for his own device is fine.
  EXPECT_EQ(
      api().send("POST", "/api/data", R"({"mac":"e5e5e5e5e5e5","T":3})", "bob:builder").status,
      200);
}

TEST_F(DataApiTest, BadBodiesAreRefusedOrIgnoredWithoutPartialRows) {
  api().add_device("f6f6f6f6f6f6");
  const std::string long_text(100000, 'x');
  struct Case {
    std::string body;
    int status;
    std::string message;  // expected "message" of the reply, "" for an empty body
  } cases[] = {
      {"not json", 400, "*"},
      {R"({"mac":"f6f6f6f6f6f6","T":)", 400, "*"},
      {"[1,2,3]", 200, ""},
      {"42", 200, ""},
      {"\"text\"", 200, ""},
      {R"({"mac":"f6f6f6f6f6f6","T":"21"})", 400, "Invalid value of member 'T'"},
      {R"({"mac":"f6f6f6f6f6f6","age":"30"})", 400, "Invalid value of member 'age'"},
      {R"({"mac":"f6f6f6f6f6f6","age":1e400})", 400, "*"},
      {R"({"mac":"f6f6f6f6f6f6","T":1e400})", 400, "*"},
      {R"({"mac":"f6f6f6f6f6f6","age":99999999999999999999})", 400, "*"},
      {R"({"mac":"f6f6f6f6f6f6","age":30.5e30})", 400, "Invalid value of member 'age'"},
      {R"({"mac":"f6f6f6f6f6f6","T":1,"note":"99999999999999999999"})", 200, ""},
      {R"({"mac":["f6f6f6f6f6f6"],"T":1})", 400, "Invalid value of member 'mac'"},
      {R"({"mac":"f6f6f6f6f6f6","T":1,"P":2,"H":3,"extra":"` + long_text + `"})", 200, ""},
      // Deep enough to overflow the parser's recursion: refused, the server keeps serving.
      {R"({"mac":"f6f6f6f6f6f6","T":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') +
           "}",
       400, "Invalid JSON at byte 287: nested more than 256 levels deep"},
  };
  const std::string before = api().query("SELECT count(*) FROM data");
  for (const Case& c : cases) {
    HttpReply reply = api().send("POST", "/api/data", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
    if (c.message.empty())
      EXPECT_EQ(reply.body, "") << c.body.substr(0, 80);
    else if (c.message == "*")
      EXPECT_NE(json_at(reply.body, "message"), "<missing>") << reply.body;
    else
      EXPECT_EQ(json_at(reply.body, "message"), "\"" + c.message + "\"");
  }
  // Only the two valid objects stored rows.
  EXPECT_EQ(std::stoi(api().query("SELECT count(*) FROM data")), std::stoi(before) + 2);
  // Negative and large but finite values are stored as given.
  ASSERT_EQ(api()
                .send("POST", "/api/data",
                      R"({"mac":"f6f6f6f6f6f6","age":60,"T":-273.15,"P":1e300,"H":-1})")
                .status,
            200);
  EXPECT_EQ(api().query("SELECT temperature, pressure, humidity FROM devices WHERE mac = "
                        "'f6f6f6f6f6f6'"),
            "-273.15|1.0e+300|-1.0");
  std::string reply = api()
                          .get("/api/data?device=" +
                               api().query("SELECT id FROM devices WHERE mac = 'f6f6f6f6f6f6'") +
                               "&to=" + std::to_string(unix_now() - 30))
                          .body;
  EXPECT_NE(reply.find(R"("T":-273.15,"P":1e+300,"H":-1})"), std::string::npos) << reply;
  EXPECT_GE(std::stoi(json_at(reply, "data/0/age")), 60);
  // The server is still there.
  EXPECT_EQ(api().get("/api/helo").status, 200);
}

// A measurement's age must lie between 0 and now: a sensor clock in the future or before 1970
// would store a timestamp outside every window, or one whose age overflows when it is read.
TEST_F(DataApiTest, AgesOutsideZeroToNowAreRefused) {
  std::string device = api().add_device("a6a6a6a6a6a6");
  const std::string rows = "SELECT count(*) FROM data WHERE device_id = " + device;
  const long long now = unix_now();
  const std::string refused[] = {"-1",
                                 "-60",
                                 "-0.5e3",
                                 std::to_string(now + 3600),
                                 "1e15",
                                 "9223372036854775807",
                                 "-9223372036854775808"};
  for (const std::string& age : refused) {
    HttpReply reply =
        api().send("POST", "/api/data", R"({"mac":"a6a6a6a6a6a6","T":1,"age":)" + age + "}");
    EXPECT_EQ(reply.status, 400) << age;
    std::string message = json_at(reply.body, "message");
    EXPECT_EQ(message.rfind("\"age must be between 0 and ", 0), 0u) << age << " " << message;
    EXPECT_NE(message.find("(seconds before now), not "), std::string::npos) << message;
  }
  EXPECT_EQ(api().query(rows), "0");
  // The ends of the range are fine: now, and a whole second of a fractional age.
  struct Case {
    std::string age;
    long long timestamp_near;
  } stored[] = {{"0", now}, {"-0.9", now}, {"86400.9", now - 86400}, {std::to_string(now - 5), 5}};
  for (const Case& c : stored) {
    HttpReply reply =
        api().send("POST", "/api/data", R"({"mac":"a6a6a6a6a6a6","T":2,"age":)" + c.age + "}");
    ASSERT_EQ(reply.status, 200) << c.age << reply.body;
    long long timestamp =
        std::stoll(api().query("SELECT timestamp FROM data WHERE device_id = " + device +
                               " ORDER BY rowid DESC "
                               "LIMIT 1"));
    EXPECT_NEAR(timestamp, c.timestamp_near, 2) << c.age;
  }
}

// Sensors that go away before their answer (which may wait for the write batch to commit) leave
// the server serving, one device for their MAC and only whole rows.
TEST_F(DataApiTest, DroppedConnectionsLeaveTheServerServing) {
  const std::string body = R"({"mac":"a9a9a9a9a9a9","T":7,"P":8,"H":9})";
  const std::string request = http_request_text("POST", "/api/data", "alice:wonder", body);
  for (int round = 0; round < 3; ++round) {
    std::vector<int> sockets;
    for (int i = 0; i < 30; ++i) sockets.push_back(http_send_only(api().port(), request));
    // Give the server time to read some of them, so that some replies are waiting when the
    // connections go (the others are dropped before they are read).
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    for (int fd : sockets) http_reset(fd);
  }
  EXPECT_EQ(api().send("POST", "/api/data", body).status, 200);
  EXPECT_EQ(api().query("SELECT count(*) FROM devices WHERE mac = 'a9a9a9a9a9a9'"), "1");
  std::string id = api().query("SELECT id FROM devices WHERE mac = 'a9a9a9a9a9a9'");
  int rows = std::stoi(api().query("SELECT count(*) FROM data WHERE device_id = " + id));
  EXPECT_GE(rows, 1);
  EXPECT_LE(rows, 91);
  EXPECT_EQ(api().query("SELECT count(*) FROM data WHERE device_id = " + id +
                        " AND NOT (temperature = 7 AND pressure = 8 AND humidity = 9)"),
            "0");
  EXPECT_EQ(json_at(api().get("/api/data?device=" + id).body, "data/0/T"), "7");
}

// A body larger than any request needs is refused without being kept in memory, whether its
// length is announced or it arrives in chunks; a body just under the limit is still read.
TEST_F(DataApiTest, OversizedBodiesAreRefused) {
  const std::string before = api().query("SELECT count(*) FROM data");
  const std::string head = R"({"mac":"a8a8a8a8a8a8","T":1,"x":")";
  const std::string huge = head + std::string(2 * 1024 * 1024, 'x') + "\"}";
  HttpReply announced = api().send("POST", "/api/data", huge);
  EXPECT_EQ(announced.status, 413);
  EXPECT_EQ(announced.body, R"({"message":"Request body too large"})");
  std::string chunked = "POST /api/data HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                        std::string("YWxpY2U6d29uZGVy") +  // alice:wonder
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (size_t at = 0; at < huge.size(); at += 65536) {
    std::string piece = huge.substr(at, 65536);
    GCharPtr size(g_strdup_printf("%zx", piece.size()));
    chunked += std::string(size.get()) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  EXPECT_EQ(http_raw(api().port(), chunked).status, 413);
  EXPECT_EQ(api().query("SELECT count(*) FROM data"), before);
  const std::string large = head + std::string(1000 * 1000, 'x') + "\"}";
  EXPECT_EQ(api().send("POST", "/api/data", large).status, 200);
  EXPECT_EQ(std::stoi(api().query("SELECT count(*) FROM data")), std::stoi(before) + 1);
}

TEST_F(DataApiTest, HistoriesAreLimitedToTheCallersDevices) {
  std::string mine = api().add_device("a7a7a7a7a7a7");
  api().exec("INSERT INTO data (device_id, timestamp, temperature) VALUES (" + mine +
             ", strftime('%s','now'), 7)");
  for (const char* path : {"/api/data?device=", "/api/power?device="}) {
    HttpReply own = api().get(path + mine);
    HttpReply foreign = api().get(path + mine, "bob:builder");
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(foreign.status, 200);
    EXPECT_EQ(json_count(foreign.body, "data"), 0) << foreign.body;
    EXPECT_EQ(json_at(foreign.body, "meta/device"), mine);
  }
  EXPECT_EQ(json_count(api().get("/api/data?device=" + mine).body, "data"), 1);
  EXPECT_EQ(json_count(api().get("/api/data?device=999999").body, "data"), 0);
  EXPECT_EQ(json_count(api().get("/api/data?x=1").body, "data"), 0);
  EXPECT_EQ(api().get("/api/data").body, R"({"message":"Not found"})");
}

TEST_F(DataApiTest, WithoutAutoRegistrationUnknownMacsAreRefused) {
  ApiServer closed;
  ASSERT_TRUE(closed.ready()) << closed.err();
  ASSERT_EQ(closed.send("PATCH", "/api/config", R"({"auto-register":false})").status, 200);
  HttpReply reply = closed.send("POST", "/api/data", R"({"mac":"0a0a0a0a0a0a","T":1})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(closed.query("SELECT count(*) FROM devices"), "0");
  EXPECT_NE(closed.logged("SQL error"), "");
}

// Downsampled replies: the buckets of a fixed window, read from the raw rows and, where those are
// gone, from the hourly summaries.
constexpr long long kHourStart = 1700000000LL / 3600 * 3600;

std::string at_time(long long offset) {
  return std::to_string(kHourStart + offset);
}

// One bucket of a reply, as "ageOffset:n:T:T_min:T_max" with the age given as the bucket's start
// relative to kHourStart.
std::vector<std::string> buckets(const std::string& reply) {
  std::vector<std::string> out;
  long long now = std::stoll(json_at(reply, "meta/timestamp"));
  for (int i = 0; i < json_count(reply, "data"); ++i) {
    std::string p = "data/" + std::to_string(i) + "/";
    long long start = now - std::stoll(json_at(reply, p + "age"));
    out.push_back(std::to_string(start - kHourStart) + ":" + json_at(reply, p + "n") + ":" +
                  json_at(reply, p + "T") + ":" + json_at(reply, p + "T_min") + ":" +
                  json_at(reply, p + "T_max"));
  }
  return out;
}

TEST_F(DataApiTest, DownsampledWindowHasOneEntryPerBucketWithReadings) {
  std::string device = api().add_device("d0d0d0d0d0d0");
  // Bucket 0 twice, bucket 1 once, nothing in buckets 2 to 8, bucket 9 at the window's last
  // second, and one reading just past the window.
  for (auto [offset, t] : {std::pair{0, 1}, {9, 3}, {10, 7}, {99, 4}, {100, 50}})
    api().exec("INSERT INTO data VALUES (" + device + ", " + at_time(offset) + ", " +
               std::to_string(t) + ", 1000, 40)");
  std::string window = "&from=" + at_time(0) + "&to=" + at_time(99);
  HttpReply reply = api().get("/api/data?device=" + device + window + "&points=10");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json_at(reply.body, "meta/points"), "10");
  EXPECT_EQ(json_at(reply.body, "meta/bucket"), "10");
  EXPECT_EQ(json_at(reply.body, "meta/from"), at_time(0));
  EXPECT_EQ(json_at(reply.body, "meta/to"), at_time(99));
  EXPECT_EQ(buckets(reply.body),
            (std::vector<std::string>{"0:2:2:1:3", "10:1:7:7:7", "90:1:4:4:4"}));
  EXPECT_EQ(json_at(reply.body, "data/0/P"), "1000");
  EXPECT_EQ(json_at(reply.body, "data/0/H_max"), "40");

  // A window far larger than the data: the same readings, in as few buckets as there are.
  HttpReply wide = api().get("/api/data?device=" + device + "&from=" + at_time(-5000000) +
                             "&to=" + at_time(5000000) + "&points=1000");
  ASSERT_EQ(wide.status, 200);
  ASSERT_EQ(json_count(wide.body, "data"), 1);
  EXPECT_EQ(json_at(wide.body, "data/0/n"), "5");
  EXPECT_EQ(json_at(wide.body, "data/0/T_max"), "50");

  // Without any time bounds: everything the device has.
  HttpReply all = api().get("/api/data?device=" + device + "&points=1");
  ASSERT_EQ(json_count(all.body, "data"), 1);
  EXPECT_EQ(json_at(all.body, "data/0/n"), "5");

  // Bad points, another user's device.
  for (const char* points : {"0", "10001", "x"})
    EXPECT_EQ(api().get("/api/data?device=" + device + window + "&points=" + points).status, 400)
        << points;
  HttpReply foreign =
      api().get("/api/data?device=" + device + window + "&points=10", "bob:builder");
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(json_count(foreign.body, "data"), 0);
}

TEST_F(DataApiTest, DownsampledReplyReachesPastTheRawRowsIntoTheSummaries) {
  std::string device = api().add_device("e0e0e0e0e0e0");
  // Summaries for hours 0 to 3; the raw rows begin inside hour 3 (the cleanup cut the rest of it
  // away), so hour 3 comes from its summary and the raw rows from hour 4 on.
  for (int h = 0; h < 4; ++h)
    api().exec("INSERT INTO data_hourly VALUES (" + device + ", " + at_time(h * 3600) + ", 6, " +
               std::to_string(h) + ", " + std::to_string(h + 10) + ", " + std::to_string(h + 20) +
               ", 1, 1, 1, 2, 2, 2)");
  for (auto [offset, t] : {std::pair{3 * 3600 + 3000, 99}, {4 * 3600 + 10, 30}, {5 * 3600, 31}})
    api().exec("INSERT INTO data VALUES (" + device + ", " + at_time(offset) + ", " +
               std::to_string(t) + ", 1, 2)");
  std::string window = "&from=" + at_time(0) + "&to=" + at_time(6 * 3600 - 1);
  HttpReply hourly = api().get("/api/data?device=" + device + window + "&points=6");
  ASSERT_EQ(hourly.status, 200) << hourly.body;
  EXPECT_EQ(buckets(hourly.body),
            (std::vector<std::string>{"0:6:10:0:20", "3600:6:11:1:21", "7200:6:12:2:22",
                                      "10800:6:13:3:23", "14400:1:30:30:30", "18000:1:31:31:31"}));
  // Two hours per bucket: a summary hour and a raw hour share the bucket, weighted by count.
  HttpReply pairs = api().get("/api/data?device=" + device + "&from=" + at_time(3600) +
                              "&to=" + at_time(5 * 3600 - 1) + "&points=2");
  EXPECT_EQ(buckets(pairs.body),
            (std::vector<std::string>{"3600:12:11.5:1:22", "10800:7:15.428571428571429:3:30"}));
}

TEST_F(DataApiTest, WholeHourBucketsTakeEverySummarisedHourFromTheSummaries) {
  std::string device = api().add_device("e1e1e1e1e1e1");
  // Raw rows in hours 0 to 2; hours 0 and 1 are summarised (with a count that tells them apart).
  for (int h = 0; h < 3; ++h)
    api().exec("INSERT INTO data VALUES (" + device + ", " + at_time(h * 3600 + 60) + ", " +
               std::to_string(h) + ", 1, 2)");
  for (int h = 0; h < 2; ++h)
    api().exec("INSERT INTO data_hourly VALUES (" + device + ", " + at_time(h * 3600) + ", 100, " +
               std::to_string(h) + ", " + std::to_string(h) + ", " + std::to_string(h) +
               ", 1, 1, 1, 2, 2, 2)");
  HttpReply hours = api().get("/api/data?device=" + device + "&from=" + at_time(0) +
                              "&to=" + at_time(3 * 3600 - 1) + "&points=3");
  EXPECT_EQ(buckets(hours.body),
            (std::vector<std::string>{"0:100:0:0:0", "3600:100:1:1:1", "7200:1:2:2:2"}));
  // Buckets shorter than an hour read the raw rows after the oldest raw hour (whose raw rows the
  // cleanup may have cut short).
  HttpReply minutes = api().get("/api/data?device=" + device + "&from=" + at_time(3600) +
                                "&to=" + at_time(7199) + "&points=60");
  EXPECT_EQ(buckets(minutes.body), (std::vector<std::string>{"3660:1:1:1:1"}));
  // A window that starts inside an hour: its first whole-hour bucket starts on the hour before.
  HttpReply inside = api().get("/api/data?device=" + device + "&from=" + at_time(1800) +
                               "&to=" + at_time(3 * 3600 - 1) + "&points=2");
  EXPECT_EQ(json_at(inside.body, "meta/from"), at_time(0));
  EXPECT_EQ(json_at(inside.body, "meta/bucket"), "7200");
  EXPECT_EQ(buckets(inside.body), (std::vector<std::string>{"0:200:0.5:0:1", "7200:1:2:2:2"}));
}

TEST_F(DataApiTest, DownsampledBatteryReportsKeepAnyAlert) {
  std::string device = api().add_device("f0f0f0f0f0f0");
  api().exec("INSERT INTO power_hourly VALUES (" + device + ", " + at_time(0) +
             ", 4, 3000, 3500, 3900, 5, 50, 90, 1)");
  api().exec("INSERT INTO power VALUES (" + device + ", " + at_time(3600 + 5) +
             ", 3700, 80, 0), (" + device + ", " + at_time(3600 + 50) + ", 3600, 70, 0)");
  HttpReply reply = api().get("/api/power?device=" + device + "&from=" + at_time(0) +
                              "&to=" + at_time(2 * 3600 - 1) + "&points=2");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(json_count(reply.body, "data"), 2);
  EXPECT_EQ(json_at(reply.body, "data/0/A"), "true");
  EXPECT_EQ(json_at(reply.body, "data/0/V_min"), "3000");
  EXPECT_EQ(json_at(reply.body, "data/0/p"), "50");
  EXPECT_EQ(json_at(reply.body, "data/1/A"), "false");
  EXPECT_EQ(json_at(reply.body, "data/1/n"), "2");
  EXPECT_EQ(json_at(reply.body, "data/1/V"), "3650");
  EXPECT_EQ(json_at(reply.body, "data/1/p_max"), "80");
}

}  // namespace
