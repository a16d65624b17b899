/*
 * Checks graphs, sets and axes through their public calls. The graph tests put a graph into a
 * frame, set a view and a world or add sets, then compare the resulting world or the mapped
 * points. The set tests change a set's y column or its column mapping and read the result back
 * through get_column and get_minmax. Data sets come from the xy_set helper, which takes the x
 * values and then the y values.
 */
#include "client/plotwick/graph.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/plotwick/plot.h"
#include "client/plotwick/test_support.h"

namespace {

// A graph inside a frame, so that its transform follows the frame's view.
struct FramedGraph {
  std::shared_ptr<PlotwickFrame> frame = plotwick_frame_new();
  std::shared_ptr<PlotwickGraph> graph = plotwick_graph_new();
  // Both members are already built when this body runs, so a test starts with the graph attached
  // to its frame.
  FramedGraph() { frame->add_graph(graph); }
};

// Compares with a tolerance because rounded limits come out of logarithms and powers and need not
// be exact.
void expect_world(const PlotwickWorld& w, double x1, double y1, double x2, double y2) {
  EXPECT_NEAR(w.x1, x1, 1e-9);
  EXPECT_NEAR(w.y1, y1, 1e-9);
  EXPECT_NEAR(w.x2, x2, 1e-9);
  EXPECT_NEAR(w.y2, y2, 1e-9);
}

// In the fourth case x = 0 lies halfway between -5 and 5, so it lands at 0.1 + 0.5 * 1.8 = 1.0,
// and y = 23 lies three quarters of the way from 20 to 24, so it lands at 0.1 + 0.75 * 0.8 = 0.7.
TEST(GraphTest, WorldToViewport) {
  struct Case {
    PlotwickWorld world;
    PlotwickViewport view;
    PlotwickWPoint wp;
    PlotwickVPoint vp;
  } cases[] = {
      {{0, 0, 10, 100}, {0.1, 0.1, 0.9, 0.9}, {5, 50}, {0.5, 0.5}},
      {{0, 0, 10, 100}, {0.1, 0.1, 0.9, 0.9}, {0, 0}, {0.1, 0.1}},
      {{0, 0, 10, 100}, {0.1, 0.1, 0.9, 0.9}, {10, 100}, {0.9, 0.9}},
      {{-5, 20, 5, 24}, {0.1, 0.1, 1.9, 0.9}, {0, 23}, {1.0, 0.7}},
      // Beyond the world the mapping continues linearly.
      {{0, 0, 1, 1}, {0.2, 0.2, 0.4, 0.4}, {2, -1}, {0.6, 0}},
      // Unix times: large offsets keep their precision.
      {{1.7e9, 0, 1.7e9 + 3600, 1}, {0, 0, 1, 1}, {1.7e9 + 900, 0.5}, {0.25, 0.5}},
  };
  for (const auto& c : cases) {
    FramedGraph fg;
    // The view is set before the world here, so the mapped point is right only if set_world itself
    // refreshes the transform from the frame's current view.
    ASSERT_TRUE(fg.frame->set_view(c.view));
    ASSERT_TRUE(fg.graph->set_world(c.world));
    PlotwickVPoint vp = fg.graph->wp_to_vp(c.wp);
    EXPECT_NEAR(vp.x, c.vp.x, 1e-9) << c.wp.x;
    EXPECT_NEAR(vp.y, c.vp.y, 1e-9) << c.wp.y;
  }
}

// A first accepted world gives the refused calls something to preserve. One refused world has no
// width, the other has its y limits inverted, and after both the earlier limits must still stand.
TEST(GraphTest, IllegitimateWorldIsRefused) {
  FramedGraph fg;
  ASSERT_TRUE(fg.graph->set_world({0, 0, 10, 10}));
  EXPECT_FALSE(fg.graph->set_world({5, 0, 5, 10}));
  EXPECT_FALSE(fg.graph->set_world({0, 10, 10, 0}));
  expect_world(fg.graph->get_world(), 0, 0, 10, 10);
}

TEST(GraphTest, TransformNeedsAFrameAsParent) {
  auto graph = plotwick_graph_new();
  ASSERT_TRUE(graph->set_world({0, 0, 10, 10}));
  PlotwickVPoint vp = graph->wp_to_vp({3, 4});  // identity until a frame gives a view
  EXPECT_EQ(vp.x, 3);
  EXPECT_EQ(vp.y, 4);
}

// Limits are rounded outward: y values 20.1 to 23.4 give 20 to 24, and x values 12.3 to 27.9 give
// 10 to 30. In "sets widen" the ranges 20.1 to 21 and 22 to 23.4 must first merge into 20.1 to
// 23.4. A direction that is not requested keeps its default limits 0 and 1.
TEST(GraphTest, Autoscale) {
  struct Case {
    const char* what;
    bool x, y;
    std::vector<std::vector<double>> sets;  // x values then y values of each set
    bool ok;
    PlotwickWorld world;
  } cases[] = {
      {"y only keeps x", false, true, {{0, 1}, {20.1, 23.4}}, true, {0, 20, 1, 24}},
      {"x only keeps y", true, false, {{12.3, 27.9}, {5, 6}}, true, {10, 0, 30, 1}},
      {"sets widen", false, true, {{0, 1}, {20.1, 21}, {0, 1}, {22, 23.4}}, true, {0, 20, 1, 24}},
      {"no sets rounds the world", true, true, {}, true, {0, 0, 1, 1}},
      {"empty columns give -1..1", false, true, {{}, {}}, true, {0, -1, 1, 1}},
  };
  for (const auto& c : cases) {
    FramedGraph fg;
    // Takes the columns in pairs, x then y. Comparing i + 1 with the size, rather than subtracting
    // from it, keeps the loop from running when there are no sets, as an unsigned 0 - 1 would wrap
    // around.
    for (std::size_t i = 0; i + 1 < c.sets.size(); i += 2) {
      // Adding without autoscaling leaves the world at its default, so the explicit call below is
      // the one being tested.
      fg.graph->add_set(xy_set(c.sets[i], c.sets[i + 1]), false, false);
    }
    EXPECT_EQ(fg.graph->autoscale(c.x, c.y), c.ok) << c.what;
    PlotwickWorld w = fg.graph->get_world();
    SCOPED_TRACE(c.what);
    expect_world(w, c.world.x1, c.world.y1, c.world.x2, c.world.y2);
  }
}

// The first set alone accounts for the expected y limits 20 and 24. If the hidden set counted, its
// values of -500 and 500 would widen them far beyond that, and the set without a dataset must not
// make the whole autoscale fail.
TEST(GraphTest, AutoscaleSkipsHiddenAndForeignChildren) {
  FramedGraph fg;
  fg.graph->add_set(xy_set({0, 1}, {20.1, 23.4}), false, false);
  auto hidden = xy_set({0, 1}, {-500, 500});
  hidden->hidden = true;
  fg.graph->add_set(hidden, false, false);
  auto broken = plotwick_set_new(PLOTWICK_SET_TYPE_XY);  // no dataset: skipped
  fg.graph->add_set(broken, false, false);
  EXPECT_TRUE(fg.graph->autoscale(false, true));
  expect_world(fg.graph->get_world(), 0, 20, 1, 24);
}

TEST(GraphTest, AddSetAutoscalesAndRefreshesTheTransform) {
  FramedGraph fg;
  fg.frame->set_view({0, 0, 1, 1});
  fg.graph->add_set(xy_set({12.3, 27.9}, {20.1, 23.4}), true, true);
  expect_world(fg.graph->get_world(), 10, 20, 30, 24);
  // The point (20, 22) is the centre of the new world 10..30 by 20..24, so it maps to the centre
  // of the unit view. With the transform of the earlier world 0..1 it would land at 20 and 22
  // instead.
  EXPECT_NEAR(fg.graph->wp_to_vp({20, 22}).x, 0.5, 1e-12);
  EXPECT_NEAR(fg.graph->wp_to_vp({20, 22}).y, 0.5, 1e-12);
}

TEST(GraphTest, AutoscaleRefusesAnEmptyResult) {
  FramedGraph fg;
  // All values NaN: the range stays NaN and the world must not change.
  double nan = std::numeric_limits<double>::quiet_NaN();
  fg.graph->add_set(xy_set({nan}, {nan}), false, false);
  EXPECT_FALSE(fg.graph->autoscale(true, true));
  // The world expected here is the default one, since nothing in this test sets another.
  expect_world(fg.graph->get_world(), 0, 0, 1, 1);
}

TEST(SetTest, MinMaxNeedsBothColumns) {
  auto s = xy_set({1, 5}, {-2, 3});
  double xmin, xmax, ymin, ymax;
  EXPECT_TRUE(s->get_minmax(xmin, xmax, ymin, ymax));
  EXPECT_EQ(xmin, 1);
  EXPECT_EQ(xmax, 5);
  EXPECT_EQ(ymin, -2);
  EXPECT_EQ(ymax, 3);
  // The dataset stays attached and only the name stops matching, so this covers a missing column
  // separately from a missing dataset.
  s->map_column(PLOTWICK_SET_COLUMN_ID_Y, "missing");
  EXPECT_FALSE(s->get_minmax(xmin, xmax, ymin, ymax));
  // The ranges held 1 and 5 after the first call, so reading 0 shows that the failed call
  // overwrites its outputs rather than leaving them alone.
  EXPECT_EQ(xmin, 0);
  EXPECT_EQ(xmax, 0);
  EXPECT_EQ(s->get_column(PLOTWICK_SET_COLUMN_ID_Y), nullptr);
  // The x column's name is still mapped, so the null result below comes from the detached dataset
  // alone.
  s->set_dset(nullptr);
  EXPECT_EQ(s->get_column(PLOTWICK_SET_COLUMN_ID_X), nullptr);
}

// Every value is divided by the one of largest magnitude, sign included: {-4, 2} divided by -4
// gives {1, -0.5}. Without a nonzero peak the call reports false and the column stays as it was.
TEST(SetTest, NormalizeByPeak) {
  struct Case {
    std::vector<double> y;
    bool ok;
    std::vector<double> expected;
  } cases[] = {
      {{-4, 2}, true, {1, -0.5}},  // the larger magnitude is negative: it comes out positive
      {{1, 4, 2}, true, {0.25, 1, 0.5}},
      {{-2, 2}, true, {1, -1}},  // equal magnitudes: the minimum is the divisor
      {{0, 0}, false, {0, 0}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    // Only the y values matter for the peak, so x is just a column of zeros of matching length.
    std::vector<double> x(c.y.size(), 0);
    auto s = xy_set(x, c.y);
    EXPECT_EQ(s->normalize_by_peak(), c.ok);
    EXPECT_EQ(s->get_column(PLOTWICK_SET_COLUMN_ID_Y)->get_array(), c.expected);
  }
}

// The third and later cases must return false with y untouched. In the one with y values 1 and -1,
// the two halves of the curve cancel to an area of 0, which cannot serve as a divisor.
TEST(SetTest, NormalizeByArea) {
  struct Case {
    std::vector<double> x, y;
    bool ok;
    std::vector<double> expected;
  } cases[] = {
      {{0, 2}, {1, 1}, true, {0.5, 0.5}},           // area 2
      {{0, 1, 3}, {2, 2, 0}, true, {0.5, 0.5, 0}},  // 2 + 2 = 4
      {{0, 1}, {1, -1}, false, {1, -1}},            // area 0
      {{0}, {3}, false, {3}},                       // one point: no area
      {{0, 1, 2}, {1, 1}, false, {1, 1}},           // unequal lengths
  };
  for (const auto& c : cases) {
    auto s = xy_set(c.x, c.y);
    EXPECT_EQ(s->normalize_by_area(), c.ok);
    EXPECT_EQ(s->get_column(PLOTWICK_SET_COLUMN_ID_Y)->get_array(), c.expected);
  }
}

// Both the line and the marker outline must take the new colour, while the fill keeps colour 0.
TEST(SetTest, SetColorKeepsTheMarkerFill) {
  auto s = plotwick_set_new(PLOTWICK_SET_TYPE_XY);
  s->set_color(3);
  EXPECT_EQ(s->line.pen.color, 3);
  EXPECT_EQ(s->symbol.line.pen.color, 3);
  EXPECT_EQ(s->symbol.fill.color, 0);
}

// The box must become the union of a point and a rectangle. The right edge 0.2 comes from the
// point and the other three edges come from the rectangle, so neither call may replace what the
// other collected.
TEST(AxisTest, BoxCollectsAndResets) {
  auto axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_OPPOSITE);
  axis->expand_bbox_by_vp({0.2, 0.1});
  axis->expand_bbox({0.1, 0.05, 0.15, 0.3});
  PlotwickARectangle b = axis->get_bbox();
  EXPECT_EQ(b.x1, 0.1);
  EXPECT_EQ(b.y1, 0.05);
  EXPECT_EQ(b.x2, 0.2);
  EXPECT_EQ(b.y2, 0.3);
  axis->reset_bbox();
  EXPECT_TRUE(axis->get_bbox().empty());
}

// The texts looked for are the failed conditions with their parameter names, so renaming one of
// those parameters also changes what this test has to expect.
TEST(GraphTest, MissingArgumentsAreReported) {
  FramedGraph fg;
  auto grid = plotwick_axis_grid_new(PLOTWICK_AXIS_GRID_TYPE_Y);
  auto axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_NORMAL);
  LogCatcher log;
  fg.graph->add_set(nullptr, true, true);
  fg.graph->add_axis_grid(nullptr);
  grid->add_axis(nullptr);
  axis->add_annotation(nullptr);
  EXPECT_TRUE(log.saw("s != NULL"));
  EXPECT_TRUE(log.saw("agrid != NULL"));
  EXPECT_TRUE(log.saw("axis != NULL"));
  EXPECT_TRUE(log.saw("annotation != NULL"));
  // A refused null must not leave an empty entry among the children.
  EXPECT_TRUE(fg.graph->get_children().empty());
}

}  // namespace
