/*
 * Starts GTK, builds the window, then the client core on top of it, and runs the main loop until
 * the window closes. The inner block ends the core while the window it was built on still exists.
 */
#include "client/gui/window_run.h"

#include <gtkmm/main.h>

#include "client/core/http_soup.h"
#include "client/gui/main_window.h"
#include "common/c_ptr.h"
#include "common/log.h"

int tervolan_window_run(GSettings* settings, const TervolanCliOptions& options, int argc,
                        char** argv) {
  // Without a display there is no window; say so instead of letting GTK end the process.
  if (!gtk_init_check(&argc, &argv)) {
    // The settings are taken over by this function, and no application exists yet to hold them.
    g_object_unref(settings);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "Cannot open a display for the window; use a command-line option (see --help)\n");
    return 1;
  }
  Gtk::Main kit(argc, argv);
  GCharPtr path(g_file_read_link("/proc/self/exe", nullptr));
  // Falls back on argv[0] when the link cannot be read.
  GCharPtr dir(g_path_get_dirname(path ? path.get() : argv[0]));
  TervolanMainWindow window(dir.get());
  tervolan_console_log_install(&window.console_page().console(), options.verbose);
  {
    TervolanApplication app(settings, tervolan_http_soup_new(), window);
    app.devices().set_dont_zap(options.dont_zap);
    window.attach(app);
    kit.run(window);
  }
  // The log must let go of the console widget before the window is destroyed.
  tervolan_console_log_install(nullptr, options.verbose);
  return 0;
}
