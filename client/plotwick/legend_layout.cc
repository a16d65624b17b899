/*
 * Computes a legend's row positions from its frame's view, anchor, offset and text size. The
 * anchored corner comes first, then the first row's three points from left to right, and each
 * further row is the same three points moved down by one step.
 */
#include "client/plotwick/legend_layout.h"

PlotwickLegendLayout plotwick_legend_layout(const PlotwickLegendBox& legend) {
  PlotwickLegendLayout layout;
  if (legend.frame == nullptr) return layout;
  PlotwickViewport v = legend.frame->get_view();
  double u = legend.anchor.x, t = legend.anchor.y;
  // Interpolates between the view's edges: for a view from 0.1 to 0.9 and anchor (0, 1) this gives
  // (0.1, 0.9), and an offset of (0.05, -0.05) then moves it to (0.15, 0.85).
  layout.origin = {v.x1 * (1 - u) + u * v.x2, v.y1 * (1 - t) + t * v.y2};
  layout.origin.shift(legend.offset);

  // Room for the widest marker so that it does not stick out left of the box.
  double smax = 0;
  for (const auto& set : legend.sets) {
    if (set->symbol.type != PLOTWICK_SYMBOL_TYPE_NONE && set->symbol.size > smax) {
      smax = set->symbol.size;
    }
  }
  const PlotwickVPoint& a = layout.origin;
  PlotwickVPoint p1{a.x + 0.01 * smax, a.y};
  PlotwickVPoint p2{p1.x + legend.line_length, a.y};
  PlotwickVPoint text{p2.x + legend.gap, a.y - 0.01 * legend.char_size};
  // Negative because viewport y grows upward while rows run down.
  const PlotwickVVector row_step{0, -0.03 * legend.char_size};
  for (std::size_t i = 0; i < legend.sets.size(); ++i) {
    // The points are stored before they are shifted, so the first row stays unshifted and row i
    // lies i steps below it.
    layout.rows.push_back({p1, p2, text});
    p1.shift(row_step);
    p2.shift(row_step);
    text.shift(row_step);
  }
  return layout;
}
