/*
 * Creates a pseudo-terminal pair and moves bytes through its master end. The constructor sets
 * master_ only once the set-up steps it checks have worked, so a negative master_ stands for a
 * failed set-up as well as for a hang-up, and send() and receive() test it on each turn. Both use
 * the non-blocking descriptor and wait with poll() under a deadline, so a stuck far end makes a
 * test fail rather than hang.
 */
#include "client/serial/testing/pty_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

TervolanPtyPair::TervolanPtyPair() {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char name[128];
  // The slave can be opened by its name only after it has been granted and unlocked.
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
    close(fd);
    return;
  }
  // Raw on the master too, so that the sensor's bytes arrive unchanged.
  termios settings;
  if (tcgetattr(fd, &settings) == 0) {
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
  }
  master_ = fd;
  slave_name_ = name;
}

TervolanPtyPair::~TervolanPtyPair() {
  hang_up();
}

bool TervolanPtyPair::send(const std::string& bytes) {
  std::size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (master_ >= 0 && done < bytes.size()) {
    ssize_t put = write(master_, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd watch{master_, POLLOUT, 0};
    // The short wait brings the loop back to its deadline check about every 100 ms while the
    // buffer stays full.
    poll(&watch, 1, 100);
  }
  return master_ >= 0;
}

std::string TervolanPtyPair::receive(std::size_t size, int timeout_ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (master_ >= 0 && got.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watch{master_, POLLIN, 0};
    // A time-out or an interrupted wait goes back to the top, where the deadline decides.
    if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  // This can be shorter than `size` after a time-out or hang-up, or longer, since one read takes
  // up to 4096 bytes.
  return got;
}

void TervolanPtyPair::hang_up() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}
