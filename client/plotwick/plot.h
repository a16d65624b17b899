// The top of the plot tree: the plot (root, background and colour table), its frames (areas of
// the drawing in viewport coordinates that hold graphs and texts) and each frame's legend box.
#pragma once

#include <memory>
#include <vector>

#include "client/plotwick/graph.h"
#include "client/plotwick/quark.h"
#include "client/plotwick/records.h"

class PlotwickFrame;

// The root of a plot tree; pens name colours by their index in its colour table.
class PlotwickPlot : public PlotwickQuark {
 public:
  // A plot whose colour table holds "white" (0) and "black" (1).
  PlotwickPlot();

  // Paint of the whole drawing area.
  PlotwickPen background = plotwick_pen_init(0, 1, 1.0);

  // Adds a frame.
  void add_frame(const std::shared_ptr<PlotwickFrame>& f);
  // Appends a copy of `color` to the colour table and returns its id.
  int add_color(const PlotwickColor& color);
  // A copy of colour `id`; an id outside the table is refused with a critical (black is returned).
  PlotwickColor get_color(int id) const;
  // Number of colours in the table.
  int color_count() const { return static_cast<int>(colors_.size()); }
  // The colour after `id`, wrapping around past the end but skipping white (0).
  int next_color_id(int id) const;

 private:
  std::vector<PlotwickColor> colors_;
};

// A new plot with a white background.
std::shared_ptr<PlotwickPlot> plotwick_plot_new();

// A frame's legend: one row per visible set with a legend text, rebuilt at every drawing.
class PlotwickLegendBox : public PlotwickCollectedBox {
 public:
  PlotwickLegendBox() = default;
  PlotwickLegendBox(const PlotwickLegendBox&) = delete;
  PlotwickLegendBox& operator=(const PlotwickLegendBox&) = delete;

  // The frame the legend belongs to (it owns the legend).
  PlotwickFrame* frame = nullptr;
  // A hidden legend is not drawn.
  bool hidden = false;
  // Position as fractions of the frame's view; (0, 1) is its top-left corner.
  PlotwickAPoint anchor{0.0, 1.0};
  // Viewport offset from the anchored position.
  PlotwickAVector offset{0.05, -0.05};
  // Box outline.
  PlotwickLine line = plotwick_line_init();
  // Box background.
  PlotwickPen fill = plotwick_pen_init(0, 1, 1.0);
  // Character size of the entries.
  double char_size = 1.0;
  // Entry text colour.
  PlotwickPen text_pen = plotwick_pen_init(1, 1, 1.0);
  // Opacity of the sample lines and markers.
  double alpha = 1.0;
  // Length of a sample line, viewport units.
  double line_length = 0.04;
  // Space between a sample line and its text, viewport units.
  double gap = 0.01;
  // The entries, in row order.
  std::vector<std::shared_ptr<PlotwickSet>> sets;

  // Appends an entry.
  void add_set(const std::shared_ptr<PlotwickSet>& s);
  // Makes the samples, the outline, the fill and the text all `a` opaque.
  void set_alpha(double a);
};

// A new legend box without a frame.
std::shared_ptr<PlotwickLegendBox> plotwick_legend_box_new();

// An area of the drawing in viewport coordinates, with an outline, a fill and a legend.
class PlotwickFrame : public PlotwickQuark, public PlotwickViewable {
 public:
  // A frame over (0.15, 0.15, 0.85, 0.85) with its own legend box.
  PlotwickFrame();
  ~PlotwickFrame() override;

  // Frame outline.
  PlotwickLine line;
  // Frame background.
  PlotwickPen fill = plotwick_pen_init(0, 1, 1.0);
  // The frame's legend.
  std::shared_ptr<PlotwickLegendBox> legend;

  // Adds a graph.
  void add_graph(const std::shared_ptr<PlotwickGraph>& g);
  // Adds an annotation, placed on the frame's view.
  void add_annotation(const std::shared_ptr<PlotwickAnnotation>& annotation);
  // Makes `view` the frame's area when it is legitimate, and refreshes every graph's transform.
  bool set_view(const PlotwickViewport& view);
  // The frame's area.
  PlotwickViewport get_view() const { return view_; }

  PlotwickARectangle get_bbox() const override { return view_; }

 private:
  PlotwickViewport view_{0.15, 0.15, 0.85, 0.85};
};

// A new frame with the default view.
std::shared_ptr<PlotwickFrame> plotwick_frame_new();
