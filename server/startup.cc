#include "server/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/c_ptr.h"
#include "common/log.h"
#include "server/api/auth.h"
#include "server/api/dispatcher.h"
#include "server/api/static_files.h"
#include "server/core/log_handler.h"
#include "server/core/options.h"
#include "server/jobs/alerts.h"
#include "server/jobs/cleanup.h"
#include "server/jobs/firmware.h"
#include "server/service/service_host.h"

namespace {

TervolanServer* g_service_server = nullptr;

// The service runs the loop on a thread of the service manager's; log lines are stored from the
// thread that runs the loop, so the log handler follows it there.
void service_main_loop() {
  tervolan_log_handler_set_server(g_service_server);
  tervolan_main_loop();
}

}  // namespace

std::unique_ptr<TervolanServer> tervolan_server_new(TervolanSettings settings) {
  auto server = std::make_unique<TervolanServer>(std::move(settings));
  tervolan_api_install(*server);
  tervolan_static_install(*server);
  tervolan_auth_install(*server);
  // The cleanup runs in slices; the firmware update follows once it has ended. A tick that
  // finds the previous run still going starts nothing.
  auto cleanup = std::make_shared<TervolanCleanup>(*server);
  server->cron_job = [cleanup](TervolanServer& s) { cleanup->start([&s] { update_fw(s); }); };
  server->alert_job = [](TervolanServer& s) { check_alerts(s); };
  return server;
}

int tervolan_server_main(int argc, char** argv) {
  tervolan_log_handler_install();
  // Lines a peer may cause at once before the limit applies; test suites that read the log for
  // many lines of their own raise it.
  if (const char* burst = g_getenv("TERVOLAN_LOG_BURST")) {
    TervolanLogLimiter::Rules rules;
    gint64 value = g_ascii_strtoll(burst, nullptr, 10);
    if (value > 0) {
      rules.burst = value;
      tervolan_log_set_limits(rules);
    }
  }
  const char* program = argc > 0 ? argv[0] : "tervoland";
  GError* error = nullptr;
  TervolanCommandLine command_line;
  if (!tervolan_options_parse(argc, argv, command_line, &error)) {
    GErrorPtr owner(error);
    fprintf(stderr, "%s\n", error_text(error));
    fprintf(stderr, "Run '%s --help' for a list of available options.\n", program);
    return 1;
  }
  if (command_line.version) {
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "tervoland v%s", kTervolanVersion);
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE,
                 "Environmental sensor server: stores readings, serves them and mails alerts");
    return 0;
  }

  // The server lives until the process ends; the log handler keeps pointing at it.
  TervolanServer* server = tervolan_server_new(std::move(command_line.settings)).release();
  tervolan_log_handler_set_server(server);
  if (!server->open_db()) exit(1);
  if (command_line.save_config) server->store_config();
  if (!server->start(&error)) {
    GErrorPtr owner(error);
    fprintf(stderr, "Error starting REST server: %s\n", error_text(error));
    exit(1);
  }
  // Not a log line: the log goes to the database, and whoever started us wants to know this.
  printf("tervoland listening on port %d (IPv4 and IPv6)\n", server->settings().port);
  fflush(stdout);
  if (is_windows() && !command_line.console) {
    g_service_server = server;
    tervolan_service_set_main_loop(service_main_loop);
    run_service();
  } else {
    tervolan_main_loop();
  }
  return 0;
}
