// The server's command line: the settings it gives (read through the settings table) and the
// flags that only steer this start.
#pragma once

#include <glib.h>

#include "server/core/settings.h"

struct TervolanCommandLine {
  // What the command line sets; the rest stays unset, for the stored rows and the defaults.
  TervolanSettings settings;
  bool save_config = false;
  bool console = false;
  bool version = false;
};

// Parses the command line into `out`. On a parse error returns false and sets `error`.
bool tervolan_options_parse(int& argc, char**& argv, TervolanCommandLine& out, GError** error);
