// The serial link over real pseudo-terminal pairs: the master plays the sensor, the link holds the
// slave as its port and is driven by the default main loop as the window drives it.
#include "client/serial/usb_link.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "client/serial/sensor_lines.h"
#include "client/serial/testing/pty_pair.h"
#include "tests/support/log_capture.h"

namespace {

// Runs the default main loop until `done` holds or five seconds passed; whether it holds.
bool run_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the loop turns, so one that already holds returns without
  // dispatching anything.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking when no source is ready, so the deadline is checked
    // again; the sleep keeps the wait from using a whole processor.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Lets the loop run for `ms` milliseconds.
void run_for(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
}

class UsbLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    link.set_receiver([this](const std::string& text) { chunks.push_back(text); });
    link.set_lost([this] { ++lost; });
  }

  std::string shown() const {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    return all;
  }

  TervolanPtyPair pty;
  std::unique_ptr<TervolanSerialPorts> ports = tervolan_system_ports();
  // Declared after `ports`, which it refers to, so that it is destroyed first. `chunks` and `lost`
  // are gone by then, which works because close() calls neither callback.
  TervolanUsbLink link{*ports};
  std::vector<std::string> chunks;
  int lost = 0;
};

TEST_F(UsbLinkTest, LongBurstArrivesCompleteAndInOrderInBoundedChunks) {
  ASSERT_TRUE(link.open(pty.slave_name(), 115200));
  std::string burst;
  // Numbered lines make a lost, repeated or swapped piece show up in the comparison.
  for (int i = 0; burst.size() < 2500; ++i) burst += "line " + std::to_string(i) + " of the dump\n";
  burst.resize(2500);
  ASSERT_TRUE(pty.send(burst));
  ASSERT_TRUE(run_until([&] { return shown().size() >= burst.size(); })) << shown().size();
  EXPECT_EQ(shown(), burst);
  // At most 1024 bytes come per chunk, so 2500 bytes need at least three: 1024 + 1024 + 452.
  EXPECT_GE(chunks.size(), 3u);
  for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), TervolanSerialPort::kReadMax);
}

TEST_F(UsbLinkTest, ChunksAreShownAsTextRule) {
  // Each input goes out in one write, so that it arrives as one chunk.
  struct Case {
    const char* what;
    // The NUL case gives its length, 6 + 1 + 5 + 1 = 13 bytes, because a plain literal would end
    // at the NUL. In the invalid case each of the two bytes turns into its own U+FFFD, the three
    // bytes EF BF BD.
    std::string sent, shown;
  } cases[] = {
      {"CR LF becomes LF", "boot ok\r\nready\r\n", "boot ok\nready\n"},
      {"invalid bytes", std::string("t=\xff\xfe!"), "t=\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"NUL cuts its chunk", std::string("before\0after\n", 13), "before"},
  };
  ASSERT_TRUE(link.open(pty.slave_name(), 115200));
  for (const Case& c : cases) {
    chunks.clear();
    ASSERT_TRUE(pty.send(c.sent)) << c.what;
    ASSERT_TRUE(run_until([&] { return !chunks.empty(); })) << c.what;
    // Further turns give unwanted text the time to appear, such as an "after" delivered as a
    // second chunk.
    run_for(50);
    EXPECT_EQ(shown(), c.shown) << c.what;
  }
}

TEST_F(UsbLinkTest, ConnectDisconnectConnectLeavesOneWatch) {
  ASSERT_TRUE(link.open(pty.slave_name(), 115200));
  guint first = link.watch_id();
  ASSERT_NE(first, 0u);
  link.close();
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(link.watch_id(), 0u);
  // Looking the id up in the main context proves that the source itself is gone, not just that the
  // link forgot its number.
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr);

  ASSERT_TRUE(link.open(pty.slave_name(), 115200));
  guint second = link.watch_id();
  ASSERT_NE(second, 0u);
  // Opening again while open replaces the port and its watch.
  ASSERT_TRUE(link.open(pty.slave_name(), 115200));
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, second), nullptr);
  ASSERT_NE(g_main_context_find_source_by_id(nullptr, link.watch_id()), nullptr);

  ASSERT_TRUE(pty.send("hello\r\n"));
  ASSERT_TRUE(run_until([&] { return shown() == "hello\n"; })) << shown();
  // A watch left over from the earlier opens could still deliver something here, so the text is
  // compared again after a pause.
  run_for(50);
  EXPECT_EQ(shown(), "hello\n");
  // Closing or replacing the port on request must not be reported as a loss.
  EXPECT_EQ(lost, 0);
}

TEST_F(UsbLinkTest, HangUpClosesThePortAndSaysSo) {
  ASSERT_TRUE(link.open(pty.slave_name(), 115200));
  TervolanLogCapture log;
  pty.hang_up();
  // on_readable closes the port and logs before it calls the lost callback, so once the count is 1
  // the checks below see the final state.
  ASSERT_TRUE(run_until([&] { return lost == 1; }));
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(link.watch_id(), 0u);
  EXPECT_TRUE(log.contains("closed")) << log.text();
  // A later close is harmless.
  link.close();
}

TEST_F(UsbLinkTest, WritesWholeLinesOrSaysBlockingWriteFailed) {
  {
    TervolanLogCapture log;
    // With no port held the write fails at once, and is logged just like a time-out.
    EXPECT_FALSE(link.write("{\"cmd\":\"save\"}\n"));
    EXPECT_TRUE(log.contains("blocking_write() failed")) << log.text();
  }
  ASSERT_TRUE(link.open(pty.slave_name(), 115200));
  ASSERT_TRUE(link.write("status\n"));
  EXPECT_EQ(pty.receive(7, 2000), "status\n");

  // A sensor that stops reading: the write gives up after its time-out instead of hanging.
  link.set_write_timeout(200);
  TervolanLogCapture log;
  auto start = std::chrono::steady_clock::now();
  // One MiB is more than the terminal buffers while the master reads nothing, so the write comes
  // up short after about 200 ms. The five-second bound leaves room for a slow machine.
  EXPECT_FALSE(link.write(std::string(1 << 20, 'x')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(log.contains("blocking_write() failed")) << log.text();
}

TEST_F(UsbLinkTest, OpenFailureHoldsNoPort) {
  TervolanLogCapture log;
  // The link adds its watch only after the port layer returns a port, so a failed open leaves the
  // id at 0.
  EXPECT_FALSE(link.open("/dev/tervolan-no-such-port", 115200));
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(link.watch_id(), 0u);
  EXPECT_TRUE(log.contains("Port /dev/tervolan-no-such-port does not exist")) << log.text();
}

// The cases fix the escaping: quotes and backslashes get a backslash, é stays as UTF-8, and an
// invalid byte becomes U+FFFD. A line feed inside a value is written as \n, so the only raw one is
// the end of the line. The port 8080 stays a JSON string.
TEST(SensorLines, AreCompactJsonObjectsEndedByALineFeed) {
  struct Case {
    std::string line, expected;
  } cases[] = {
      {tervolan_sensor_cmd_line("save"), "{\"cmd\":\"save\"}\n"},
      {tervolan_sensor_set_line("server_port", "8080"),
       "{\"set\":\"server_port\",\"value\":\"8080\"}\n"},
      {tervolan_sensor_set_line("wifi_ssid", "Lab \"B\" \\ 2"),
       "{\"set\":\"wifi_ssid\",\"value\":\"Lab \\\"B\\\" \\\\ 2\"}\n"},
      {tervolan_sensor_set_line("wifi_ssid", "Café\n"),
       "{\"set\":\"wifi_ssid\",\"value\":\"Café\\n\"}\n"},
      {tervolan_sensor_set_line("wifi_ssid", "bad\xff"),
       "{\"set\":\"wifi_ssid\",\"value\":\"bad\xEF\xBF\xBD\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(SensorLines, AuthIsTheBasicCredentials) {
  // The colon is encoded even when both parts are empty: the single byte 3A gives "Og" and two
  // padding signs.
  EXPECT_EQ(tervolan_sensor_b64_auth("", ""), "Og==");  // ":"
  EXPECT_EQ(tervolan_sensor_b64_auth("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // A colon in the password is kept as it is: "u:p:w" is five bytes, so eight characters with one
  // padding sign.
  EXPECT_EQ(tervolan_sensor_b64_auth("u", "p:w"), "dTpwOnc=");
}

}  // namespace
