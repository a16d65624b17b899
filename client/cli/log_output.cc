/*
 * Replaces GLib's default log handler with one that formats through the core, writes message-level
 * text to standard output and flushes after each message; the verbose choice lives in a file-level
 * flag.
 */
#include "client/cli/log_output.h"

#include <cstdio>

#include "client/core/log_handler.h"

namespace {

bool verbose_output = false;

void handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  std::optional<std::string> text =
      tervolan_client_log_format(domain, level, message, verbose_output);
  if (!text) return;
  FILE* stream = (level & G_LOG_LEVEL_MESSAGE) ? stdout : stderr;
  fputs(text->c_str(), stream);
  fflush(stream);
}

}  // namespace

void tervolan_cli_log_install(bool verbose) {
  verbose_output = verbose;
  g_log_set_default_handler(handler, nullptr);
}
