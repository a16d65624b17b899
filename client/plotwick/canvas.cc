/*
 * Draws a plot in a GTK widget. The plot is held in a GObject property whose change signal hands
 * it to the renderer, so set_plot only has to write the property. GTK's draw signal leads to
 * render, which emits the size before drawing.
 */
#include "client/plotwick/canvas.h"

#include <glib.h>

PlotwickCanvas::PlotwickCanvas() : Glib::ObjectBase("PlotwickCanvas"), plot_(*this, "plot") {
  // The renderer follows the property, however it is set (also through g_object_set).
  property_plot().signal_changed().connect([this] { renderer_.set_plot(plot_.get_value()); });
  signal_draw().connect(sigc::mem_fun(*this, &PlotwickCanvas::on_draw_signal));
}

std::shared_ptr<PlotwickPlot> PlotwickCanvas::get_plot() const {
  return plot_.get_value();
}

void PlotwickCanvas::set_plot(const std::shared_ptr<PlotwickPlot>& plot) {
  // Compares pointers, so setting the same plot again after changing its contents notifies nobody.
  if (plot_.get_value() != plot) plot_.set_value(plot);
}

Glib::PropertyProxy<std::shared_ptr<PlotwickPlot>> PlotwickCanvas::property_plot() {
  return plot_.get_proxy();
}

void PlotwickCanvas::render(cairo_t* cr, int width, int height) {
  g_return_if_fail(cr != NULL);
  before_draw_.emit(width, height);
  renderer_.render(cr, width, height);
}

bool PlotwickCanvas::on_draw_signal(const Cairo::RefPtr<Cairo::Context>& cr) {
  render(cr->cobj(), get_allocated_width(), get_allocated_height());
  // False lets further draw handlers run.
  return false;
}

PlotwickCanvas* plotwick_canvas_new() {
  return Gtk::make_managed<PlotwickCanvas>();
}
