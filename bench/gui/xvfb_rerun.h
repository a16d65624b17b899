// Runs a GUI bench again under xvfb-run when it finds no display, so that it also measures on a
// headless machine. Header-only: each bench is a single file of its own.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

// Sets the environment variable `marker` (so that the second run does not try again) and
// replaces the process with `xvfb-run -a -s "-screen 0 1280x1024x24" argv...`. Returns -1 only
// when that is impossible (no xvfb-run, or exec failed); the caller then skips.
inline int tervolan_rerun_under_xvfb(char** argv, const char* marker) {
  gchar* xvfb_run = g_find_program_in_path("xvfb-run");
  if (!xvfb_run) return -1;
  g_setenv(marker, "1", TRUE);
  std::vector<char*> args = {xvfb_run, const_cast<char*>("-a"), const_cast<char*>("-s"),
                             const_cast<char*>("-screen 0 1280x1024x24")};
  for (char** a = argv; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  std::fflush(stdout);
  execv(xvfb_run, args.data());
  g_free(xvfb_run);
  return -1;
}
