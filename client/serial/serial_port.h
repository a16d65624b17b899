// The serial link's port layer: listing the serial ports with their transport and opening one by
// name with the sensor's line settings. Real ports go through libserialport; a name it does not
// know that names a terminal device (a pseudo-terminal from socat, a network serial bridge) is
// opened directly with termios, which also lets tests and the simulator use pseudo-terminals.
// Input is not waited for here: the caller watches fd() from its main loop and reads when it
// becomes readable, so no idle step ever blocks the loop.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How a port is attached to this machine.
enum class TervolanTransport { kUsb, kNative, kBluetooth, kTerminal };

// The lower-case name of a transport for listings ("usb", "native", "bluetooth", "terminal").
const char* tervolan_transport_name(TervolanTransport transport);

// One port as a listing reports it.
struct TervolanPortInfo {
  std::string name;
  TervolanTransport transport = TervolanTransport::kNative;
  std::string description;  // the driver's or the adapter's words; may be empty
};

// An open port, configured 8N1 without flow control. Closing happens on destruction at the latest.
class TervolanSerialPort {
 public:
  // The most one read() takes; a longer burst stays in the port's buffer for the next reads.
  static constexpr std::size_t kReadMax = 1024;

  virtual ~TervolanSerialPort() = default;
  TervolanSerialPort(const TervolanSerialPort&) = delete;
  TervolanSerialPort& operator=(const TervolanSerialPort&) = delete;

  // The name it was opened by.
  const std::string& name() const { return name_; }
  // How the port is attached.
  TervolanTransport transport() const { return transport_; }
  // The descriptor that becomes readable when input waits (-1 once closed); watch it, never read
  // it.
  virtual int fd() const = 0;
  // Takes what is waiting without blocking, at most kReadMax bytes: "" when nothing waits, nullopt
  // when the port failed or its far end hung up (a watch on fd() would otherwise spin).
  virtual std::optional<std::string> read() = 0;
  // Writes `size` bytes, waiting at most `timeout_ms` in all for the far end to take them; returns
  // how many were written, fewer than `size` after the time-out or an error.
  virtual std::size_t write(const void* data, std::size_t size, unsigned timeout_ms) = 0;
  // Discards unread input and unsent output.
  virtual void discard() = 0;
  // Waits until the output has gone out on the line.
  virtual void drain() = 0;
  // Discards both buffers, drains and closes; does nothing when closed already.
  virtual void close() = 0;

 protected:
  TervolanSerialPort(std::string name, TervolanTransport transport)
      : name_(std::move(name)), transport_(transport) {}

 private:
  std::string name_;
  TervolanTransport transport_;
};

// The ports there are and the way to open one; behind an interface so that port selection is
// tested with a fixed listing.
class TervolanSerialPorts {
 public:
  virtual ~TervolanSerialPorts() = default;
  // The ports present now, in the order the system reports them; empty when there are none.
  virtual std::vector<TervolanPortInfo> list() const = 0;
  // Opens `name` at `baud` bits per second, 8N1, no flow control, both buffers discarded. Logs
  // "Port %s does not exist" or "Port %s could not be opened" and returns nullptr on failure.
  virtual std::unique_ptr<TervolanSerialPort> open(const std::string& name, int baud) const = 0;
};

// This machine's ports: libserialport's listing; opening tries libserialport and falls back to
// termios for a terminal device it does not know.
std::unique_ptr<TervolanSerialPorts> tervolan_system_ports();

// Whether `name` is a terminal device that libserialport would refuse (a pseudo-terminal).
bool tervolan_names_terminal(const std::string& name);
