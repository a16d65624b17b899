#include "server/core/log_handler.h"

#include <cstdio>
#include <cstring>

#include "server/core/options.h"
#include "server/core/server.h"

namespace {

TervolanServer* g_log_server = nullptr;
// The database connection is not shared across threads: lines logged elsewhere are printed.
GThread* g_log_thread = nullptr;

void handle_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
  std::optional<std::string> text = tervolan_log_format(level, message, TervolanOptions::verbose);
  if (!text) return;
  if (g_log_server && g_log_server->can_store_log() && g_thread_self() == g_log_thread) {
    g_log_server->log(level, text->c_str());
    return;
  }
  FILE* out = level == G_LOG_LEVEL_MESSAGE ? stdout : stderr;
  fprintf(out, "%s\n", text->c_str());
  fflush(out);
}

}  // namespace

void tervolan_log_handler_install() { g_log_set_default_handler(handle_log, nullptr); }

void tervolan_log_handler_set_server(TervolanServer* server) {
  g_log_server = server;
  g_log_thread = g_thread_self();
}

std::optional<std::string> tervolan_log_format(GLogLevelFlags level, const char* message,
                                               bool verbose) {
  if (level != G_LOG_LEVEL_WARNING && level != G_LOG_LEVEL_MESSAGE &&
      !(level == G_LOG_LEVEL_INFO && verbose))
    return std::nullopt;
  std::string text = level == G_LOG_LEVEL_WARNING ? "Warning: " : "";
  // Drop the source position: keep the second piece and, behind ": ", the third.
  const char* rest = message ? strstr(message, ": ") : nullptr;
  if (!rest) return text;
  rest += 2;
  const char* third = strstr(rest, ": ");
  if (!third) return text + rest;
  text.append(rest, third - rest);
  third += 2;
  const char* fourth = strstr(third, ": ");
  text.append(": ").append(third, fourth ? static_cast<size_t>(fourth - third) : strlen(third));
  return text;
}
