/*
 * Carries out the command line's modes step by step over a core that answers through callbacks: a
 * step starts an operation, spins a main loop until the outcome arrives, and only then lets the
 * next one begin. A change or a deletion, for example, finds the server, loads the device list,
 * looks the device up, fetches its configuration and then acts. A step that fails ends the mode
 * with exit code 1. The helpers usually warn where they fail, so the modes themselves mostly just
 * test for an empty result and return.
 */
#include "client/cli/modes.h"

#include <cstdio>

#include "client/cli/prompt.h"
#include "client/core/text.h"
#include "common/c_ptr.h"
#include "common/log.h"

namespace {

// Runs the main loop until `start`'s operation hands over its outcome; the outcome.
template <typename T, typename Start>
T wait_for(Start start) {
  // The optional lets T do without a default constructor, and it also records whether the callback
  // has run yet.
  std::optional<T> value;
  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  // The callback refers to this frame's value and loop, so an operation must not call it again
  // once wait_for has returned.
  start([&value, &loop](T outcome) {
    value = std::move(outcome);
    g_main_loop_quit(loop.get());
  });
  // An operation may call back before start() returns. The quit then reaches a loop that is not
  // running and has no effect, so running the loop afterwards would wait for ever; the test on
  // value skips it.
  if (!value) g_main_loop_run(loop.get());
  return std::move(*value);
}

void warn(const std::string& text) {
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", text.c_str());
}

// A refused login has no warning of its own on the way (the window would open its dialog).
bool failed(const TervolanResult& result) {
  // Other failures also make this return true, but without a line from here.
  if (result.outcome == TervolanOutcome::kUnauthorized) warn("Authentication failed");
  return !result.ok();
}

// Finds the server: the configured one, else the LAN. Says what was tried when none answered.
bool connect(TervolanApplication& app) {
  using Outcome = TervolanConnection::TestOutcome;
  TervolanConnection& connection = app.connection();
  // Put together before the search, so that the warning names the address that was configured when
  // it began.
  std::string tried = connection.configured_address() + ":" + std::to_string(connection.port());
  Outcome outcome = wait_for<Outcome>([&](auto done) { app.find_server(true, done); });
  // Only kFailed gets this text. Another outcome that is not kAccepted also ends in false, but
  // without a warning from here. The LAN part is added only when the scan has a range to name.
  if (outcome == Outcome::kFailed) {
    std::string text = "No server found at " + tried;
    if (!app.scan().range().empty())
      text += " nor on " + app.scan().range() + " port " + std::to_string(connection.port());
    warn(text);
  }
  return outcome == Outcome::kAccepted;
}

// The device list; nothing after a warning.
std::optional<TervolanDeviceList> fetch_list(TervolanApplication& app) {
  // The core reports two values and wait_for carries one, so they travel as a pair. The inner
  // lambda copies done because the outer parameter is gone once update() returns, and the reply
  // may come later.
  auto [result, list] = wait_for<std::pair<TervolanResult, TervolanDeviceList>>([&](auto done) {
    app.devices().update([done](const TervolanResult& r, const TervolanDeviceList& l) {
      done(std::make_pair(r, l));
    });
  });
  if (failed(result)) return std::nullopt;
  return list;
}

// The entry that --device names (by its decimal text, so "03" is not 3).
const TervolanDeviceEntry* find_device(const TervolanDeviceList& list, const std::string& id) {
  // The result points into the list passed in, so it is valid only as long as that list lives and
  // stays unchanged.
  for (const TervolanDeviceEntry& entry : list.devices)
    if (std::to_string(entry.id) == id) return &entry;
  warn("Device " + tervolan_printable(id) + " not found");
  return nullptr;
}

// The configuration of a listed device; nothing after a warning.
std::optional<TervolanDeviceConfig> fetch_config(TervolanApplication& app, int id) {
  auto [result, config] =
      wait_for<std::pair<TervolanResult, std::optional<TervolanDeviceConfig>>>([&](auto done) {
        app.device_ops().fetch(
            id, [done](const TervolanResult& r, const std::optional<TervolanDeviceConfig>& c) {
              done(std::make_pair(r, c));
            });
      });
  if (failed(result)) return std::nullopt;
  // A request can succeed and still bring no configuration. failed() sees nothing wrong then, so
  // this case needs its own warning; callers test only the optional.
  if (!config) warn("No configuration for device " + std::to_string(id));
  return config;
}

// The configuration of the device a change or a deletion acts on, with a line in the trace.
std::optional<TervolanDeviceConfig> traced_config(TervolanApplication& app, int id) {
  std::optional<TervolanDeviceConfig> config = fetch_config(app, id);
  if (config)
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Device %d: mac = %s\n", config->id,
                 tervolan_printable(format_mac(config->mac).value_or("")).c_str());
  return config;
}

// The list, and in it the device the options name; nothing after a warning.
const TervolanDeviceEntry* listed_device(TervolanApplication& app,
                                         const TervolanCliOptions& options) {
  if (!connect(app)) return nullptr;
  std::optional<TervolanDeviceList> list = fetch_list(app);
  if (!list) return nullptr;
  // The search runs over the list held by the core and not over the local copy, because the
  // returned pointer has to outlive this function and the copy does not. The caller must have
  // options.device set, as it is dereferenced here.
  return find_device(app.devices().list(), *options.device);
}

void print_server(TervolanApplication& app) {
  TervolanConnection& connection = app.connection();
  TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Server IP: %s\n", connection.server_address().c_str());
  TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Server port: %d\n", connection.port());
  TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "API version: %d\n", connection.api_version());
}

}  // namespace

int tervolan_cli_info(TervolanApplication& app, const TervolanCliOptions& options) {
  if (!connect(app)) return 1;
  print_server(app);
  std::optional<TervolanDeviceList> list = fetch_list(app);
  if (!list) return 1;
  for (const TervolanDeviceEntry& entry : list->devices) {
    // Ids are compared as text, by the same rule as in find_device. If none matches, the loop
    // prints nothing, and the find_device call after it gives the warning and the exit code.
    if (options.device && *options.device != std::to_string(entry.id)) continue;
    std::string name = entry.display_name();
    // The star goes to an entry whose display name equals the remembered one, so it follows the
    // name and not the id.
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Device %c%d: mac = %s, name = '%s'%s\n",
                 name == list->remembered ? '*' : ' ', entry.id,
                 tervolan_printable(format_mac(entry.mac).value_or("")).c_str(),
                 tervolan_printable(name).c_str(),
                 entry.data_alert || entry.power_alert ? " ALERT " : "");
    if (options.device) {
      TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  data timestamp: %s\n",
                   tstamp_to_string(entry.timestamp, options.timestamp).c_str());
      // Four significant digits without trailing zeros: 87.456 is shown as 87.46% and 100 as 100%.
      TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  battery level: %.4g%%\n", entry.battery);
    }
  }
  if (!options.device) return 0;
  // This pointer refers to the local list, which lives until the function returns.
  const TervolanDeviceEntry* entry = find_device(*list, *options.device);
  if (!entry) return 1;
  std::optional<TervolanDeviceConfig> config = fetch_config(app, entry->id);
  if (!config) return 1;
  TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  description: '%s'\n",
               tervolan_printable(config->description).c_str());
  TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  update interval: %d\n", config->update_interval);
  TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  measure interval: %d\n", config->measure_interval);
  TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  rescan interval: %d\n", config->rescan_interval);
  TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  firmware: %s\n",
               tervolan_firmware_text(config->firmware).c_str());
  return 0;
}

int tervolan_cli_export(TervolanApplication& app, const TervolanCliOptions& options) {
  if (!connect(app)) return 1;
  std::optional<TervolanDeviceList> list = fetch_list(app);
  if (!list) return 1;
  // A device named in the options must be in the list for each kind of export, even for logs,
  // whose call below does not take the device.
  if (options.device && !find_device(*list, *options.device)) return 1;
  // Without a device option the export falls back to the one the list has selected, turned into
  // text like an option would be.
  std::string device = options.device.value_or(std::to_string(list->selected));
  TervolanExportStyle style{options.format, options.timestamp, options.dont_zap};
  TervolanExports& exports = app.exports();
  const TervolanCliOptions& o = options;
  bool ok = wait_for<bool>([&](auto done) {
    // Each case dereferences only the target option of its own mode. The default branch is the
    // logs export, since tervolan_cli_run_mode sends just Save, Battery and Logs here.
    switch (o.cli_mode) {
      case TERVOLAN_APPLICATION_CLI_MODE_Save:
        exports.save_data(*o.save, style, device, o.min_age, o.max_age, o.last, o.from_time,
                          o.to_time, done);
        break;
      case TERVOLAN_APPLICATION_CLI_MODE_Battery:
        exports.save_battery(*o.battery, style, device, o.min_age, o.max_age, o.last, o.from_time,
                             o.to_time, done);
        break;
      default:
        exports.save_logs(*o.logs, style, o.min_age, o.max_age, o.last, o.from_time, o.to_time, -1,
                          done);
        break;
    }
  });
  return ok ? 0 : 1;
}

int tervolan_cli_config(TervolanApplication& app, const TervolanCliOptions& o) {
  const TervolanDeviceEntry* entry = listed_device(app, o);
  if (!entry) return 1;
  // The current configuration is needed before the change: its old values appear in the trace, and
  // its name and description are sent back when the options give no new ones.
  std::optional<TervolanDeviceConfig> config = traced_config(app, entry->id);
  if (!config) return 1;
  // What the server has no value for is left out of the change, so that it stays unset (a
  // device without a name is listed by its MAC; an empty name would hide it).
  std::optional<std::string> name, description;
  // The stored values are the starting point and the options override them. With a stored name
  // "Attic", no stored description and only o.description given, the change carries "Attic" and
  // the new description.
  if (config->has_name) name = config->name;
  if (config->has_description) description = config->description;
  if (o.name) {
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  name: '%s' -> '%s'\n",
                 tervolan_printable(config->name).c_str(), tervolan_printable(*o.name).c_str());
    name = *o.name;
  }
  if (o.description) {
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  description: '%s' -> '%s'\n",
                 tervolan_printable(config->description).c_str(),
                 tervolan_printable(*o.description).c_str());
    description = *o.description;
  }
  // A negative interval means the option was not given, while 0 counts as given. A negative one
  // gets no trace line but is still handed to change() as it is.
  if (o.measure >= 0)
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  measure interval: %d -> %d\n", config->measure_interval,
                 o.measure);
  if (o.update >= 0)
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  update interval: %d -> %d\n", config->update_interval,
                 o.update);
  if (o.rescan >= 0)
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  rescan interval: %d -> %d\n", config->rescan_interval,
                 o.rescan);
  TervolanChangeOutcome outcome = wait_for<TervolanChangeOutcome>([&](auto done) {
    app.device_ops().change(config->id, name, description, o.update, o.measure, o.rescan,
                            o.permanent, nullptr, done);
  });
  return outcome.ok() ? 0 : 1;
}

int tervolan_cli_delete(TervolanApplication& app, const TervolanCliOptions& options) {
  const TervolanDeviceEntry* entry = listed_device(app, options);
  if (!entry) return 1;
  // Only the id is used for the removal, yet the fetch comes first: it puts the device's MAC in
  // the trace, and a failed fetch stops the deletion.
  std::optional<TervolanDeviceConfig> config = traced_config(app, entry->id);
  if (!config) return 1;
  TervolanResult result =
      wait_for<TervolanResult>([&](auto done) { app.device_ops().remove(config->id, done); });
  return failed(result) ? 1 : 0;
}

int tervolan_cli_usb_list(TervolanApplication& app, const TervolanCliOptions&) {
  std::vector<TervolanPortInfo> ports = app.ports().list();
  // Finding no ports is a valid answer and not an error, so the exit code stays 0. This mode works
  // without a server.
  if (ports.empty()) {
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "No serial ports found\n");
    return 0;
  }
  // g_settings_get_string returns a newly allocated string, which GCharPtr frees. The port with
  // this stored name gets the star.
  GCharPtr stored(g_settings_get_string(app.settings(), "usb-port"));
  for (const TervolanPortInfo& port : ports) {
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "%c %s\t%s\t%s\n", port.name == stored.get() ? '*' : ' ',
                 tervolan_printable(port.name).c_str(), tervolan_transport_name(port.transport),
                 tervolan_printable(port.description).c_str());
  }
  return 0;
}

namespace {

// What the sensor printed, for a terminal: line breaks kept, every other control character
// escaped, so that the sensor cannot steer the terminal.
std::string terminal_text(const std::string& text) {
  std::string shown;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    // On the last piece end is npos, so the count is huge and substr cuts it to what is left. For
    // "ok\nup" the pieces are "ok" from 0 and "up" from 3; a text ending in a line break gives an
    // empty last piece and keeps its break.
    shown += tervolan_printable(std::string_view(text).substr(start, end - start));
    if (end == std::string::npos) return shown;
    shown += '\n';
    start = end + 1;
  }
}

// The WiFi password: the first line of standard input, or typed unseen on the terminal.
std::optional<std::string> wifi_password(const TervolanCliOptions& options) {
  std::optional<std::string> password = options.wifi_pass_stdin
                                            ? tervolan_read_line(stdin)
                                            : tervolan_prompt_hidden("WiFi password: ");
  if (!password)
    warn(options.wifi_pass_stdin ? "No WiFi password on standard input"
                                 : "No terminal to ask for the WiFi password on; use "
                                   "--wifi-pass-stdin");
  else if (password->empty())
    warn("The WiFi password is empty");
  // An empty password counts as a missing one. Both have been warned about by now, so the caller
  // only tests the optional.
  if (!password || password->empty()) return std::nullopt;
  return password;
}

// The login the sensor posts with: a new sensor login from the server, or with --usb-own-login
// the person's own; nothing after a warning.
std::optional<TervolanSensorAuth> sensor_auth(TervolanApplication& app, bool own_login) {
  TervolanSensorLogin login =
      wait_for<TervolanSensorLogin>([&](auto done) { app.sensor().sensor_login(own_login, done); });
  switch (login.outcome) {
    case TervolanSensorLoginOutcome::kOk:
      return login.auth;
    case TervolanSensorLoginOutcome::kNoLogin:
      warn(
          "No login for the server is stored, so the sensor cannot be given one; give yours "
          "with --auth USER:PASSWORD (it is stored once the server accepts it)");
      break;
    case TervolanSensorLoginOutcome::kUnsupported:
      warn(
          "This server cannot make sensor logins (it is older than this client); to give the "
          "sensor your own login instead, add --usb-own-login");
      break;
    // This outcome adds no warning here and falls through to the empty result like the two above.
    case TervolanSensorLoginOutcome::kFailed:
      break;
  }
  return std::nullopt;
}

}  // namespace

int tervolan_cli_usb_setup(TervolanApplication& app, const TervolanCliOptions& options) {
  // The password is read first, so that a missing one ends the run before the server is searched
  // for or a sensor login is requested.
  std::optional<std::string> password = wifi_password(options);
  if (!password) return 1;
  // The sensor is told where the server is: find it first.
  if (!connect(app)) return 1;
  std::optional<TervolanSensorAuth> auth = sensor_auth(app, options.usb_own_login);
  if (!auth) return 1;
  // The port is opened after everything else has been obtained, so none of the earlier returns has
  // to close it.
  if (!app.open_usb(options.usb_port.value_or(""))) return 1;
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Setting up the sensor on %s\n",
               tervolan_printable(app.usb().port_name()).c_str());
  // Set before the setup is sent, so that the sensor's answers to it are shown too.
  app.usb().set_receiver([](const std::string& text) {
    fputs(terminal_text(text).c_str(), stdout);
    fflush(stdout);
  });
  bool ok = app.sensor().wifi_setup(*options.ssid, *password, false, *auth);
  // The sensor answers each line and reports joining the network: show that for a while.
  if (ok) {
    GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    GSourcePtr timer(g_timeout_source_new(kTervolanUsbSetupShowMs));
    g_source_set_callback(
        timer.get(),
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop.get(), nullptr);
    // A null context means the default one, which the loop above also uses; otherwise the timer
    // would not fire in it.
    g_source_attach(timer.get(), nullptr);
    // An unplugged sensor has nothing more to show.
    app.usb().set_lost([&loop] { g_main_loop_quit(loop.get()); });
    g_main_loop_run(loop.get());
    // When a lost sensor ended the loop, the timer is still attached and holds a bare pointer to
    // the loop. Destroying it keeps it from firing after the loop is freed; if it has already
    // fired, this does nothing.
    g_source_destroy(timer.get());
    // The callback refers to the loop of this block, so it is removed before the block ends and
    // before close_usb.
    app.usb().set_lost({});
  }
  // Reached whether or not the setup succeeded, so the port is closed in both cases.
  app.close_usb();
  fflush(stdout);
  return ok ? 0 : 1;
}

int tervolan_cli_run_mode(TervolanApplication& app, const TervolanCliOptions& options) {
  switch (options.cli_mode) {
    case TERVOLAN_APPLICATION_CLI_MODE_Info:
      return tervolan_cli_info(app, options);
    case TERVOLAN_APPLICATION_CLI_MODE_Save:
    case TERVOLAN_APPLICATION_CLI_MODE_Battery:
    case TERVOLAN_APPLICATION_CLI_MODE_Logs:
      return tervolan_cli_export(app, options);
    case TERVOLAN_APPLICATION_CLI_MODE_Config:
      return tervolan_cli_config(app, options);
    case TERVOLAN_APPLICATION_CLI_MODE_Delete:
      return tervolan_cli_delete(app, options);
    case TERVOLAN_APPLICATION_CLI_MODE_UsbList:
      return tervolan_cli_usb_list(app, options);
    case TERVOLAN_APPLICATION_CLI_MODE_UsbSetup:
      return tervolan_cli_usb_setup(app, options);
    // A mode that is not handled above ends with 1 and no message.
    default:
      return 1;
  }
}
