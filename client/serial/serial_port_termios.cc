// Terminal devices libserialport refuses (pseudo-terminals from socat or a network serial bridge),
// opened and configured with termios. The descriptor stays non-blocking: reads take what is there
// and writes wait with poll() for at most their time-out.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "client/serial/serial_port_impl.h"
#include "common/log.h"

namespace {

// The termios code of a rate; nullopt for a rate termios cannot name.
std::optional<speed_t> speed_of(int baud) {
  static constexpr struct {
    int baud;
    speed_t speed;
  } kRates[] = {{1200, B1200},      {2400, B2400},       {4800, B4800},       {9600, B9600},
                {19200, B19200},    {38400, B38400},     {57600, B57600},     {115200, B115200},
                {230400, B230400},  {460800, B460800},   {500000, B500000},   {576000, B576000},
                {921600, B921600},  {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
                {3000000, B3000000}};
  for (const auto& rate : kRates) {
    if (rate.baud == baud) return rate.speed;
  }
  return std::nullopt;
}

class TermiosPort final : public TervolanSerialPort {
 public:
  TermiosPort(std::string name, int fd)
      : TervolanSerialPort(std::move(name), TervolanTransport::kTerminal), fd_(fd) {}
  ~TermiosPort() override { close(); }

  int fd() const override { return fd_; }

  std::optional<std::string> read() override {
    if (fd_ < 0) return std::nullopt;
    char buffer[kReadMax];
    ssize_t got;
    do {
      got = ::read(fd_, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got > 0) return std::string(buffer, static_cast<std::size_t>(got));
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::string();
    // With VMIN 1 an empty read means end of input: the far end of the terminal is gone, and so
    // is EIO from a pseudo-terminal whose master was closed.
    return std::nullopt;
  }

  std::size_t write(const void* data, std::size_t size, unsigned timeout_ms) override {
    if (fd_ < 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (done < size) {
      ssize_t put = ::write(fd_, bytes + done, size - done);
      if (put > 0) {
        done += static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watch{fd_, POLLOUT, 0};
      int ready = poll(&watch, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0 && (watch.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
    }
    return done;
  }

  void discard() override {
    if (fd_ >= 0) tcflush(fd_, TCIOFLUSH);
  }

  void drain() override {
    if (fd_ >= 0) tcdrain(fd_);
  }

  void close() override {
    if (fd_ < 0) return;
    discard();
    drain();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

bool tervolan_names_terminal(const std::string& name) {
  struct stat info;
  if (stat(name.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A terminal device we may not open is still a terminal; opening will say why it failed.
    return errno == EACCES || errno == EBUSY;
  }
  bool terminal = isatty(fd);
  ::close(fd);
  return terminal;
}

std::unique_ptr<TervolanSerialPort> tervolan_termios_open(const std::string& name, int baud) {
  std::optional<speed_t> speed = speed_of(baud);
  if (!speed) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Port %s could not be opened: no line speed of %d baud\n",
                 name.c_str(), baud);
    return nullptr;
  }
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Port %s could not be opened: %s\n", name.c_str(),
                 g_strerror(errno));
    return nullptr;
  }
  termios settings;
  if (!isatty(fd) || tcgetattr(fd, &settings) != 0) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Port %s could not be opened: not a terminal\n",
                 name.c_str());
    ::close(fd);
    return nullptr;
  }
  // Raw bytes both ways: no echo, no line editing, no CR/LF translation, 8N1, no flow control.
  cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  // VMIN 1 makes a non-blocking read with nothing waiting fail with EAGAIN, so that an empty
  // read can only mean the far end hung up.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, *speed);
  cfsetospeed(&settings, *speed);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Port %s could not be opened: %s\n", name.c_str(),
                 g_strerror(errno));
    ::close(fd);
    return nullptr;
  }
  tcflush(fd, TCIOFLUSH);
  return std::make_unique<TermiosPort>(name, fd);
}
