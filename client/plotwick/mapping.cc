/*
 * Takes the shorter side as the scale only when both sides are positive, so update never stores a
 * zero that dp_to_vp would divide by.
 */
#include "client/plotwick/mapping.h"

#include <algorithm>

void PlotwickCanvasMapping::update(int width, int height) {
  if (width > 0 && height > 0) scale = std::min(width, height);
}
