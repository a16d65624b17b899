// The two ways of opening a port behind tervolan_system_ports(); only the factory and the tests of
// the port layer use them directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/serial/serial_port.h"

// What a libserialport open came to.
enum class TervolanLibspOpen { kOpened, kUnknown, kFailed };

// libserialport's listing, mapped to our transports.
std::vector<TervolanPortInfo> tervolan_libsp_list();
// Opens a port libserialport knows; `outcome` says whether it did not know the name (kUnknown,
// nothing logged) or knew it but could not open or configure it (kFailed, logged).
std::unique_ptr<TervolanSerialPort> tervolan_libsp_open(const std::string& name, int baud,
                                                        TervolanLibspOpen& outcome);
// Opens a terminal device with termios; nullptr after a warning when that fails.
std::unique_ptr<TervolanSerialPort> tervolan_termios_open(const std::string& name, int baud);
