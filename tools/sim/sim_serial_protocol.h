// What the simulated sensor's firmware makes of the lines it reads on its USB serial port: one
// JSON object per line, {"cmd": name} or {"set": variable, "value": text}. It keeps the settings
// it was given, answers every line with text for the terminal (CR LF line ends) and tells the
// port which action a line asks for. No I/O here, so the whole vocabulary is tested without a
// terminal.
#pragma once

#include <string>

// The settings a sensor holds; the firmware keeps a working copy and a saved one.
struct SimSerialSettings {
  std::string wifi_ssid;
  std::string wifi_pass;
  std::string b64_auth;  // Base64 of "user:password", the credentials of Basic authorization
  std::string server_ip;
  std::string server_port;

  bool operator==(const SimSerialSettings&) const = default;
};

// Where and as whom a connected sensor posts, checked from its settings.
struct SimSerialTarget {
  std::string base_url;  // "http://127.0.0.1:8080" or "http://[::1]:8080"
  std::string user;
  std::string password;
};

// What a line asks of the sensor beyond its reply.
enum class SimSerialAction {
  kNone,
  kConnect,  // join the network and start posting with the working settings
  kReboot,   // restart: banner, saved settings back, reconnect when they are complete
  kReset,    // forget everything, saved settings included, and restart
  kStatus,   // print the long status dump
};

// The reply to one line and the action it asks for.
struct SimSerialReply {
  std::string text;  // one or more lines, each ending in "\r\n"
  SimSerialAction action = SimSerialAction::kNone;
};

// Handles one line (without its line end). Settings go into `working`; "save" copies them into
// `saved`. A line that is not one of the two shapes, or names something unknown, gets an
// "error:" reply and changes nothing.
SimSerialReply sim_serial_handle(const std::string& line, SimSerialSettings& working,
                                 SimSerialSettings& saved);

// Checks that `settings` are complete and name a loopback server: the simulator never posts
// anywhere else. False with `why` (one line, no line end) otherwise.
bool sim_serial_target(const SimSerialSettings& settings, SimSerialTarget& target,
                       std::string& why);

// The settings as the status dump and the banner show them; the password and credentials are
// never printed, only whether they are set.
std::string sim_serial_describe(const SimSerialSettings& settings);

// `text` from a line as the terminal may show it: control characters become '?', so a network
// name with a line break in it cannot end a reply early.
std::string sim_serial_printable(const std::string& text);
