#include "client/gui/gui_test_support.h"

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <glib/gstdio.h>
#include <glibmm/main.h>
#include <gtkmm/main.h>

namespace {

// The file chooser stores its view settings through GSettings; in tests they stay in memory, so
// a test run never writes the user's own settings (nor needs a session bus for them).
const bool kSettingsInMemory = g_setenv("GSETTINGS_BACKEND", "memory", true);

}  // namespace

void tervolan_test_pump(int ms) {
  const gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
  auto context = Glib::MainContext::get_default();
  while (g_get_monotonic_time() < end) {
    if (!context->iteration(false)) g_usleep(1000);
  }
}

void tervolan_test_send_delete(Gtk::Window& window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void tervolan_test_settle(Gtk::Window& window) {
  gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline) {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    if (!window.get_visible() || window.get_mapped()) break;
    g_usleep(5000);
  }
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

std::string tervolan_test_screenshot(Gtk::Window& window, const std::string& name) {
  window.show();
  tervolan_test_settle(window);
  int width = window.get_allocated_width();
  int height = window.get_allocated_height();
  if (width <= 1 || height <= 1) return "";
  // Drawing the widget tree ourselves gives the same picture with or without a compositor.
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
  surface->flush();
  g_mkdir_with_parents(TERVOLAN_ARTIFACT_DIR, 0755);
  std::string path = std::string(TERVOLAN_ARTIFACT_DIR) + "/" + name + ".png";
  try {
    surface->write_to_png(path);
  } catch (const std::exception&) {
    return "";
  }
  return path;
}

std::string tervolan_test_accessible_name(Gtk::Widget& widget) {
  auto accessible = widget.get_accessible();
  return accessible ? std::string(accessible->get_name()) : std::string();
}
