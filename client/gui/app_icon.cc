/*
 * Loads the program's icon from an icon theme, turning a failed load into a logged warning and a
 * null pointer, so the caller can go on without an icon.
 */
#include "client/gui/app_icon.h"

#include "common/log.h"

Glib::RefPtr<Gdk::Pixbuf> tervolan_load_app_icon(const Glib::RefPtr<Gtk::IconTheme>& theme,
                                                 const std::string& program_dir) {
  g_return_val_if_fail(bool(theme), Glib::RefPtr<Gdk::Pixbuf>());
  theme->append_search_path(program_dir);
  try {
    return theme->load_icon("tervolan", 48);
  } catch (const Glib::Error& error) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Could not load application icon: %s\n",
                 error.what().c_str());
    return {};
  }
}
