// The server program's start-up: options, server object, database, listener, timers, main loop.
#pragma once

#include <memory>

#include "server/core/server.h"

// Creates the server object with `settings` and its /api dispatcher, authentication and jobs
// wired in.
std::unique_ptr<TervolanServer> tervolan_server_new(TervolanSettings settings = {});

// The whole start-up; the result is the process exit status.
int tervolan_server_main(int argc, char** argv);
