#include "client/plotwick/polyline.h"

#include <cmath>

namespace {

// Columns narrower than a pixel keep the ink of a wide pen where neighbouring columns meet.
constexpr double kColumnsPerPixel = 1;

// The points of one column seen so far.
struct Column {
  double left = 0;
  PlotwickCanvasDPoint first, low, high, last;
  std::size_t low_at = 0, high_at = 0;
  bool open = false;
};

bool same(const PlotwickCanvasDPoint& a, const PlotwickCanvasDPoint& b) {
  return a.x == b.x && a.y == b.y;
}

// Ends the column: its extremes in the order they came, then its last point, each only when it
// differs from the point before it (the first point was emitted when the column opened).
void close(Column& column, std::vector<PlotwickCanvasDPoint>& out) {
  if (!column.open) return;
  bool low_first = column.low_at <= column.high_at;
  const PlotwickCanvasDPoint* previous = &column.first;
  for (const PlotwickCanvasDPoint* p : {low_first ? &column.low : &column.high,
                                        low_first ? &column.high : &column.low, &column.last}) {
    if (same(*p, *previous)) continue;
    out.push_back(*p);
    previous = p;
  }
  column.open = false;
}

}  // namespace

std::vector<PlotwickCanvasDPoint> plotwick_polyline_reduce(
    const std::vector<PlotwickCanvasDPoint>& points) {
  std::vector<PlotwickCanvasDPoint> out;
  Column column;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const PlotwickCanvasDPoint& d = points[i];
    if (!std::isfinite(d.x) || !std::isfinite(d.y)) {
      close(column, out);
      out.push_back(d);
      continue;
    }
    double left = std::floor(d.x * kColumnsPerPixel);
    if (column.open && left == column.left) {
      if (d.y < column.low.y) column.low = d, column.low_at = i;
      if (d.y > column.high.y) column.high = d, column.high_at = i;
      column.last = d;
      continue;
    }
    close(column, out);
    out.push_back(d);
    column = Column{left, d, d, d, d, i, i, true};
  }
  close(column, out);
  return out;
}
