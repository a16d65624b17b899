// The program's start: options, the mode, the settings and the core, then the command-line mode
// (or, once it exists, the window).
#pragma once

#include <gio/gio.h>

#include "client/cli/options.h"

// The graphical mode: runs the window with the settings (taken over); the exit status.
using TervolanWindowRun = int (*)(GSettings* settings, const TervolanCliOptions& options, int argc,
                                  char** argv);

// The whole run of `tervolan`; the exit status. Without `window` there is no graphical mode.
int tervolan_main(int argc, char** argv, TervolanWindowRun window = nullptr);
