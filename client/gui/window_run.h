// The graphical mode: builds the main window over the client core and runs until it is closed.
#pragma once

#include <gio/gio.h>

#include "client/cli/options.h"

// Runs the window with `settings` (taken over); the exit status.
int tervolan_window_run(GSettings* settings, const TervolanCliOptions& options, int argc,
                        char** argv);
