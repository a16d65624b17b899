// Where a legend's rows go: the anchored corner on the frame's view, and per entry the sample
// line's two ends and the text's baseline start. A pure computation the renderer draws from.
#pragma once

#include <vector>

#include "client/plotwick/plot.h"
#include "client/plotwick/records.h"

// One legend entry's positions, in viewport coordinates.
struct PlotwickLegendRow {
  // Start of the sample line (a marker is drawn here too).
  PlotwickVPoint p1;
  // End of the sample line (a marker is drawn here too).
  PlotwickVPoint p2;
  // Left end of the text's baseline.
  PlotwickVPoint text;
};

// Positions of a whole legend.
struct PlotwickLegendLayout {
  // The anchored corner, where the legend's box starts.
  PlotwickVPoint origin;
  // One row per entry of the legend's sets, top to bottom.
  std::vector<PlotwickLegendRow> rows;
};

// Lays out `legend` on its frame's view; no rows when the legend has no frame.
PlotwickLegendLayout plotwick_legend_layout(const PlotwickLegendBox& legend);
