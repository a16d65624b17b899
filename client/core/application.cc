#include "client/core/application.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/core/cli_options.h"
#include "client/core/json_reader.h"
#include "client/core/log_handler.h"
#include "client/core/settings.h"
#include "common/log.h"

namespace {

const char* kLegalNotice =
    "Copyright (C) the Tervolan developers. This is free software; see the licence for copying "
    "conditions. There is NO warranty.\n";

// The running executable's path, when the system reports it.
std::optional<std::string> get_full_path() {
  GCharPtr path(g_file_read_link("/proc/self/exe", nullptr));
  if (!path || strlen(path.get()) > 260) return std::nullopt;
  return std::string(path.get());
}

}  // namespace

TervolanApplication::TervolanApplication() = default;

TervolanApplication::~TervolanApplication() {
  tervolan_client_log_set_console(nullptr);
  if (settings_) g_signal_handlers_disconnect_by_data(settings_.get(), this);
  if (poll_source_) g_source_remove(poll_source_);
  if (scan_) g_source_remove(scan_->source);
}

bool TervolanApplication::get_in_gui_mode() const {
  return TervolanCliOptions::cli_mode == TERVOLAN_APPLICATION_CLI_MODE_None;
}

int TervolanApplication::run(int argc, char** argv) {
  std::optional<std::string> path = get_full_path();
  GCharPtr dir(g_path_get_dirname(path ? path->c_str() : argv[0]));
  program_dir_ = dir.get();
  tervolan_client_log_install();
  // Option texts (names, descriptions) arrive in the terminal's character set; without the
  // user's locale GLib takes them as ASCII and refuses anything else. Numbers keep the C form.
  setlocale(LC_CTYPE, "");

  GError* raw = nullptr;
  if (!tervolan_cli_parse(argc, argv, &raw)) {
    GErrorPtr error(raw);
    fprintf(stderr, "%s\n", error_text(raw));
    fprintf(stderr, "Run '%s --help' for a list of available options.\n", argv[0]);
    return 1;
  }
  // A date that does not parse would silently widen the export window: say so and stop.
  if (std::optional<std::string> bad = tervolan_cli_parse_dates()) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Failed parsing date %s\n", bad->c_str());
    return 1;
  }
  tervolan_cli_default_window();
  if (TervolanCliOptions::version) {
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "tervolan v%s\n", kTervolanClientVersion);
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "%s", kLegalNotice);
    return 0;
  }
  TervolanApplicationCliMode mode = tervolan_cli_choose_mode();
  if (tervolan_cli_mode_needs_device(mode) && !TervolanCliOptions::device) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "No device selected\n");
    return 1;
  }
  if (get_in_gui_mode() && !gui_factory_) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "This build has no graphical mode; use a command-line option (see --help)\n");
    return 1;
  }

  if (!open_settings(program_dir_)) return 1;
  apply_connection_options();
  create_session();
  int interval = std::max(1, g_settings_get_int(settings(), "update-interval"));
  poll_source_ = timer_id_ =
      g_timeout_add(static_cast<guint>(interval) * 1000, on_timeout_cb, this);

  GCharPtr address(g_settings_get_string(settings(), "rest-addr"));
  if (!resolve_and_test(address.get())) {
    g_settings_sync();
    return 1;
  }

  if (get_in_gui_mode()) {
    gui_ = gui_factory_(*this);
    tervolan_client_log_set_console(
        [this](const std::string& text) { return gui_ && gui_->console_append(text); });
    int status = gui_->run(argc, argv);
    g_settings_sync();
    return status;
  }
  // The command line does not wait for the timer: a server that failed its test is looked for
  // at once, and a scan that finds nothing ends the run.
  if (!server_found_ && !scan_lan()) {
    g_settings_sync();
    return 1;
  }
  int status = cli_run();
  g_settings_sync();
  return status;
}

bool TervolanApplication::resolve_and_test(const char* address) {
  GObjectPtr<GResolver> resolver(g_resolver_get_default());
  GError* raw = nullptr;
  GList* addresses = g_resolver_lookup_by_name_with_flags(
      resolver.get(), address, G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY, nullptr, &raw);
  if (!addresses) {
    GErrorPtr error(raw);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", error_text(raw));
    return false;
  }
  test_server(G_INET_ADDRESS(addresses->data));
  g_resolver_free_addresses(addresses);
  return true;
}

int TervolanApplication::cli_run() {
  main_loop_.reset(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(main_loop_.get());
  return 0;
}

void TervolanApplication::cli_exit(int status) {
  if (main_loop_) g_main_loop_quit(main_loop_.get());
  if (status != 0) {
    g_settings_sync();
    exit(status);
  }
}

void TervolanApplication::cli_fail() {
  if (!get_in_gui_mode()) cli_exit(1);
}

JsonNodePtr TervolanApplication::parse_reply(const TervolanReply& reply) {
  JsonNodePtr root = tervolan_json_parse(reply.body);
  if (!root) cli_fail();
  return root;
}

bool TervolanApplication::on_timeout() {
  if (!server_found_) {
    scan_lan();
  } else if (get_in_gui_mode() && gui_) {
    std::optional<std::string> id = gui_->devices_active_id();
    get_current_data(id);
    get_current_battery(id);
  }
  return true;
}

gboolean TervolanApplication::on_timeout_cb(gpointer self) {
  return static_cast<TervolanApplication*>(self)->on_timeout() ? G_SOURCE_CONTINUE
                                                               : G_SOURCE_REMOVE;
}

bool TervolanApplication::open_settings(const std::string& program_dir) {
  GSettings* settings = tervolan_settings_open(program_dir);
  if (!settings) return false;
  settings_.reset(settings);
  g_signal_connect(settings, "changed", G_CALLBACK(on_settings_changed), this);
  return true;
}

void TervolanApplication::on_settings_changed(GSettings*, const char* key, gpointer self) {
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Key '%s' changed\n", key);
  if (g_str_equal(key, "rest-pass"))
    static_cast<TervolanApplication*>(self)->auth_prompted_ = false;
}

void TervolanApplication::apply_connection_options() {
  using O = TervolanCliOptions;
  if (O::port > 0) g_settings_set_int(settings(), "rest-port", O::port);
  if (O::server) g_settings_set_string(settings(), "rest-addr", O::server->c_str());
  if (O::auth) {
    TervolanAuthParts parts = tervolan_split_auth(*O::auth);
    g_settings_set_string(settings(), "rest-user", parts.user.c_str());
    if (parts.password) g_settings_set_string(settings(), "rest-pass", parts.password->c_str());
  }
}

void TervolanApplication::create_session() {
  session_.reset(soup_session_new());
  // Credentials travel in a header of our own; a refused login must come back as a 401 reply.
  soup_session_remove_feature_by_type(session(), SOUP_TYPE_AUTH_MANAGER);
  int interval = g_settings_get_int(settings(), "update-interval");
  if (interval > 1) soup_session_set_timeout(session(), static_cast<guint>(interval - 1));
}
