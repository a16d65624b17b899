#include "client/plotwick/polyline.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "client/plotwick/test_support.h"

namespace {

// Strokes `points` as one path, the way the renderer draws a set.
cairo_surface_t* stroke(const std::vector<PlotwickCanvasDPoint>& points) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 200);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  for (size_t i = 0; i < points.size(); ++i) {
    if (i == 0)
      cairo_move_to(cr, points[i].x, points[i].y);
    else
      cairo_line_to(cr, points[i].x, points[i].y);
  }
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_set_line_width(cr, 1.5);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return surface;
}

TEST(Polyline, ADenseLineKeepsItsExtentInEveryColumn) {
  // A week of readings every ten seconds on 320 columns (about 190 a column): a daily swing
  // with some noise of a few pixels on it.
  std::vector<PlotwickCanvasDPoint> dense;
  for (int i = 0; i < 60480; ++i)
    dense.push_back(
        {40 + i * 320.0 / 60480, 100 + 60 * std::sin(2 * G_PI * i / 8640) + 3 * std::sin(i * 1.3)});
  std::vector<PlotwickCanvasDPoint> reduced = plotwick_polyline_reduce(dense);
  EXPECT_LE(reduced.size(), 4u * 321);
  EXPECT_EQ(reduced.front().x, dense.front().x);
  EXPECT_EQ(reduced.back().x, dense.back().x);

  cairo_surface_t* full = stroke(dense);
  cairo_surface_t* fewer = stroke(reduced);
  save_artifact(fewer, "polyline_reduced");
  save_artifact(full, "polyline_full");
  // Each column shows the same stretch of the curve: its highest and lowest ink lie within two
  // pixels of the full line's. (The full line looks bolder where it zigzags inside a column: its
  // many overlapping edges darken the antialiased fringe by about a pixel; the reduced one keeps
  // the pen's width. The strokes use round joins here: a miter join on the full line's sharp
  // zigzags would add spikes that belong to neither curve.)
  int columns = 0, off = 0;
  for (int x = 41; x < 359; ++x) {
    auto extent = [&](cairo_surface_t* surface) {
      int top = -1, bottom = -1;
      for (int y = 0; y < 200; ++y)
        if (pixel(surface, x, y).g < 128) {
          if (top < 0) top = y;
          bottom = y;
        }
      return std::pair{top, bottom};
    };
    auto [full_top, full_bottom] = extent(full);
    auto [top, bottom] = extent(fewer);
    if (full_top < 0) continue;
    ++columns;
    if (std::abs(top - full_top) > 2 || std::abs(bottom - full_bottom) > 2) ++off;
  }
  EXPECT_GT(columns, 300);
  EXPECT_LE(off, columns / 50) << off << " of " << columns << " columns";
  cairo_surface_destroy(full);
  cairo_surface_destroy(fewer);
}

TEST(Polyline, SparsePointsAndGapsStayAsTheyAre) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<PlotwickCanvasDPoint> sparse = {{1, 1}, {5, 2}, {9, 3}};
  std::vector<PlotwickCanvasDPoint> got = plotwick_polyline_reduce(sparse);
  ASSERT_EQ(got.size(), 3u);
  // Inside one column: first, lowest and highest in their order, last.
  got = plotwick_polyline_reduce({{2.1, 5}, {2.3, 9}, {2.5, 1}, {2.7, 4}, {3.2, 4}});
  std::vector<double> ys;
  for (const auto& p : got) ys.push_back(p.y);
  EXPECT_EQ(ys, (std::vector<double>{5, 9, 1, 4, 4}));
  // A point that is not finite breaks the column and is kept.
  got = plotwick_polyline_reduce({{2.1, 5}, {nan, nan}, {2.3, 9}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::isnan(got[1].x));
  EXPECT_TRUE(plotwick_polyline_reduce({}).empty());
}

}  // namespace
