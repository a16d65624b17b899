#include "client/cli/run.h"

#include <clocale>
#include <cstdio>

#include "client/cli/log_output.h"
#include "client/cli/modes.h"
#include "client/cli/prompt.h"
#include "client/core/http_soup.h"
#include "client/core/settings.h"
#include "common/log.h"

namespace {

const char* kLegalNotice =
    "Copyright (C) the Tervolan developers. This is free software; see the licence for copying "
    "conditions. There is NO warranty.\n";

// The command line's side of the core: a refused login asks on the terminal and tries once more.
class CliListener : public TervolanCoreListener {
 public:
  void attach(TervolanConnection* connection) { connection_ = connection; }

  bool login_needed() override {
    if (!connection_) return false;
    TervolanCredentials typed = tervolan_prompt_credentials();
    connection_->set_credentials(typed.user.value_or(connection_->user()),
                                 typed.password.value_or(connection_->password()));
    return true;
  }

 private:
  TervolanConnection* connection_ = nullptr;
};

// The directory of the running program, where its settings schema is looked for first.
std::string program_dir(const char* argv0) {
  GCharPtr path(g_file_read_link("/proc/self/exe", nullptr));
  GCharPtr dir(g_path_get_dirname(path ? path.get() : argv0));
  return dir.get();
}

TervolanConnectionOverrides overrides_of(const TervolanCliOptions& options) {
  TervolanConnectionOverrides overrides;
  overrides.address = options.server;
  if (options.port > 0) overrides.port = options.port;
  if (options.auth) {
    TervolanAuthParts parts = tervolan_split_auth(*options.auth);
    overrides.user = parts.user;
    overrides.password = parts.password;
  }
  return overrides;
}

}  // namespace

int tervolan_main(int argc, char** argv, TervolanWindowRun window) {
  // Option texts (names, descriptions) arrive in the terminal's character set; without the
  // user's locale GLib takes them as ASCII. Numbers keep the C form.
  setlocale(LC_CTYPE, "");
  tervolan_cli_log_install(false);
  TervolanCliError error;
  std::optional<TervolanCliOptions> parsed = tervolan_cli_parse(argc, argv, &error);
  if (!parsed) {
    if (error.bad_date) {
      // A date that does not parse would silently widen the export window: say so and stop.
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Failed parsing date %s\n", error.text.c_str());
    } else {
      fprintf(stderr, "%s\n", error.text.c_str());
      fprintf(stderr, "Run '%s --help' for a list of available options.\n", argv[0]);
    }
    return 1;
  }
  const TervolanCliOptions& options = *parsed;
  tervolan_cli_log_install(options.verbose);
  if (options.version) {
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "tervolan v%s\n", kTervolanClientVersion);
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "%s", kLegalNotice);
    return 0;
  }
  if (tervolan_cli_mode_needs_device(options.cli_mode) && !options.device) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "No device selected\n");
    return 1;
  }
  if (options.cli_mode == TERVOLAN_APPLICATION_CLI_MODE_None && !window) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "This build has no graphical mode; use a command-line option (see --help)\n");
    return 1;
  }
  GSettings* settings = tervolan_settings_open(program_dir(argv[0]));
  if (!settings) return 1;
  // The sensor's port is chosen once, before anything may open it.
  TervolanApplication::scan_usb(settings, *tervolan_system_ports());
  if (options.cli_mode == TERVOLAN_APPLICATION_CLI_MODE_None) {
    int status = window(settings, options, argc, argv);
    g_settings_sync();
    return status;
  }
  int status;
  {
    CliListener listener;
    TervolanApplication app(settings, tervolan_http_soup_new(), listener);
    listener.attach(&app.connection());
    app.connection().set_overrides(overrides_of(options));
    app.devices().set_dont_zap(options.dont_zap);
    status = tervolan_cli_run_mode(app, options);
  }
  g_settings_sync();
  return status;
}
