// Port selection at start-up.
#include "client/serial/port_choice.h"

#include "common/log.h"

std::optional<std::string> tervolan_choose_usb_port(const std::vector<TervolanPortInfo>& ports,
                                                    const std::string& stored) {
  std::optional<std::string> candidate;
  for (const TervolanPortInfo& port : ports) {
    if (port.transport != TervolanTransport::kUsb) continue;
    if (port.name == stored) return std::nullopt;
    // Info, not a warning: the command line runs this on every export, and a plugged-in adapter
    // is nothing the user must act on.
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "USB serial port name = %s\n", port.name.c_str());
    candidate = port.name;
  }
  return candidate;
}

std::optional<std::string> tervolan_scan_usb(const TervolanSerialPorts& ports,
                                             const std::string& stored) {
  return tervolan_choose_usb_port(ports.list(), stored);
}
