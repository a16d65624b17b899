// Logging through GLib with the source position in front of every message of our own.
//
// The programs' log handlers cut everything up to the first ": ", so G_STRLOC (which holds no
// ": ") never reaches a screen, a console page or the server's log table.
#pragma once

#include <glib.h>

// Logs a printf-style message at `level` (G_LOG_LEVEL_WARNING, _MESSAGE or _INFO).
#define TERVOLAN_LOG(level, ...) tervolan_log_at(level, G_STRLOC ": " __VA_ARGS__)

// Internal: keeps the format string a literal so the compiler checks its arguments.
#define tervolan_log_at(level, fmt, ...) g_log(G_LOG_DOMAIN, level, fmt __VA_OPT__(, ) __VA_ARGS__)
