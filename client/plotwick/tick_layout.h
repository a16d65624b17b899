// Where an axis puts its ticks: the spacing, the slots (majors and the minors between them) from
// a start at or below the range, and which slots fall inside the range. A pure computation, so
// the renderer draws what this returns and the layout is tested on its own.
#pragma once

#include <vector>

// One tick inside the range.
struct PlotwickTick {
  // World position along the axis.
  double value = 0;
  // True for a major (labelled) tick.
  bool major = false;
};

// The ticks of one axis over a world range.
struct PlotwickTickLayout {
  // Major spacing in world units.
  double spacing = 0;
  // Number of tick slots, majors and minors, counted from `first`.
  int count = 0;
  // World position of slot 0.
  double first = 0;
  // The slots that lie within the range, in slot order.
  std::vector<PlotwickTick> ticks;
};

// Lays out ticks over lo..hi. `spacing` <= 0 asks for an automatic spacing of about `nticks`
// intervals; `round_start` starts the slots at a multiple of the spacing. A range, spacing or
// division count that cannot be laid out (or would need more than a million slots) gives no ticks.
PlotwickTickLayout plotwick_tick_layout(double lo, double hi, double spacing, int nticks,
                                        int minor_divisions, bool round_start);
