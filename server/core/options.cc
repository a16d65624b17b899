#include "server/core/options.h"

#include <cstdlib>
#include <utility>

#include "common/c_ptr.h"

void TervolanOptions::reset() {
  db_path = "tervoland.db";
  port = max_data_age = cron_interval = 0;
  max_summary_age.reset();
  www_path.reset();
  save_config = console = verbose = version = false;
  smtp_server.reset();
  email_from.reset();
  email_to.reset();
  firmware_url.reset();
  synchronous.reset();
  auto_register = true;
  start_www_path.reset();
}

void TervolanOptions::apply_defaults() {
  if (port == 0) port = kTervolanDefaultPort;
  if (cron_interval == 0) cron_interval = kTervolanDefaultCronInterval;
  if (max_data_age == 0) max_data_age = kTervolanDefaultMaxDataAge;
  if (!www_path) www_path = kTervolanDefaultWwwPath;
}

void TervolanOptions::remember_start_www_path() {
  // Resolved now, so a symbolic link changed later cannot widen what the API may reach.
  CPtr<char, free> real(realpath(www_path.value_or(kTervolanDefaultWwwPath).c_str(), nullptr));
  start_www_path = real ? std::string(real.get()) : www_path.value_or(kTervolanDefaultWwwPath);
}

bool tervolan_options_parse(int& argc, char**& argv, GError** error) {
  gchar* db_path = nullptr;
  gchar* www_path = nullptr;
  gchar* firmware_url = nullptr;
  gchar* synchronous = nullptr;
  gboolean save_config = FALSE, console = FALSE, verbose = FALSE, version = FALSE;
  int port = 0, max_data_age = 0, cron_interval = 0, max_summary_age = -1;

  const GOptionEntry entries[] = {
      {"db-path", 'd', 0, G_OPTION_ARG_STRING, &db_path, "Path to the database", "FILE"},
      {"port", 'p', 0, G_OPTION_ARG_INT, &port, "Set server port", "PORT"},
      {"max-data-age", 'x', 0, G_OPTION_ARG_INT, &max_data_age,
       "Maximum age of data to preserve (sec)", "AGE"},
      {"max-summary-age", 0, 0, G_OPTION_ARG_INT, &max_summary_age,
       "Maximum age of the hourly summaries to preserve (sec; 0 keeps them forever) [10 years]",
       "AGE"},
      {"cron-interval", 'c', 0, G_OPTION_ARG_INT, &cron_interval, "Set cron interval (sec)", "INT"},
      {"www-path", 'w', 0, G_OPTION_ARG_STRING, &www_path,
       "Path to the WWW root of the static contents", "FILE"},
      {"save-config", 'S', 0, G_OPTION_ARG_NONE, &save_config,
       "Permanently save settings from command line", nullptr},
      {"console", 's', 0, G_OPTION_ARG_NONE, &console,
       "Under Windows, run as a console application (not a service)", nullptr},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose, "Verbose operation", nullptr},
      {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print version info and exit", nullptr},
      {"firmware-url", 0, 0, G_OPTION_ARG_STRING, &firmware_url,
       "Base URL of the firmware download server (https://host[:port])", "URL"},
      {"synchronous", 0, 0, G_OPTION_ARG_STRING, &synchronous,
       "When an answered write is safe on disk: normal (from a crash of the server) or full (from "
       "a power cut too; slower)",
       "MODE"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  GOptionContextPtr context(g_option_context_new(nullptr));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  g_option_context_set_help_enabled(context.get(), TRUE);
  bool ok = g_option_context_parse(context.get(), &argc, &argv, error);
  GCharPtr db_path_owner(db_path), www_path_owner(www_path), firmware_url_owner(firmware_url);
  GCharPtr synchronous_owner(synchronous);
  if (!ok) return false;
  if (synchronous && !tervolan_synchronous_valid(synchronous)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "Invalid value '%s' for --synchronous (normal or full)", synchronous);
    return false;
  }
  // The cleanup deletes what is older than now − max-data-age: a negative age would take every
  // row with it, and a negative interval would run the jobs every second.
  for (auto [name, value] :
       {std::pair{"--max-data-age", max_data_age}, std::pair{"--cron-interval", cron_interval}}) {
    if (value < 0) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Negative value %d for %s",
                  value, name);
      return false;
    }
  }

  if (max_summary_age < -1) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "Negative value %d for --max-summary-age", max_summary_age);
    return false;
  }

  if (max_summary_age >= 0) TervolanOptions::max_summary_age = max_summary_age;
  if (db_path) TervolanOptions::db_path = db_path;
  if (www_path) TervolanOptions::www_path = www_path;
  if (firmware_url) TervolanOptions::firmware_url = firmware_url;
  if (synchronous) TervolanOptions::synchronous = synchronous;
  TervolanOptions::port = port;
  TervolanOptions::max_data_age = max_data_age;
  TervolanOptions::cron_interval = cron_interval;
  TervolanOptions::save_config = save_config;
  TervolanOptions::console = console;
  TervolanOptions::verbose = verbose;
  TervolanOptions::version = version;
  return true;
}
