// The client's command line: the option table, the parsed options as one value, and the choice of
// the command-line mode. The value is built once at start and then only read.
#pragma once

#include <glib-object.h>

#include <optional>
#include <string>

// What the command line asks for; none means the graphical mode.
enum TervolanApplicationCliMode {
  TERVOLAN_APPLICATION_CLI_MODE_None = 0,
  TERVOLAN_APPLICATION_CLI_MODE_Info = 1,
  TERVOLAN_APPLICATION_CLI_MODE_Save = 2,
  TERVOLAN_APPLICATION_CLI_MODE_Battery = 3,
  TERVOLAN_APPLICATION_CLI_MODE_Logs = 4,
  TERVOLAN_APPLICATION_CLI_MODE_Config = 5,
  TERVOLAN_APPLICATION_CLI_MODE_Delete = 6,
  TERVOLAN_APPLICATION_CLI_MODE_UsbList = 7,
  TERVOLAN_APPLICATION_CLI_MODE_UsbSetup = 8,
};

// The registered enumeration type of TervolanApplicationCliMode (names and nicks).
GType tervolan_application_cli_mode_get_type();

// The client's version text.
inline constexpr const char* kTervolanClientVersion = "0.25.0";

// The options of one run. Texts are UTF-8, except the three file names and the port name, which
// keep the bytes they were given as.
struct TervolanCliOptions {
  std::optional<std::string> server;  // a host name or an IPv4/IPv6 address
  int port = 0;                       // 1..65535, or 0 when not given
  std::optional<std::string> auth;
  std::string format = "json";      // json, csv or txt
  std::string timestamp = "utime";  // utime, utc or local
  int min_age = 0;
  int max_age = 0;  // 600 when no other window limit is given
  std::optional<std::string> from;
  std::optional<std::string> to;
  int last = 0;
  std::optional<std::string> device;
  bool info = false;
  std::optional<std::string> save;
  std::optional<std::string> name;
  std::optional<std::string> description;
  int measure = -1;  // -1: not given
  int update = -1;   // -1: not given
  int rescan = -1;   // -1: not given
  bool permanent = false;
  bool del = false;
  std::optional<std::string> battery;
  std::optional<std::string> logs;
  bool usb_list = false;
  bool usb_setup = false;
  std::optional<std::string> ssid;      // the WiFi network name for --usb-setup
  bool wifi_pass_stdin = false;         // the WiFi password is the first line of standard input
  std::optional<std::string> usb_port;  // a port name or path, kept as given
  bool usb_own_login = false;           // --usb-setup gives the sensor the person's own login
  bool dont_zap = false;
  bool verbose = false;
  bool version = false;
  // `from` and `to` as Unix seconds, 0 when not given.
  gint64 from_time = 0;
  gint64 to_time = 0;
  // The mode the options select (first match wins).
  TervolanApplicationCliMode cli_mode = TERVOLAN_APPLICATION_CLI_MODE_None;
};

// Why a command line was refused. The two kinds are reported differently: an option fault with
// the pointer to --help, a date that does not parse as the warning "Failed parsing date <value>".
struct TervolanCliError {
  bool bad_date = false;  // `text` is the --from or --to value that does not parse
  std::string text;       // otherwise the message to print; it names the option
};

// Parses the command line (argv is left as it was) into options, with the dates converted, the
// default window applied and the mode chosen; none with `error` set when the line is refused.
std::optional<TervolanCliOptions> tervolan_cli_parse(int argc, char** argv,
                                                     TervolanCliError* error);

// True when the chosen mode acts on one device and so needs --device.
bool tervolan_cli_mode_needs_device(TervolanApplicationCliMode mode);

// A --auth value split into user and, when it holds exactly one colon, password.
struct TervolanAuthParts {
  std::string user;
  std::optional<std::string> password;
};

// Splits a --auth value at every colon: two parts give user and password, any other count keeps
// the whole value as the user.
TervolanAuthParts tervolan_split_auth(const std::string& value);

// True when `text` is an IPv4 or IPv6 address or a host name (letters, digits, hyphens and dots;
// labels of 1 to 63 characters, 253 in all).
bool tervolan_cli_is_host(const std::string& text);
