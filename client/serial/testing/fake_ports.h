// A fixed port listing for tests of port selection. Opening still goes to the system, so a test
// can list made-up USB ports and open a pseudo-terminal by its name.
#pragma once

#include <utility>
#include <vector>

#include "client/serial/serial_port.h"

class TervolanFakePorts final : public TervolanSerialPorts {
 public:
  explicit TervolanFakePorts(std::vector<TervolanPortInfo> ports = {})
      : ports_(std::move(ports)), system_(tervolan_system_ports()) {}

  // Replaces the listing, as a plugged or unplugged adapter would.
  void set_ports(std::vector<TervolanPortInfo> ports) { ports_ = std::move(ports); }

  std::vector<TervolanPortInfo> list() const override { return ports_; }
  std::unique_ptr<TervolanSerialPort> open(const std::string& name, int baud) const override {
    return system_->open(name, baud);
  }

 private:
  std::vector<TervolanPortInfo> ports_;
  std::unique_ptr<TervolanSerialPorts> system_;
};
