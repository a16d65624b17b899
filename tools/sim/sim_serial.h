// SimSerialSensor: one simulated sensor on the far end of a serial line. It opens a terminal
// device (or makes a pseudo-terminal pair of its own), prints a boot banner, reads the JSON lines
// of the USB command protocol, answers each one and, on "connect", starts a SimDevice that posts
// to the server at the address, port and credentials it was given, loopback only.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/sim/sim_device.h"
#include "tools/sim/sim_serial_protocol.h"

// What the serial sensor's devices are made with, from the command line.
struct SimSerialConfig {
  std::string mac;
  SimIntervals intervals;
  int firmware = 1;
  unsigned seed = 1;
  double rate = 1;
};

class SimSerialSensor {
 public:
  SimSerialSensor(SimReport& report, SimSerialConfig config);
  ~SimSerialSensor();
  SimSerialSensor(const SimSerialSensor&) = delete;
  SimSerialSensor& operator=(const SimSerialSensor&) = delete;

  // Opens the terminal at `path`; when nothing exists there, makes a pseudo-terminal pair and a
  // symbolic link at `path` to its slave. Prints the banner. False with `error` on failure.
  bool open(const std::string& path, std::string& error);
  // The terminal the client should open: the slave's name, or `path` itself when it existed.
  const std::string& client_name() const { return client_name_; }

  // Stops posting; queued requests still go out.
  void stop();
  // Drops queued requests and aborts those in flight.
  void cancel();
  // No request queued or in flight.
  bool idle() const;

 private:
  // A started device with the HTTP client it posts through; kept until the end, since requests
  // in flight still call back into it.
  struct Link {
    std::unique_ptr<SimHttp> http;
    std::unique_ptr<SimEnv> env;
    std::unique_ptr<SimDevice> device;
  };

  static gboolean on_input(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_output(gint fd, GIOCondition condition, gpointer self);
  void handle_line(const std::string& line);
  void boot();
  void connect();
  void disconnect();
  // Queues `text` for the terminal; it goes out in as few writes as the terminal takes.
  void send(const std::string& text);
  void flush();
  std::string status_dump() const;

  SimReport& report_;
  SimSerialConfig config_;
  int fd_ = -1;
  int slave_fd_ = -1;      // our own hold on a pty we made, so it stays up between clients
  std::string link_path_;  // the symbolic link we made, removed at the end
  std::string client_name_;
  guint input_id_ = 0;
  guint output_id_ = 0;
  std::string in_;         // bytes read and not yet a whole line
  bool overlong_ = false;  // skipping the rest of a line that was too long
  std::string out_;        // bytes not yet written
  SimSerialSettings working_, saved_;
  std::vector<Link> links_;
  bool connected_ = false;
  SimSerialSettings connected_with_;
};
