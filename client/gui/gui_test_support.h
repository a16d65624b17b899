// Helpers for the window tests: run the main loop, send a window-manager close, read accessible
// names, and draw a toplevel into a PNG under the artifact folder for people to look at.
#pragma once

#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <string>

// Runs the default main context for about `ms` milliseconds (layout, drawing, idle handlers).
void tervolan_test_pump(int ms = 50);
// Runs the main loop until `window` is mapped and no event is pending (gives up after 2 s).
void tervolan_test_settle(Gtk::Window& window);
// Delivers a window-manager close (delete event) to `window` as GTK's main loop would.
void tervolan_test_send_delete(Gtk::Window& window);
// Shows `window`, lets it draw and writes it to <artifact dir>/<name>.png; the path, or "" when
// the picture could not be written.
std::string tervolan_test_screenshot(Gtk::Window& window, const std::string& name);
// The accessible name of `widget`, or "" when it has none.
std::string tervolan_test_accessible_name(Gtk::Widget& widget);
