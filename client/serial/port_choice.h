// Which serial port the link uses: chosen once at start-up from the ports present, so that a
// sensor on a USB adapter works without the user naming its port.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/serial/serial_port.h"

// The port to store as "usb-port", or nullopt to keep the stored one: the stored port stays while
// it is among the USB ports; otherwise the last USB port wins; without USB ports nothing changes.
// Each USB port met before the stored one is logged at info level.
std::optional<std::string> tervolan_choose_usb_port(const std::vector<TervolanPortInfo>& ports,
                                                    const std::string& stored);

// The same over the ports a listing reports now.
std::optional<std::string> tervolan_scan_usb(const TervolanSerialPorts& ports,
                                             const std::string& stored);
