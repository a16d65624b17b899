/*
 * Builds the upper part of the plot tree and keeps its links and transforms current. A plot takes
 * frames and hands out colour ids, and a frame takes graphs and annotations and creates its own
 * legend. A new view is passed on to the frame's graphs. Null arguments are refused with a GLib
 * critical before anything is stored.
 */
#include "client/plotwick/plot.h"

#include <glib.h>

// The order fixes the ids: next_color_id skips 0 as white, and get_color falls back to entry 1 as
// black.
PlotwickPlot::PlotwickPlot()
    : colors_{plotwick_color_init("white", 1, 1, 1), plotwick_color_init("black", 0, 0, 0)} {}

void PlotwickPlot::add_frame(const std::shared_ptr<PlotwickFrame>& f) {
  g_return_if_fail(f != NULL);
  add(f);
}

int PlotwickPlot::add_color(const PlotwickColor& color) {
  colors_.push_back(color);
  return color_count() - 1;
}

PlotwickColor PlotwickPlot::get_color(int id) const {
  g_return_val_if_fail(id >= 0 && id < color_count(), colors_[1]);
  return colors_[id];
}

int PlotwickPlot::next_color_id(int id) const {
  int n = id + 1;
  // Past the end the id wraps around: with four colours, 3 leads to 4 % 4 = 0 and so to 1, while 5
  // leads to 6 % 4 = 2.
  if (n < color_count()) return n;
  n %= color_count();
  return n == 0 ? 1 : n;
}

std::shared_ptr<PlotwickPlot> plotwick_plot_new() {
  return std::make_shared<PlotwickPlot>();
}

void PlotwickLegendBox::add_set(const std::shared_ptr<PlotwickSet>& s) {
  g_return_if_fail(s != NULL);
  sets.push_back(s);
}

// The sample opacity is a separate field from those of the three pens, so all four have to be set
// together.
void PlotwickLegendBox::set_alpha(double a) {
  alpha = a;
  line.pen.alpha = a;
  fill.alpha = a;
  text_pen.alpha = a;
}

std::shared_ptr<PlotwickLegendBox> plotwick_legend_box_new() {
  return std::make_shared<PlotwickLegendBox>();
}

PlotwickFrame::PlotwickFrame() : legend(plotwick_legend_box_new()) {
  line = plotwick_line_init();
  line.width = 1.5;
  // A plain pointer back to the owner, as a shared one would form a cycle that keeps both alive.
  // The destructor clears it.
  legend->frame = this;
}

PlotwickFrame::~PlotwickFrame() {
  // Someone may still hold the legend; its frame link must not dangle.
  if (legend && legend->frame == this) legend->frame = nullptr;
}

void PlotwickFrame::add_graph(const std::shared_ptr<PlotwickGraph>& g) {
  g_return_if_fail(g != NULL);
  add(g);
}

void PlotwickFrame::add_annotation(const std::shared_ptr<PlotwickAnnotation>& annotation) {
  g_return_if_fail(annotation != NULL);
  add(annotation);
}

bool PlotwickFrame::set_view(const PlotwickViewport& view) {
  if (!view.legitimate()) return false;
  // Must be stored before the loop, because each graph reads the view back from this frame in
  // update_transform.
  view_ = view;
  for (const auto& child : get_children()) {
    // Annotations are children too but have no transform to refresh, so they are passed over.
    if (auto* graph = plotwick_exact_cast<PlotwickGraph>(child.get())) graph->update_transform();
  }
  return true;
}

std::shared_ptr<PlotwickFrame> plotwick_frame_new() {
  return std::make_shared<PlotwickFrame>();
}
