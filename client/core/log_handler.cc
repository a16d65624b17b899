#include "client/core/log_handler.h"

#include "common/c_ptr.h"

std::optional<std::string> tervolan_client_log_format(const char* domain, GLogLevelFlags level,
                                                      const char* message, bool verbose) {
  if (g_strcmp0(domain, "libsoup") == 0) return std::nullopt;
  bool warning = level & G_LOG_LEVEL_WARNING;
  bool shown = warning || (level & G_LOG_LEVEL_MESSAGE) || (verbose && (level & G_LOG_LEVEL_INFO));
  if (!shown) return std::nullopt;
  std::string text = warning ? "Warning: " : "";
  // Field one is the source position; only the next two fields are shown.
  GStrvPtr fields(g_strsplit(message ? message : "", ": ", -1));
  guint count = g_strv_length(fields.get());
  if (count >= 2) text += fields.get()[1];
  if (count >= 3) text += std::string(": ") + fields.get()[2];
  // Further fields are not shown; the line end they carried is kept, so that the next message
  // does not run on in the same line.
  if (count > 3 && g_str_has_suffix(message, "\n")) text += '\n';
  return text;
}
