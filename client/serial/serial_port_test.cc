// The port layer over real pseudo-terminal pairs: the master plays the sensor.
#include "client/serial/serial_port.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "client/serial/serial_port_impl.h"
#include "client/serial/testing/pty_pair.h"
#include "tests/support/log_capture.h"

namespace {

// Waits up to five seconds for `fd` to turn readable.
bool poll_until_readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, 5000) > 0;
}

class SerialPortTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    port_ = ports_->open(pty_.slave_name(), 115200);
    ASSERT_NE(port_, nullptr);
  }

  // Waits until the port has input; false after `timeout_ms`.
  bool wait_readable(int timeout_ms) {
    pollfd watch{port_->fd(), POLLIN, 0};
    return poll(&watch, 1, timeout_ms) > 0;
  }

  TervolanPtyPair pty_;
  std::unique_ptr<TervolanSerialPorts> ports_ = tervolan_system_ports();
  std::unique_ptr<TervolanSerialPort> port_;
};

TEST_F(SerialPortTest, OpensATerminalByNameWithTheLineSettings) {
  EXPECT_EQ(port_->name(), pty_.slave_name());
  EXPECT_EQ(port_->transport(), TervolanTransport::kTerminal);
  termios settings;
  ASSERT_EQ(tcgetattr(port_->fd(), &settings), 0);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B115200));

  port_.reset();
  port_ = ports_->open(pty_.slave_name(), 9600);
  ASSERT_NE(port_, nullptr);
  ASSERT_EQ(tcgetattr(port_->fd(), &settings), 0);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
}

// Bytes pass unchanged both ways: the rule for carriage returns belongs to the console, and the
// sensor must get exactly the line the client wrote.
TEST_F(SerialPortTest, BytesPassUnchangedBothWays) {
  EXPECT_EQ(port_->read(), std::string()) << "nothing waits yet";
  const std::string sent("boot\r\n\xFF\x00x", 9);
  ASSERT_TRUE(pty_.send(sent));
  std::string got;
  while (got.size() < sent.size()) {
    ASSERT_TRUE(wait_readable(5000));
    std::optional<std::string> chunk = port_->read();
    ASSERT_TRUE(chunk.has_value());
    got += *chunk;
  }
  EXPECT_EQ(got, sent);

  const std::string line = "{\"cmd\":\"status\"}\r\n";
  EXPECT_EQ(port_->write(line.data(), line.size(), 1000), line.size());
  port_->drain();
  EXPECT_EQ(pty_.receive(line.size(), 5000), line);
}

TEST_F(SerialPortTest, BurstArrivesCompleteAndInOrderOverSeveralReads) {
  std::string burst;
  for (int i = 0; burst.size() < 2500; ++i) burst += "line " + std::to_string(i) + "\r\n";
  burst.resize(2500);
  ASSERT_TRUE(pty_.send(burst));
  std::string got;
  int reads = 0;
  while (got.size() < burst.size() && wait_readable(5000)) {
    std::optional<std::string> chunk = port_->read();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_LE(chunk->size(), TervolanSerialPort::kReadMax);
    got += *chunk;
    ++reads;
  }
  EXPECT_EQ(got, burst);
  EXPECT_GE(reads, 3);
}

// A sensor that stops reading fills the terminal's buffer; the write must give up at its time-out
// with what it managed, and a second write to the full buffer must not hang either.
TEST_F(SerialPortTest, WriteToAFarEndThatStopsReadingTimesOut) {
  const std::string big(1 << 20, 'w');
  auto start = std::chrono::steady_clock::now();
  std::size_t put = port_->write(big.data(), big.size(), 200);
  std::size_t again = port_->write(big.data(), big.size(), 200);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(put, 0u);
  EXPECT_LT(put, big.size());
  EXPECT_EQ(again, 0u);
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(10)) << "did not hang";

  // Once the sensor reads again, writing works again.
  pty_.receive(put, 5000);
  EXPECT_EQ(port_->write("ok\n", 3, 1000), 3u);
}

TEST_F(SerialPortTest, HangUpEndsReadingInsteadOfSpinning) {
  pty_.hang_up();
  // The descriptor turns readable (hang-up) so a watch fires; read must say the port is done.
  ASSERT_TRUE(wait_readable(5000));
  EXPECT_EQ(port_->read(), std::nullopt);
  EXPECT_LT(port_->write("x", 1, 200), 1u);
}

// Connect, Disconnect, Connect: the same name opens again after a close, and a closed port
// reports nothing and writes nothing.
TEST_F(SerialPortTest, CloseThenOpenAgain) {
  port_->close();
  EXPECT_EQ(port_->fd(), -1);
  EXPECT_EQ(port_->read(), std::nullopt);
  EXPECT_EQ(port_->write("x", 1, 100), 0u);
  port_->close();

  port_ = ports_->open(pty_.slave_name(), 115200);
  ASSERT_NE(port_, nullptr);
  ASSERT_TRUE(pty_.send("again\n"));
  ASSERT_TRUE(wait_readable(5000));
  EXPECT_EQ(port_->read(), "again\n");
}

// Input that came before the open is not shown as if the sensor had just sent it.
TEST_F(SerialPortTest, OpenDiscardsOldInput) {
  port_.reset();
  TervolanPtyPair pair;
  ASSERT_TRUE(pair.ok());
  // Keep the slave open meanwhile so the stale bytes have somewhere to wait.
  std::unique_ptr<TervolanSerialPort> holder = ports_->open(pair.slave_name(), 115200);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(pair.send("stale"));
  ASSERT_TRUE(poll_until_readable(holder->fd()));
  port_ = ports_->open(pair.slave_name(), 115200);
  ASSERT_NE(port_, nullptr);
  EXPECT_EQ(port_->read(), std::string());
}

TEST(SerialPortOpen, FailsCleanlyForNamesThatAreNoTerminal) {
  auto ports = tervolan_system_ports();
  {
    TervolanLogCapture warnings;
    EXPECT_EQ(ports->open("/dev/tervolan-no-such-port", 115200), nullptr);
    EXPECT_NE(warnings.text().find("Port /dev/tervolan-no-such-port does not exist"),
              std::string::npos)
        << warnings.text();
  }
  {
    char path[] = "/tmp/tervolan-serial-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    TervolanLogCapture warnings;
    EXPECT_FALSE(tervolan_names_terminal(path));
    EXPECT_EQ(ports->open(path, 115200), nullptr);
    EXPECT_NE(warnings.text().find("does not exist"), std::string::npos) << warnings.text();
    std::remove(path);
  }
  {
    // /dev/null is a character device but no terminal.
    TervolanLogCapture warnings;
    EXPECT_FALSE(tervolan_names_terminal("/dev/null"));
    EXPECT_EQ(tervolan_termios_open("/dev/null", 115200), nullptr);
    EXPECT_NE(warnings.text().find("could not be opened"), std::string::npos) << warnings.text();
  }
  {
    TervolanPtyPair pty;
    ASSERT_TRUE(pty.ok());
    TervolanLogCapture warnings;
    EXPECT_EQ(ports->open(pty.slave_name(), 12345), nullptr) << "no such line speed";
    EXPECT_NE(warnings.text().find("could not be opened"), std::string::npos) << warnings.text();
  }
}

}  // namespace
