/*
 * Fits data sets into a frame and attaches sets, axis grids, axes and annotations as children of
 * their owners. A set finds its columns by name in its dataset at each request, so a replaced
 * column is picked up the next time. Autoscaling gathers the limits of the sets, rounds them and
 * passes them to set_world, which also recomputes the transform. Normalizing rewrites the shared y
 * column without autoscaling, so the world keeps its old limits until autoscale runs again.
 */
#include "client/plotwick/graph.h"

#include <glib.h>

#include <cmath>

#include "client/plotwick/nicenum.h"
#include "client/plotwick/plot.h"

bool PlotwickGraph::set_world(const PlotwickWorld& w) {
  // A refused world changes neither the limits nor the transform.
  if (!w.legitimate()) return false;
  world_ = w;
  update_transform();
  return true;
}

void PlotwickGraph::update_transform() {
  auto* frame = plotwick_exact_cast<PlotwickFrame>(parent());
  // Without a frame as parent there is no view to map into, and the transform keeps its previous
  // values.
  if (frame == nullptr) return;
  PlotwickViewport v = frame->get_view();
  const PlotwickWorld& w = world_;
  // Scale times world plus offset maps the world's limits onto the view's edges. World 0..10 in
  // view 0.1..0.9 gives scale 0.08 and offset 0.1, so 5 lands at 0.5.
  transform_.x_scale = (v.x2 - v.x1) / (w.x2 - w.x1);
  transform_.y_scale = (v.y2 - v.y1) / (w.y2 - w.y1);
  transform_.x_offset = (w.x2 * v.x1 - w.x1 * v.x2) / (w.x2 - w.x1);
  transform_.y_offset = (w.y2 * v.y1 - w.y1 * v.y2) / (w.y2 - w.y1);
}

void PlotwickGraph::add_set(const std::shared_ptr<PlotwickSet>& s, bool autoscale_x,
                            bool autoscale_y) {
  g_return_if_fail(s != NULL);
  // The set has to be a child before autoscale runs, which looks only at the children.
  add(s);
  autoscale(autoscale_x, autoscale_y);
}

void PlotwickGraph::add_axis_grid(const std::shared_ptr<PlotwickAxisGrid>& agrid) {
  g_return_if_fail(agrid != NULL);
  add(agrid);
}

bool PlotwickGraph::autoscale(bool x, bool y) {
  double xmin = world_.x1, xmax = world_.x2, ymin = world_.y1, ymax = world_.y2;
  int count = 0;
  for (const auto& child : get_children()) {
    if (child->hidden) continue;
    auto* set = plotwick_exact_cast<PlotwickSet>(child.get());
    if (set == nullptr) continue;
    double sxmin, sxmax, symin, symax;
    if (!set->get_minmax(sxmin, sxmax, symin, symax)) continue;
    // The first usable set replaces the old limits, so the range can also shrink; later sets only
    // widen it. Ranges 2..5 and 0..4 give 0..5 before rounding, whatever the world was.
    if (count == 0) {
      if (x) xmin = sxmin, xmax = sxmax;
      if (y) ymin = symin, ymax = symax;
    } else {
      // Only a strictly wider value replaces a limit, so a NaN from a later set is ignored.
      if (x && sxmin < xmin) xmin = sxmin;
      if (x && sxmax > xmax) xmax = sxmax;
      if (y && symin < ymin) ymin = symin;
      if (y && symax > ymax) ymax = symax;
    }
    ++count;
  }
  if (x) plotwick_round_axis_limits(xmin, xmax, &xmin, &xmax);
  if (y) plotwick_round_axis_limits(ymin, ymax, &ymin, &ymax);
  // The negated test also catches NaN limits, which compare false; the world then stays as it was.
  if (!(xmax > xmin && ymax > ymin)) return false;
  return set_world({xmin, ymin, xmax, ymax});
}

std::shared_ptr<PlotwickGraph> plotwick_graph_new() {
  return std::make_shared<PlotwickGraph>();
}

void PlotwickSet::map_column(PlotwickSetColumnId id, const std::string& cname) {
  // The id indexes column_names_ and the enumeration can hold any int, so it is checked first.
  g_return_if_fail(id == PLOTWICK_SET_COLUMN_ID_X || id == PLOTWICK_SET_COLUMN_ID_Y);
  column_names_[id] = cname;
}

std::shared_ptr<PlotwickDataColumn> PlotwickSet::get_column(PlotwickSetColumnId id) const {
  g_return_val_if_fail(id == PLOTWICK_SET_COLUMN_ID_X || id == PLOTWICK_SET_COLUMN_ID_Y, nullptr);
  if (!dset_ || !column_names_[id]) return nullptr;
  return dset_->get_column(*column_names_[id]);
}

void PlotwickSet::set_color(int id) {
  line.pen.color = id;
  symbol.line.pen.color = id;
}

bool PlotwickSet::get_minmax(double& xmin, double& xmax, double& ymin, double& ymax) const {
  auto xcol = get_column(PLOTWICK_SET_COLUMN_ID_X);
  auto ycol = get_column(PLOTWICK_SET_COLUMN_ID_Y);
  if (!xcol || !ycol) {
    xmin = xmax = ymin = ymax = 0;
    return false;
  }
  // An empty column reports 0..0, which autoscaling is meant to see.
  xcol->get_minmax(xmin, xmax);
  ycol->get_minmax(ymin, ymax);
  return true;
}

bool PlotwickSet::normalize_by_peak() {
  auto ycol = get_column(PLOTWICK_SET_COLUMN_ID_Y);
  double min, max;
  if (!ycol || !ycol->get_minmax(min, max)) return false;
  if (min == 0 && max == 0) return false;
  // The value farther from zero divides, sign included: -4 and 2 become 1 and -0.5.
  double divisor = std::fabs(max) > std::fabs(min) ? max : min;
  ycol->scale(1 / divisor);
  return true;
}

bool PlotwickSet::normalize_by_area() {
  auto xcol = get_column(PLOTWICK_SET_COLUMN_ID_X);
  auto ycol = get_column(PLOTWICK_SET_COLUMN_ID_Y);
  if (!xcol || !ycol || xcol->size() != ycol->size()) return false;
  const auto& x = xcol->values();
  const auto& y = ycol->values();
  double area = 0;
  // Trapezoid rule over neighbouring points: x 0, 2 with y 1, 3 gives 4 * 1 = 4, so y becomes
  // 0.25, 0.75. Fewer than two points leave the area at 0, which is refused below.
  for (std::size_t i = 1; i < x.size(); ++i) area += (y[i] + y[i - 1]) * ((x[i] - x[i - 1]) / 2);
  if (area == 0) return false;
  ycol->scale(1 / area);
  return true;
}

std::shared_ptr<PlotwickSet> plotwick_set_new(PlotwickSetType type) {
  return std::make_shared<PlotwickSet>(type);
}

std::shared_ptr<PlotwickSet> plotwick_xy_set_new(const char* x_column, const char* y_column,
                                                 int color, double width, const char* legend) {
  auto set = plotwick_set_new(PLOTWICK_SET_TYPE_XY);
  // The column names must not be null, since each is turned into a std::string.
  set->map_column(PLOTWICK_SET_COLUMN_ID_X, x_column);
  set->map_column(PLOTWICK_SET_COLUMN_ID_Y, y_column);
  set->set_color(color);
  set->line.width = width;
  set->legend = legend;
  return set;
}

void PlotwickAxisGrid::add_axis(const std::shared_ptr<PlotwickAxis>& axis) {
  g_return_if_fail(axis != NULL);
  add(axis);
}

std::shared_ptr<PlotwickAxisGrid> plotwick_axis_grid_new(PlotwickAxisGridType type) {
  return std::make_shared<PlotwickAxisGrid>(type);
}

void PlotwickAxis::add_annotation(const std::shared_ptr<PlotwickAnnotation>& annotation) {
  g_return_if_fail(annotation != NULL);
  add(annotation);
}

std::shared_ptr<PlotwickAxis> plotwick_axis_new(PlotwickAxisPlacement placement) {
  return std::make_shared<PlotwickAxis>(placement);
}
