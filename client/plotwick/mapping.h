// The mapping between viewport coordinates (one unit = the shorter side of the drawing area,
// origin bottom left, y up) and device pixels (origin top left, y down).
#pragma once

#include "client/plotwick/records.h"

// Viewport-to-device mapping of one drawing area.
struct PlotwickCanvasMapping {
  // Device pixels per viewport unit: the shorter side of the last proper size.
  double scale = 1.0;

  // Takes the shorter side of a width x height area as the scale; a size that is not positive
  // keeps the previous scale.
  void update(int width, int height);
  // The pixel position of a viewport point.
  PlotwickCanvasDPoint vp_to_dp(const PlotwickVPoint& vp) const {
    return {scale * vp.x, scale * (1 - vp.y)};
  }
  // The viewport point of a pixel position.
  PlotwickVPoint dp_to_vp(const PlotwickCanvasDPoint& dp) const {
    return {dp.x / scale, 1 - dp.y / scale};
  }
};
