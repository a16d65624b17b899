// tervolan-sim --serial against the real tervoland on loopback: a test plays the client on the
// pseudo-terminal, reads the sensor's banner, provisions it with the USB setup lines and then
// finds the sensor in alice's device list; a long status dump arrives whole; a sensor told to
// post anywhere but loopback refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/core/password.h"
#include "tests/integration/api_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The client's end of the sensor's serial line.
class Terminal {
 public:
  explicit Terminal(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Terminal() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads until everything read since the last call contains `text`; false after ten seconds.
  // What was read up to and including `text` is returned in `got`.
  bool read_until(const std::string& text, std::string& got) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    size_t at;
    while ((at = pending_.find(text)) == std::string::npos) {
      if (Clock::now() > deadline) {
        got = pending_;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) pending_.append(buffer, static_cast<size_t>(n));
    }
    got = pending_.substr(0, at + text.size());
    pending_.erase(0, at + text.size());
    return true;
  }

 private:
  int fd_;
  std::string pending_;
};

class SimSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.err();
    server_.exec("UPDATE users SET pass = '" + *tervolan_password_hash("secret") +
                 "' WHERE name = 'alice'");
  }

  // Starts the simulator on a pseudo-terminal of its own, linked at a path in our directory.
  std::unique_ptr<ChildProcess> start(const std::string& mac) {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
        bin_path("tervolan-sim"), "--serial", dir_.file("ttySIM"), "--mac-base", mac,
        "--update-interval", "1", "--measure-interval", "1"});
    EXPECT_TRUE(child->wait_for_output("serial: /dev/pts/")) << child->out() << child->err();
    return child;
  }

  // The setup lines of the WiFi dialog for our server, as the client writes them.
  std::vector<std::string> setup(const std::string& ip) const {
    return {R"({"set":"wifi_ssid","value":"lab \"2\""})",
            R"({"set":"wifi_pass","value":"hunter2"})",
            R"({"set":"b64_auth","value":"YWxpY2U6c2VjcmV0"})",
            R"({"set":"server_port","value":")" + std::to_string(server_.port()) + R"("})",
            R"({"set":"server_ip","value":")" + ip + R"("})"};
  }

  // True once alice's device list names `mac`, within ten seconds.
  bool listed(const std::string& mac) {
    for (int i = 0; i < 100; ++i) {
      HttpReply reply = server_.get("/api/devices", "alice:secret");
      if (reply.status == 200 && reply.body.find(mac) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  TempDir dir_;
  ApiServer server_{std::vector<std::string>{}};
};

TEST_F(SimSerialTest, ProvisionedOverTheSerialLineItAppearsInTheDeviceList) {
  auto sim = start("02AB00000050");
  // The link points at the slave the simulator announced.
  std::string out = sim->out();
  std::string slave = out.substr(out.find("serial: ") + 8);
  slave = slave.substr(0, slave.find('\n'));
  char target[256] = {};
  ASSERT_GT(readlink(dir_.file("ttySIM").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(slave, target);

  Terminal tty(dir_.file("ttySIM"));
  ASSERT_TRUE(tty.ok());
  std::string got;
  ASSERT_TRUE(tty.read_until("ready: one JSON command per line\r\n", got)) << got;
  EXPECT_NE(got.find("\r\ntervolan sensor (simulated), firmware 1\r\nmac 02AB00000050\r\n"),
            std::string::npos)
      << got;
  // Every line ends in CR LF: no bare line feed anywhere.
  for (size_t i = got.find('\n'); i != std::string::npos; i = got.find('\n', i + 1))
    ASSERT_TRUE(i > 0 && got[i - 1] == '\r') << got;

  const char* replies[] = {
      "ok: wifi_ssid \"lab \"2\"\"\r\n",
      "ok: wifi_pass set (7 characters)\r\n",
      "ok: b64_auth set for user \"alice\"\r\n",
      nullptr,  // the port is the server's
      "ok: server_ip 127.0.0.1\r\n",
  };
  std::vector<std::string> lines = setup("127.0.0.1");
  for (size_t i = 0; i < lines.size(); ++i) {
    tty.send(lines[i]);
    ASSERT_TRUE(tty.read_until("\r\n", got)) << lines[i];
    if (replies[i]) EXPECT_EQ(got, replies[i]);
  }
  EXPECT_EQ(got, "ok: server_ip 127.0.0.1\r\n");
  tty.send(R"({"cmd":"save"})");
  ASSERT_TRUE(tty.read_until("\r\n", got));
  EXPECT_EQ(got, "ok: configuration saved\r\n");
  // A line the firmware does not know is answered too, and changes nothing.
  tty.send(R"({"cmd":"selfdestruct"})");
  ASSERT_TRUE(tty.read_until("\r\n", got));
  EXPECT_EQ(got, "error: unknown command \"selfdestruct\"\r\n");

  tty.send(R"({"cmd":"connect"})");
  std::string url = "http://127.0.0.1:" + std::to_string(server_.port());
  ASSERT_TRUE(tty.read_until("posting to " + url + " as user \"alice\"\r\n", got)) << got;
  EXPECT_EQ(got.rfind("ok: connecting to \"lab \"2\"\"\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("scan: 64 networks"), std::string::npos);

  ASSERT_TRUE(listed("02AB00000050")) << sim->out();
  EXPECT_EQ(server_.query("SELECT user_id FROM devices WHERE mac = '02AB00000050'"), "1");
  EXPECT_TRUE(sim->wait_for_output("02AB00000050 POST /api/data")) << sim->out();

  // The settings survive a reboot, after which the sensor joins again by itself.
  tty.send(R"({"cmd":"reboot"})");
  ASSERT_TRUE(tty.read_until("ready: one JSON command per line\r\n", got)) << got;
  EXPECT_NE(got.find("b64_auth: user \"alice\"\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
  EXPECT_EQ(got.find("YWxpY2U6c2VjcmV0"), std::string::npos) << got;
  ASSERT_TRUE(tty.read_until("as user \"alice\"\r\n", got)) << got;

  kill(sim->pid(), SIGTERM);
  ASSERT_EQ(sim->wait_exit(10000), 0) << sim->out() << sim->err();
  // The link it made goes with it.
  EXPECT_NE(access(dir_.file("ttySIM").c_str(), F_OK), 0);
}

TEST_F(SimSerialTest, LongStatusDumpArrivesWhole) {
  auto sim = start("02AB00000051");
  Terminal tty(dir_.file("ttySIM"));
  ASSERT_TRUE(tty.ok());
  std::string got;
  ASSERT_TRUE(tty.read_until("ready: one JSON command per line\r\n", got)) << got;
  // Several dumps back to back: more than the terminal holds at once, so the simulator has to
  // wait for us to read, and nothing may be lost or reordered meanwhile.
  for (int i = 0; i < 4; ++i) tty.send(R"({"cmd":"status"})");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tty.read_until("end of status\r\n", got)) << got;
    EXPECT_GT(got.size(), 3000u);
    EXPECT_EQ(got.rfind("status:\r\nmac 02AB00000051", 0), 0u) << got.substr(0, 80);
    for (int n = 0; n < 64; ++n)
      EXPECT_NE(got.find("neighbour-net-" + std::to_string(n) + "\r\n"), std::string::npos) << n;
    EXPECT_NE(got.find("state: not connected\r\n"), std::string::npos);
  }
}

TEST_F(SimSerialTest, RefusesToPostBeyondLoopback) {
  auto sim = start("02AB00000052");
  Terminal tty(dir_.file("ttySIM"));
  ASSERT_TRUE(tty.ok());
  std::string got;
  ASSERT_TRUE(tty.read_until("ready: one JSON command per line\r\n", got)) << got;
  for (const std::string& line : setup("192.168.1.20")) {
    tty.send(line);
    ASSERT_TRUE(tty.read_until("\r\n", got)) << line;
    EXPECT_EQ(got.rfind("ok: ", 0), 0u) << got;
  }
  tty.send(R"({"cmd":"connect"})");
  ASSERT_TRUE(tty.read_until("loopback (127.0.0.0/8 or ::1)\r\n", got)) << got;
  EXPECT_NE(got.find("error: cannot connect: refusing to post to 192.168.1.20"), std::string::npos)
      << got;
  EXPECT_TRUE(sim->wait_for_output("cannot connect: refusing")) << sim->out();
  // Given a loopback address afterwards, the same sensor connects.
  tty.send(R"({"set":"server_ip","value":"127.0.0.1"})");
  tty.send(R"({"cmd":"connect"})");
  ASSERT_TRUE(tty.read_until("as user \"alice\"\r\n", got)) << got;
  ASSERT_TRUE(listed("02AB00000052"));
  // Nothing went anywhere else: every exchange it printed was with our server.
  EXPECT_EQ(sim->out().find("failed: "), std::string::npos) << sim->out();
}

}  // namespace
