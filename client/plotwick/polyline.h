// A polyline in device pixels reduced for drawing: consecutive points inside one pixel column
// become the first, the lowest, the highest and the last of them, in the order they came. The
// stroke covers the same pixels, but a week of readings on a few hundred columns costs a few
// thousand segments instead of tens of thousands.
#pragma once

#include <vector>

#include "client/plotwick/records.h"

// The points to draw in place of `points`; a point that is not finite is kept as it is and ends
// the column it would have joined.
std::vector<PlotwickCanvasDPoint> plotwick_polyline_reduce(
    const std::vector<PlotwickCanvasDPoint>& points);
