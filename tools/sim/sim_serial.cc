#include "tools/sim/sim_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Longer lines are not commands; the firmware's line buffer is about this big.
constexpr size_t kMaxLine = 4096;
// Networks a scan "finds": enough that the scan alone is a burst of over 3,000 bytes.
constexpr int kNetworks = 64;

bool make_raw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  // No echo and no CR/LF translation: the sensor's CR LF must reach the client as sent, and
  // what it prints must not come back to it as input.
  cfmakeraw(&tio);
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// A WiFi scan's result, the network joined first. A real sensor prints it in one go, so the
// client sees it as one burst of several kilobytes.
std::string scan_table(const std::string& joined) {
  std::string text =
      "scan: " + std::to_string(kNetworks) + " networks\r\n  #  rssi  ch  auth      ssid\r\n";
  for (int i = 0; i < kNetworks; ++i) {
    char row[128];
    std::string ssid = i == 0 && !joined.empty() ? sim_serial_printable(joined)
                                                 : "neighbour-net-" + std::to_string(i);
    snprintf(row, sizeof row, " %2d  %4d  %2d  %-8s  %s\r\n", i + 1, -38 - i, 1 + (i * 5) % 13,
             i % 3 ? "wpa2-psk" : "wpa3-sae", ssid.c_str());
    text += row;
  }
  return text;
}

}  // namespace

SimSerialSensor::SimSerialSensor(SimReport& report, SimSerialConfig config)
    : report_(report), config_(std::move(config)) {}

SimSerialSensor::~SimSerialSensor() {
  if (input_id_) g_source_remove(input_id_);
  if (output_id_) g_source_remove(output_id_);
  if (fd_ >= 0) close(fd_);
  if (slave_fd_ >= 0) close(slave_fd_);
  if (!link_path_.empty()) unlink(link_path_.c_str());
}

bool SimSerialSensor::open(const std::string& path, std::string& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || !isatty(fd_) || !make_raw(fd_)) {
      error = path + ": not a terminal we can open (" + g_strerror(errno) + ")";
      return false;
    }
    client_name_ = path;
  } else {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
      error = std::string("cannot make a pseudo-terminal: ") + g_strerror(errno);
      return false;
    }
    client_name_ = ptsname(fd_);
    // Holding the slave ourselves keeps the terminal's settings and the banner in place until a
    // client opens it, and spares us a hang-up each time one closes it.
    slave_fd_ = ::open(client_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ < 0 || !make_raw(slave_fd_) ||
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
      error = client_name_ + ": " + g_strerror(errno);
      return false;
    }
    if (symlink(client_name_.c_str(), path.c_str()) != 0) {
      error = path + ": cannot link to " + client_name_ + " (" + g_strerror(errno) + ")";
      return false;
    }
    link_path_ = path;
  }
  input_id_ =
      g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, this);
  boot();
  return true;
}

gboolean SimSerialSensor::on_input(gint fd, GIOCondition condition, gpointer data) {
  auto* self = static_cast<SimSerialSensor*>(data);
  char buffer[1024];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    // The other end is gone (a bridge that quit); a sensor keeps running without its cable.
    self->report_.event(self->config_.mac, "serial line closed");
    self->input_id_ = 0;
    return G_SOURCE_REMOVE;
  }
  (void)condition;
  for (ssize_t i = 0; i < n; ++i) {
    char c = buffer[i];
    if (c == '\n') {
      std::string line;
      line.swap(self->in_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (self->overlong_) {
        self->overlong_ = false;
        self->send("error: line longer than " + std::to_string(kMaxLine) + " bytes\r\n");
      } else if (!line.empty()) {
        self->handle_line(line);
      }
    } else if (!self->overlong_) {
      self->in_ += c;
      if (self->in_.size() > kMaxLine) {
        self->overlong_ = true;
        self->in_.clear();
      }
    }
  }
  return G_SOURCE_CONTINUE;
}

void SimSerialSensor::handle_line(const std::string& line) {
  SimSerialReply reply = sim_serial_handle(line, working_, saved_);
  send(reply.text);
  switch (reply.action) {
    case SimSerialAction::kNone:
      break;
    case SimSerialAction::kConnect:
      connect();
      break;
    case SimSerialAction::kReboot:
    case SimSerialAction::kReset:
      boot();
      break;
    case SimSerialAction::kStatus:
      send(status_dump());
      break;
  }
}

void SimSerialSensor::boot() {
  disconnect();
  working_ = saved_;
  send("\r\ntervolan sensor (simulated), firmware " + std::to_string(config_.firmware) +
       "\r\nmac " + config_.mac + "\r\n" + sim_serial_describe(saved_) +
       "ready: one JSON command per line\r\n");
  // A sensor with a saved configuration joins its network by itself after a restart.
  SimSerialTarget target;
  std::string why;
  if (sim_serial_target(saved_, target, why)) connect();
}

void SimSerialSensor::connect() {
  SimSerialTarget target;
  std::string why;
  if (!sim_serial_target(working_, target, why)) {
    send("error: cannot connect: " + why + "\r\n");
    report_.event(config_.mac, "cannot connect: " + why);
    return;
  }
  if (connected_ && connected_with_ == working_) {
    send("ok: already connected\r\n");
    return;
  }
  disconnect();
  send(scan_table(working_.wifi_ssid));
  Link link;
  link.http = std::make_unique<SimHttp>(target.base_url, target.user, target.password);
  link.env = std::make_unique<SimEnv>(SimEnv{*link.http, report_, config_.rate});
  link.device = std::make_unique<SimDevice>(*link.env, config_.mac, config_.intervals,
                                            config_.firmware, config_.seed);
  link.device->start();
  links_.push_back(std::move(link));
  connected_ = true;
  connected_with_ = working_;
  std::string text = "joined \"" + sim_serial_printable(working_.wifi_ssid) + "\", posting to " +
                     target.base_url + " as user \"" + target.user + "\"";
  send(text + "\r\n");
  report_.event(config_.mac, text);
}

void SimSerialSensor::disconnect() {
  if (!connected_) return;
  links_.back().device->stop();
  connected_ = false;
  report_.event(config_.mac, "disconnected");
}

void SimSerialSensor::stop() {
  disconnect();
}

void SimSerialSensor::cancel() {
  for (Link& link : links_) {
    link.device->cancel();
    link.http->abort();
  }
}

bool SimSerialSensor::idle() const {
  for (const Link& link : links_)
    if (!link.device->idle() || link.http->in_flight() > 0) return false;
  return true;
}

void SimSerialSensor::send(const std::string& text) {
  out_ += text;
  flush();
}

void SimSerialSensor::flush() {
  while (!out_.empty()) {
    ssize_t n = write(fd_, out_.data(), out_.size());
    if (n > 0) {
      out_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The terminal is full until the client reads; the rest follows when it does.
      if (!output_id_) output_id_ = g_unix_fd_add(fd_, G_IO_OUT, on_output, this);
      return;
    }
    report_.event(config_.mac, std::string("serial write failed: ") + g_strerror(errno));
    out_.clear();
  }
}

gboolean SimSerialSensor::on_output(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<SimSerialSensor*>(data);
  self->output_id_ = 0;
  self->flush();
  // flush() armed a new watch if it could not finish.
  return G_SOURCE_REMOVE;
}

std::string SimSerialSensor::status_dump() const {
  std::string text =
      "status:\r\nmac " + config_.mac + ", firmware " + std::to_string(config_.firmware) +
      "\r\nintervals: update " + std::to_string(config_.intervals.update) + " s, measure " +
      std::to_string(config_.intervals.measure) + " s, rescan " +
      std::to_string(config_.intervals.rescan) + " s\r\n" + "working settings:\r\n" +
      sim_serial_describe(working_) + "saved settings:\r\n" + sim_serial_describe(saved_) +
      (connected_ ? "state: connected\r\n" : "state: not connected\r\n");
  text += scan_table(working_.wifi_ssid);
  text += "end of status\r\n";
  return text;
}
