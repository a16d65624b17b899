/*
 * Turns the command line into the process-wide values of TervolanCliOptions and works out from
 * them the time window, the mode and the login parts. GOption writes into local C variables, which
 * are then copied to the static fields: texts even after a parse error, numbers and flags only
 * after success. The functions that follow read those fields, so parsing comes first.
 * tervolan_cli_parse_dates() must run before tervolan_cli_default_window(), which looks at the
 * converted times and not at the texts.
 */
#include "client/core/cli_options.h"

#include "common/c_ptr.h"

namespace {

// In seconds. It is applied by tervolan_cli_default_window() and not as a preset, so that a
// max_age of 0 can still mean "not given" after parsing.
constexpr int kDefaultMaxAge = 600;

// Takes ownership of a string from GOption and frees it once copied. Null becomes nullopt, which
// keeps an absent option apart from an empty one: `--description ""` yields an empty text and
// still selects the Config mode.
std::optional<std::string> take(gchar* value) {
  GCharPtr owner(value);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The local zone applies only to a text that names none. "2023-11-14T22:13:20Z" gives 1700000000
// on any machine; text that GLib cannot read gives nullopt.
std::optional<gint64> parse_iso8601(const std::string& text) {
  CPtr<GTimeZone, g_time_zone_unref> local(g_time_zone_new_local());
  CPtr<GDateTime, g_date_time_unref> time(g_date_time_new_from_iso8601(text.c_str(), local.get()));
  if (!time) return std::nullopt;
  return g_date_time_to_unix(time.get());
}

}  // namespace

GType tervolan_application_cli_mode_get_type() {
  static GType type = 0;
  // A type name can be registered only once per process. The first caller registers it and
  // g_once_init_leave publishes the value, while other threads wait in g_once_init_enter.
  if (g_once_init_enter(&type)) {
    // The array is static because GObject keeps using it after registration; the zero entry marks
    // its end.
    static const GEnumValue kValues[] = {
        {TERVOLAN_APPLICATION_CLI_MODE_None, "TERVOLAN_APPLICATION_CLI_MODE_None", "none"},
        {TERVOLAN_APPLICATION_CLI_MODE_Info, "TERVOLAN_APPLICATION_CLI_MODE_Info", "info"},
        {TERVOLAN_APPLICATION_CLI_MODE_Save, "TERVOLAN_APPLICATION_CLI_MODE_Save", "save"},
        {TERVOLAN_APPLICATION_CLI_MODE_Battery, "TERVOLAN_APPLICATION_CLI_MODE_Battery", "battery"},
        {TERVOLAN_APPLICATION_CLI_MODE_Logs, "TERVOLAN_APPLICATION_CLI_MODE_Logs", "logs"},
        {TERVOLAN_APPLICATION_CLI_MODE_Config, "TERVOLAN_APPLICATION_CLI_MODE_Config", "config"},
        {TERVOLAN_APPLICATION_CLI_MODE_Delete, "TERVOLAN_APPLICATION_CLI_MODE_Delete", "delete"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("TervolanApplicationCliMode", kValues));
  }
  return type;
}

// These values have to match the initialisers in the header, so a new option needs a line in both
// places. The three intervals go back to -1 because 0 is a value the user can give.
void TervolanCliOptions::reset() {
  server.reset();
  port = 0;
  auth.reset();
  format = "json";
  timestamp = "utime";
  min_age = max_age = last = 0;
  from.reset();
  to.reset();
  device.reset();
  info = false;
  save.reset();
  name.reset();
  description.reset();
  measure = update = rescan = -1;
  permanent = del = dont_zap = verbose = version = false;
  battery.reset();
  logs.reset();
  from_time = to_time = 0;
  cli_mode = TERVOLAN_APPLICATION_CLI_MODE_None;
}

// Numbers, format and timestamp start from the current static values, so a second parse without
// reset() keeps them when the option is absent. The other texts become empty and the flags false.
// GOption also removes the options it recognises from argc and argv.
bool tervolan_cli_parse(int& argc, char**& argv, GError** error) {
  using O = TervolanCliOptions;
  gchar *server = nullptr, *auth = nullptr, *from = nullptr, *to = nullptr, *device = nullptr;
  gchar *save = nullptr, *name = nullptr, *description = nullptr, *battery = nullptr;
  gchar* logs = nullptr;
  // GOption replaces a preset text without freeing it: the presets are kept apart and freed
  // here whatever the parser did.
  GCharPtr format_preset(g_strdup(O::format.c_str()));
  GCharPtr timestamp_preset(g_strdup(O::timestamp.c_str()));
  gchar* format = format_preset.get();
  gchar* timestamp = timestamp_preset.get();
  // GOption writes a whole gboolean, which is an int, so the bool fields cannot be handed to it
  // directly.
  gboolean info = FALSE, permanent = FALSE, del = FALSE, dont_zap = FALSE, verbose = FALSE;
  gboolean version = FALSE;
  int port = O::port, min_age = O::min_age, max_age = O::max_age, last = O::last;
  int measure = O::measure, update = O::update, rescan = O::rescan;

  // The table holds the addresses of the locals above, which therefore have to live until parsing
  // is done. The "[600]" in the help text for max-age comes from tervolan_cli_default_window();
  // the value parsed here is 0 when the option is absent.
  const GOptionEntry entries[] = {
      {"server", 's', 0, G_OPTION_ARG_STRING, &server, "Set server address (IP or hostname)",
       "ADDRESS"},
      {"port", 'p', 0, G_OPTION_ARG_INT, &port, "Set server port", "PORT"},
      {"auth", 'a', 0, G_OPTION_ARG_STRING, &auth, "Set username (and password) for authentication",
       "USER[:PASS]"},
      {"format", 'f', 0, G_OPTION_ARG_STRING, &format,
       "Format for the sensor data (json|csv|txt) [json]", "FORMAT"},
      {"timestamp", 't', 0, G_OPTION_ARG_STRING, &timestamp,
       "Output timestamp format (utime|utc|local) [utime]", "FORMAT"},
      {"min-age", 'm', 0, G_OPTION_ARG_INT, &min_age, "Minimal age of the data (in sec) [0]",
       "AGE"},
      {"max-age", 'x', 0, G_OPTION_ARG_INT, &max_age, "Maximal age of the data (in sec) [600]",
       "AGE"},
      {"from", '1', 0, G_OPTION_ARG_STRING, &from,
       "Minimal timestamp (ISO-8601 formatted) of the data", "DATETIME"},
      {"to", '2', 0, G_OPTION_ARG_STRING, &to, "Maximal timestamp (ISO-8601 formatted) of the data",
       "DATETIME"},
      {"last", 'l', 0, G_OPTION_ARG_INT, &last, "Maximal count of the last sensor data [unlimited]",
       "COUNT"},
      {"device", 'd', 0, G_OPTION_ARG_STRING, &device,
       "Select device for device-specific operations", "ID"},
      {"info", 'I', 0, G_OPTION_ARG_NONE, &info, "Print configuration info and exit", nullptr},
      {"save", 'S', 0, G_OPTION_ARG_FILENAME, &save, "Save sensor data to a file and exit", "FILE"},
      {"name", 'N', 0, G_OPTION_ARG_STRING, &name, "Set device name and exit", "NAME"},
      {"description", 'D', 0, G_OPTION_ARG_STRING, &description,
       "Set device description text and exit", "TEXT"},
      {"measure", 'M', 0, G_OPTION_ARG_INT, &measure,
       "Set device measurement interval (in sec) and exit", "INTERVAL"},
      {"update", 'U', 0, G_OPTION_ARG_INT, &update, "Set device update interval (in sec) and exit",
       "INTERVAL"},
      {"rescan", 'R', 0, G_OPTION_ARG_INT, &rescan,
       "Set device LAN rescan interval (in sec) and exit", "INTERVAL"},
      {"permanent", 'P', 0, G_OPTION_ARG_NONE, &permanent,
       "Apply operational device settings permanently", nullptr},
      {"delete", 'X', 0, G_OPTION_ARG_NONE, &del, "Delete device", nullptr},
      {"battery", 'B', 0, G_OPTION_ARG_FILENAME, &battery, "Save battery data to a file and exit",
       "FILE"},
      {"logs", 'L', 0, G_OPTION_ARG_FILENAME, &logs, "Save server logs to a file and exit", "FILE"},
      {"dont-zap", 'z', 0, G_OPTION_ARG_NONE, &dont_zap, "Do not zap data outliers", nullptr},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose, "Verbose operation", nullptr},
      {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print version info and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  GOptionContextPtr context(g_option_context_new(nullptr));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  g_option_context_set_help_enabled(context.get(), TRUE);
  bool ok = g_option_context_parse(context.get(), &argc, &argv, error);

  // Every text is taken here so that nothing leaks on the error path.
  O::server = take(server);
  O::auth = take(auth);
  O::format = format;
  O::timestamp = timestamp;
  // The pointers are compared, not the texts: `-f json` yields a new string equal to the preset,
  // and it still has to be freed.
  if (format != format_preset.get()) g_free(format);
  if (timestamp != timestamp_preset.get()) g_free(timestamp);
  O::from = take(from);
  O::to = take(to);
  O::device = take(device);
  O::save = take(save);
  O::name = take(name);
  O::description = take(description);
  O::battery = take(battery);
  O::logs = take(logs);
  // After an error the numbers and flags keep their values from before the call, though the texts
  // above have already been replaced.
  if (!ok) return false;

  O::port = port;
  O::min_age = min_age;
  O::max_age = max_age;
  O::last = last;
  O::measure = measure;
  O::update = update;
  O::rescan = rescan;
  O::info = info;
  O::permanent = permanent;
  O::del = del;
  O::dont_zap = dont_zap;
  O::verbose = verbose;
  O::version = version;
  return true;
}

// `from` is checked first, so when both texts are bad only that one is returned. If only `to`
// fails, from_time has already been set.
std::optional<std::string> tervolan_cli_parse_dates() {
  using O = TervolanCliOptions;
  if (O::from) {
    std::optional<gint64> time = parse_iso8601(*O::from);
    if (!time) return O::from;
    O::from_time = *time;
  }
  if (O::to) {
    std::optional<gint64> time = parse_iso8601(*O::to);
    if (!time) return O::to;
    O::to_time = *time;
  }
  return std::nullopt;
}

// min_age does not count as a limit: `--min-age 60` alone still gets a max_age of 600, while
// `--last 5` leaves it at 0.
void tervolan_cli_default_window() {
  using O = TervolanCliOptions;
  if (O::last == 0 && O::max_age == 0 && O::from_time == 0 && O::to_time == 0)
    O::max_age = kDefaultMaxAge;
}

// The order of the tests is the priority: `--name x --delete` selects Config, not Delete. Texts
// count when present, even if empty, and intervals count from 0 upwards, so `--measure 0` selects
// Config and `--measure -1` does not. `--permanent` alone selects nothing.
TervolanApplicationCliMode tervolan_cli_choose_mode() {
  using O = TervolanCliOptions;
  TervolanApplicationCliMode mode = TERVOLAN_APPLICATION_CLI_MODE_None;
  if (O::info)
    mode = TERVOLAN_APPLICATION_CLI_MODE_Info;
  else if (O::save)
    mode = TERVOLAN_APPLICATION_CLI_MODE_Save;
  else if (O::battery)
    mode = TERVOLAN_APPLICATION_CLI_MODE_Battery;
  else if (O::logs)
    mode = TERVOLAN_APPLICATION_CLI_MODE_Logs;
  else if (O::name || O::description || O::measure >= 0 || O::update >= 0 || O::rescan >= 0)
    mode = TERVOLAN_APPLICATION_CLI_MODE_Config;
  else if (O::del)
    mode = TERVOLAN_APPLICATION_CLI_MODE_Delete;
  O::cli_mode = mode;
  return mode;
}

bool tervolan_cli_mode_needs_device(TervolanApplicationCliMode mode) {
  return mode == TERVOLAN_APPLICATION_CLI_MODE_Save ||
         mode == TERVOLAN_APPLICATION_CLI_MODE_Battery ||
         mode == TERVOLAN_APPLICATION_CLI_MODE_Config ||
         mode == TERVOLAN_APPLICATION_CLI_MODE_Delete;
}

// "bob:" gives an empty password, which differs from no password at all. "bob:pw:x" splits into
// three parts and so stays whole as the user, without a password.
TervolanAuthParts tervolan_split_auth(const std::string& value) {
  GStrvPtr parts(g_strsplit(value.c_str(), ":", -1));
  if (g_strv_length(parts.get()) == 2) return {parts.get()[0], std::string(parts.get()[1])};
  return {value, std::nullopt};
}
