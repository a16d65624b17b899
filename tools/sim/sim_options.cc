/*
 * Turns the command line into SimOptions in a fixed order: GLib parses into local variables, these
 * are copied over the defaults, the values are checked, and random ones fill in what was left
 * open. Device addresses are derived separately, by counting up from the base MAC. Since copying
 * comes before checking, `options` may hold refused values after a false return and should then
 * not be used.
 */
#include "tools/sim/sim_options.h"

#include <glib.h>

#include <cmath>
#include <cstdlib>

#include "common/c_ptr.h"

namespace {

const char* kDescription =
    "Each device has its own MAC and schedule: it measures every measure interval, and every\n"
    "update interval it posts its buffered measurements (POST /api/data, with their ages), a\n"
    "battery report (POST /api/power) and fetches its queued messages (GET /api/messages),\n"
    "acknowledging each one (PUT /api/messages). Interval changes among them apply to its\n"
    "schedule at once and are reported back with PATCH /api/devices, as at start-up.\n"
    "Every request uses a connection of its own. Each exchange is printed with the status it\n"
    "got, and a summary at the end.\n"
    "\n"
    "With --serial PATH it plays one sensor on a serial line instead: it opens the terminal at\n"
    "PATH, or, when nothing exists there, makes a pseudo-terminal pair, links PATH to its slave\n"
    "and prints \"serial: SLAVE\". It prints a boot banner, answers every JSON line it reads\n"
    "({\"set\":\"wifi_ssid\"|\"wifi_pass\"|\"b64_auth\"|\"server_ip\"|\"server_port\",\"value\":"
    "TEXT},\n"
    "{\"cmd\":\"save\"|\"reboot\"|\"reset\"|\"connect\"|\"status\"}) and on \"connect\" starts "
    "posting\n"
    "as the device --mac-base to the server and user it was given, loopback addresses only.\n"
    "It runs until interrupted unless --duration is given.\n"
    "\n"
    "Exit status: 0 when every request got a 2xx reply, 1 when any failed, 2 on a bad option.";

// Both letter cases pass. The check matters because strtoull in sim_mac would silently stop at the
// first character that is not a hex digit.
bool hex_mac(const std::string& text) {
  return text.size() == 12 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

std::string sim_mac(const std::string& base, int index) {
  // The MAC is treated as one number, so carries run through all the digits: "02ab000000fe" with
  // index 2 gives "02AB00000100".
  unsigned long long value =
      std::strtoull(base.c_str(), nullptr, 16) + static_cast<unsigned>(index);
  char text[16];
  // The mask keeps 48 bits, so the text is exactly 12 digits and fits the buffer. Counting past
  // FFFFFFFFFFFF wraps to 000000000000.
  snprintf(text, sizeof text, "%012llX", value & 0xffffffffffffULL);
  return text;
}

bool sim_options_parse(int argc, char** argv, SimOptions& options, std::string& error) {
  // A string that is still null after parsing was not given, which leaves the default in `options`
  // alone.
  gchar *server = nullptr, *user = nullptr, *password = nullptr, *mac_base = nullptr,
        *serial = nullptr;
  // Loaded with the defaults first, because GLib writes only to the variables of options that
  // appear on the command line.
  gint devices = options.devices, firmware = options.firmware, requests = options.requests;
  gint update = options.intervals.update, measure = options.intervals.measure,
       rescan = options.intervals.rescan, seed = 0;
  // NaN: not given, so serial mode can default to running until interrupted.
  gdouble rate = options.rate, duration = NAN;
  gboolean flood = FALSE, quiet = FALSE;
  // GLib writes through these untyped pointers, so a variable's type must match its entry: gint
  // for INT, gdouble for DOUBLE, gboolean for NONE and gchar* for STRING and FILENAME.
  const GOptionEntry entries[] = {
      {"server", 's', 0, G_OPTION_ARG_STRING, &server,
       "Server base URL (default http://127.0.0.1:8080)", "URL"},
      {"user", 'u', 0, G_OPTION_ARG_STRING, &user, "User who owns the devices (default sensor)",
       "NAME"},
      {"password", 'p', 0, G_OPTION_ARG_STRING, &password,
       "The user's password (default: environment variable TERVOLAN_SIM_PASSWORD)", "PASSWORD"},
      {"devices", 'n', 0, G_OPTION_ARG_INT, &devices, "Number of devices (default 3)", "N"},
      {"rate", 'r', 0, G_OPTION_ARG_DOUBLE, &rate,
       "Device clocks run FACTOR times faster than real time; intervals and ages scale with it "
       "(default 1)",
       "FACTOR"},
      {"duration", 't', 0, G_OPTION_ARG_DOUBLE, &duration,
       "Stop after SECONDS of real time (default 10; 0: until interrupted or --requests are sent)",
       "SECONDS"},
      {"measure-interval", 0, 0, G_OPTION_ARG_INT, &measure,
       "Seconds between measurements (default 10)", "SECONDS"},
      {"update-interval", 0, 0, G_OPTION_ARG_INT, &update,
       "Seconds between uploads and message checks (default 30)", "SECONDS"},
      {"rescan-interval", 0, 0, G_OPTION_ARG_INT, &rescan,
       "Seconds between WiFi scans, only reported (default 300)", "SECONDS"},
      {"firmware", 0, 0, G_OPTION_ARG_INT, &firmware,
       "Firmware version the devices report (default 1)", "VERSION"},
      {"mac-base", 0, 0, G_OPTION_ARG_STRING, &mac_base,
       "MAC of the first device, 12 hex digits; the others count up from it (default: random, "
       "locally administered)",
       "HEX"},
      {"seed", 0, 0, G_OPTION_ARG_INT, &seed, "Seed of the simulated readings (default: random)",
       "N"},
      {"flood", 0, 0, G_OPTION_ARG_NONE, &flood,
       "Load test: every device posts measurements back to back, one request in flight each",
       nullptr},
      {"requests", 0, 0, G_OPTION_ARG_INT, &requests,
       "Stop once N requests are answered; with --flood exactly N are sent (default 0: no limit)",
       "N"},
      {"serial", 0, 0, G_OPTION_ARG_FILENAME, &serial,
       "Play one sensor on the terminal at PATH (made as a pseudo-terminal when missing)", "PATH"},
      {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, "Print only device events and the summary",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContextPtr context(
      g_option_context_new("- simulate sensor devices against a tervoland server"));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  g_option_context_set_description(context.get(), kDescription);
  GError* gerror = nullptr;
  bool parsed = g_option_context_parse(context.get(), &argc, &argv, &gerror);
  // The owners take the pointers only now, after parsing has filled them in; made earlier they
  // would hold null. From here on, every return frees the strings.
  GCharPtr server_owner(server), user_owner(user), password_owner(password), mac_owner(mac_base),
      serial_owner(serial);
  if (!parsed) {
    error = gerror->message;
    g_error_free(gerror);
    return false;
  }
  // Parsing removes the options it recognised from argv, so anything left after the program name
  // is a stray argument.
  if (argc > 1) {
    error = std::string("Unexpected argument ") + argv[1];
    return false;
  }
  if (server) options.server = server;
  if (user) options.user = user;
  // The command line wins over the environment, even with an empty --password, since only a null
  // pointer counts as not given.
  const char* env_password = g_getenv("TERVOLAN_SIM_PASSWORD");
  if (password)
    options.password = password;
  else if (env_password)
    options.password = env_password;
  options.devices = devices;
  options.rate = rate;
  if (serial) options.serial = serial;
  // Without --duration a normal run gets the default of 10 seconds and a serial run gets 0, which
  // means no limit. `--serial PATH --duration 5` still stops after 5 seconds. `options.serial`
  // must be set before this line.
  if (std::isnan(duration)) duration = options.serial.empty() ? options.duration : 0;
  options.duration = duration;
  options.intervals = {update, measure, rescan};
  options.firmware = firmware;
  options.seed = static_cast<unsigned>(seed);
  options.flood = flood;
  options.requests = requests;
  options.quiet = quiet;
  if (mac_base) options.mac_base = mac_base;

  // The first failing check supplies the message. The range tests on the two doubles are written
  // as a negated "inside the range", so NaN, for which comparisons are false, is refused as well.
  if (devices < 1 || devices > 10000)
    error = "--devices must be between 1 and 10000";
  else if (!(rate > 0 && rate <= 1e6))
    error = "--rate must be above 0";
  else if (!(duration >= 0 && duration <= 1e7))
    error = "--duration cannot be negative";
  else if (update < 1 || measure < 1 || rescan < 1)
    error = "intervals must be at least 1 second";
  else if (firmware < 0)
    error = "--firmware cannot be negative";
  else if (requests < 0)
    error = "--requests cannot be negative";
  else if (!options.serial.empty() && flood)
    error = "--serial plays one device and cannot flood";
  else if (!options.mac_base.empty() && !hex_mac(options.mac_base))
    error = "--mac-base must be 12 hex digits";
  // `error` doubles as the result of the checks, so the caller must pass it in empty; old text
  // would make a valid command line fail.
  if (!error.empty()) return false;
  if (options.mac_base.empty()) {
    // 02 marks a locally administered address, which no real sensor carries.
    char text[16];
    // Two fixed digits, two for a byte from 0 to 255 (the upper bound 256 is exclusive) and eight
    // for a 32-bit number make the 12 digits that sim_mac expects.
    snprintf(text, sizeof text, "02%02X%08X", g_random_int_range(0, 256), g_random_int());
    options.mac_base = text;
  }
  // 0 means "not given", so an explicit `--seed 0` also gets a random seed.
  if (options.seed == 0) options.seed = g_random_int();
  return true;
}
