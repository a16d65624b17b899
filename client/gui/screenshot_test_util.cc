/*
 * Lets a view test act on a real GTK window without a user: it turns the main loop for a while,
 * injects a close event, renders the window to a PNG and reads accessible names.
 */
#include "client/gui/screenshot_test_util.h"

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <glib/gstdio.h>
#include <glibmm/main.h>

void tervolan_test_pump(int ms) {
  const gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
  auto context = Glib::MainContext::get_default();
  while (g_get_monotonic_time() < end) {
    if (!context->iteration(false)) g_usleep(1000);
  }
}

void tervolan_test_send_delete(Gtk::Window& window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // Freeing the event drops a reference on its window, so it needs one of its own. The window must
  // be realized, or get_window() has nothing to give.
  event->any.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

bool tervolan_test_screenshot(Gtk::Window& window, const std::string& file_name) {
  if (g_mkdir_with_parents(TERVOLAN_ARTIFACT_DIR, 0755) != 0) return false;
  tervolan_test_pump(200);
  const int width = window.get_allocated_width();
  const int height = window.get_allocated_height();
  // GTK reports 1x1 for a widget that has not been laid out yet.
  if (width <= 1 || height <= 1) return false;
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
  surface->flush();
  surface->write_to_png(std::string(TERVOLAN_ARTIFACT_DIR) + "/" + file_name);
  return true;
}

std::string tervolan_test_accessible_name(Gtk::Widget& widget) {
  auto accessible = widget.get_accessible();
  return accessible ? std::string(accessible->get_name()) : std::string();
}
