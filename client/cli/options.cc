/*
 * Turns an argument vector into one checked options value, or into a refusal that says why. The
 * parse runs in stages: GLib fills raw locals, their strings get owners, the texts become UTF-8,
 * then host, port, format and timestamp are checked, dates become seconds, and the mode is picked
 * last because it reads the fields filled before it. The first fault ends the parse, so the order
 * of the checks decides which message a line with several faults gets. The other public functions
 * work on their arguments alone, apart from the enumeration type, which is registered once and
 * remembered.
 */
#include "client/cli/options.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "common/c_ptr.h"

namespace {

// In seconds. The help text of --max-age spells the same number, so the two have to change
// together. An explicit --max-age 0 counts as no limit and can get this default too.
constexpr int kDefaultMaxAge = 600;
constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxLabelLength = 63;

// Preset of --port: GLib leaves it alone when the option is absent. Only this one integer cannot
// be told from "not given", and it is no port either way.
constexpr gint64 kPortAbsent = G_MININT64;

// A text option as GLib hands it over: the bytes of the argument, converted to UTF-8 here so that
// a failure can name the option (GLib's own conversion error does not).
struct TextOption {
  const char* name;
  // Null when the option was absent. GLib allocates the text, and tervolan_cli_parse takes it over
  // right after parsing.
  gchar* raw = nullptr;
  // Written only when `raw` is set, so an option given as an empty text stays distinct from one
  // not given.
  std::optional<std::string>* target = nullptr;
};

// The local zone is used only for a text that names none: 2023-11-14T23:13:20+01:00 gives
// 1700000000 wherever it runs. A fraction of a second is dropped.
std::optional<gint64> parse_iso8601(const std::string& text) {
  CPtr<GTimeZone, g_time_zone_unref> local(g_time_zone_new_local());
  CPtr<GDateTime, g_date_time_unref> time(g_date_time_new_from_iso8601(text.c_str(), local.get()));
  if (!time) return std::nullopt;
  return g_date_time_to_unix(time.get());
}

// Converts one option value from the locale's character set; false with `error` naming the
// option when it is not text in that set.
bool to_utf8(const char* name, const char* raw, std::optional<std::string>* out,
             std::string* error) {
  if (!raw) return true;
  GError* raw_error = nullptr;
  GCharPtr text(g_locale_to_utf8(raw, -1, nullptr, nullptr, &raw_error));
  GErrorPtr owner(raw_error);
  if (!text) {
    *error = std::string("Invalid value for --") + name +
             ": not valid text in the current locale's character set (" + error_text(raw_error) +
             ")";
    return false;
  }
  *out = text.get();
  return true;
}

// True when `value` is one of `allowed`; otherwise sets `error` naming the option and the
// allowed values.
bool one_of(const char* name, const std::string& value, std::initializer_list<const char*> allowed,
            std::string* error) {
  for (const char* a : allowed)
    if (value == a) return true;
  std::string list;
  for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
  *error = std::string("Invalid value for --") + name + ": '" + value + "' (allowed: " + list + ")";
  return false;
}

// The order of these tests is the precedence between modes: --info with --save gives Info, and the
// save field stays set without deciding anything here.
TervolanApplicationCliMode choose_mode(const TervolanCliOptions& o) {
  if (o.info) return TERVOLAN_APPLICATION_CLI_MODE_Info;
  if (o.save) return TERVOLAN_APPLICATION_CLI_MODE_Save;
  if (o.battery) return TERVOLAN_APPLICATION_CLI_MODE_Battery;
  if (o.logs) return TERVOLAN_APPLICATION_CLI_MODE_Logs;
  // Zero is a given interval and selects Config, while -1, even when typed, is the same as absent.
  // An empty name or description also counts as given.
  if (o.name || o.description || o.measure >= 0 || o.update >= 0 || o.rescan >= 0)
    return TERVOLAN_APPLICATION_CLI_MODE_Config;
  if (o.del) return TERVOLAN_APPLICATION_CLI_MODE_Delete;
  if (o.usb_list) return TERVOLAN_APPLICATION_CLI_MODE_UsbList;
  if (o.usb_setup) return TERVOLAN_APPLICATION_CLI_MODE_UsbSetup;
  return TERVOLAN_APPLICATION_CLI_MODE_None;
}

}  // namespace

GType tervolan_application_cli_mode_get_type() {
  // Zero means not registered yet. The first thread to enter registers the type and the others
  // wait until g_once_init_leave publishes it.
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    // Static because GLib keeps pointing at this table instead of copying it; the row with null
    // names marks its end.
    static const GEnumValue kValues[] = {
        {TERVOLAN_APPLICATION_CLI_MODE_None, "TERVOLAN_APPLICATION_CLI_MODE_None", "none"},
        {TERVOLAN_APPLICATION_CLI_MODE_Info, "TERVOLAN_APPLICATION_CLI_MODE_Info", "info"},
        {TERVOLAN_APPLICATION_CLI_MODE_Save, "TERVOLAN_APPLICATION_CLI_MODE_Save", "save"},
        {TERVOLAN_APPLICATION_CLI_MODE_Battery, "TERVOLAN_APPLICATION_CLI_MODE_Battery", "battery"},
        {TERVOLAN_APPLICATION_CLI_MODE_Logs, "TERVOLAN_APPLICATION_CLI_MODE_Logs", "logs"},
        {TERVOLAN_APPLICATION_CLI_MODE_Config, "TERVOLAN_APPLICATION_CLI_MODE_Config", "config"},
        {TERVOLAN_APPLICATION_CLI_MODE_Delete, "TERVOLAN_APPLICATION_CLI_MODE_Delete", "delete"},
        {TERVOLAN_APPLICATION_CLI_MODE_UsbList, "TERVOLAN_APPLICATION_CLI_MODE_UsbList",
         "usb-list"},
        {TERVOLAN_APPLICATION_CLI_MODE_UsbSetup, "TERVOLAN_APPLICATION_CLI_MODE_UsbSetup",
         "usb-setup"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("TervolanApplicationCliMode", kValues));
  }
  return type;
}

std::optional<TervolanCliOptions> tervolan_cli_parse(int argc, char** argv,
                                                     TervolanCliError* error) {
  TervolanCliOptions o;
  // Texts arrive as bytes (FILENAME) and are converted below; see TextOption.
  std::optional<std::string> format_text, timestamp_text;
  TextOption server{"server", nullptr, &o.server}, auth{"auth", nullptr, &o.auth};
  TextOption format{"format", nullptr, &format_text};
  TextOption timestamp{"timestamp", nullptr, &timestamp_text};
  TextOption from{"from", nullptr, &o.from}, to{"to", nullptr, &o.to};
  TextOption device{"device", nullptr, &o.device}, name{"name", nullptr, &o.name};
  TextOption description{"description", nullptr, &o.description};
  TextOption ssid{"ssid", nullptr, &o.ssid};
  // These four bypass TextOption and so are not converted: a file name or port path may hold bytes
  // that are no text in the locale.
  gchar *save = nullptr, *battery = nullptr, *logs = nullptr, *usb_port = nullptr;
  // GLib stores a flag as a gboolean, which is an int, so it cannot write straight into the bool
  // fields of `o`.
  gboolean info = FALSE, permanent = FALSE, del = FALSE, dont_zap = FALSE, verbose = FALSE;
  gboolean version = FALSE, usb_list = FALSE, usb_setup = FALSE, wifi_pass_stdin = FALSE;
  gboolean usb_own_login = FALSE;
  // Wide enough that 4294975488, whose low 32 bits are 8192, reaches the range check whole instead
  // of passing as a valid port.
  gint64 port = kPortAbsent;

  // FILENAME entries hand over the bytes without a conversion, which leaves that step and its
  // message to to_utf8. The INT entries write straight into `o`, so an absent option keeps the
  // default of its field.
  const GOptionEntry entries[] = {
      {"server", 's', 0, G_OPTION_ARG_FILENAME, &server.raw, "Set server address (IP or hostname)",
       "ADDRESS"},
      {"port", 'p', 0, G_OPTION_ARG_INT64, &port, "Set server port", "PORT"},
      {"auth", 'a', 0, G_OPTION_ARG_FILENAME, &auth.raw,
       "Set username (and password) for authentication", "USER[:PASS]"},
      {"format", 'f', 0, G_OPTION_ARG_FILENAME, &format.raw,
       "Format for the sensor data (json|csv|txt) [json]", "FORMAT"},
      {"timestamp", 't', 0, G_OPTION_ARG_FILENAME, &timestamp.raw,
       "Output timestamp format (utime|utc|local) [utime]", "FORMAT"},
      {"min-age", 'm', 0, G_OPTION_ARG_INT, &o.min_age, "Minimal age of the data (in sec) [0]",
       "AGE"},
      {"max-age", 'x', 0, G_OPTION_ARG_INT, &o.max_age, "Maximal age of the data (in sec) [600]",
       "AGE"},
      {"from", '1', 0, G_OPTION_ARG_FILENAME, &from.raw,
       "Minimal timestamp (ISO-8601 formatted) of the data", "DATETIME"},
      {"to", '2', 0, G_OPTION_ARG_FILENAME, &to.raw,
       "Maximal timestamp (ISO-8601 formatted) of the data", "DATETIME"},
      {"last", 'l', 0, G_OPTION_ARG_INT, &o.last,
       "Maximal count of the last sensor data [unlimited]", "COUNT"},
      {"device", 'd', 0, G_OPTION_ARG_FILENAME, &device.raw,
       "Select device for device-specific operations", "ID"},
      {"info", 'I', 0, G_OPTION_ARG_NONE, &info, "Print configuration info and exit", nullptr},
      {"save", 'S', 0, G_OPTION_ARG_FILENAME, &save, "Save sensor data to a file and exit", "FILE"},
      {"name", 'N', 0, G_OPTION_ARG_FILENAME, &name.raw, "Set device name and exit", "NAME"},
      {"description", 'D', 0, G_OPTION_ARG_FILENAME, &description.raw,
       "Set device description text and exit", "TEXT"},
      {"measure", 'M', 0, G_OPTION_ARG_INT, &o.measure,
       "Set device measurement interval (in sec) and exit", "INTERVAL"},
      {"update", 'U', 0, G_OPTION_ARG_INT, &o.update,
       "Set device update interval (in sec) and exit", "INTERVAL"},
      {"rescan", 'R', 0, G_OPTION_ARG_INT, &o.rescan,
       "Set device LAN rescan interval (in sec) and exit", "INTERVAL"},
      {"permanent", 'P', 0, G_OPTION_ARG_NONE, &permanent,
       "Apply operational device settings permanently", nullptr},
      {"delete", 'X', 0, G_OPTION_ARG_NONE, &del, "Delete device", nullptr},
      {"battery", 'B', 0, G_OPTION_ARG_FILENAME, &battery, "Save battery data to a file and exit",
       "FILE"},
      {"logs", 'L', 0, G_OPTION_ARG_FILENAME, &logs, "Save server logs to a file and exit", "FILE"},
      {"usb-list", 0, 0, G_OPTION_ARG_NONE, &usb_list,
       "List the serial ports with their transport and exit", nullptr},
      {"usb-setup", 0, 0, G_OPTION_ARG_NONE, &usb_setup,
       "Send the WiFi network and this server to the sensor and exit", nullptr},
      {"ssid", 0, 0, G_OPTION_ARG_FILENAME, &ssid.raw, "WiFi network name for --usb-setup", "NAME"},
      {"wifi-pass-stdin", 0, 0, G_OPTION_ARG_NONE, &wifi_pass_stdin,
       "Read the WiFi password from standard input", nullptr},
      {"usb-port", 0, 0, G_OPTION_ARG_FILENAME, &usb_port,
       "Serial port of the sensor [the stored one]", "PORT"},
      {"usb-own-login", 0, 0, G_OPTION_ARG_NONE, &usb_own_login,
       "Give the sensor your own login instead of a new sensor login", nullptr},
      {"dont-zap", 'z', 0, G_OPTION_ARG_NONE, &dont_zap, "Do not zap data outliers", nullptr},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose, "Verbose operation", nullptr},
      {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print version info and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  // GLib takes the parsed arguments out of the vector it is given: it works on a copy.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  int count = argc;
  char** vector = args.data();
  GOptionContextPtr context(g_option_context_new(nullptr));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  g_option_context_set_help_enabled(context.get(), TRUE);
  GError* raw_error = nullptr;
  bool parsed = g_option_context_parse(context.get(), &count, &vector, &raw_error);
  GErrorPtr parse_error(raw_error);

  // Each text is owned from here on, so that no path leaks one.
  std::vector<TextOption*> texts = {&server, &auth,   &format, &timestamp,   &from,
                                    &to,     &device, &name,   &description, &ssid};
  // The owners are set up before the result is looked at, so the early returns below free the
  // texts as well.
  std::vector<GCharPtr> owners;
  for (TextOption* t : texts) owners.emplace_back(t->raw);
  GCharPtr save_owner(save), battery_owner(battery), logs_owner(logs), usb_port_owner(usb_port);

  // Reset here because a caller may pass the same error again; `text` is written only on a
  // refusal.
  error->bad_date = false;
  if (!parsed) {
    error->text = error_text(raw_error);
    return std::nullopt;
  }
  // Conversion comes before the host check, so küche.local under the C locale is refused for its
  // characters, not for its form.
  for (TextOption* t : texts)
    if (!to_utf8(t->name, t->raw, t->target, &error->text)) return std::nullopt;

  if (o.server && !tervolan_cli_is_host(*o.server)) {
    error->text = "Invalid value for --server: '" + *o.server + "' is not a host name or address";
    return std::nullopt;
  }
  // The preset tells an absent port from a typed 0, which is refused; o.port stays 0 only when the
  // option was absent.
  if (port != kPortAbsent) {
    if (port < 1 || port > 65535) {
      error->text = "Invalid value for --port: " + std::to_string(port) +
                    " is not a port number (1 to 65535)";
      return std::nullopt;
    }
    o.port = static_cast<int>(port);
  }
  if (format_text) o.format = *format_text;
  if (timestamp_text) o.timestamp = *timestamp_text;
  if (!one_of("format", o.format, {"json", "csv", "txt"}, &error->text) ||
      !one_of("timestamp", o.timestamp, {"utime", "utc", "local"}, &error->text))
    return std::nullopt;

  if (save) o.save = save;
  if (battery) o.battery = battery;
  if (logs) o.logs = logs;
  if (usb_port) o.usb_port = usb_port;
  o.usb_list = usb_list;
  o.usb_setup = usb_setup;
  o.wifi_pass_stdin = wifi_pass_stdin;
  o.usb_own_login = usb_own_login;
  // This holds whenever --usb-setup is given, even next to --info, which would win the mode,
  // because the mode is not chosen yet.
  if (o.usb_setup && (!o.ssid || o.ssid->empty())) {
    error->text = "--usb-setup needs the WiFi network name: --ssid NAME";
    return std::nullopt;
  }
  o.info = info;
  o.permanent = permanent;
  o.del = del;
  o.dont_zap = dont_zap;
  o.verbose = verbose;
  o.version = version;

  // A date that does not parse would silently widen the export window: it refuses the line.
  for (auto [text, time] : {std::pair{&o.from, &o.from_time}, std::pair{&o.to, &o.to_time}}) {
    // --from goes first, so with two bad dates its value is the one reported.
    if (!*text) continue;
    std::optional<gint64> seconds = parse_iso8601(**text);
    if (!seconds) {
      // For a bad date the text is the bare value, not a message; the flag tells the caller to
      // word it.
      error->bad_date = true;
      error->text = **text;
      return std::nullopt;
    }
    *time = *seconds;
  }
  // --min-age does not count as a window limit.
  if (o.last == 0 && o.max_age == 0 && o.from_time == 0 && o.to_time == 0)
    o.max_age = kDefaultMaxAge;
  o.cli_mode = choose_mode(o);
  return o;
}

bool tervolan_cli_mode_needs_device(TervolanApplicationCliMode mode) {
  return mode == TERVOLAN_APPLICATION_CLI_MODE_Save ||
         mode == TERVOLAN_APPLICATION_CLI_MODE_Battery ||
         mode == TERVOLAN_APPLICATION_CLI_MODE_Config ||
         mode == TERVOLAN_APPLICATION_CLI_MODE_Delete;
}

TervolanAuthParts tervolan_split_auth(const std::string& value) {
  GStrvPtr parts(g_strsplit(value.c_str(), ":", -1));
  // "bob:" gives user bob and an empty password, which differs from none. "bob:pw:x" has three
  // parts and stays whole, and an empty value has no parts at all.
  if (g_strv_length(parts.get()) == 2) return {parts.get()[0], std::string(parts.get()[1])};
  return {value, std::nullopt};
}

bool tervolan_cli_is_host(const std::string& text) {
  if (text.empty()) return false;
  // Goes first because the colons of an address such as ::1 would fail the character test below.
  if (g_hostname_is_ip_address(text.c_str())) return true;
  // One trailing dot is the fully qualified form of the same name.
  std::string name = text.back() == '.' ? text.substr(0, text.size() - 1) : text;
  if (name.empty() || name.size() > kMaxHostLength) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // Catches a leading dot and two dots in a row, as in ".a" and "a..b".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // The ASCII test does not depend on the locale, so a byte of ü fails, as do an underscore, a
    // colon and a slash.
    if (!g_ascii_isalnum(c) && c != '-') return false;
    if (++label > kMaxLabelLength) return false;
  }
  // False for a name that still ends in a dot, such as "a.." after one dot is taken off.
  return label > 0;
}
