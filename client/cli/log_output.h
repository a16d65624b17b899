// Where the command line shows log messages: results on standard output, warnings and the
// verbose trace on standard error, each formatted by the core's rule (log_handler.h).
#pragma once

// Installs the handler for every log domain; info messages are shown when `verbose` is set.
void tervolan_cli_log_install(bool verbose);
