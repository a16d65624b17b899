// The application icon "tervolan", looked up beside the program (where the build and the
// install put tervolan.png and tervolan.svg) as well as in the icon theme.
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/icontheme.h>

#include <string>

// The icon at 48 pixels from `theme` with `program_dir` added to its search path (the window
// passes the default theme); null, after the warning "Could not load application icon: ...",
// when it cannot be loaded.
Glib::RefPtr<Gdk::Pixbuf> tervolan_load_app_icon(const Glib::RefPtr<Gtk::IconTheme>& theme,
                                                 const std::string& program_dir);
