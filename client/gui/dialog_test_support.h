// Helpers for the dialogs' tests: run the main loop until a shown window has drawn, and write a
// window's picture into the artifact folder for people to look at.
#pragma once

#include <gtkmm/window.h>

#include <string>

// Runs the main loop until `window` is mapped and no event is pending (gives up after 2 s).
void tervolan_test_settle(Gtk::Window& window);

// Shows `window`, lets it draw and writes it to <artifact dir>/<name>.png; returns the path, or
// "" when the picture could not be written.
std::string tervolan_test_screenshot(Gtk::Window& window, const std::string& name);
