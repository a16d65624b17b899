#include "client/plotwick/tick_layout.h"

#include <cmath>

#include "client/plotwick/nicenum.h"

namespace {

// Guards the slot count's conversion to int and keeps a mistaken tiny spacing from stalling
// a draw.
constexpr double kMaxSlots = 1e6;

}  // namespace

PlotwickTickLayout plotwick_tick_layout(double lo, double hi, double spacing, int nticks,
                                        int minor_divisions, bool round_start) {
  PlotwickTickLayout layout;
  if (minor_divisions < 1 || nticks < 1) return layout;
  double range = hi - lo;
  layout.spacing =
      spacing > 0 ? spacing : plotwick_nicenum(range / nticks, 0, PLOTWICK_ROUND_TYPE_ROUND);
  double m = std::ceil(range / layout.spacing + 1);
  if (!(layout.spacing > 0) || !std::isfinite(layout.spacing) || !(m >= 1) ||
      m * minor_divisions > kMaxSlots) {
    layout.spacing = 0;
    return layout;
  }
  layout.first = round_start ? std::floor(lo / layout.spacing) * layout.spacing : lo;
  // Near the ends of the double range the rounded start can overflow to infinity, and the
  // slots behind it would be NaN.
  if (!std::isfinite(layout.first)) return PlotwickTickLayout{};
  layout.count = minor_divisions * (static_cast<int>(m) - 1) + 1;
  for (int i = 0; i < layout.count; ++i) {
    double v = layout.first + i * layout.spacing / minor_divisions;
    if (!(v >= lo && v <= hi)) continue;
    layout.ticks.push_back({v, i % minor_divisions == 0});
  }
  return layout;
}
