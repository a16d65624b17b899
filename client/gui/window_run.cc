#include "client/gui/window_run.h"

#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include "client/core/application.h"
#include "client/core/http_soup.h"
#include "common/log.h"

int tervolan_window_run(GSettings* settings, const TervolanCliOptions& options, int argc,
                        char** argv) {
  // Without a display there is no window; say so instead of letting GTK end the process.
  if (!gtk_init_check(&argc, &argv)) {
    g_object_unref(settings);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "Cannot open a display for the window; use a command-line option (see --help)\n");
    return 1;
  }
  Gtk::Main kit(argc, argv);
  TervolanCoreListener listener;
  TervolanApplication app(settings, tervolan_http_soup_new(), listener);
  app.devices().set_dont_zap(options.dont_zap);
  Gtk::Window window;
  window.set_title("Tervolan");
  window.set_default_size(600, 550);
  app.follow_servers();
  app.start_timer();
  app.find_server(false, [](TervolanConnection::TestOutcome) {});
  kit.run(window);
  return 0;
}
