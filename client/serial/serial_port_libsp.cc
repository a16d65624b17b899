// Ports that libserialport knows: USB adapters, the machine's own UARTs and Bluetooth links.
#include <libserialport.h>

#include "client/serial/serial_port_impl.h"
#include "common/c_ptr.h"
#include "common/log.h"

namespace {

using SpPortPtr = CPtr<sp_port, sp_free_port>;
using SpPortListPtr = CPtr<sp_port*, sp_free_port_list>;

// A transport outside the three cases also leaves the switch and comes out as kNative, so the
// listing and an opened port have a transport in each case.
TervolanTransport transport_of(sp_port* port) {
  switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB:
      return TervolanTransport::kUsb;
    case SP_TRANSPORT_BLUETOOTH:
      return TervolanTransport::kBluetooth;
    case SP_TRANSPORT_NATIVE:
      break;
  }
  return TervolanTransport::kNative;
}

// The last error libserialport recorded, copied so that its buffer can be released.
std::string last_error() {
  char* text = sp_last_error_message();
  std::string copy = text ? text : "unknown error";
  sp_free_error_message(text);
  return copy;
}

// Owns a port that tervolan_libsp_open has already opened and configured. A null port_ is the one
// sign of being closed, and the methods test it first. fd_ keeps its old number after close(),
// which is why fd() answers by port_ and gives -1 then.
class LibspPort final : public TervolanSerialPort {
 public:
  LibspPort(std::string name, TervolanTransport transport, SpPortPtr port, int fd)
      : TervolanSerialPort(std::move(name), transport), port_(std::move(port)), fd_(fd) {}
  ~LibspPort() override { close(); }

  int fd() const override { return port_ ? fd_ : -1; }

  std::optional<std::string> read() override {
    if (!port_) return std::nullopt;
    char buffer[kReadMax];
    // With nothing waiting this returns 0, which becomes an empty string: the port is alive but
    // idle. Only a negative result becomes nullopt, which TervolanUsbLink takes as the port being
    // gone.
    int got = sp_nonblocking_read(port_.get(), buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

  std::size_t write(const void* data, std::size_t size, unsigned timeout_ms) override {
    if (!port_ || size == 0) return 0;
    // A time-out of 0 means "wait forever" to libserialport; a sensor that stops reading must
    // not hold the window that long.
    int put = sp_blocking_write(port_.get(), data, size, timeout_ms ? timeout_ms : 1);
    // A write cut short by its time-out returns what was taken so far, so the caller has to
    // compare the result with `size`. An error counts as 0 bytes.
    return put < 0 ? 0 : static_cast<std::size_t>(put);
  }

  void discard() override {
    if (port_) sp_flush(port_.get(), SP_BUF_BOTH);
  }

  void drain() override {
    if (port_) sp_drain(port_.get());
  }

  void close() override {
    if (!port_) return;
    // Discarding first leaves drain() no queued output to wait for, so a sensor that stopped
    // reading does not hold up the close. It also drops unsent bytes: a caller that needs them
    // delivered calls drain() before close().
    discard();
    drain();
    sp_close(port_.get());
    port_.reset();
  }

 private:
  SpPortPtr port_;
  int fd_;
};

// 8N1 at `baud`, no flow control of either kind.
bool configure(sp_port* port, int baud) {
  // The chain stops at the first setting refused, leaving the earlier ones applied; the caller
  // closes the port on false.
  return sp_set_baudrate(port, baud) == SP_OK && sp_set_bits(port, 8) == SP_OK &&
         sp_set_parity(port, SP_PARITY_NONE) == SP_OK && sp_set_stopbits(port, 1) == SP_OK &&
         sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) == SP_OK;
}

}  // namespace

std::vector<TervolanPortInfo> tervolan_libsp_list() {
  std::vector<TervolanPortInfo> ports;
  sp_port** raw = nullptr;
  // A failed listing looks the same to the caller as a machine without ports.
  if (sp_list_ports(&raw) != SP_OK) return ports;
  SpPortListPtr list(raw);
  // The array ends with a null entry rather than carrying a count.
  for (sp_port** p = list.get(); *p; ++p) {
    const char* description = sp_get_port_description(*p);
    ports.push_back({sp_get_port_name(*p), transport_of(*p), description ? description : ""});
  }
  return ports;
}

std::unique_ptr<TervolanSerialPort> tervolan_libsp_open(const std::string& name, int baud,
                                                        TervolanLibspOpen& outcome) {
  sp_port* raw = nullptr;
  if (sp_get_port_by_name(name.c_str(), &raw) != SP_OK) {
    outcome = TervolanLibspOpen::kUnknown;
    return nullptr;
  }
  SpPortPtr port(raw);
  // Set ahead of the steps that can fail, so both early returns below report kFailed; only the
  // last step changes it to kOpened.
  outcome = TervolanLibspOpen::kFailed;
  if (sp_open(port.get(), SP_MODE_READ_WRITE) != SP_OK) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Port %s could not be opened: %s\n", name.c_str(),
                 last_error().c_str());
    return nullptr;
  }
  int fd = -1;
  if (!configure(port.get(), baud) || sp_get_port_handle(port.get(), &fd) != SP_OK) {
    // The message is taken before sp_close, because closing can replace the last system error.
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Port %s could not be opened: %s\n", name.c_str(),
                 last_error().c_str());
    // SpPortPtr frees the port structure but does not close the port, so this path closes it by
    // hand. After the hand-over below, LibspPort::close() does that.
    sp_close(port.get());
    return nullptr;
  }
  sp_flush(port.get(), SP_BUF_BOTH);
  sp_drain(port.get());
  TervolanTransport transport = transport_of(port.get());
  outcome = TervolanLibspOpen::kOpened;
  return std::make_unique<LibspPort>(name, transport, std::move(port), fd);
}
