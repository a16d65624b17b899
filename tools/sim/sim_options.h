// The simulator's command line.
#pragma once

#include <string>

#include "tools/sim/sim_device.h"

struct SimOptions {
  std::string server = "http://127.0.0.1:8080";
  std::string user = "sensor";
  std::string password;  // from --password or the environment variable TERVOLAN_SIM_PASSWORD
  int devices = 3;
  double rate = 1;
  double duration = 10;  // seconds; 0: until interrupted or --requests are sent
  SimIntervals intervals;
  int firmware = 1;
  std::string mac_base;  // 12 hex digits; empty: a random locally administered one
  unsigned seed = 0;     // 0: random
  bool flood = false;
  int requests = 0;  // 0: no limit
  bool quiet = false;
  // Serial mode: one sensor on this terminal, configured over it; server, user and password
  // then come from the lines it reads, and the run lasts until a signal unless --duration.
  std::string serial;
};

// Parses the command line into `options`; false with `error` set on a bad option or value.
// --help prints the help text and exits.
bool sim_options_parse(int argc, char** argv, SimOptions& options, std::string& error);

// The MAC of device `index` (0-based): `base` counted up by `index`, 12 upper-case hex digits.
std::string sim_mac(const std::string& base, int index);
