// The system's ports: libserialport first, termios for the terminal devices it refuses.
#include "client/serial/serial_port.h"

#include "client/serial/serial_port_impl.h"
#include "common/log.h"

namespace {

class SystemPorts final : public TervolanSerialPorts {
 public:
  std::vector<TervolanPortInfo> list() const override { return tervolan_libsp_list(); }

  // A port or a kFailed outcome ends the attempt at once, so termios is tried only after another
  // outcome and only for a name that denotes a terminal. A name that passes neither test is logged
  // as not existing.
  std::unique_ptr<TervolanSerialPort> open(const std::string& name, int baud) const override {
    TervolanLibspOpen outcome = TervolanLibspOpen::kUnknown;
    std::unique_ptr<TervolanSerialPort> port = tervolan_libsp_open(name, baud, outcome);
    if (port || outcome == TervolanLibspOpen::kFailed) return port;
    if (tervolan_names_terminal(name)) return tervolan_termios_open(name, baud);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Port %s does not exist\n", name.c_str());
    return nullptr;
  }
};

}  // namespace

const char* tervolan_transport_name(TervolanTransport transport) {
  switch (transport) {
    case TervolanTransport::kUsb:
      return "usb";
    case TervolanTransport::kNative:
      return "native";
    case TervolanTransport::kBluetooth:
      return "bluetooth";
    // Leaves the switch so that the final return serves both this case and a value outside the
    // enumeration; the result is never null.
    case TervolanTransport::kTerminal:
      break;
  }
  return "terminal";
}

std::unique_ptr<TervolanSerialPorts> tervolan_system_ports() {
  return std::make_unique<SystemPorts>();
}
