// Helpers for the view tests: run the main loop for a while, send a window-manager close, and
// draw a toplevel into a PNG under the artifact folder.
#pragma once

#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <string>

// Runs the default main context for about `ms` milliseconds (layout, drawing, idle handlers).
void tervolan_test_pump(int ms = 50);
// Delivers a window-manager close (delete event) to `window` as GTK's main loop would.
void tervolan_test_send_delete(Gtk::Window& window);
// Draws `window` (shown and laid out) into TERVOLAN_ARTIFACT_DIR/`file_name`; false on failure.
bool tervolan_test_screenshot(Gtk::Window& window, const std::string& file_name);
// The accessible name of `widget`, or "" when it has none.
std::string tervolan_test_accessible_name(Gtk::Widget& widget);
