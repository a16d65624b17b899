// The server's process-wide log handler: strips the source position from every message and stores
// kept lines in `server_logs`, or prints them while no database can take them.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

class TervolanServer;

// Installs the handler as GLib's default log handler.
void tervolan_log_handler_install();
// Points the handler at `server` (nullptr: print everything).
void tervolan_log_handler_set_server(TervolanServer* server);

// The text stored or printed for `message` at `level`, or nothing when the line is dropped.
std::optional<std::string> tervolan_log_format(GLogLevelFlags level, const char* message,
                                               bool verbose);
