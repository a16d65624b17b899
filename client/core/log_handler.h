// How the client shows log messages: the source position is cut off, warnings get "Warning: ",
// and only warnings, results and (when asked for) traces are shown. Where they go is the front
// end's business (client/cli prints them, the window appends them to its console).
#pragma once

#include <glib.h>

#include <optional>
#include <string>

// The text shown for one message, or nothing when the message is dropped (libsoup's domain,
// error, critical and debug levels, info without `verbose`).
std::optional<std::string> tervolan_client_log_format(const char* domain, GLogLevelFlags level,
                                                      const char* message, bool verbose);
