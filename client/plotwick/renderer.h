// Draws a plot tree with cairo on any cairo context: an image surface in tests, benchmarks and
// PNG export, a widget's context inside PlotwickCanvas. Axes and legends are laid out while they
// are drawn; every draw recomputes everything from the tree.
#pragma once

#include <cairo.h>

#include <memory>
#include <string>

#include "client/plotwick/graph.h"
#include "client/plotwick/mapping.h"
#include "client/plotwick/plot.h"
#include "client/plotwick/quark.h"
#include "client/plotwick/records.h"

// Renders one plot; keeps only the plot and the scale of the last draw.
class PlotwickRenderer {
 public:
  // Character size 1.0 in viewport units.
  double font_factor = 0.027;
  // Line width 1.0 in viewport units.
  double line_width_factor = 0.0015;

  // The plot drawn, or null.
  const std::shared_ptr<PlotwickPlot>& get_plot() const { return plot_; }
  // Replaces the plot drawn (null draws nothing).
  void set_plot(std::shared_ptr<PlotwickPlot> plot) { plot_ = std::move(plot); }
  // The viewport-to-device mapping of the last draw.
  const PlotwickCanvasMapping& mapping() const { return mapping_; }

  // Adopts the shorter side of a positive width x height as the scale.
  void update_transform(int width, int height) { mapping_.update(width, height); }
  // The pixel position of a viewport point.
  PlotwickCanvasDPoint vp_to_dp(const PlotwickVPoint& vp) const { return mapping_.vp_to_dp(vp); }
  // The viewport point of a pixel position.
  PlotwickVPoint dp_to_vp(const PlotwickCanvasDPoint& dp) const { return mapping_.dp_to_vp(dp); }

  // Makes `pen`'s colour and alpha the source; needs a plot for its colour table.
  void set_pen(cairo_t* cr, const PlotwickPen& pen) const;
  // Makes `line`'s pen the source and its width the line width.
  void set_line(cairo_t* cr, const PlotwickLine& line) const;
  // Appends the viewport rectangle `v` to the path.
  void rectangle(cairo_t* cr, const PlotwickARectangle& v) const;
  // Appends a segment from `vp1` to `vp2` to the path.
  void line(cairo_t* cr, const PlotwickVPoint& vp1, const PlotwickVPoint& vp2) const;
  // Shows `text` aligned on `vp` (or only measures it) and returns its ink box in viewport
  // coordinates.
  PlotwickARectangle show_text(cairo_t* cr, const PlotwickVPoint& vp, const std::string& text,
                               double size, PlotwickHAlign halign, PlotwickVAlign valign,
                               bool measure_only) const;
  // Draws the marker `sym` centred on `vp`.
  void render_sym(cairo_t* cr, const PlotwickSymbol& sym, const PlotwickVPoint& vp) const;

  // Paints the background and draws every visible frame into a width x height area.
  void render(cairo_t* cr, int width, int height);
  // Draws a frame's box, its graphs and texts, then its legend.
  void render_frame(cairo_t* cr, PlotwickFrame& frame);
  // Draws a graph's sets and axis grids and enters its sets with a legend text in the legend.
  void render_graph(cairo_t* cr, PlotwickGraph& graph);
  // Draws the visible axes of an axis grid.
  void render_axis_grid(cairo_t* cr, PlotwickAxisGrid& agrid);
  // Draws a set's polyline and markers, clipped to its frame.
  void render_set(cairo_t* cr, PlotwickSet& set);
  // Draws a text on its parent's bounding box.
  void render_text(cairo_t* cr, PlotwickText& text);
  // Draws an axis line, ticks, labels and annotations, collecting the axis's box.
  void render_axis(cairo_t* cr, PlotwickAxis& axis);
  // Draws a legend box with one row per entry; nothing when hidden or without entries.
  void render_legend(cairo_t* cr, PlotwickLegendBox& legend);
  // One layout pass of a legend: measuring only, or drawing the box and the rows.
  void render_legend_pass(cairo_t* cr, PlotwickLegendBox& legend, bool measure_only);

 private:
  std::shared_ptr<PlotwickPlot> plot_;
  PlotwickCanvasMapping mapping_;
};
