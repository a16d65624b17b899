// The client's command line: the option table, the option values that the operations read, and
// the choice of the command-line mode.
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
};

// The registered enumeration type of TervolanApplicationCliMode (names and nicks).
GType tervolan_application_cli_mode_get_type();

// The client's version text.
inline constexpr const char* kTervolanClientVersion = "0.25.0";

// Process-wide option values; plain static state, touched only from the main-loop thread.
class TervolanCliOptions {
 public:
  static inline std::optional<std::string> server;
  static inline int port = 0;
  static inline std::optional<std::string> auth;
  static inline std::string format = "json";
  static inline std::string timestamp = "utime";
  static inline int min_age = 0;
  static inline int max_age = 0;
  static inline std::optional<std::string> from;
  static inline std::optional<std::string> to;
  static inline int last = 0;
  static inline std::optional<std::string> device;
  static inline bool info = false;
  static inline std::optional<std::string> save;
  static inline std::optional<std::string> name;
  static inline std::optional<std::string> description;
  static inline int measure = -1;
  static inline int update = -1;
  static inline int rescan = -1;
  static inline bool permanent = false;
  static inline bool del = false;
  static inline std::optional<std::string> battery;
  static inline std::optional<std::string> logs;
  static inline bool dont_zap = false;
  static inline bool verbose = false;
  static inline bool version = false;
  // `from` and `to` as Unix seconds, 0 when not given.
  static inline gint64 from_time = 0;
  static inline gint64 to_time = 0;
  // The mode chosen by tervolan_cli_choose_mode.
  static inline TervolanApplicationCliMode cli_mode = TERVOLAN_APPLICATION_CLI_MODE_None;

  // Puts every value back to its initial state (as at process start).
  static void reset();
};

// Parses the command line into TervolanCliOptions; false with `error` set on a parse error.
bool tervolan_cli_parse(int& argc, char**& argv, GError** error);

// Converts --from and --to into Unix seconds (a value without zone is local time); on failure
// returns the text that does not parse.
std::optional<std::string> tervolan_cli_parse_dates();

// Sets max-age to 600 s when no other window limit (--last, --max-age, --from, --to) is given.
void tervolan_cli_default_window();

// The mode the options select (first match wins); sets TervolanCliOptions::cli_mode.
TervolanApplicationCliMode tervolan_cli_choose_mode();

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
