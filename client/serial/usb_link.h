// The serial link to a sensor: at most one open port, a watch on its descriptor in the main loop
// that hands every received chunk to the console, and whole-line writes with a time-out. Nothing
// ever waits for input: the watch fires when the port becomes readable, takes one chunk (at most
// 1024 bytes) and lets the loop run before the next, so a long burst arrives complete and in order
// without holding up the window.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

#include "client/serial/serial_port.h"

class TervolanUsbLink {
 public:
  // Gets the text of each received chunk (see tervolan_receive_text).
  using Receiver = std::function<void(const std::string& text)>;
  // Told when the port closed on its own: the far end hung up or the adapter was unplugged.
  using Lost = std::function<void()>;

  // How long a write waits for the sensor to take its bytes before it gives up.
  static constexpr unsigned kWriteTimeoutMs = 2000;

  // Opens ports through `ports`, which outlives the link.
  explicit TervolanUsbLink(const TervolanSerialPorts& ports) : ports_(ports) {}
  ~TervolanUsbLink();
  TervolanUsbLink(const TervolanUsbLink&) = delete;
  TervolanUsbLink& operator=(const TervolanUsbLink&) = delete;

  void set_receiver(Receiver receiver) { receiver_ = std::move(receiver); }
  void set_lost(Lost lost) { lost_ = std::move(lost); }
  void set_write_timeout(unsigned timeout_ms) { write_timeout_ms_ = timeout_ms; }

  // Closes the held port, if any, then opens `name` at `baud` and watches it. False (logged by
  // the port layer) with no port held when it cannot be opened.
  bool open(const std::string& name, int baud);
  // Closes the held port and removes its watch; does nothing when none is held.
  void close();
  // Whether a port is held: the link's only notion of being connected.
  bool connected() const { return port_ != nullptr; }
  // The held port's name, or "" when none is held.
  std::string port_name() const { return port_ ? port_->name() : std::string(); }

  // Writes `bytes` whole. On a short write (the time-out passed, the port failed) or with no port
  // held, logs "blocking_write() failed" and returns false.
  bool write(const std::string& bytes);

  // The main-loop source watching the port, 0 when there is none; for tests.
  guint watch_id() const { return watch_; }

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  // Takes one chunk; false when the port is gone (it is then closed).
  bool receive_once();

  const TervolanSerialPorts& ports_;
  std::unique_ptr<TervolanSerialPort> port_;
  guint watch_ = 0;
  unsigned write_timeout_ms_ = kWriteTimeoutMs;
  Receiver receiver_;
  Lost lost_;
};
