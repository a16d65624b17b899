// PlotwickCanvas: a GTK drawing area that draws one plot every time GTK asks it to. A thin
// layer over PlotwickRenderer: it reports its allocated size through "before-draw" (owners fit
// their frame views to it) and forwards the drawing.
#pragma once

#include <cairo.h>
#include <glibmm/property.h>
#include <gtkmm/drawingarea.h>

#include <memory>

#include "client/plotwick/plot.h"
#include "client/plotwick/renderer.h"

// A drawing area showing the plot held in its "plot" property.
class PlotwickCanvas : public Gtk::DrawingArea {
 public:
  PlotwickCanvas();

  // The plot drawn, or null.
  std::shared_ptr<PlotwickPlot> get_plot() const;
  // Replaces the plot drawn; notifies "plot" when it is a different one.
  void set_plot(const std::shared_ptr<PlotwickPlot>& plot);
  // The "plot" property.
  Glib::PropertyProxy<std::shared_ptr<PlotwickPlot>> property_plot();
  // "before-draw"(width, height): emitted first in every draw, also without a plot.
  sigc::signal<void, int, int>& signal_before_draw() { return before_draw_; }
  // The renderer, for its scale and mapping.
  const PlotwickRenderer& renderer() const { return renderer_; }
  // Emits "before-draw", then draws the plot into a width x height area of `cr`.
  void render(cairo_t* cr, int width, int height);

 private:
  bool on_draw_signal(const Cairo::RefPtr<Cairo::Context>& cr);

  Glib::Property<std::shared_ptr<PlotwickPlot>> plot_;
  sigc::signal<void, int, int> before_draw_;
  PlotwickRenderer renderer_;
};

// A new canvas without a plot, owned by the container it is added to.
PlotwickCanvas* plotwick_canvas_new();
