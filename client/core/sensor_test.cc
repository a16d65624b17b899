// Setting a sensor up over a real pseudo-terminal pair: the master plays the sensor and collects
// the lines the client writes.
#include "client/core/sensor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/testing/core_fixture.h"
#include "client/serial/testing/fake_ports.h"
#include "client/serial/testing/pty_pair.h"
#include "tests/support/log_capture.h"

namespace {

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = g_getenv(name)) old_ = old;
    g_setenv(name, value, TRUE);
  }
  ~ScopedEnv() {
    if (old_.empty())
      g_unsetenv(name_);
    else
      g_setenv(name_, old_.c_str(), TRUE);
  }

 private:
  const char* name_;
  std::string old_;
};

class SensorTest : public CoreTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(app->open_usb(pty.slave_name()));
  }

  // What the sensor has been sent so far, split into lines (each with its line feed).
  std::vector<std::string> lines_sent() {
    std::string all = pty.receive(1 << 22, 300);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      end = end == std::string::npos ? all.size() : end + 1;
      lines.push_back(all.substr(start, end - start));
      start = end;
    }
    return lines;
  }

  TervolanPtyPair pty;
  TervolanSensor& sensor() { return app->sensor(); }
};

TEST_F(SensorTest, WifiSetupWritesSixLinesInOrder) {
  ScopedEnv lan("TERVOLAN_LAN_ADDRESS", "127.0.0.9");
  g_settings_set_string(app->settings(), "wifi-pass", "stored earlier");
  connect();  // the server runs here, at 127.0.0.1

  TervolanSensorAuth auth{"alice-sensor-1", "s3cret"};
  ASSERT_TRUE(sensor().wifi_setup("Lab \"B\" \\ 2", "pa\"ss", false, auth));
  std::vector<std::string> expected = {
      "{\"set\":\"wifi_ssid\",\"value\":\"Lab \\\"B\\\" \\\\ 2\"}\n",
      "{\"set\":\"wifi_pass\",\"value\":\"pa\\\"ss\"}\n",
      // "alice-sensor-1:s3cret"
      "{\"set\":\"b64_auth\",\"value\":\"YWxpY2Utc2Vuc29yLTE6czNjcmV0\"}\n",
      "{\"set\":\"server_port\",\"value\":\"8080\"}\n",
      "{\"set\":\"server_ip\",\"value\":\"127.0.0.9\"}\n",  // this machine's LAN address
      "{\"cmd\":\"connect\"}\n",
  };
  EXPECT_EQ(lines_sent(), expected);
  EXPECT_EQ(text_setting("wifi-ssid"), "Lab \"B\" \\ 2");
  // Not remembered: the password stored earlier stays.
  EXPECT_EQ(text_setting("wifi-pass"), "stored earlier");

  ASSERT_TRUE(sensor().wifi_setup("Lab", "new", true, auth));
  EXPECT_EQ(text_setting("wifi-pass"), "new");
  EXPECT_EQ(lines_sent().size(), 6u);

  // Without a user the sensor would be refused on every post: nothing is stored or sent.
  TervolanLogCapture log;
  EXPECT_FALSE(sensor().wifi_setup("Other", "pw", true, TervolanSensorAuth{"", ""}));
  EXPECT_FALSE(sensor().send_auth(TervolanSensorAuth{"", "pw"}));
  EXPECT_TRUE(lines_sent().empty());
  EXPECT_EQ(text_setting("wifi-ssid"), "Lab");
  EXPECT_EQ(text_setting("wifi-pass"), "new");
  EXPECT_TRUE(log.contains("its user is empty")) << log.text();
}

// Where the sensor's login comes from: a new sensor login made by the server by default, the
// person's own only when asked for, none without a stored login or from a server without sensor
// logins.
TEST_F(SensorTest, SensorLoginComesFromTheServerUnlessTheOwnIsAskedFor) {
  using Outcome = TervolanSensorLoginOutcome;
  connect();
  struct Case {
    const char* what;
    const char* user;  // "rest-user"
    bool own;
    TervolanHttpFake::Script reply;
    Outcome outcome;
    TervolanSensorAuth auth;
    bool posted;
  } cases[] = {
      {"sensor login",
       "alice",
       false,
       {200, R"({"name":"alice-sensor-1","password":"Zq8/x"})"},
       Outcome::kOk,
       {"alice-sensor-1", "Zq8/x"},
       true},
      {"own login", "alice", true, {}, Outcome::kOk, {"alice", "secret"}, false},
      {"older server",
       "alice",
       false,
       {404, R"({"message":"Not found"})"},
       Outcome::kUnsupported,
       {},
       true},
      {"sensor logins may not make others",
       "alice",
       false,
       {403, R"({"message":"A sensor login cannot do this"})"},
       Outcome::kFailed,
       {},
       true},
      {"reply without a password",
       "alice",
       false,
       {200, R"({"name":"x"})"},
       Outcome::kFailed,
       {},
       true},
      {"no stored login", "", false, {}, Outcome::kNoLogin, {}, false},
      {"no stored login, own asked for", "", true, {}, Outcome::kNoLogin, {}, false},
  };
  TervolanLogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_settings_set_string(app->settings(), "rest-user", c.user);
    http->on("POST /api/sensor-logins", c.reply);
    size_t before = http->requests().size();
    listener.warnings.clear();
    std::optional<TervolanSensorLogin> got;
    sensor().sensor_login(c.own, [&](const TervolanSensorLogin& login) { got = login; });
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    EXPECT_EQ(got->outcome, c.outcome);
    EXPECT_EQ(got->auth.user, c.auth.user);
    EXPECT_EQ(got->auth.password, c.auth.password);
    ASSERT_EQ(http->requests().size(), before + (c.posted ? 1 : 0));
    if (c.posted) {
      EXPECT_EQ(http->sent().back(), "POST /api/sensor-logins {}");
    }
    // An older server's 404 is the front end's to explain, not a bare "Status code: 404".
    if (c.outcome == Outcome::kUnsupported) {
      EXPECT_TRUE(listener.warnings.empty()) << testing::PrintToString(listener.warnings);
    }
  }
  // The sensor login's password is neither stored nor logged.
  for (const char* key : {"rest-user", "rest-pass", "wifi-pass"})
    EXPECT_EQ(text_setting(key).find("Zq8/x"), std::string::npos) << key;
  EXPECT_FALSE(log.contains("Zq8/x")) << log.text();
}

TEST_F(SensorTest, ServerAddressGivenToTheSensor) {
  ScopedEnv lan("TERVOLAN_LAN_ADDRESS", "127.0.0.9");
  struct Case {
    const char* server;
    const char* sent;
  } cases[] = {
      {"tervoland.example", "tervoland.example"},  // not loopback: sent as it is
      {"127.0.0.1", "127.0.0.9"},
      {"127.0.1.1", "127.0.0.9"},  // any loopback address is out of the sensor's reach
  };
  g_settings_set_int(app->settings(), "rest-port", 8099);
  for (const Case& c : cases) {
    app->connection().accept(c.server, 3);
    ASSERT_TRUE(sensor().send_server()) << c.server;
    std::vector<std::string> expected = {
        "{\"set\":\"server_port\",\"value\":\"8099\"}\n",
        std::string("{\"set\":\"server_ip\",\"value\":\"") + c.sent + "\"}\n",
    };
    EXPECT_EQ(lines_sent(), expected) << c.server;
  }
}

TEST_F(SensorTest, WifiSetupStopsBeforeTheServerWhenItsAddressIsUnknown) {
  struct Case {
    const char* what;
    bool connected;
    const char* lan;  // TERVOLAN_LAN_ADDRESS
  } cases[] = {
      {"no server found", false, "127.0.0.9"},
      {"local server, no LAN address", true, "not an address"},
  };
  for (const Case& c : cases) {
    ScopedEnv lan("TERVOLAN_LAN_ADDRESS", c.lan);
    if (c.connected) connect();
    TervolanLogCapture log;
    EXPECT_FALSE(sensor().wifi_setup("Lab", "pw", false, {"alice", "pw"})) << c.what;
    std::vector<std::string> sent = lines_sent();
    ASSERT_EQ(sent.size(), 3u) << c.what;
    EXPECT_NE(sent[2].find("b64_auth"), std::string::npos) << c.what;
    EXPECT_FALSE(log.messages().empty()) << c.what;
  }
}

TEST_F(SensorTest, WriteFailureAtThePasswordKeepsTheNameAndSendsNothingFurther) {
  connect();
  app->usb().set_write_timeout(200);
  TervolanLogCapture log;
  // The sensor does not read: a password far longer than the line's buffer cannot go out.
  std::string password(1 << 20, 'p');
  EXPECT_FALSE(sensor().wifi_setup("Lab", password, false, {"alice", "secret"}));
  EXPECT_TRUE(log.contains("blocking_write() failed")) << log.text();
  EXPECT_EQ(text_setting("wifi-ssid"), "Lab");
  std::vector<std::string> sent = lines_sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "{\"set\":\"wifi_ssid\",\"value\":\"Lab\"}\n");
  // Only part of the password line went out, and nothing after it.
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].back(), 'p');
}

TEST_F(SensorTest, SingleCommandsAndAuthentication) {
  ASSERT_TRUE(sensor().send_cmd("save"));
  ASSERT_TRUE(sensor().send_cmd("reboot"));
  ASSERT_TRUE(sensor().send_auth());  // alice:secret, as the fixture's settings say
  std::vector<std::string> expected = {
      "{\"cmd\":\"save\"}\n",
      "{\"cmd\":\"reboot\"}\n",
      "{\"set\":\"b64_auth\",\"value\":\"YWxpY2U6c2VjcmV0\"}\n",
  };
  EXPECT_EQ(lines_sent(), expected);
  app->close_usb();
  TervolanLogCapture log;
  EXPECT_FALSE(sensor().send_cmd("reset"));
  EXPECT_TRUE(log.contains("blocking_write() failed")) << log.text();
}

TEST_F(CoreTest, StartUpStoresTheChosenUsbPort) {
  struct Case {
    const char* what;
    const char* stored;
    std::vector<TervolanPortInfo> ports;
    const char* after;
  } cases[] = {
      {"stored port present",
       "/dev/ttyUSB1",
       {{"/dev/ttyUSB0", TervolanTransport::kUsb, ""},
        {"/dev/ttyUSB1", TervolanTransport::kUsb, ""},
        {"/dev/ttyUSB2", TervolanTransport::kUsb, ""}},
       "/dev/ttyUSB1"},
      {"stored port gone",
       "/dev/ttyUSB9",
       {{"/dev/ttyUSB0", TervolanTransport::kUsb, ""},
        {"/dev/ttyS0", TervolanTransport::kNative, ""},
        {"/dev/ttyACM0", TervolanTransport::kUsb, ""}},
       "/dev/ttyACM0"},
      {"no USB port",
       "/dev/ttyUSB9",
       {{"/dev/ttyS0", TervolanTransport::kNative, ""}},
       "/dev/ttyUSB9"},
  };
  for (const Case& c : cases) {
    g_settings_set_string(app->settings(), "usb-port", c.stored);
    TervolanApplication::scan_usb(app->settings(), TervolanFakePorts(c.ports));
    EXPECT_EQ(text_setting("usb-port"), c.after) << c.what;
  }
}

}  // namespace
