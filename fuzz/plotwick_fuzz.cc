// plotwick's axis arithmetic with arbitrary doubles: nice numbers, axis limits, graph autoscaling
// and the tick layout. Readings from sensors and servers reach them unchecked (NaN, infinities,
// 1e308, denormals, equal limits), so none may crash, loop without end or allocate without
// bound, and what they return must keep their promises.
//
// Input: numbers taken from the front as raw bytes: doubles, small integers and flags.
#include <cmath>
#include <cstdint>
#include <string>

#include "client/plotwick/graph.h"
#include "client/plotwick/nicenum.h"
#include "client/plotwick/plot.h"
#include "client/plotwick/tick_layout.h"
#include "fuzz/fuzz_support.h"

namespace {

[[noreturn]] void fail(const char* what, double a, double b, double c = 0, double d = 0) {
  fprintf(stderr, "fuzz: %s: %.17g %.17g %.17g %.17g\n", what, a, b, c, d);
  abort();
}

void axis_limits(double a, double b) {
  double lo = 0, hi = 0;
  plotwick_round_axis_limits(a, b, &lo, &hi);
  if (!(std::isfinite(a) && std::isfinite(b) && a < b && std::isfinite(lo) && std::isfinite(hi)))
    return;
  // Outward: the rounded range holds the data (give or take the last bits of a double).
  double slack = 1e-12 * (std::fabs(a) + std::fabs(b));
  if (lo > a + slack || hi < b - slack) fail("limits do not hold the range", a, b, lo, hi);
}

void tick_layout(double lo, double hi, double spacing, int nticks, int minor, bool round_start) {
  PlotwickTickLayout layout = plotwick_tick_layout(lo, hi, spacing, nticks, minor, round_start);
  if (layout.count < 0 || layout.ticks.size() > static_cast<size_t>(layout.count))
    fail("tick count", lo, hi, spacing, layout.count);
  if (layout.count > 1000001) fail("unbounded tick slots", lo, hi, spacing, layout.count);
  for (const PlotwickTick& tick : layout.ticks)
    if (!(tick.value >= lo && tick.value <= hi)) fail("tick outside the range", lo, hi, tick.value);
}

void autoscale(const double* x, const double* y, size_t n, bool scale_x, bool scale_y) {
  auto frame = plotwick_frame_new();
  auto graph = plotwick_graph_new();
  frame->add_graph(graph);
  auto dset = plotwick_dataset_new("fuzz");
  dset->add_column("x");
  dset->add_column("y");
  for (size_t i = 0; i < n; ++i) {
    dset->add_value("x", x[i]);
    dset->add_value("y", y[i]);
  }
  auto set = plotwick_set_new(PLOTWICK_SET_TYPE_XY);
  set->set_dset(dset);
  set->map_column(PLOTWICK_SET_COLUMN_ID_X, "x");
  set->map_column(PLOTWICK_SET_COLUMN_ID_Y, "y");
  graph->add_set(set, scale_x, scale_y);
  PlotwickWorld w = graph->get_world();
  if (!w.legitimate()) fail("autoscale left an illegitimate world", w.x1, w.y1, w.x2, w.y2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_log_policy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  uint8_t flags = input.take<uint8_t>();
  int16_t nrange = input.take<int16_t>();
  int8_t nticks = input.take<int8_t>();
  int8_t minor = input.take<int8_t>();
  double v[8];
  for (double& d : v) d = input.take<double>();

  for (PlotwickRoundType mode :
       {PLOTWICK_ROUND_TYPE_FLOOR, PLOTWICK_ROUND_TYPE_CEIL, PLOTWICK_ROUND_TYPE_ROUND})
    plotwick_nicenum(v[0], nrange, mode);
  axis_limits(v[0], v[1]);
  axis_limits(v[1], v[0]);
  axis_limits(v[0], v[0]);
  tick_layout(v[0], v[1], v[2], nticks, minor, flags & 1);
  tick_layout(v[0], v[1], 0, nticks, minor, flags & 2);
  // As the renderer asks: the axis grid's defaults over an autoscaled world.
  double lo = 0, hi = 0;
  plotwick_round_axis_limits(std::fmin(v[0], v[1]), std::fmax(v[0], v[1]), &lo, &hi);
  tick_layout(lo, hi, 0, 6, 2, true);
  autoscale(v + 2, v + 5, 3, flags & 4, flags & 8);
  return 0;
}
