// How the client shows log messages: the source position is cut off, warnings get "Warning: ",
// results go to standard output and warnings and traces to standard error, or all of them to the
// console page once the window exists.
#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <string>

// The text shown for one message, or nothing when the message is dropped (libsoup's domain,
// error, critical and debug levels, info without `verbose`).
std::optional<std::string> tervolan_client_log_format(const char* domain, GLogLevelFlags level,
                                                      const char* message, bool verbose);

// Where shown messages go; a console sink returns false while there is no console.
using TervolanConsoleSink = std::function<bool(const std::string& text)>;

// Installs the client's handler as the default for every domain; info messages are shown while
// --verbose is set.
void tervolan_client_log_install();

// Sends shown messages to the console while `console` accepts them (graphical mode).
void tervolan_client_log_set_console(TervolanConsoleSink console);
